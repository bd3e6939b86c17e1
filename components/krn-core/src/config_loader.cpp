/*
 * Reads the program's TOML configuration into a Config, with error messages placed at the failing
 * spot in the text. parse_config checks for UTF-8, drops a byte-order mark and lets toml++ parse
 * the text. map_keyed then walks the root table against RecordSpec<Config>. Each RecordSpec lists
 * a record's keys in declaration order, and field<> binds each key to a member pointer and a value
 * kind whose static map converts one node or fails through Mapper. Nested records go through
 * Record, which accepts a table, an array in key order or a date-time. The first failure stops the
 * whole mapping.
 */
#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "krn/core/config.hpp"
#include "krn/core/text_file.hpp"
#include "toml_text.hpp"

namespace krn::core {
namespace {

using toml_text::found_word;

// Builds the positioned error reports against the parsed text.
class Mapper {
 public:
  // Holds a view of the text and a reference to the root; in parse_config both outlive the Mapper.
  Mapper(std::string_view text, const toml::table& root) : text_(text), root_(root) {}

  // Every message becomes a positioned report through toml_text::position_report, built from the
  // text and the node's source region.
  Error at(const toml::node& place, std::string_view message) const {
    // The top-level table has no place of its own: the file's start stands for it.
    toml::source_region where = place.source();
    if (&place == &root_) where = {{1, 1}, {1, 1}, nullptr};
    return Error(toml_text::position_report(text_, where, message));
  }
  // found_word names what the node actually is, so a string given for sample_rate reads "invalid
  // type: <that word>, expected u32".
  Error invalid_type(const toml::node& value, std::string_view expected) const {
    return at(value, fmt::format("invalid type: {}, expected {}", found_word(value), expected));
  }
  Error invalid_value(const toml::node& value, std::string_view expected) const {
    return at(value, fmt::format("invalid value: {}, expected {}", found_word(value), expected));
  }
  Error invalid_length(const toml::node& array, size_t length, std::string_view expected) const {
    return at(array, fmt::format("invalid length {}, expected {}", length, expected));
  }
  Error missing_field(const toml::node& table, std::string_view key) const {
    return at(table, fmt::format("missing field `{}`", key));
  }

