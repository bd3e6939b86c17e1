/*
 * Tests parse_cli, whose result is either a parsed Cli or a CliExit carrying status and text, and
 * then the built program's statuses and streams. The parser cases cover the following: compose is
 * a subcommand only as the first word, and repeated flags either count or are refused. Option
 * values are taken verbatim, and each error ends with status 2. The help texts keep their order.
 * The process tests, run through run_kestrune, check which stream each text reaches and that
 * option values get through to the program.
 */
#include "cli/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_test_support.hpp"

namespace krn::app {
namespace {

using ::testing::HasSubstr;
using Paths = std::vector<std::filesystem::path>;

// When parsing ended with an exit, this records a failure and returns a default Cli, so the test
// goes on and reports every mismatch instead of throwing from std::get.
Cli parsed(const std::vector<std::string>& args) {
  auto outcome = parse_cli(args);
  if (auto* exit = std::get_if<CliExit>(&outcome)) {
    ADD_FAILURE() << "exit " << exit->status << ": " << exit->err;
    return {};
  }
  return std::get<Cli>(outcome);
}

// -1 marks a parse that produced a Cli, so a test expecting an error status sees a mismatch rather
// than 0.
int exit_status(const std::vector<std::string>& args) {
  auto outcome = parse_cli(args);
  auto* exit = std::get_if<CliExit>(&outcome);
  return exit ? exit->status : -1;
}

TEST(Cli, ComposeAsFirstWordIsTheSubcommand) {
  // compose counts as a subcommand in first position, and the default action's options then stay
  // empty with verbose at 0.
  Cli cli = parsed({"compose", "DIR"});
  ASSERT_TRUE(cli.command);
  const auto& args = std::get<ComposeArgs>(*cli.command);
  EXPECT_EQ(args.project_dir, "DIR");
  EXPECT_FALSE(args.scene_map || args.output || args.generation || args.burn_subtitle);
  EXPECT_TRUE(cli.generate.scripts.empty());
  EXPECT_FALSE(cli.generate.config || cli.generate.strict || cli.generate.no_strict);
  EXPECT_EQ(cli.generate.verbose, 0);
}

TEST(Cli, ComposeAfterAnArgumentOfTheDefaultActionIsAScript) {
  // Once anything of the default action comes first, even a leading -v, "compose" and what follows
  // become script paths in the order given.
  EXPECT_EQ(parsed({"a.txt", "compose", "DIR"}).generate.scripts, (Paths{"a.txt", "compose", "DIR"}));
  Cli cli = parsed({"-v", "compose", "DIR"});
  EXPECT_FALSE(cli.command);
  EXPECT_EQ(cli.generate.scripts, (Paths{"compose", "DIR"}));
  EXPECT_EQ(cli.generate.verbose, 1);
}

TEST(Cli, AllComposeOptions) {
  Cli cli =
      parsed({"compose", "P", "--scene-map", "m.json", "--burn-subtitle", "-o", "x.mp4", "--generation", "4294967295"});
  const auto& args = std::get<ComposeArgs>(*cli.command);
  EXPECT_EQ(args.scene_map, std::filesystem::path("m.json"));
  EXPECT_TRUE(args.burn_subtitle);
  EXPECT_EQ(args.output, std::filesystem::path("x.mp4"));
  EXPECT_EQ(args.generation, 4294967295u);
  EXPECT_EQ(std::get<ComposeArgs>(*parsed({"compose", "P", "--generation", "0"}).command).generation, 0u);
}

TEST(Cli, LastOfStrictAndNoStrictWins) {
  struct Case {
    std::vector<std::string> args;
    bool strict, no_strict;
  };
  // Whichever of --strict and --no-strict comes last sets its own field and leaves the other
  // false, and giving neither leaves both false. The argument count in a failure message
  // identifies the case.
  for (const auto& c : std::vector<Case>{{{"a.txt", "--no-strict", "--strict"}, true, false},
                                         {{"a.txt", "--strict", "--no-strict"}, false, true},
                                         {{"a.txt", "--strict", "--no-strict", "--strict"}, true, false},
                                         {{"a.txt"}, false, false}}) {
    Cli cli = parsed(c.args);
    EXPECT_EQ(cli.generate.strict, c.strict) << c.args.size();
    EXPECT_EQ(cli.generate.no_strict, c.no_strict) << c.args.size();
  }
}

TEST(Cli, VerboseCountsEveryOccurrenceAndSaturates) {
  // Each letter of a bundle counts once, and short and long forms add up.
  EXPECT_EQ(parsed({"a.txt", "-vvv"}).generate.verbose, 3);
  EXPECT_EQ(parsed({"-v", "a.txt", "--verbose", "-v"}).generate.verbose, 3);
  // A bundle of 300 letters must stop at 255 rather than wrap.
  std::vector<std::string> many{"a.txt", "-" + std::string(300, 'v')};
  EXPECT_EQ(parsed(many).generate.verbose, 255);
}

TEST(Cli, PathsAreTakenAsBytesInOrder) {
  // The bytes "\xff\xfe" are not valid UTF-8 and must pass through unchanged; -c takes the next
  // argument wherever it sits among the scripts.
  Cli cli = parsed({"b.txt", "\xff\xfe.txt", "-c", "conf/x.toml", "a"});
  EXPECT_EQ(cli.generate.scripts, (Paths{"b.txt", "\xff\xfe.txt", "a"}));
  EXPECT_EQ(cli.generate.config, std::filesystem::path("conf/x.toml"));
  EXPECT_EQ(parsed({"--config=c.toml", "a"}).generate.config, std::filesystem::path("c.toml"));
}

// A value of an option is the next argument whatever it looks like; only a
// plain flag of the command itself written with a value is refused.
TEST(Cli, OptionValuesThatLookLikeFlagsAreTakenAsWritten) {
  Cli top = parsed({"-c", "--strict=x.toml", "s.txt"});
  EXPECT_EQ(top.generate.config, std::filesystem::path("--strict=x.toml"));
  EXPECT_EQ(top.generate.scripts, (Paths{"s.txt"}));
  EXPECT_FALSE(top.generate.strict || top.generate.no_strict);
  // In the bundle -vc, v counts once and c takes the following argument as its value, so
  // "--verbose=2" is never read as a flag.
  Cli grouped = parsed({"-vc", "--verbose=2", "s.txt"});
  EXPECT_EQ(grouped.generate.config, std::filesystem::path("--verbose=2"));
  EXPECT_EQ(grouped.generate.verbose, 1);
  EXPECT_EQ(parsed({"s.txt", "--config", "--no-strict=1"}).generate.config, std::filesystem::path("--no-strict=1"));

  // compose's own options behave the same way: "--burn-subtitle=1" taken as a value leaves the
  // flag unset.
  Cli compose = parsed({"compose", "s", "-o", "--strict=o.mp4", "--scene-map", "--burn-subtitle=1"});
  const auto& args = std::get<ComposeArgs>(*compose.command);
  EXPECT_EQ(args.output, std::filesystem::path("--strict=o.mp4"));
  EXPECT_EQ(args.scene_map, std::filesystem::path("--burn-subtitle=1"));
  EXPECT_FALSE(args.burn_subtitle);
}

TEST(Cli, AFlagGivenAValueGetsItsMessageAndOneOfTheOtherCommandIsUnexpected) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // A flag of the current command written with a value gets the "disallowed flag override"
  // message. A top-level flag written after compose is rejected as unexpected instead, even when
  // its value is empty.
  for (const auto& c : std::vector<Case>{
           {{"s.txt", "--strict=1"}, "error: strict was given a disallowed flag override\n"},
           {{"-c", "x.toml", "s.txt", "--verbose=1"}, "error: verbose was given a disallowed flag override\n"},
           {{"compose", "s", "--burn-subtitle=1"}, "error: burn-subtitle was given a disallowed flag override\n"},
           {{"compose", "s", "--strict=1"}, "error: The following argument was not expected: --strict=1\n"},
           {{"compose", "s", "-o", "o.mp4", "--verbose="},
            "error: The following argument was not expected: --verbose=\n"},
       }) {
    auto outcome = parse_cli(c.args);
    auto* exit = std::get_if<CliExit>(&outcome);
    ASSERT_TRUE(exit) << c.message;
    EXPECT_EQ(exit->status, 2) << c.message;
    // Only the start of the message is compared, since more text such as the usage may follow it.
    EXPECT_TRUE(exit->err.starts_with(c.message)) << exit->err;
  }
}

TEST(Cli, CommandLineErrorsEndWithStatusTwo) {
  // Each case must end with status 2. They cover missing values, generations outside 0..4294967295
  // or not in decimal, and extra or empty arguments. They also cover repeated options or flags,
  // flags written with any value, and help for an unknown topic.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {},
           {"compose"},
           {"compose", "DIR", "--generation", "-1"},
           {"compose", "DIR", "--generation", "4294967296"},
           {"compose", "DIR", "--generation", "0x10"},
           {"compose", "DIR", "--generation"},
           {"compose", "DIR", "-v"},
           {"compose", "DIR", "--strict"},
           {"compose", "DIR", "extra"},
           {"compose", ""},
           {"compose", "DIR", "-o", ""},
           {"compose", "DIR", "--burn-subtitle", "--burn-subtitle"},
           {"compose", "DIR", "--burn-subtitle=0"},
           {"a.txt", "--bogus"},
           {""},
           {"a.txt", "-c"},
           {"a.txt", "--config="},
           {"a.txt", "-c", "x", "-c", "y"},
           {"a.txt", "--strict", "--strict"},
           {"a.txt", "--no-strict", "--no-strict"},
           {"a.txt", "--strict=false"},
           {"a.txt", "--no-strict=false"},
           {"a.txt", "--strict=true"},
           {"a.txt", "--no-strict=true"},
           {"a.txt", "--verbose=true"},
           {"a.txt", "--strict="},
           {"compose", "DIR", "--burn-subtitle=true"},
           {"a.txt", "--verbose=2"},
           {"help", "nothing"},
       }) {
    std::string joined;
    // Brackets make empty arguments visible in the failure output.
    for (const auto& arg : args) joined += "[" + arg + "]";
    EXPECT_EQ(exit_status(args), 2) << joined;
  }
}

