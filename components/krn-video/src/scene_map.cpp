/*
 * Reads scene_map.json into a SceneMap with a SAX handler that checks types as the events arrive,
 * then turns the map into one asset per SRT paragraph. SceneMapReader keeps a stack of Frames, one
 * per open object or array. target() derives from the top frame what the next value must become;
 * scalar() and start() check each value or container against it, and end() adds a finished entry
 * to the map. The root and each entry may be an object with named fields or an array in fixed
 * order. Error positions come from how far CountingIterator has read.
 */
#include "krn/video/scene_map.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "krn/core/text_file.hpp"
#include "krn/platform/files.hpp"

namespace krn::video {

namespace {

using nlohmann::json;

// A plain character iterator that records how far the JSON lexer has read,
// so that errors found in the SAX events can name their line and column.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Every copy writes its position through the same reached pointer. The reader therefore sees how
  // far the lexer has advanced, whichever copy did the advancing.
  CountingIterator(const char* at, const char** reached) : at_(at), reached_(reached) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    *reached_ = at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  // Compares positions only, which is how the lexer recognises the end iterator.
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** reached_;
};

// What the next JSON value becomes.
enum class Target { root, paragraphs, default_image, entry, index, type, path, image, ignore, extra };

// skip marks a container that is not interpreted: the value of an ignored key and everything
// nested inside it.
enum class FrameKind { root_object, root_array, paragraphs, entry_object, entry_array, skip };

// One Frame exists per open container. seen_keys catches a repeated field within one object, and
// entry together with has_index collects a paragraph entry until its end event.
struct Frame {
  FrameKind kind = FrameKind::skip;
  size_t count = 0;  // elements so far, in arrays
  Target key_target = Target::ignore;
  std::set<std::string> seen_keys;
  ParagraphEntry entry;
  bool has_index = false;
};

constexpr const char* kMapName = "struct SceneMap";
// Far deeper than any scene map needs; each level holds a frame.
constexpr size_t kMaxDepth = 128;
constexpr const char* kEntryName = "struct ParagraphEntry";

class SceneMapReader : public nlohmann::json_sax<json> {
 public:
  explicit SceneMapReader(std::string_view text) : text_(text), reached_(text.data()) {}

  // sax_parse returns false once a handler returns false, and error_ then holds the first message.
  // A false result with no message, or an exception thrown by the library, becomes a message
  // positioned at the read offset.
  Result<SceneMap> parse() {
    CountingIterator first(text_.data(), &reached_);
    CountingIterator last(text_.data() + text_.size(), &reached_);
    bool ok = false;
    try {
      ok = json::sax_parse(first, last, this);
    } catch (const std::exception& e) {
      if (!error_) error_ = at_position(e.what(), consumed());
    }
    if (!ok || error_) return fail(error_ ? *error_ : at_position("invalid JSON", consumed()));
    return std::move(map_);
  }

  bool null() override {
    return scalar("null", [&](Target t) { return null_value(t); });
  }
  bool boolean(bool value) override {
    // No target accepts a boolean, so one is allowed only under an ignored key.
    return scalar(fmt::format("boolean `{}`", value), [](Target) { return false; });
  }
  bool number_integer(number_integer_t value) override {
    return scalar(
        fmt::format("integer `{}`", value),
        [&](Target t) {
          if (t != Target::index) return false;
          // A negative index is reported as a bad value, not a wrong type. Returning true keeps
          // scalar from overwriting the message, and error_ still makes scalar return false.
          if (value < 0) {
            fail_at(fmt::format("invalid value: integer `{}`, expected an unsigned integer", value), number_end());
            return true;
          }
          set_index(static_cast<std::uint64_t>(value));
          return true;
        },
        true);
  }
  bool number_unsigned(number_unsigned_t value) override {
    return scalar(
        fmt::format("integer `{}`", value),
        [&](Target t) {
          if (t != Target::index) return false;
          set_index(value);
          return true;
        },
        true);
  }
  // A float is refused even for index. The value is shown in the message as written in the source
  // text.
  bool number_float(number_float_t, const string_t& text) override {
    return scalar(
        fmt::format("floating point `{}`", text), [](Target) { return false; }, true);
  }
  bool string(string_t& value) override {
    return scalar(fmt::format("string {}", json(value).dump()), [&](Target t) { return text_value(t, value); });
  }
  bool binary(binary_t&) override {
    return scalar("byte array", [](Target) { return false; });
  }