 private:
  std::string_view text_;
  const toml::table& root_;
};

// Value kinds: how one key's TOML value becomes its field.

struct Text {
  using type = std::string;
  // Only a TOML string is accepted; numbers and booleans are not turned into text.
  static Result<> map(const Mapper& m, const toml::node& node, std::string& out) {
    auto value = node.as_string();
    if (!value) return fail(m.invalid_type(node, "a string"));
    out = value->get();
    return {};
  }
};

struct Texts {
  using type = std::vector<std::string>;
  static Result<> map(const Mapper& m, const toml::node& node, std::vector<std::string>& out) {
    auto array = node.as_array();
    if (!array) return fail(m.invalid_type(node, "a sequence"));
    // out is sized first so each element maps in place; after a failure it holds partial data,
    // which Record::map and parse_config discard because both map into locals.
    out.assign(array->size(), {});
    for (size_t i = 0; i < array->size(); ++i)
      if (auto r = Text::map(m, (*array)[i], out[i]); !r) return r;
    return {};
  }
};

struct F64 {
  using type = double;
  // A TOML integer widens to double, so sample-style values such as 44100 are accepted for f64
  // keys; integers beyond 2^53 lose precision in the conversion.
  static Result<> map(const Mapper& m, const toml::node& node, double& out) {
    if (auto f = node.as_floating_point())
      out = f->get();
    else if (auto i = node.as_integer())
      out = static_cast<double>(i->get());
    else
      return fail(m.invalid_type(node, "f64"));
    return {};
  }
};

// Word is a const char* template argument; a string literal cannot be one, so the named arrays
// below supply it.
template <class T, const char* Word>
struct Unsigned {
  using type = T;
  static Result<> map(const Mapper& m, const toml::node& node, T& out) {
    auto integer = node.as_integer();
    if (!integer) return fail(m.invalid_type(node, Word));
    std::int64_t value = integer->get();
    // The negative check comes first, so the cast to uint64 only sees non-negative values; for
    // U32, -1 and 4294967296 both fail as invalid values.
    if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<T>::max())
      return fail(m.invalid_value(node, Word));
    out = static_cast<T>(value);
    return {};
  }
};
constexpr char u32_word[] = "u32";
constexpr char u64_word[] = "u64";
constexpr char usize_word[] = "usize";
using U32 = Unsigned<std::uint32_t, u32_word>;
using U64 = Unsigned<std::uint64_t, u64_word>;
using Usize = Unsigned<std::size_t, usize_word>;

// A line limit or a time-out of 0 would leave the run waiting for ever.
template <class Kind, const char* Expected>
struct AtLeastOne {
  using type = typename Kind::type;
  // The kind's own check runs first, so a wrong type gives the kind's message; only a zero gives
  // Expected, e.g. voicevox = 0 reports "expected a usize of at least 1 (the number of lines at a
  // time)".
  static Result<> map(const Mapper& m, const toml::node& node, type& out) {
    if (auto r = Kind::map(m, node, out); !r) return r;
    if (out == 0) return fail(m.invalid_value(node, Expected));
    return {};
  }
};
constexpr char permits_word[] = "a usize of at least 1 (the number of lines at a time)";
constexpr char seconds_word[] = "a u64 of at least 1 second";
using Permits = AtLeastOne<Usize, permits_word>;
using Seconds = AtLeastOne<U64, seconds_word>;

struct Bool {
  using type = bool;
  static Result<> map(const Mapper& m, const toml::node& node, bool& out) {
    auto value = node.as_boolean();
    if (!value) return fail(m.invalid_type(node, "a boolean"));
    out = value->get();
    return {};
  }
};

// A pair or triple: at least N numbers, the rest unexamined.
template <size_t N>
struct Floats {
  using type = std::array<double, N>;
  // For Floats<3> and [1.0], element 0 maps, then i = 1 passes the size and the report is "invalid
  // length 1, expected an array of length 3".
  static Result<> map(const Mapper& m, const toml::node& node, type& out) {
    std::string expected = fmt::format("an array of length {}", N);
    auto array = node.as_array();
    if (!array) return fail(m.invalid_type(node, expected));
    for (size_t i = 0; i < N; ++i) {
      if (i >= array->size()) return fail(m.invalid_length(node, i, expected));
      if (auto r = F64::map(m, (*array)[i], out[i]); !r) return r;
    }
    return {};
  }
};

// Engine name to gain factor.
struct GainMap {
  using type = std::map<std::string, double>;
  // out is cleared, so the map holds only this table's entries, taken in file order.
  static Result<> map(const Mapper& m, const toml::node& node, type& out) {
    out.clear();
    if (toml_text::is_date_time(node)) {
      // A date-time reads as a table whose one entry holds its text.
      std::string text = toml_text::date_time_text(node);
      // The message names the date-time's text as a quoted string, not as a map.
      return fail(m.at(node, fmt::format("invalid type: string {}, expected f64", debug_quoted(text))));
    }
    auto table = node.as_table();
    if (!table) return fail(m.invalid_type(node, "a map"));
    for (auto [key, value] : toml_text::entries_in_file_order(*table))
      if (auto r = F64::map(m, *value, out[std::string(key->str())]); !r) return r;
    return {};
  }
};

template <class Kind>
struct Optional {
  using type = std::optional<typename Kind::type>;
  // Maps into a temporary, so out becomes engaged only when the inner kind succeeds.
  static Result<> map(const Mapper& m, const toml::node& node, type& out) {
    typename Kind::type value{};
    if (auto r = Kind::map(m, node, value); !r) return r;
    out = std::move(value);
    return {};
  }
};

// Records: their keys in declaration order, each with its kind.

template <class R>
struct Field {
  std::string_view key;
  bool required;
  // A captureless function pointer, so every Field of a record has one type and the fields fit in
  // one std::array.
  Result<> (*map)(const Mapper&, const toml::node&, R&);
};

// Splits a pointer-to-member type into its record and member types: with &EngineUrl::url the
// record is EngineUrl and the type is std::string, as the static_assert against Text requires.
template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using record = R;
  using type = T;
};

// Named flags, so the field lists read "required" and "optional" rather than bare booleans.
constexpr bool required = true;
constexpr bool optional = false;

template <auto Member, class Kind>
constexpr auto field(std::string_view key, bool is_required) {
  using R = typename MemberOf<decltype(Member)>::record;
  // A member whose type differs from the kind's type stops the build instead of being converted
  // silently.
  static_assert(std::is_same_v<typename MemberOf<decltype(Member)>::type, typename Kind::type>);
  // Member and Kind are template parameters, so the lambda needs no capture and converts to the
  // plain function pointer.
  return Field<R>{key, is_required, [](const Mapper& m, const toml::node& node, R& record) {
                    return Kind::map(m, node, record.*Member);
                  }};
}

template <class R>
struct RecordSpec;

template <class R>
Result<> map_keyed(const Mapper& m, const toml::table* table, const toml::node& place, R& out);
template <class R>
Result<> map_positional(const Mapper& m, const toml::array& array, R& out);

