/*
 * Reads the kestrune command line with CLI11. CliDefinition declares the default action (script
 * paths, --config, --strict/--no-strict and a counted -v) and the compose and help subcommands,
 * and binds their values to its own fields. parse_cli first refuses plain flags written with a
 * value, then parses; help, version and parse errors become a CliExit carrying a status and text.
 * After a successful parse it refuses repeated options and copies the bound values into a Cli. A
 * fresh CliDefinition is built for every call, so nothing carries over between parses, and
 * read_cli_matches prints any CliExit and ends the process.
 */
#include "cli.hpp"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>

#include <CLI/CLI.hpp>

namespace krn::app {

namespace {

// Used both as the top-level app name and at the start of the version text.
constexpr const char* kName = "kestrune";
// From the project version in CMakeLists.txt.
constexpr const char* kVersion = KRN_VERSION;

// Usage lines, also shown under command-line errors.
std::string usage_of(const CLI::App* app) {
  // Chosen by the app's name; any app that is neither compose nor help gets the top-level usage.
  const std::string name = app->get_name();
  if (name == "compose") return "kestrune compose [OPTIONS] <PROJECT_DIR>";
  if (name == "help") return "kestrune help [COMMAND]";
  return "kestrune [OPTIONS] <SCRIPTS>...\n       kestrune <COMMAND>";
}

// A positional comes out as "<SCRIPTS>..." when it takes more than one item. An option comes out
// as "-c, --config <CONFIG>"; with no short name it is indented four spaces so long names line up
// with "-c, ".
std::string display_name(const CLI::Option* opt) {
  if (opt->get_positional()) {
    std::string out = "<" + opt->get_name() + ">";
    if (opt->get_items_expected_max() > 1) out += "...";
    return out;
  }
  std::string out;
  auto shorts = opt->get_snames();
  auto longs = opt->get_lnames();
  out += shorts.empty() ? "    " : "-" + shorts.front() + ", ";
  if (!longs.empty()) out += "--" + longs.front();
  const bool takes_value = !opt->get_type_name().empty();
  if (takes_value) out += " <" + opt->get_type_name() + ">";
  // Counted flags.
  if (!takes_value && opt->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll) out += "...";
  return out;
}

// Left cells are padded to the widest one plus two spaces: with "ab" and "abcd" the width is 4, so
// "ab" is followed by four spaces before its text.
std::string table(const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  std::string out;
  for (const auto& [left, right] : rows) {
    out += "  " + left;
    out.append(width - left.size() + 2, ' ');
    out += right + "\n";
  }
  return out;
}

// Help pages: about, usage, then commands, arguments and options in
// declaration order.
class HelpFormatter : public CLI::FormatterBase {
 public:
  // The name and mode arguments are ignored; the page depends only on app.
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    std::string out;
    if (!app->get_description().empty()) out += app->get_description() + "\n\n";
    out += "Usage: " + usage_of(app) + "\n";

    std::vector<std::pair<std::string, std::string>> commands;
    for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; }))
      commands.emplace_back(sub->get_name(), sub->get_description());
    if (!commands.empty()) out += "\nCommands:\n" + table(commands);

    // The parser's own help and version options come after ours.
    std::vector<std::pair<std::string, std::string>> arguments, options, builtin;
    for (const CLI::Option* opt : app->get_options()) {
      // Positionals go under Arguments; the parser's help and version options are held back in
      // builtin so they can be appended last.
      auto& rows = opt->get_positional()                                           ? arguments
                   : (opt == app->get_help_ptr() || opt == app->get_version_ptr()) ? builtin
                                                                                   : options;
      rows.emplace_back(display_name(opt), opt->get_description());
    }
    options.insert(options.end(), builtin.begin(), builtin.end());
    if (!arguments.empty()) out += "\nArguments:\n" + table(arguments);
    if (!options.empty()) out += "\nOptions:\n" + table(options);
    return out;
  }
};

// CLI11 validators accept when they return an empty string and show any other string as the error,
// so `--config ""` is refused here.
std::string refuse_empty(std::string& value) {
  return value.empty() ? "a value is required but none was supplied" : "";
}

