/*
 * Parses a line-based script into Scene values. Lines starting with @ select a section: scene,
 * pause, asset, cast or script. Other lines go to the handler of the current section, and lines
 * before any known header are dropped. Pause settings, asset folders and casts accumulate across
 * the whole text and are copied into each scene when it is opened or finished. Problems never stop
 * the parse; they become warnings tagged with the current line number.
 */
#include "krn/core/parser.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "krn/core/number_syntax.hpp"
#include "krn/core/text_file.hpp"
#include "krn/core/white_space.hpp"

namespace krn::core {

namespace {

// Templates are filled through fmt at run time, so the count of arguments passed in each
// format_warning call must match the placeholders; undefined_cast_text takes two.
constexpr std::string_view not_finite_text =
    "パラメータ「{}」の値が有限の数値ではありません（このパラメータは無視されます）";
constexpr std::string_view not_number_text = "パラメータ「{}」の値が数値ではありません（既定値を使います）: {}";
constexpr std::string_view bad_cast_line_text =
    "キャスト定義行の書式（役名:話者名:style,エンジン名,...）になっていません（この行は無視されます）: {}";
constexpr std::string_view cast_like_description_text =
    "キャスト定義行に見える行が自由記述として読み込まれました。前のキャスト定義との間に空行がないか確認してください: "
    "{}";
constexpr std::string_view undefined_cast_text = "キャスト「{}」が未定義です（この行は無視されます）{}";
constexpr std::string_view full_width_role_colon_hint = "（役名の区切りが全角「：」になっていないか確認してください）";
constexpr std::string_view full_width_colon_text =
    "行に全角「：」が使われています。役名の区切りは半角「:」です（この行は無視されます）";
constexpr std::string_view full_width_bar_text =
    "台詞に全角「｜」が含まれます。ルビの区切りは半角「|」です（全角は区切りとして扱われません）";
constexpr std::string_view missing_file_text = "{}ファイルが見つかりません（音声に含まれません）: {}";
constexpr std::string_view bracket_in_name_text = "#paragraph の名称に「]」は使えません（名称なしとして扱います）: {}";
constexpr std::string_view bad_file_char_text =
    "#paragraph の名称にファイル名として使えない文字が含まれます（素材の自動検索が失敗します）: {}";

constexpr std::string_view full_width_colon = "：";
constexpr std::string_view full_width_bar = "｜";

// The template is checked only at run time, so a placeholder without a matching argument throws
// fmt::format_error.
std::string format_warning(std::string_view format, auto&&... args) {
  return fmt::vformat(format, fmt::make_format_args(args...));
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// At most three parts at `separator`; the last keeps further separators.
std::vector<std::string_view> split_three(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (parts.size() < 2) {
    std::size_t at = text.find(separator);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  parts.push_back(text);
  return parts;
}

// Splits at every `separator`, keeping empty pieces.
std::vector<std::string_view> split_all(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    std::size_t at = text.find(separator);
    if (at == std::string_view::npos) break;
    pieces.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  pieces.push_back(text);
  return pieces;
}

// Splits at the given '=' position and trims both sides; an empty key or value is kept as is.
std::pair<std::string_view, std::string_view> split_key_value(std::string_view piece, std::size_t at) {
  return {trim_white_space(piece.substr(0, at)), trim_white_space(piece.substr(at + 1))};
}

struct ParamList {
  std::map<std::string, double> values;
  std::vector<std::string> not_finite;  // keys, in piece order
};

// Pieces without '=' or whose value is not a number are dropped without warning. Non-finite values
// are kept out of values and reported by key, and a repeated key keeps its last finite value.
ParamList parse_param_list(std::string_view text) {
  ParamList list;
  for (std::string_view piece : split_all(text, ',')) {
    std::size_t at = piece.find('=');
    if (at == std::string_view::npos) continue;
    auto [key, raw] = split_key_value(piece, at);
    std::optional<double> value = read_number(raw);
    if (!value) continue;
    if (std::isfinite(*value))
      list.values[std::string(key)] = *value;
    else
      list.not_finite.emplace_back(key);
  }
  return list;
}

// Compiled at first use and never destroyed, so threads still matching at
// exit are safe.
const RE2& ruby_regex() {
  static const RE2* const regex = [] {
    auto* compiled = new RE2(R"('([^'|]+?)\|([^'|]+?)')", RE2::Quiet);
    if (!compiled->ok()) {
      std::fputs("ルビ正規表現が不正\n", stderr);
      std::abort();
    }
    return compiled;
  }();
  return *regex;
}

// Replaces non-overlapping matches from left to right. When nothing matches, start stays 0 and
// text is left untouched.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(from, start)) != std::string::npos; start = at + from.size()) {
    out.append(text, start, at - start);
    out.append(to);
  }
  if (start == 0) return;
  out.append(text, start);
  text = std::move(out);
}

// Every ruby notation 'base|reading' becomes its reading in the spoken text
// and its base in the shown text.
void apply_ruby(std::string_view line_text, std::string& speech, std::string& display) {
  const RE2& regex = ruby_regex();
  re2::StringPiece input(line_text.data(), line_text.size());
  re2::StringPiece groups[3];
  std::size_t pos = 0;
  // Matches are searched in the unchanged line_text, and each one is replaced everywhere in both
  // outputs. For example, "'KAN|kan' desu" gives the speech "kan desu" and the display "KAN desu".
  while (pos < input.size() && regex.Match(input, pos, input.size(), RE2::UNANCHORED, groups, 3)) {
    std::string_view whole(groups[0].data(), groups[0].size());
    replace_all(speech, whole, std::string_view(groups[2].data(), groups[2].size()));
    replace_all(display, whole, std::string_view(groups[1].data(), groups[1].size()));
    // Every match spans at least five bytes, so pos always moves forward and the loop ends.
    pos = static_cast<std::size_t>(groups[0].data() + groups[0].size() - input.data());
  }
}

bool all_ascii_digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return !text.empty();
}

// The replace handler turns invalid UTF-8 in strings into U+FFFD instead of letting dump throw.
std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Only reading can fail; parse itself always returns scenes and reports problems through warnings.
Result<std::vector<Scene>> Parser::parse_file(const std::filesystem::path& path) {
  Result<std::string> text = read_text_file(path);
  if (!text) return fail(std::move(text).error());
  return parse(*text);
}

// Clears every piece of per-parse state, warnings included, so a reused Parser never carries
// casts, assets or pauses from an earlier text.
void Parser::reset() {
  casts_.clear();
  assets_.clear();
  pauses_ = PauseSettings{};
  warnings.clear();
  open_cast_.reset();
  description_lines_.clear();
  section_ = Section::none;
  open_scene_.reset();
  scenes_.clear();
  line_number_ = 0;
}

std::vector<Scene> Parser::parse(std::string_view text) {
  reset();
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    // With no newline left, the rest is the last line, so a trailing newline adds no extra empty
    // line.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Strips the carriage return of CRLF line endings after the split at '\n'.
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    ++line_number_;

    std::string_view line = trim_white_space(raw);
    if (line.empty()) {
      // A blank line ends the description block of the open cast.
      close_cast_block();
    } else if (line.front() == '@') {
      handle_header(line);
    } else {
      switch (section_) {
        case Section::none:
          break;
        case Section::scene:
          // Non-header lines under @scene become the scene's free text, joined with newlines.
          if (open_scene_) {
            auto& scene_text = open_scene_->settings.text;
            if (scene_text)
              scene_text->append("\n").append(line);
            else
              scene_text.emplace(line);
          }
          break;
        case Section::pause:
          handle_pause_line(line);
          break;
        case Section::asset:
          handle_asset_line(line);
          break;
        // The first line after a header or blank line is a cast definition, and each following
        // nonblank line is part of its description.
        case Section::cast:
          if (open_cast_)
            handle_cast_description(line);
          else
            handle_cast_definition(line);
          break;
        case Section::script:
          handle_script_line(line);
          break;
      }
    }
  }
  // The end of input closes a pending description and the last scene, just as a blank line and a
  // new @scene would.
  close_cast_block();
  if (open_scene_) finish_scene();
  // A moved-from vector is only in a valid state, not guaranteed empty, so it is cleared
  // explicitly.
  std::vector<Scene> scenes = std::move(scenes_);
  scenes_.clear();
  return scenes;
}