  bool start_object(std::size_t) override { return start(true); }
  bool start_array(std::size_t) override { return start(false); }
  bool end_object() override { return end(); }
  bool end_array() override { return end(); }

  // Keys inside skip frames are not tracked, so duplicates there pass. In the root, keys other
  // than paragraphs and default_image are ignored; in an entry, keys other than the four fields
  // are ignored.
  bool key(string_t& name) override {
    Frame& frame = stack_.back();
    if (frame.kind == FrameKind::skip) return true;
    if (!frame.seen_keys.insert(name).second) {
      return fail_at(fmt::format("duplicate field `{}`", name), consumed());
    }
    if (frame.kind == FrameKind::root_object) {
      frame.key_target = name == "paragraphs"      ? Target::paragraphs
                         : name == "default_image" ? Target::default_image
                                                   : Target::ignore;
    } else {
      frame.key_target = name == "index"   ? Target::index
                         : name == "type"  ? Target::type
                         : name == "path"  ? Target::path
                         : name == "image" ? Target::image
                                           : Target::ignore;
    }
    return true;
  }

  // The library's message is cut down to its bare text and then repositioned from consumed(), so
  // it reads like every other error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // nlohmann's text reads "[json.exception.…] parse error at line L, column C: what".
    std::string what = e.what();
    size_t start = what.find("] ");
    what = start == std::string::npos ? what : what.substr(start + 2);
    if (what.rfind("parse error", 0) == 0) {
      size_t colon = what.find(": ");
      if (colon != std::string::npos) what = what.substr(colon + 2);
    }
    return fail_at(what, consumed());
  }

 private:
  size_t consumed() const { return static_cast<size_t>(reached_ - text_.data()); }

  // The lexer reads one character past a number; that one is not part of it.
  size_t number_end() const {
    size_t at = consumed();
    if (at == 0) return at;
    char last = text_[at - 1];
    bool number_char =
        (last >= '0' && last <= '9') || last == '.' || last == 'e' || last == 'E' || last == '+' || last == '-';
    return number_char ? at : at - 1;
  }

  std::string at_position(std::string_view message, size_t offset) const {
    std::string_view before = text_.substr(0, std::min(offset, text_.size()));
    size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    size_t line_start = before.rfind('\n');
    size_t column = line_start == std::string_view::npos ? before.size() : before.size() - line_start - 1;
    return fmt::format("{} at line {} column {}", message, line, column);
  }

  // Keeps only the first error; later ones, raised while the parse unwinds, are dropped. It always
  // returns false, so a handler can return its result to stop the parse.
  bool fail_at(std::string_view message, size_t offset) {
    if (!error_) error_ = at_position(message, offset);
    return false;
  }

  // An empty stack means the next value is the document itself.
  Target target() const {
    if (stack_.empty()) return Target::root;
    const Frame& frame = stack_.back();
    switch (frame.kind) {
      case FrameKind::root_object:
      case FrameKind::entry_object:
        return frame.key_target;
      case FrameKind::root_array:
        // In an array root, element 0 is paragraphs, element 1 is default_image, and any further
        // element is extra.
        return frame.count == 0 ? Target::paragraphs : frame.count == 1 ? Target::default_image : Target::extra;
      case FrameKind::paragraphs:
        return Target::entry;
      case FrameKind::entry_array: {
        // Entry arrays take index, type, path and image in this order; a fifth element is extra.
        static constexpr Target order[] = {Target::index, Target::type, Target::path, Target::image};
        return frame.count < 4 ? order[frame.count] : Target::extra;
      }
      case FrameKind::skip:
        return Target::ignore;
    }
    return Target::ignore;
  }

  // Every target from type onwards takes a string or null, and so does default_image.
  static const char* expected(Target target) {
    switch (target) {
      case Target::root:
        return kMapName;
      case Target::paragraphs:
        return "a sequence";
      case Target::entry:
        return kEntryName;
      case Target::index:
        return "an unsigned integer";
      default:
        return "a string or null";
    }
  }