TEST(Cli, HelpListsEveryTextInDeclarationOrder) {
  auto outcome = parse_cli({"--help"});
  const auto& exit = std::get<CliExit>(outcome);
  EXPECT_EQ(exit.status, 0);
  EXPECT_TRUE(exit.err.empty());
  const std::string& help = exit.out;
  std::vector<std::string> in_order{
      "台本から音声・字幕・タイムラインを生成する",
      "Usage: kestrune [OPTIONS] <SCRIPTS>...",
      "compose  音声・字幕とシーン画像(scene_map.json)から動画を合成する",
      "<SCRIPTS>...  台本ファイルまたはフォルダ（複数指定可。フォルダは直下の .txt を名前順に処理）",
      "-c, --config <CONFIG>  設定ファイル (config.toml) のパス。省略時は実行ファイルと同じディレクトリの "
      "config.toml を使用する",
      "--strict           パース警告(未定義キャストの台詞欠落など)が1件でもある台本を失敗として扱う"
      "(既定。互換のため残している)",
      "--no-strict        パース警告があっても失敗にせず、警告を出して処理を続行する",
      "-v, --verbose...       画面(標準エラー出力)へのログを詳しくする。-v で進捗、-vv で詳細まで出す "
      "(既定は警告・エラー・最終サマリのみ。全ログは常にログファイルに残る)",
      "-h, --help",
      "-V, --version",
  };
  // Each text is searched for after the end of the previous match, so both order and presence are
  // checked.
  size_t at = 0;
  for (const auto& text : in_order) {
    size_t found = help.find(text, at);
    ASSERT_NE(found, std::string::npos) << text << "\n" << help;
    at = found + text.size();
  }

  auto compose = std::get<CliExit>(parse_cli({"compose", "--help"}));
  EXPECT_EQ(compose.status, 0);
  for (const char* text :
       {"Usage: kestrune compose [OPTIONS] <PROJECT_DIR>", "<PROJECT_DIR>  Kestrune の出力ディレクトリ",
        "--scene-map <SCENE_MAP>  scene_map.json のパス (省略時は <project_dir>/scene_map.json)",
        "--burn-subtitle          字幕を動画に焼き込む",
        "-o, --output <OUTPUT>        出力先 MP4 (省略時は <project_dir>/output.mp4、--generation N 指定時は "
        "output_N.mp4)",
        "--generation <N>         出力ロックで連番退避された生成一式(full_dialogue_N.wav / "
        "timeline/subtitles_N.srt)を使う場合の N"}) {
    EXPECT_THAT(compose.out, HasSubstr(text));
  }
  // "help compose" and bare "help" must print exactly the text of the matching --help.
  EXPECT_EQ(std::get<CliExit>(parse_cli({"help", "compose"})).out, compose.out);
  EXPECT_EQ(std::get<CliExit>(parse_cli({"help"})).out, help);
}

