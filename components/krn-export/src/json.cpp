/*
 * Writes timeline.json as one object whose keys come in sorted order: events, sample_rate,
 * total_ms, version. Each event is an object of its own sorted keys, and optional texts that are
 * absent are left out. Paths under output_dir are written relative to it with forward slashes.
 * Numbers are formatted here so that whole values keep ".0" and non-finite values become null.
 * Members are indented two spaces per level, with events at four.
 */
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "exporter_common.hpp"
#include "krn/core/log.hpp"
#include "krn/core/number.hpp"

namespace krn::exporter {

namespace {

using core::TimelineEvent;

struct JsonEvent {
  std::string_view event_type;
  double start_ms = 0.0;
  double duration_ms = 0.0;
  std::optional<std::string> path;
  std::optional<std::string> name;
  std::optional<std::string> text;
  std::optional<std::string> display_text;
  std::optional<std::string> cast;
};

// The part of path below base when base is a component-wise prefix of it.
std::optional<std::filesystem::path> relative_inside(const std::filesystem::path& path,
                                                     const std::filesystem::path& base) {
  // Empty components (from trailing separators) are dropped, and so is any "." after the first
  // component, so "out/./a" and "out/a" compare equal. A leading "." is kept.
  auto parts = [](const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out;
    for (const auto& part : p) {
      if (part.empty() || (part == "." && !out.empty())) continue;
      out.push_back(part);
    }
    return out;
  };
  auto whole = parts(path);
  auto prefix = parts(base);
  // The comparison is by component, so "out" is not a prefix of "output/x". For example,
  // "out/bgm/a.wav" under "out" gives "bgm/a.wav". Paths are compared as written, without
  // resolving them.
  if (prefix.size() > whole.size()) return std::nullopt;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (whole[i] != prefix[i]) return std::nullopt;
  std::filesystem::path rest;
  for (size_t i = prefix.size(); i < whole.size(); ++i) rest /= whole[i];
  return rest;
}

std::string json_path(const std::filesystem::path& path, const std::filesystem::path& output_dir) {
  auto inside = relative_inside(path, output_dir);
  std::string text = path_text(inside ? *inside : path);
  // Every backslash in the text is turned into "/".
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

JsonEvent json_event(const TimelineEvent& event, const std::filesystem::path& output_dir) {
  JsonEvent out;
  out.event_type = core::event_type_name(event.event_type);
  out.start_ms = event.start_ms;
  out.duration_ms = event.duration_ms;
  if (event.path) out.path = json_path(*event.path, output_dir);
  out.name = event.name;
  out.text = event.text;
  out.display_text = event.display_text;
  out.cast = event.cast;
  return out;
}

// Shortest round trip, always with a fraction or an exponent: 0.0, 1500.0,
// 2.25, 1e16, 1.5e-7; null when not finite.
void append_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The digits come with a sign and the decimal exponent of the first digit.
  auto [negative, digits, exponent] = shortest_digits(value);
  if (negative) out += '-';

  int point = exponent + 1;  // digits before the decimal point
  int count = static_cast<int>(digits.size());
  // Traced examples: "1" with exponent 16 gives point 17, written as "1e16". "15" with exponent -7
  // gives point -6, written as "1.5e-7". "1" with exponent -4 gives "0.0001". "15" with exponent 3
  // gives "1500.0". "225" with exponent 0 gives "2.25".
  if (point > 16 || point <= -5) {
    out += digits.front();
    if (count > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += fmt::format("e{}", exponent);
  } else if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<size_t>(point - count), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
}

void append_string(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Writes the members of one object, each on its own line; keys come sorted.
class ObjectWriter {
 public:
  ObjectWriter(std::string& out, int indent) : out_(out), indent_(indent) { out_ += '{'; }

  // Returns the buffer so the caller appends the value straight after the key. Keys come out in
  // call order, so callers must call them already sorted. The first member is preceded by a
  // newline and each later one by a comma and newline.
  std::string& key(std::string_view name) {
    out_ += first_ ? "\n" : ",\n";
    first_ = false;
    out_.append(static_cast<size_t>(indent_ + 2), ' ');
    append_string(out_, name);
    out_ += ": ";
    return out_;
  }
  void text(std::string_view name, const std::optional<std::string>& value) {
    if (value) append_string(key(name), *value);
  }
  void number(std::string_view name, double value) { append_float(key(name), value); }
  // An object with no members closes as "{}" on one line; otherwise the brace goes on its own line
  // at the object's indent.
  void close() {
    if (!first_) {
      out_ += '\n';
      out_.append(static_cast<size_t>(indent_), ' ');
    }
    out_ += '}';
  }

 private:
  std::string& out_;
  int indent_;
  bool first_ = true;
};

// The calls follow alphabetical key order.
void append_event(std::string& out, const JsonEvent& event, int indent) {
  ObjectWriter object(out, indent);
  object.text("cast", event.cast);
  object.text("display_text", event.display_text);
  object.number("duration_ms", event.duration_ms);
  append_string(object.key("event_type"), event.event_type);
  object.text("name", event.name);
  object.text("path", event.path);
  object.number("start_ms", event.start_ms);
  object.text("text", event.text);
  object.close();
}

std::string timeline_json(const Exporter& exporter) {
  // Counts only event start plus duration. BGM and SE file lengths are not included here, unlike
  // in the FCPXML total.
  double total_ms = 0.0;
  for (const auto& event : exporter.events) {
    double end = event.start_ms + event.duration_ms;
    if (end > total_ms) total_ms = end;
  }

  std::string out;
  ObjectWriter root(out, 0);
  // The array is appended directly after the key. Items are indented four spaces and the closing
  // bracket two.
  std::string& events = root.key("events");
  if (exporter.events.empty()) {
    events += "[]";
  } else {
    events += '[';
    for (size_t i = 0; i < exporter.events.size(); ++i) {
      events += i == 0 ? "\n    " : ",\n    ";
      append_event(events, json_event(exporter.events[i], exporter.output_dir), 4);
    }
    events += "\n  ]";
  }
  // sample_rate and version are written as integers, without a fraction.
  root.key("sample_rate") += std::to_string(exporter.sample_rate);
  root.number("total_ms", total_ms);
  root.key("version") += "1";
  root.close();
  return out;
}

}  // namespace

Result<void> export_json(const Exporter& exporter, std::string_view suffix) {
  auto path = timeline_output(exporter, "timeline.json", suffix);
  if (!path) return fail(std::move(path.error()));
  if (auto written = write_file(*path, timeline_json(exporter)); !written) return fail(std::move(written.error()));
  log::info(log_target, "timeline.json exported to: {}", path_text(*path));
  return {};
}

}  // namespace krn::exporter