// Only ASCII digits pass, so "+1", "-0" and " 7" are refused before from_chars, while "007" gives
// 7. Any value above 4294967295 makes from_chars report out of range, which also gives nullopt.
std::optional<std::uint32_t> decimal_u32(const std::string& text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string check_u32(std::string& value) {
  return decimal_u32(value) ? "" : "invalid value '" + value + "': expected a decimal integer from 0 to 4294967295";
}

// The same layout is used for every command-line error: message, the usage of the app in use, and
// a hint.
std::string failure_text(const CLI::App* app, const std::string& message) {
  return "error: " + message + "\n\nUsage: " + usage_of(app) + "\n\nFor more information, try '--help'.\n";
}

// A flag bound to no variable: its count and position in the parse order are read.
// It takes no value: "--strict=false" would otherwise count as "--strict".
CLI::Option* plain_flag(CLI::App& app, const std::string& name, const std::string& help) {
  // Because it is bound to no variable, the caller reads the flag through count() and
  // parse_order().
  return app.add_flag(name, help)->disable_flag_override();
}

// The parser takes "--strict=true" and "--strict=" for "--strict": a plain
// flag of `app` written with any value is refused here, with the parser's own
// text. The arguments are split as the parser splits them, so an option's
// value ("-c --strict=x.toml") is never taken for a flag.
std::optional<std::string> flag_with_value(const CLI::App& app, std::span<const std::string> args,
                                           std::initializer_list<const CLI::Option*> flags) {
  // A flag counts as plain only if it is listed in flags; an unknown name (null) never does.
  auto plain = [&](const CLI::Option* opt) { return opt && std::find(flags.begin(), flags.end(), opt) != flags.end(); };
  // What the parser takes as the option's value whatever it looks like.
  auto values_after = [](const CLI::Option* opt) { return opt ? std::size_t(opt->get_items_expected_min()) : 0; };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // After "--" everything is positional, so scanning stops.
    if (arg == "--") break;
    std::string name, rest;
    if (CLI::detail::split_long(arg, name, rest)) {
      const CLI::Option* opt = app.get_option_no_throw("--" + name);
      // Without '=', the option's value arguments are skipped: in "--config --strict=x",
      // "--strict=x" is the config path.
      if (arg.find('=') == std::string::npos) {
        i += values_after(opt);
      } else if (plain(opt)) {
        return name + " was given a disallowed flag override";
      }
      continue;
    }
    // A group of short options ("-vc FILE"): the first one that takes a value
    // takes the rest of the group, or the next arguments.
    std::string group = arg;
    while (CLI::detail::split_short(group, name, rest)) {
      const CLI::Option* opt = app.get_option_no_throw("-" + name);
      if (!opt) break;
      if (values_after(opt) > 0) {
        if (rest.empty()) i += values_after(opt);
        break;
      }
      group = "-" + rest;
    }
  }
  return std::nullopt;
}

}  // namespace

// Owns the App and the storage its options write into; the Option pointers point into app and stay
// valid only while this object lives.
struct CliDefinition {
  CLI::App app{"台本から音声・字幕・タイムラインを生成する", kName};
  CLI::App* compose = nullptr;
  CLI::App* help = nullptr;

  std::vector<std::string> scripts;
  std::string config;
  std::string project_dir, scene_map, output, generation;
  std::string help_topic;

  CLI::Option* scripts_opt = nullptr;
  CLI::Option* config_opt = nullptr;
  CLI::Option* strict_opt = nullptr;
  CLI::Option* no_strict_opt = nullptr;
  CLI::Option* verbose_opt = nullptr;
  CLI::Option* scene_map_opt = nullptr;
  CLI::Option* burn_subtitle_opt = nullptr;
  CLI::Option* output_opt = nullptr;
  CLI::Option* generation_opt = nullptr;