void Parser::push_warning(std::string message) { warnings.push_back(ParseWarning{std::move(message), line_number_}); }

void Parser::handle_header(std::string_view line) {
  // Any header ends a cast description. An unknown @ word keeps the current section, and matching
  // is by prefix only.
  close_cast_block();
  if (line.starts_with("@scene")) {
    handle_scene_line(line);
    section_ = Section::scene;
  } else if (line.starts_with("@pause")) {
    section_ = Section::pause;
  } else if (line.starts_with("@asset")) {
    section_ = Section::asset;
  } else if (line.starts_with("@cast")) {
    section_ = Section::cast;
  } else if (line.starts_with("@script")) {
    section_ = Section::script;
    // Pause lines placed between @scene and @script reach the open scene here, since
    // handle_scene_line copied pauses_ before they were read.
    if (open_scene_) open_scene_->pauses = pauses_;
  }
}

void Parser::handle_scene_line(std::string_view line) {
  // A new @scene finishes the previous scene, stamping it with the casts defined so far.
  if (open_scene_) finish_scene();

  // Tokens with "=" are settings, read together as one parameter list.
  std::string names;
  std::string setting_text;
  // E.g. "@scene Hall A room_size=3 reverb_wet=0.2" gives the name "Hall A" and the settings
  // "room_size=3,reverb_wet=0.2".
  for (std::string_view token : split_white_space(trim_white_space(line.substr(6)))) {
    bool setting = contains(token, "=");
    std::string& target = setting ? setting_text : names;
    if (!target.empty()) target += setting ? ',' : ' ';
    target += token;
  }

  ParamList list = parse_param_list(setting_text);
  for (const std::string& key : list.not_finite) push_warning(format_warning(not_finite_text, key));

  Scene scene;
  // Setting keys not taken below are ignored without warning.
  auto take = [&](const char* key) -> std::optional<double> {
    auto it = list.values.find(key);
    if (it == list.values.end()) return std::nullopt;
    return it->second;
  };
  SceneSettings& settings = scene.settings;
  settings.room_size = take("room_size");
  settings.reverb_wet = take("reverb_wet");
  settings.room_w = take("room_w");
  settings.room_d = take("room_d");
  settings.room_h = take("room_h");
  settings.listener_dx = take("listener_dx");
  settings.listener_dy = take("listener_dy");
  settings.listener_z = take("listener_z");
  settings.name = std::move(names);
  scene.pauses = pauses_;
  open_scene_ = std::move(scene);
}