// A record in either form; a date-time holds no key of any record.
template <class R>
struct Record {
  using type = R;
  // Maps into a freshly built R, so absent keys keep R's member initialisers and out stays
  // untouched on failure.
  static Result<> map(const Mapper& m, const toml::node& node, R& out) {
    R record{};
    Result<> r;
    // With a date-time, map_keyed gets no table and reports the first required key as missing; a
    // record with no required keys, such as EarlyConfig, comes out with all its defaults.
    if (auto table = node.as_table())
      r = map_keyed(m, table, node, record);
    else if (auto array = node.as_array())
      r = map_positional(m, *array, record);
    else if (toml_text::is_date_time(node))
      r = map_keyed(m, nullptr, node, record);
    else
      return fail(m.invalid_type(node, fmt::format("struct {}", RecordSpec<R>::name)));
    if (!r) return r;
    out = std::move(record);
    return {};
  }
};

template <>
struct RecordSpec<EngineUrl> {
  static constexpr std::string_view name = "EngineUrl";
  static constexpr std::array fields{
      field<&EngineUrl::url, Text>("url", required),
      field<&EngineUrl::exe_path, Optional<Text>>("exe_path", optional),
      field<&EngineUrl::args, Texts>("args", optional),
      field<&EngineUrl::startup_timeout_s, Optional<U64>>("startup_timeout_s", optional),
  };
};

template <>
struct RecordSpec<MaterialConfig> {
  static constexpr std::string_view name = "MaterialConfig";
  static constexpr std::array fields{
      field<&MaterialConfig::reflection_coeff, F64>("reflection_coeff", required),
      field<&MaterialConfig::absorption_cutoff_hz, F64>("absorption_cutoff_hz", required),
  };
};

template <>
struct RecordSpec<EarlyConfig> {
  static constexpr std::string_view name = "EarlyConfig";
  static constexpr std::array fields{
      field<&EarlyConfig::enabled, Bool>("enabled", optional),
      field<&EarlyConfig::ear_height, F64>("ear_height", optional),
      field<&EarlyConfig::listener_offset, Floats<2>>("listener_offset", optional),
      field<&EarlyConfig::room_dims_min, Floats<3>>("room_dims_min", optional),
      field<&EarlyConfig::room_dims_max, Floats<3>>("room_dims_max", optional),
      field<&EarlyConfig::floor, Record<MaterialConfig>>("floor", optional),
      field<&EarlyConfig::ceiling, Record<MaterialConfig>>("ceiling", optional),
      field<&EarlyConfig::front_wall, Record<MaterialConfig>>("front_wall", optional),
      field<&EarlyConfig::back_wall, Record<MaterialConfig>>("back_wall", optional),
      field<&EarlyConfig::side_walls, Record<MaterialConfig>>("side_walls", optional),
      field<&EarlyConfig::early_level, F64>("early_level", optional),
      field<&EarlyConfig::wet_distance_slope, F64>("wet_distance_slope", optional),
  };
};

template <>
struct RecordSpec<AudioConfig> {
  static constexpr std::string_view name = "AudioConfig";
  static constexpr std::array fields{
      field<&AudioConfig::sample_rate, U32>("sample_rate", required),
      field<&AudioConfig::microphone_spacing, F64>("microphone_spacing", required),
      field<&AudioConfig::sound_speed, F64>("sound_speed", required),
      field<&AudioConfig::air_absorption_coeff, F64>("air_absorption_coeff", required),
      field<&AudioConfig::room_size, F64>("room_size", required),
      field<&AudioConfig::reverb_wet, F64>("reverb_wet", required),
      field<&AudioConfig::reference_dist, F64>("reference_dist", required),
      field<&AudioConfig::reference_gain_db, F64>("reference_gain_db", required),
      field<&AudioConfig::max_gain_db, F64>("max_gain_db", required),
      field<&AudioConfig::mic_directivity, F64>("mic_directivity", required),
      field<&AudioConfig::mic_angle, F64>("mic_angle", required),
      field<&AudioConfig::engine_volume_offsets, GainMap>("engine_volume_offsets", required),
      field<&AudioConfig::early_reflections, Record<EarlyConfig>>("early_reflections", optional),
  };
};

template <>
struct RecordSpec<ConcurrencyConfig> {
  static constexpr std::string_view name = "ConcurrencyConfig";
  // The three engine limits reject 0, while audio_process is a plain Usize and accepts 0.
  static constexpr std::array fields{
      field<&ConcurrencyConfig::voicevox, Permits>("voicevox", required),
      field<&ConcurrencyConfig::aivis, Permits>("aivis", required),
      field<&ConcurrencyConfig::xtts, Permits>("xtts", required),
      field<&ConcurrencyConfig::audio_process, Usize>("audio_process", required),
  };
};

