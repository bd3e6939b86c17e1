#include "krn/export/mix.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "exporter_common.hpp"
#include "krn/audio/resampler.hpp"
#include "krn/core/log.hpp"
#include "krn/export/bgm.hpp"
#include "krn/export/exporter.hpp"
#include "krn/export/numbered_path.hpp"

namespace krn::exporter {

using audio::Frame;
using core::EventType;

Result<std::vector<Frame>> load_wav_stereo(const std::filesystem::path& path, std::uint32_t target_rate) {
  auto wav = audio::read_wav(path);
  if (!wav) return fail(std::move(wav.error()));
  const std::vector<float>& samples = wav->samples;
  const size_t channels = wav->header.channels;

  std::vector<Frame> frames;
  if (channels == 1) {
    frames.reserve(samples.size());
    for (float s : samples) frames.push_back({s, s});
  } else {
    size_t whole = samples.size() / channels;
    size_t rest = samples.size() % channels;
    if (rest == 1) return fail("the last frame of the WAV file holds a single sample");
    frames.reserve(whole + (rest != 0 ? 1 : 0));
    for (size_t i = 0; i + 1 < samples.size(); i += channels) frames.push_back({samples[i], samples[i + 1]});
  }
  if (wav->header.sample_rate == target_rate) return frames;

  std::vector<float> left(frames.size()), right(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    left[i] = frames[i][0];
    right[i] = frames[i][1];
  }
  auto new_left = audio::resample(left, wav->header.sample_rate, target_rate);
  if (!new_left) return fail(std::move(new_left.error()));
  auto new_right = audio::resample(right, wav->header.sample_rate, target_rate);
  if (!new_right) return fail(std::move(new_right.error()));
  size_t count = std::min(new_left->size(), new_right->size());
  frames.resize(count);
  for (size_t i = 0; i < count; ++i) frames[i] = {(*new_left)[i], (*new_right)[i]};
  return frames;
}

namespace {

struct VoiceClip {
  std::uint64_t start = 0;
  std::vector<Frame> frames;
};

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

std::string file_name_text(const std::filesystem::path& path) {
  NameSplit split = split_file_name(path);
  return split.name ? path_text(*split.name) : std::string();
}

// Adds the frames from start on, dropping what falls past the buffer's end.
void add_at(std::vector<Frame>& mix, std::uint64_t start, const std::vector<Frame>& frames) {
  if (start >= mix.size()) return;
  size_t count = std::min<std::uint64_t>(frames.size(), mix.size() - start);
  for (size_t i = 0; i < count; ++i) {
    mix[start + i][0] += frames[i][0];
    mix[start + i][1] += frames[i][1];
  }
}

// The file looped to its placement's length with its fades, at the music level.
void add_bgm(std::vector<Frame>& mix, std::uint64_t start, const std::vector<Frame>& file, std::uint64_t length,
             std::uint64_t fade_in, std::uint64_t fade_out) {
  constexpr float level = 0.3f;
  std::uint64_t fade_out_from = length - fade_out;
  std::uint64_t end = std::min<std::uint64_t>(length, mix.size() - start);
  size_t source = 0;
  for (std::uint64_t j = 0; j < end; ++j, ++source) {
    if (source == file.size()) source = 0;  // no crossfade at the loop point
    Frame frame = file[source];
    if (j < fade_in) {
      float gain = static_cast<float>(j) / static_cast<float>(fade_in);
      frame[0] *= gain;
      frame[1] *= gain;
    }
    if (j >= fade_out_from) {
      float gain = 1.0f - static_cast<float>(j - fade_out_from) / static_cast<float>(fade_out);
      frame[0] *= gain;
      frame[1] *= gain;
    }
    mix[start + j][0] += frame[0] * level;
    mix[start + j][1] += frame[1] * level;
  }
}

void fade_out_end(std::vector<Frame>& frames, std::uint64_t length) {
  size_t count = std::min<std::uint64_t>(length, frames.size());
  size_t from = frames.size() - count;
  for (size_t k = 0; k < count; ++k) {
    float gain = 1.0f - static_cast<float>(k) / static_cast<float>(count);
    frames[from + k][0] *= gain;
    frames[from + k][1] *= gain;
  }
}

void normalise_peak(std::vector<Frame>& mix) {
  float peak = 0.0f;
  for (const Frame& frame : mix)
    for (float x : frame)
      if (std::fabs(x) > peak) peak = std::fabs(x);
  if (!(peak > 1.0f)) return;
  for (Frame& frame : mix) {
    frame[0] /= peak;
    frame[1] /= peak;
  }
}

}  // namespace

Result<void> export_mix(const Exporter& exporter, std::string_view suffix) {
  const std::filesystem::path path = numbered_path(exporter.output_dir / "full_dialogue.wav", suffix);
  const std::uint32_t sr = exporter.sample_rate;
  auto frame_at = [sr](double seconds) { return saturating_u64(seconds * sr); };

  std::vector<const core::TimelineEvent*> voice_clips, se_clips;
  for (const auto& event : exporter.events) {
    if (!event.path || !file_exists(*event.path)) continue;
    if (event.event_type == EventType::Audio) voice_clips.push_back(&event);
    if (event.event_type == EventType::Se) se_clips.push_back(&event);
  }
  std::vector<BgmPlacement> placements = bgm_placements(exporter);
  if (voice_clips.empty() && placements.empty() && se_clips.empty()) {
    log::warn(log_target, "ミックス対象の音声・BGM・SEが存在しません。full_dialogue.wav の生成をスキップします。");
    return {};
  }
  log::info(log_target, "voice={} bgm={} se={} をミックス中...", voice_clips.size(), placements.size(),
            se_clips.size());

  std::uint64_t n = 0;
  std::vector<VoiceClip> voices;
  for (const auto* event : voice_clips) {
    std::uint64_t start = frame_at(event->start_ms / 1000.0);
    auto frames = load_wav_stereo(*event->path, sr);
    if (!frames) {
      log::warn(log_target, "読み込みスキップ: {} ({})", path_text(*event->path), frames.error().message());
      continue;
    }
    n = std::max(n, add_saturating(start, frames->size()));
    voices.push_back({start, std::move(*frames)});
  }
  for (const auto& placement : placements) n = std::max(n, frame_at(placement.mix_start_s + placement.mix_length_s));
  for (const auto* event : se_clips)
    n = std::max(n, frame_at(event->start_ms / 1000.0 + wav_duration_s(*event->path)));
  if (n == 0) {
    log::warn(log_target, "有効なサンプルがありません。");
    return {};
  }

  // Refused before the buffer is allocated: a 16-bit stereo WAV file holds
  // at most this many frames, and a longer mix would only exhaust memory.
  constexpr std::uint64_t max_frames = (UINT32_MAX - 36ull) / 4;
  if (n > max_frames) return fail("too many frames for a WAV file");

  std::vector<Frame> mix;
  try {
    mix.resize(static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    return fail(fmt::format("a mix of {} frames does not fit in memory", n));
  } catch (const std::length_error&) {
    return fail(fmt::format("a mix of {} frames does not fit in memory", n));
  }
  for (const VoiceClip& voice : voices) add_at(mix, voice.start, voice.frames);
  voices.clear();
  voices.shrink_to_fit();

  for (const auto& placement : placements) {
    if (placement.path.empty() || !file_exists(placement.path)) continue;
    auto file = load_wav_stereo(placement.path, sr);
    if (!file || file->empty()) continue;
    std::uint64_t length = frame_at(placement.mix_length_s);
    if (length == 0) continue;
    std::uint64_t start = frame_at(placement.mix_start_s);
    if (start >= n) continue;
    add_bgm(mix, start, *file, length, std::min(frame_at(placement.fade_in_s), length),
            std::min(frame_at(placement.fade_out_s), length));
    log::info(log_target, "BGMをミックス: {} ({:.1f}s, fi={:.2f}s, fo={:.2f}s)", file_name_text(placement.path),
              placement.mix_length_s, placement.fade_in_s, placement.fade_out_s);
  }

  const std::uint64_t se_fade = frame_at(exporter.se_fade_out_s);
  for (const auto* event : se_clips) {
    auto frames = load_wav_stereo(*event->path, sr);
    if (!frames || frames->empty()) continue;
    fade_out_end(*frames, se_fade);
    std::uint64_t start = frame_at(event->start_ms / 1000.0);
    if (start >= n) continue;
    add_at(mix, start, *frames);
    log::info(log_target, "SEをミックス: {}", file_name_text(*event->path));
  }

  normalise_peak(mix);

  std::filesystem::path parent = path.parent_path();
  if (auto created = create_folder(parent.empty() ? std::filesystem::path(".") : parent); !created)
    return fail(std::move(created.error()));
  if (auto written = audio::write_wav_stereo16(path, mix, sr); !written) return fail(std::move(written.error()));
  log::info(log_target, "ミックス音声を出力しました: {}", path_text(path));
  return {};
}

}  // namespace krn::exporter