// Expects a key, white space and a number. Lines with no value, a non-number value or an unknown
// key are ignored without warning, and "sentens" sets the same field as "sentence".
void Parser::handle_pause_line(std::string_view line) {
  auto [key, rest] = split_at_white_space(line);
  if (!rest) return;
  std::optional<double> value = read_number(trim_white_space(*rest));
  if (!value) return;
  if (!std::isfinite(*value)) {
    push_warning(format_warning(not_finite_text, key));
    return;
  }
  if (key == "sentence" || key == "sentens")
    pauses_.sentence = *value;
  else if (key == "cast")
    pauses_.cast = *value;
  else if (key == "paragraph")
    pauses_.paragraph = *value;
}

void Parser::handle_asset_line(std::string_view line) {
  std::size_t at = line.find('=');
  if (at == std::string_view::npos) return;
  auto [key, value] = split_key_value(line, at);
  // A repeated key replaces the earlier value; resolve_asset_file reads se_dir and bgm_dir from
  // this map.
  assets_[std::string(key)] = std::string(value);
}

void Parser::handle_cast_definition(std::string_view line) {
  // E.g. "hero:voiceA:calm,engineB,speed=1.1,pan=-0.3,tone=soft" gives role hero, speaker voiceA,
  // style calm and engine engineB. It also sets pan to -0.3 and params speed 1.1, tone "soft" and
  // style "calm".
  std::vector<std::string_view> parts = split_three(line, ':');
  if (parts.size() < 3) {
    // The cast is not opened here, so the lines that follow are still read as definitions.
    push_warning(format_warning(bad_cast_line_text, line));
    return;
  }
  Cast cast;
  cast.role = trim_white_space(parts[0]);
  cast.speaker = trim_white_space(parts[1]);
  std::vector<std::string_view> voice = split_three(trim_white_space(parts[2]), ',');
  std::string_view style = trim_white_space(voice[0]);
  if (voice.size() > 1) cast.engine = trim_white_space(voice[1]);
  std::string_view extra = voice.size() > 2 ? voice[2] : std::string_view();

  std::vector<std::string_view> not_finite;
  for (std::string_view piece : split_all(extra, ',')) {
    std::size_t at = piece.find('=');
    if (at == std::string_view::npos) continue;
    auto [key, value] = split_key_value(piece, at);
    // Empty values are skipped. Values that read as numbers are stored as numbers, and all others
    // are stored as strings.
    if (value.empty()) continue;
    if (std::optional<double> number = read_number(value)) {
      if (std::isfinite(*number))
        cast.params[std::string(key)] = *number;
      else
        not_finite.push_back(key);
    } else {
      cast.params[std::string(key)] = std::string(value);
    }
  }
  for (std::string_view key : not_finite) push_warning(format_warning(not_finite_text, key));

  // Each placement key is removed from params so only voice parameters remain. A non-numeric value
  // such as pan=left is warned about and replaced by the default.
  cast.pan = take_number_param(cast.params, "pan").value_or(0.0);
  cast.distance = take_number_param(cast.params, "distance").value_or(1.0);
  cast.volume = take_number_param(cast.params, "volume").value_or(1.0);
  cast.height = take_number_param(cast.params, "height");
  // Set last, so a style= piece among the extras is overwritten by the first comma field.
  cast.params["style"] = std::string(style);

  // Opens the cast so the next nonblank lines become its description. A repeated role replaces the
  // earlier cast entirely.
  open_cast_ = cast.role;
  casts_[cast.role] = std::move(cast);
}