// The statuses and streams as the process reports them.
TEST(CliProcess, StatusesAndStreams) {
  // These run the built program, so they check which stream each text reaches as well as the exit
  // status.
  auto version = test::run_kestrune({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kestrune 0.1.1\n");
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(test::run_kestrune({"-V"}).out, "kestrune 0.1.1\n");

  // Help goes to standard output with status 0, whichever of these forms asks for it.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"help"}, {"compose", "-h"}}) {
    auto help = test::run_kestrune(args);
    EXPECT_EQ(help.status, 0) << args.front();
    EXPECT_THAT(help.out, HasSubstr("Usage: kestrune"));
    EXPECT_EQ(help.err, "");
  }

  // Command-line errors print the usage to standard error only and end with status 2.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"compose"}, {"compose", "DIR", "--generation", "4294967296"}, {"a.txt", "--strict", "--strict"}}) {
    auto error = test::run_kestrune(args);
    EXPECT_EQ(error.status, 2);
    EXPECT_EQ(error.out, "");
    EXPECT_THAT(error.err, HasSubstr("Usage: kestrune"));
  }
  EXPECT_THAT(test::run_kestrune({}).err, HasSubstr("SCRIPTS is required"));

  // The values reach the program: the generate run reads that config file,
  // compose looks for that project.
  test::TempDir work;
  test::write_file(work / "s.txt", "@scene 前置き\n@script\n");
  // LOCALAPPDATA is set under the temporary folder. Status 1 with that path in the message shows
  // that "--strict=x.toml" reached the program as the config path rather than being parsed as a
  // flag.
  const test::RunResult generate = test::run_kestrune({"-c", "--strict=x.toml", "s.txt"},
                                                      {{"LOCALAPPDATA", (work / "appdata").string()}}, work.path());
  EXPECT_EQ(generate.status, 1) << generate.err;
  EXPECT_THAT(generate.err, HasSubstr("Error: 設定ファイルの読み込みに失敗しました: --strict=x.toml\n"));
  // Status 1 rather than 2 shows that "-o" consumed "--strict=o.mp4" and that the run failed only
  // on the project.
  const test::RunResult compose = test::run_kestrune({"compose", "s", "-o", "--strict=o.mp4"}, {}, work.path());
  EXPECT_EQ(compose.status, 1) << compose.err;
  EXPECT_THAT(compose.err, HasSubstr("Error: "));
  // Without a project folder, the message names the missing PROJECT_DIR.
  EXPECT_THAT(test::run_kestrune({"compose"}).err, HasSubstr("PROJECT_DIR is required"));
}

}  // namespace
}  // namespace krn::app
