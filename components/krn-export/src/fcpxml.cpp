/*
 * Builds timeline.fcpxml as one string. Each event whose path has a file name gets an asset;
 * spoken lines, sounding BGM segments and measurable SE become clips inside one gap that spans the
 * whole mix. Times are ticks of 1/30000 s, so a 30 fps frame is 1000 ticks and a 29.97 fps frame
 * is 1001. Asset ids and lanes both come from the event index, so clip i refers to asset a{i}. BGM
 * clips use the segment's own start and length, while the total length includes the crossfade
 * tails.
 */
#include "krn/export/fcpxml.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "exporter_common.hpp"
#include "krn/core/log.hpp"
#include "krn/export/bgm.hpp"

namespace krn::exporter {

using core::EventType;

// For example, 1.5 s gives 45000 ticks; a negative or NaN time gives 0.
std::uint64_t fcpxml_ticks(double seconds) { return saturating_u64(seconds * 30000.0); }

// Apostrophes stay as they are, because every value is written inside double quotes.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// Characters that would end the path or change what it names when the URL is
// read back: "%" starts an escape, "#" a fragment, "?" a query; URL readers
// take a backslash for "/" and drop or reject control characters.
bool needs_escape(unsigned char c) { return c < 0x20 || c == 0x7F || c == '%' || c == '#' || c == '?' || c == '\\'; }

// Works byte by byte, so UTF-8 sequences (bytes of 0x80 and up) pass unchanged. For example, "#"
// becomes "%23" and "%" becomes "%25".
std::string percent_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (needs_escape(static_cast<unsigned char>(c))) {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string file_url(const std::filesystem::path& path) {
  std::error_code ec;
  // canonical fails for a file that does not exist; the path is then used as given, which may be
  // relative.
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  std::string text = path_text(ec ? path : canonical);
  // Only where the backslash separates folders; elsewhere it is part of a name.
  if constexpr (std::filesystem::path::preferred_separator == '\\') {
    // "\\?\UNC\server\share" loses its 8-character prefix and becomes "\\server\share". A plain
    // "\\?\" prefix is dropped, leaving "C:\...".
    if (text.starts_with("\\\\?\\UNC\\")) {
      text = "\\\\" + text.substr(8);
    } else if (text.starts_with("\\\\?\\")) {
      text.erase(0, 4);
    }
    for (char& c : text)
      if (c == '\\') c = '/';
  }
  text = percent_escaped(text);
  if (text.starts_with("//")) return "file://" + text.substr(2);
  if (text.starts_with("/")) return "file://" + text;
  return "file:///" + text;
}

std::optional<std::string> fcpxml_asset(std::size_t index, const std::filesystem::path& path) {
  NameSplit split = split_file_name(path);
  if (!split.name) return std::nullopt;
  return fmt::format("<asset id=\"a{}\" name=\"{}\" src=\"{}\"/>", index, xml_escape(path_text(*split.name)),
                     xml_escape(file_url(path)));
}

std::string fcpxml_clip(std::size_t index, std::uint64_t offset, std::uint64_t duration, std::string_view role) {
  return fmt::format("<audio ref=\"a{}\" lane=\"{}\" offset=\"{}/30000s\" duration=\"{}/30000s\" role=\"{}\"/>", index,
                     index + 1, offset, duration, role);
}

namespace {

std::string join(const std::vector<std::string>& lines, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += separator;
    out += lines[i];
  }
  return out;
}

// The playing time of each SE event (0 for the other events), each file
// measured once: a float file is read through to be measured.
std::vector<double> se_durations(const Exporter& exporter) {
  // The cache is keyed by path; try_emplace inserts only on first sight, so each distinct file is
  // read only once.
  std::map<std::filesystem::path, double> measured;
  std::vector<double> durations(exporter.events.size(), 0.0);
  for (size_t i = 0; i < exporter.events.size(); ++i) {
    const auto& event = exporter.events[i];
    if (event.event_type != EventType::Se || !event.path) continue;
    auto [known, fresh] = measured.try_emplace(*event.path, 0.0);
    if (fresh) known->second = wav_duration_s(*event.path);
    durations[i] = known->second;
  }
  return durations;
}

// The latest end among event ends, the ends of SE files that exist, and BGM mix ends that include
// their fade-out tail.
double total_length_s(const Exporter& exporter, const std::vector<BgmPlacement>& placements,
                      const std::vector<double>& se_lengths) {
  double total = 0.0;
  auto cover = [&](double end) {
    if (end > total) total = end;
  };
  for (size_t i = 0; i < exporter.events.size(); ++i) {
    const auto& event = exporter.events[i];
    cover((event.start_ms + event.duration_ms) / 1000.0);
    if (event.event_type == EventType::Se && event.path && file_exists(*event.path))
      cover(event.start_ms / 1000.0 + se_lengths[i]);
  }
  for (const auto& placement : placements) cover(placement.mix_start_s + placement.mix_length_s);
  return total;
}

std::optional<std::string> clip_line(const Exporter& exporter, std::size_t i,
                                     const std::vector<BgmPlacement>& placements,
                                     const std::vector<double>& se_lengths) {
  const auto& event = exporter.events[i];
  switch (event.event_type) {
    case EventType::Audio:
      return fcpxml_clip(i, fcpxml_ticks(event.start_ms / 1000.0), fcpxml_ticks(event.duration_ms / 1000.0),
                         "dialogue");
    case EventType::BgmStart:
      // Finds the placement of this start event. A segment of zero length, such as a stop at the
      // same moment, gives no clip.
      for (const auto& placement : placements) {
        if (placement.event_index != i) continue;
        if (!(placement.length_s > 0.0)) return std::nullopt;
        return fcpxml_clip(i, fcpxml_ticks(placement.start_s), fcpxml_ticks(placement.length_s), "music");
      }
      return std::nullopt;
    case EventType::Se: {
      if (!event.path) return std::nullopt;
      double duration = se_lengths[i];
      // An SE whose file measures 0 s, for example an unreadable file, gets no clip.
      if (!(duration > 0.0)) return std::nullopt;
      return fcpxml_clip(i, fcpxml_ticks(event.start_ms / 1000.0), fcpxml_ticks(duration), "effects");
    }
    case EventType::BgmStop:
    case EventType::Paragraph:
      break;
  }
  return std::nullopt;
}

std::string fcpxml_document(const Exporter& exporter) {
  std::vector<BgmPlacement> placements = bgm_placements(exporter);
  std::vector<double> se_lengths = se_durations(exporter);
  // The same tick count sets the duration of both the sequence and the gap.
  std::uint64_t ticks = fcpxml_ticks(total_length_s(exporter, placements, se_lengths));

  std::vector<std::string> assets;
  std::vector<std::string> clips;
  for (size_t i = 0; i < exporter.events.size(); ++i) {
    const auto& event = exporter.events[i];
    if (event.path)
      if (auto asset = fcpxml_asset(i, *event.path)) assets.push_back(std::move(*asset));
    if (auto clip = clip_line(exporter, i, placements, se_lengths)) clips.push_back(std::move(*clip));
  }

  bool ntsc = exporter.fcpxml_2997fps;
  // Assets and clips are joined with newlines plus their indentation, so each sits on its own
  // indented line. The document has no trailing newline.
  std::vector<std::string> lines = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
      "<!DOCTYPE fcpxml>",
      "<fcpxml version=\"1.8\">",
      "    <resources>",
      fmt::format("        <format id=\"r1\" name=\"{}\" frameDuration=\"{}\"/>",
                  ntsc ? "FFVideoFormat1080p2997" : "FFVideoFormat1080p30", ntsc ? "1001/30000s" : "1000/30000s"),
      "        " + join(assets, "\n        "),
      "    </resources>",
      "    <library>",
      "        <event name=\"VoiceProduction\">",
      "            <project name=\"ScriptTimeline\">",
      fmt::format("                <sequence format=\"r1\" duration=\"{}/30000s\">", ticks),
      "                    <spine>",
      fmt::format("                        <gap name=\"Gap\" offset=\"0s\" duration=\"{}/30000s\">", ticks),
      std::string(28, ' ') + join(clips, "\n" + std::string(28, ' ')),
      "                        </gap>",
      "                    </spine>",
      "                </sequence>",
      "            </project>",
      "        </event>",
      "    </library>",
      "</fcpxml>",
  };
  return join(lines, "\n");
}

}  // namespace

Result<void> export_fcpxml(const Exporter& exporter, std::string_view suffix) {
  auto path = timeline_output(exporter, "timeline.fcpxml", suffix);
  if (!path) return fail(std::move(path.error()));
  // The whole document is built before writing, so the atomic write replaces the file in one step.
  if (auto written = write_file(*path, fcpxml_document(exporter)); !written) return fail(std::move(written.error()));
  log::info(log_target, "FCPXML exported to: {}", path_text(*path));
  return {};
}

}  // namespace krn::exporter