  CliDefinition() {
    // The empty description keeps the validator from adding text to the help.
    const CLI::Validator non_empty(refuse_empty, "");
    app.formatter(std::make_shared<HelpFormatter>());
    app.set_version_flag("-V,--version", std::string(kName) + " " + kVersion);

    scripts_opt = app.add_option("SCRIPTS", scripts,
                                 "台本ファイルまたはフォルダ（複数指定可。フォルダは直下の .txt を名前順に処理）")
                      ->check(non_empty);
    config_opt = app.add_option("-c,--config", config,
                                "設定ファイル (config.toml) のパス。省略時は実行ファイルと同じディレクトリの "
                                "config.toml を使用する")
                     ->type_name("CONFIG")
                     ->check(non_empty);
    strict_opt = plain_flag(app, "--strict",
                            std::string("パース警告(未定義キャストの台詞欠落など)が1件でもある台本を失敗として扱う"
                                        "(既定。互換のため残している)"));
    no_strict_opt =
        plain_flag(app, "--no-strict", std::string("パース警告があっても失敗にせず、警告を出して処理を続行する"));
    // TakeAll keeps every occurrence, so "-vv" has a count of 2.
    verbose_opt = plain_flag(app, "-v,--verbose",
                             std::string("画面(標準エラー出力)へのログを詳しくする。-v で進捗、-vv で詳細まで出す "
                                         "(既定は警告・エラー・最終サマリのみ。全ログは常にログファイルに残る)"))
                      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

    compose = app.add_subcommand("compose", "音声・字幕とシーン画像(scene_map.json)から動画を合成する");
    compose->add_option("PROJECT_DIR", project_dir, "Kestrune の出力ディレクトリ")->required()->check(non_empty);
    scene_map_opt =
        compose->add_option("--scene-map", scene_map, "scene_map.json のパス (省略時は <project_dir>/scene_map.json)")
            ->type_name("SCENE_MAP")
            ->check(non_empty);
    burn_subtitle_opt = plain_flag(*compose, "--burn-subtitle", std::string("字幕を動画に焼き込む"));
    output_opt = compose
                     ->add_option("-o,--output", output,
                                  "出力先 MP4 (省略時は <project_dir>/output.mp4、--generation N 指定時は "
                                  "output_N.mp4)")
                     ->type_name("OUTPUT")
                     ->check(non_empty);
    generation_opt = compose
                         ->add_option("--generation", generation,
                                      "出力ロックで連番退避された生成一式(full_dialogue_N.wav / "
                                      "timeline/subtitles_N.srt)を使う場合の N")
                         ->type_name("N")
                         ->check(CLI::Validator(check_u32, ""));

    help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("COMMAND", help_topic, "Print help for the subcommand(s)");

    // With TakeLast the parser accepts a repeat without its own error; repeated_option is where
    // more than one is refused.
    for (CLI::Option* opt : {config_opt, scene_map_opt, output_opt, generation_opt})
      opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
};

// The deleter is made here, where CliDefinition is complete, because the header only declares the
// type.
std::unique_ptr<CliDefinition, void (*)(CliDefinition*)> build_cli_command() {
  return {new CliDefinition, [](CliDefinition* def) { delete def; }};
}

namespace {

std::string repeated(const CLI::Option* opt) {
  std::string name = display_name(opt);
  // Drops the indent display_name gives long-only options, so "    --strict" becomes "--strict".
  name.erase(0, name.find_first_not_of(' '));
  return "the argument '" + name + "' cannot be used multiple times";
}

// Checks the rules the parser cannot express: options given once, and
// --strict/--no-strict cancelling each other with the last one winning.
std::optional<std::string> repeated_option(const CliDefinition& def) {
  for (const CLI::Option* opt :
       {def.config_opt, def.scene_map_opt, def.burn_subtitle_opt, def.output_opt, def.generation_opt}) {
    if (opt->count() > 1) return repeated(opt);
  }
  const CLI::Option* last = nullptr;
  for (const CLI::Option* opt : def.app.parse_order()) {
    if (opt != def.strict_opt && opt != def.no_strict_opt) continue;
    if (opt == last) return repeated(opt);
    last = opt;
  }
  return std::nullopt;
}

std::filesystem::path os_path(const std::string& text) { return std::filesystem::path(text); }

Cli make_cli(const CliDefinition& def) {
  Cli cli;
  GenerateArgs& gen = cli.generate;
  for (const auto& script : def.scripts) gen.scripts.push_back(os_path(script));
  if (def.config_opt->count() > 0) gen.config = os_path(def.config);
  // The later of --strict and --no-strict sets its own field and clears the other; if neither is
  // given, both stay false.
  for (const CLI::Option* opt : def.app.parse_order()) {
    if (opt == def.strict_opt) gen.strict = true, gen.no_strict = false;
    if (opt == def.no_strict_opt) gen.no_strict = true, gen.strict = false;
  }
  // Capped so a very long run of -v cannot overflow the uint8 field.
  gen.verbose = static_cast<std::uint8_t>(std::min<std::size_t>(def.verbose_opt->count(), 255));

  if (def.compose->parsed()) {
    ComposeArgs args;
    args.project_dir = os_path(def.project_dir);
    if (def.scene_map_opt->count() > 0) args.scene_map = os_path(def.scene_map);
    args.burn_subtitle = def.burn_subtitle_opt->count() > 0;
    if (def.output_opt->count() > 0) args.output = os_path(def.output);
    if (def.generation_opt->count() > 0) args.generation = decimal_u32(def.generation);
    cli.command = CliCommand(std::move(args));
  }
  return cli;
}

}  // namespace

std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args) {
  auto def = build_cli_command();
  CLI::App& app = def->app;

  // "compose" (and "help") is the subcommand only as the first word: once an
  // argument of the default action has been matched it is a script path.
  const bool compose_first = !args.empty() && args.front() == "compose";
  const bool help_first = !args.empty() && args.front() == "help";
  const bool subcommand_first = compose_first || help_first;
  def->compose->disabled(!compose_first);
  def->help->disabled(!help_first);
  // Scripts are required only for the default action.
  def->scripts_opt->required(!subcommand_first);

  // Decides whose usage is shown under an error.
  const CLI::App* error_app = compose_first ? def->compose : help_first ? def->help : &app;
  auto page = [&](const CLI::App* of) { return app.get_formatter()->make_help(of, "", CLI::AppFormatMode::Normal); };
  // After the subcommand word only the subcommand's own options count.
  const auto own_args = std::span(args).subspan(subcommand_first ? 1 : 0);
  // This runs before the parse because the parser would take "--strict=true" as "--strict".
  if (auto message = flag_with_value(*error_app, own_args,
                                     {def->strict_opt, def->no_strict_opt, def->verbose_opt, def->burn_subtitle_opt})) {
    return CliExit{2, "", failure_text(error_app, *message)};
  }
  // CLI11's parse of a vector expects the arguments in reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // The help page belongs to whichever subcommand was matched, or else the top level.
    return CliExit{0, page(def->compose->parsed() ? def->compose : def->help->parsed() ? def->help : &app), ""};
  } catch (const CLI::CallForVersion& e) {
    return CliExit{0, std::string(e.what()) + "\n", ""};
  } catch (const CLI::ParseError& e) {
    return CliExit{2, "", failure_text(error_app, e.what())};
  }

  if (def->help->parsed()) {
    // "kestrune help" alone shows the top-level page; an unknown topic is an error with status 2.
    if (def->help_topic.empty()) return CliExit{0, page(&app), ""};
    if (def->help_topic == "compose") return CliExit{0, page(def->compose), ""};
    if (def->help_topic == "help") return CliExit{0, page(def->help), ""};
    return CliExit{2, "", failure_text(def->help, "unrecognized subcommand '" + def->help_topic + "'")};
  }
  if (auto message = repeated_option(*def)) return CliExit{2, "", failure_text(error_app, *message)};
  return make_cli(*def);
}

Cli read_cli_matches(int argc, const char* const* argv) {
  // Skips the program name; min keeps argc of 0 from starting past the end.
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  auto outcome = parse_cli(args);
  if (auto* cli = std::get_if<Cli>(&outcome)) return std::move(*cli);
  const auto& exit = std::get<CliExit>(outcome);
  std::fputs(exit.out.c_str(), stdout);
  std::fputs(exit.err.c_str(), stderr);
  std::fflush(stdout);
  // Writes out to stdout and err to stderr, then ends the process with the CliExit status.
  std::exit(exit.status);
}

}  // namespace krn::app