  // Counts finished elements only in arrays, because arrays pick targets by position while objects
  // pick them by key.
  void value_done() {
    if (stack_.empty()) return;
    Frame& frame = stack_.back();
    if (frame.kind == FrameKind::root_array || frame.kind == FrameKind::entry_array ||
        frame.kind == FrameKind::paragraphs) {
      ++frame.count;
    }
  }

  // count + 1 is the length the array would reach with this element. For example, a fifth element
  // in an entry reports length 5.
  bool too_many(size_t offset) {
    return fail_at(fmt::format("invalid length {}, expected fewer elements in array", stack_.back().count + 1), offset);
  }

  // A scalar value: accept takes it for its target or answers false for a
  // value of the wrong type.
  template <class Accept>
  bool scalar(const std::string& shown, Accept accept, bool is_number = false) {
    // extra is refused before accept runs. ignore skips accept entirely, so a value of any type is
    // allowed there.
    Target t = target();
    size_t end = is_number ? number_end() : consumed();
    if (t == Target::extra) return too_many(end);
    if (t != Target::ignore && !accept(t)) {
      return fail_at(fmt::format("invalid type: {}, expected {}", shown, expected(t)), end);
    }
    if (error_) return false;
    value_done();
    return true;
  }

  // Null clears an optional field. index and paragraphs have no null form.
  bool null_value(Target t) {
    if (t == Target::default_image) {
      map_.default_image.reset();
      return true;
    }
    if (t == Target::type || t == Target::path || t == Target::image) {
      entry_field(t).reset();
      return true;
    }
    return false;
  }

  bool text_value(Target t, const std::string& value) {
    if (t == Target::default_image) {
      map_.default_image = value;
      return true;
    }
    if (t == Target::type || t == Target::path || t == Target::image) {
      entry_field(t) = value;
      return true;
    }
    return false;
  }

  // Any target other than type or path maps to image, so callers pass only these three.
  std::optional<std::string>& entry_field(Target t) {
    ParagraphEntry& entry = stack_.back().entry;
    return t == Target::type ? entry.type : t == Target::path ? entry.path : entry.image;
  }

  void set_index(std::uint64_t value) {
    stack_.back().entry.index = value;
    stack_.back().has_index = true;
  }

  // The depth check runs first, so the frame stack stays bounded. paragraphs must be an array, and
  // every other named field falls to default and refuses any container.
  bool start(bool object) {
    if (stack_.size() >= kMaxDepth) return fail_at("recursion limit exceeded", consumed());
    Target t = target();
    std::optional<FrameKind> kind;
    switch (t) {
      case Target::root:
        kind = object ? FrameKind::root_object : FrameKind::root_array;
        break;
      case Target::paragraphs:
        if (!object) kind = FrameKind::paragraphs;
        break;
      case Target::entry:
        kind = object ? FrameKind::entry_object : FrameKind::entry_array;
        break;
      case Target::ignore:
        kind = FrameKind::skip;
        break;
      case Target::extra:
        return too_many(consumed());
      default:
        break;
    }
    if (!kind) {
      return fail_at(fmt::format("invalid type: {}, expected {}", object ? "map" : "sequence", expected(t)),
                     consumed());
    }
    Frame frame;
    frame.kind = *kind;
    stack_.push_back(std::move(frame));
    return true;
  }

  bool end() {
    // The frame is moved out before it is popped. value_done then counts the closed container in
    // its parent. An entry array needs all 4 elements, while an entry object needs only index; its
    // other fields stay unset.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (frame.kind == FrameKind::entry_object) {
      if (!frame.has_index) return fail_at("missing field `index`", consumed());
      map_.paragraphs.push_back(std::move(frame.entry));
    } else if (frame.kind == FrameKind::entry_array) {
      if (frame.count < 4) {
        return fail_at(fmt::format("invalid length {}, expected {} with 4 elements", frame.count, kEntryName),
                       consumed());
      }
      map_.paragraphs.push_back(std::move(frame.entry));
    }
    value_done();
    return true;
  }

  std::string_view text_;
  const char* reached_;
  std::vector<Frame> stack_;
  SceneMap map_;
  std::optional<std::string> error_;
};

}  // namespace