template <>
struct RecordSpec<BgmConfig> {
  static constexpr std::string_view name = "BgmConfig";
  static constexpr std::array fields{
      field<&BgmConfig::crossfade_s, F64>("crossfade_s", required),
      field<&BgmConfig::se_fade_out_s, F64>("se_fade_out_s", required),
  };
};

template <>
struct RecordSpec<HttpConfig> {
  static constexpr std::string_view name = "HttpConfig";
  // Both time-outs, when given, must be at least one second.
  static constexpr std::array fields{
      field<&HttpConfig::connect_timeout_s, Seconds>("connect_timeout_s", optional),
      field<&HttpConfig::request_timeout_s, Seconds>("request_timeout_s", optional),
  };
};

template <>
struct RecordSpec<ExportConfig> {
  static constexpr std::string_view name = "ExportConfig";
  static constexpr std::array fields{
      field<&ExportConfig::fcpxml_2997fps, Bool>("fcpxml_2997fps", optional),
  };
};

template <>
struct RecordSpec<Config> {  // always keyed, so it needs no name
  static constexpr std::array fields{
      field<&Config::voicevox, Record<EngineUrl>>("voicevox", required),
      field<&Config::aivis, Record<EngineUrl>>("aivis", required),
      field<&Config::xtts, Record<EngineUrl>>("xtts", required),
      field<&Config::audio, Record<AudioConfig>>("audio", required),
      field<&Config::concurrency, Record<ConcurrencyConfig>>("concurrency", required),
      field<&Config::bgm, Record<BgmConfig>>("bgm", required),
      field<&Config::http, Record<HttpConfig>>("http", optional),
      field<&Config::export_, Record<ExportConfig>>("export", optional),
  };
};

// The keyed form: entries in file order, unknown keys skipped unexamined,
// then the first required key that was absent. `table` is null for a
// date-time.
template <class R>
Result<> map_keyed(const Mapper& m, const toml::table* table, const toml::node& place, R& out) {
  // Each file key is matched by a linear search over the spec; an unmatched key is skipped without
  // its value being looked at.
  constexpr auto& fields = RecordSpec<R>::fields;
  std::array<bool, fields.size()> present{};
  if (table) {
    for (auto [key, value] : toml_text::entries_in_file_order(*table)) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != key->str()) continue;
        present[i] = true;
        // Entries are mapped before the required keys are checked, so a bad value anywhere is
        // reported ahead of a missing key.
        if (auto r = fields[i].map(m, *value, out); !r) return r;
        // Spec keys are unique, so the first match is the only one.
        break;
      }
    }
  }
  // The missing key is reported at place; for the root that is the file's start, through
  // Mapper::at.
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !present[i]) return fail(m.missing_field(place, fields[i].key));
  return {};
}

// The positional form: elements stand for the keys in declaration order;
// absent trailing optional keys keep their defaults, extra elements are ignored.
template <class R>
Result<> map_positional(const Mapper& m, const toml::array& array, R& out) {
  constexpr auto& fields = RecordSpec<R>::fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i < array.size()) {
      if (auto r = fields[i].map(m, array[i], out); !r) return r;
    } else if (fields[i].required) {
      return fail(m.invalid_length(array, array.size(),
                                   fmt::format("struct {} with {} elements", RecordSpec<R>::name, fields.size())));
    }
  }
  return {};
}

// The UTF-8 byte-order mark, removed before toml++ sees the text.
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

}  // namespace

Result<Config> parse_config(std::string_view text) {
  // The check runs on the raw text, mark included, and uses the same message as read_text_file.
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  if (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
  // The outer try turns any other std::exception raised while parsing or mapping into an error
  // with its what() text.
  try {
    toml::table root;
    try {
      root = toml::parse(text);
    } catch (const toml::parse_error& e) {
      // Syntax errors get the same positioned report as mapping errors.
      return fail(toml_text::position_report(text, e.source(), e.description()));
    }
    Mapper mapper(text, root);
    Config config;
    // root is both the table and the place, so a missing top-level key points at the file's start.
    if (auto r = map_keyed(mapper, &root, root, config); !r) return fail(std::move(r.error()));
    return config;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Read failures pass through as they are; the text is then parsed like any other.
Result<Config> load_config(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return fail(std::move(text.error()));
  return parse_config(*text);
}

}  // namespace krn::core