std::optional<double> Parser::take_number_param(JsonObject& params, const std::string& key) {
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  nlohmann::json value = std::move(it->second);
  // The key is removed even when its value is not a number, so the bad value never reaches the
  // engine parameters.
  params.erase(it);
  if (value.is_number()) return value.get<double>();
  push_warning(format_warning(not_number_text, key, compact_json(value)));
  return std::nullopt;
}

void Parser::handle_cast_description(std::string_view line) {
  std::vector<std::string_view> parts = split_three(line, ':');
  // Two colons with a comma after the second look like a definition that is missing a blank line
  // before it. The line is still kept as description.
  if (parts.size() == 3 && contains(parts[2], ",")) push_warning(format_warning(cast_like_description_text, line));
  description_lines_.emplace_back(line);
}

void Parser::close_cast_block() {
  std::optional<std::string> role = std::exchange(open_cast_, std::nullopt);
  // Lines are joined with newlines into the open cast's description. With no open cast or no
  // lines, nothing is stored and the buffer is just cleared.
  if (role && !description_lines_.empty()) {
    if (auto it = casts_.find(*role); it != casts_.end()) {
      std::string description = description_lines_.front();
      for (std::size_t i = 1; i < description_lines_.size(); ++i)
        description.append("\n").append(description_lines_[i]);
      it->second.description = std::move(description);
    }
  }
  description_lines_.clear();
}

void Parser::handle_script_line(std::string_view line) {
  // Script lines are dropped when no @scene has been opened.
  if (!open_scene_) return;
  // A line of only digits becomes a Simultaneous directive with that count. A number too large for
  // 64 bits fails from_chars, and the line is dropped.
  if (all_ascii_digits(line)) {
    std::uint64_t count = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), count);
    if (ec == std::errc() && end == line.data() + line.size())
      open_scene_->items.emplace_back(Directive(Simultaneous{count}));
  } else if (line.front() == '#') {
    handle_directive(line);
  } else {
    handle_dialogue(line);
  }
}