Result<SceneMap> parse_scene_map(std::string_view text) { return SceneMapReader(text).parse(); }

Result<SceneMap> load_scene_map(const std::filesystem::path& path) {
  auto text = core::read_text_file(path);
  if (!text) {
    return fail(fmt::format("scene_map.json を読めません {}: {}", path.string(), text.error().one_line()));
  }
  return parse_scene_map(*text);
}

// Paragraph numbers run from 1 to count. The first pass maps each index to a (type, path) pair,
// where path wins over image and a missing type means image. The second pass checks each entry's
// range and type. The third pass emits one asset per paragraph and fills gaps from default_image,
// which is always an image.
Result<std::vector<SceneAsset>> resolve_scene_assets(const SceneMap& map, std::uint64_t count) {
  std::map<std::uint64_t, std::pair<std::string, std::string>> by_index;
  for (const auto& entry : map.paragraphs) {
    if (by_index.contains(entry.index)) {
      return fail(fmt::format("scene_map.json: 段落番号 {} が重複しています", entry.index));
    }
    if (entry.path) {
      // type applies only with path; an image-only entry is an image whatever its type says.
      by_index[entry.index] = {entry.type.value_or("image"), *entry.path};
    } else if (entry.image) {
      by_index[entry.index] = {"image", *entry.image};
    } else {
      return fail(fmt::format("scene_map.json: 段落番号 {} に path も image もありません", entry.index));
    }
  }
  for (const auto& entry : map.paragraphs) {
    if (entry.index < 1 || entry.index > count) {
      return fail(fmt::format("scene_map.json: 段落番号 {} はSRTの段落数(1..{})の範囲外です", entry.index, count));
    }
    const std::string& type = by_index.at(entry.index).first;
    if (type != "image" && type != "video") {
      return fail(fmt::format("scene_map.json: 段落番号 {} の type が不正です: {} (有効な値: image, video)",
                              entry.index, type));
    }
  }
  std::vector<SceneAsset> assets;
  for (std::uint64_t i = 1; i <= count; ++i) {
    if (auto found = by_index.find(i); found != by_index.end()) {
      assets.push_back({found->second.second, found->second.first == "video", std::nullopt});
    } else if (map.default_image) {
      assets.push_back({*map.default_image, false, std::nullopt});
    } else {
      return fail(
          fmt::format("scene_map.json: 段落番号 {} に対応するアセットが無く、default_image も設定されていません", i));
    }
  }
  return assets;
}

// If the path cannot be canonicalised, for example because the file is gone, it is used as given.
// A bare file name gives ".".
std::filesystem::path asset_base_dir(const std::filesystem::path& scene_map_path) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(scene_map_path, ec);
  if (ec) canonical = scene_map_path;
  std::filesystem::path parent = canonical.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// An absolute path is returned unchanged, even when it lies outside base_dir.
std::string resolve_asset_path(const std::filesystem::path& base_dir, const std::string& path) {
  std::filesystem::path asset(path);
  if (asset.is_absolute()) return path;
  return (base_dir / asset).string();
}

std::vector<std::string> missing_assets(std::span<const SceneAsset> assets) {
  std::vector<std::string> missing;
  for (const auto& asset : assets) {
    // A name cut short at a NUL would be some other file.
    if (asset.path.find('\0') != std::string::npos || !platform::path_exists(asset.path)) {
      missing.push_back(asset.path);
    }
  }
  return missing;
}

Result<void> check_assets_exist(std::span<const SceneAsset> assets) {
  auto missing = missing_assets(assets);
  if (missing.empty()) return {};
  // A NUL is shown, not written: it would end the console line's text there.
  for (auto& path : missing) {
    // Each NUL becomes the two characters backslash and 0, so the search resumes two bytes on,
    // past the replacement.
    for (size_t at = path.find('\0'); at != std::string::npos; at = path.find('\0', at + 2)) {
      path.replace(at, 1, "\\0");
    }
  }
  return fail(fmt::format("scene_map.json が参照するアセットが見つかりません: {}", fmt::join(missing, ", ")));
}

}  // namespace krn::video