void Parser::handle_directive(std::string_view line) {
  // '#' alone or followed by a space or tab marks a comment.
  if (line.size() == 1 || line[1] == ' ' || line[1] == '\t') return;  // comment
  auto [word, rest] = split_at_white_space(line.substr(1));
  std::string_view argument = rest ? trim_white_space(*rest) : std::string_view();

  std::optional<Directive> directive;
  if (word == "se") {
    directive = Se{resolve_asset_file("se_dir", "SE", argument)};
  } else if (word == "bgm_start") {
    directive = BgmStart{resolve_asset_file("bgm_dir", "BGM", argument)};
  } else if (word == "bgm_stop") {
    directive = BgmStop{};
  } else if (word == "pause") {
    std::optional<double> ms = read_number(argument);
    // A non-number pause argument is dropped without warning.
    if (!ms) return;
    if (!std::isfinite(*ms)) {
      push_warning(format_warning(not_finite_text, "pause"));
      return;
    }
    directive = Pause{*ms};
  } else if (word == "paragraph") {
    Paragraph paragraph;
    if (!argument.empty()) paragraph.name.emplace(argument);
    // A ']' would end the "[PARAGRAPH name]" marker early, so the name is dropped. Characters not
    // allowed in file names only cause a warning and the name is kept.
    if (paragraph.name && contains(*paragraph.name, "]")) {
      push_warning(format_warning(bracket_in_name_text, argument));
      paragraph.name.reset();
    } else if (paragraph.name && paragraph.name->find_first_of("\\/:*?\"<>|") != std::string::npos) {
      push_warning(format_warning(bad_file_char_text, argument));
    }
    directive = std::move(paragraph);
  } else {
    // Unknown directive words are ignored without warning.
    return;
  }
  open_scene_->items.emplace_back(std::move(*directive));
}

void Parser::handle_dialogue(std::string_view line) {
  std::size_t colon = line.find(':');
  // Without an ASCII colon the line is dropped, with a warning only when a full-width colon hints
  // at a typo.
  if (colon == std::string_view::npos) {
    if (contains(line, full_width_colon)) push_warning(std::string(full_width_colon_text));
    return;
  }
  std::string_view head = trim_white_space(line.substr(0, colon));
  std::string_view line_text = trim_white_space(line.substr(colon + 1));

  std::string_view role = head;
  std::string_view param_text;
  // E.g. "hero(speed=0.1, pan=0.2): Hi" gives role hero, params speed 0.1 and pan 0.2, and text
  // "Hi"; every trailing ')' is removed.
  if (std::size_t paren = head.find('('); paren != std::string_view::npos) {
    role = trim_white_space(head.substr(0, paren));
    param_text = head.substr(paren + 1);
    while (param_text.ends_with(')')) param_text.remove_suffix(1);
  }

  // Only casts defined before this line count, since casts_ grows as the text is read.
  if (!casts_.contains(std::string(role))) {
    std::string_view hint = contains(role, full_width_colon) ? full_width_role_colon_hint : "";
    push_warning(format_warning(undefined_cast_text, role, hint));
    return;
  }
  if (contains(line_text, full_width_bar)) push_warning(std::string(full_width_bar_text));

  Dialogue dialogue;
  dialogue.role = role;
  dialogue.speech_text = line_text;
  dialogue.display_text = line_text;
  apply_ruby(line_text, dialogue.speech_text, dialogue.display_text);

  ParamList list = parse_param_list(param_text);
  for (const std::string& key : list.not_finite) push_warning(format_warning(not_finite_text, key));
  dialogue.params = std::move(list.values);
  open_scene_->items.emplace_back(std::move(dialogue));
}

// A relative name is joined to the folder stored under dir_key. A missing or non-regular file only
// adds a warning, and its path is still returned so the directive is kept. An empty name returns
// an empty string with no warning.
std::string Parser::resolve_asset_file(const std::string& dir_key, std::string_view label, std::string_view file) {
  if (file.empty()) return {};
  std::filesystem::path path(file);
  if (auto it = assets_.find(dir_key); it != assets_.end() && !path.is_absolute())
    path = std::filesystem::path(it->second) / path;

  std::error_code error;
  bool regular = std::filesystem::is_regular_file(path, error);
  std::string text = path.string();
  if (!regular || error) push_warning(format_warning(missing_file_text, label, text));
  return text;
}

void Parser::finish_scene() {
  Scene scene = std::move(*open_scene_);
  open_scene_.reset();
  // Each dialogue receives a copy of the final scene settings, including the name and free text.
  for (ScriptItem& item : scene.items)
    if (auto* dialogue = std::get_if<Dialogue>(&item)) dialogue->settings = scene.settings;
  // The scene holds a snapshot of all casts so far, so later cast lines do not change it.
  scene.casts = casts_;
  scenes_.push_back(std::move(scene));
}

}  // namespace krn::core
