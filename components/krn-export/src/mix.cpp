#include "krn/export/mix.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "exporter_common.hpp"
#include "krn/audio/resampler.hpp"
#include "krn/audio/silent_frames.hpp"
#include "krn/core/file_error.hpp"
#include "krn/core/log.hpp"
#include "krn/export/bgm.hpp"
#include "krn/export/exporter.hpp"
#include "krn/export/numbered_path.hpp"
#include "krn/export/load_ahead.hpp"
#include "parts.hpp"

namespace krn::exporter {

using audio::Frame;
using core::EventType;

namespace {

// A file's frames as two signals (one, for both sides, from a mono file).
struct Channels {
  std::vector<float> left;
  std::optional<std::vector<float>> right;
  size_t size() const { return right ? std::min(left.size(), right->size()) : left.size(); }
  Frame operator[](size_t i) const { return {left[i], right ? (*right)[i] : left[i]}; }
};

Result<void> read_stereo_into(const std::filesystem::path& path, std::uint32_t target_rate, std::vector<float>& samples,
                              std::vector<Frame>& frames, Channels* channels_out, const audio::ReadRules& rules) {
  frames.clear();
  auto header = audio::read_wav_header(path, rules);
  if (!header) return fail(std::move(header.error()));
  const size_t channels = header->channels;
  const std::uint32_t file_rate = header->sample_rate;
  const char* lone_sample = "the last frame of the WAV file holds a single sample";

  if (file_rate != target_rate) {
    // Each channel read and resampled on its own; a mono file's one signal
    // serves both sides.
    std::vector<float> left, right;
    auto read = audio::read_wav_channels(path, left, right, rules);
    if (!read) return fail(std::move(read.error()));
    if (lone_last_sample(*read)) return fail(lone_sample);
    auto new_left = audio::resample(left, file_rate, target_rate);
    if (!new_left) return fail(std::move(new_left.error()));
    std::vector<float>().swap(left);
    std::optional<std::vector<float>> new_right;
    if (channels > 1) {
      auto resampled = audio::resample(right, file_rate, target_rate);
      if (!resampled) return fail(std::move(resampled.error()));
      new_right = std::move(*resampled);
    }
    std::vector<float>().swap(right);
    Channels resampled{std::move(*new_left), std::move(new_right)};
    if (channels_out != nullptr) {
      *channels_out = std::move(resampled);
      return {};
    }
    frames.reserve(resampled.size());
    for (size_t i = 0; i < resampled.size(); ++i) frames.push_back(resampled[i]);
    return {};
  }

  auto read = audio::read_wav_into(path, samples, rules);
  if (!read) return fail(std::move(read.error()));
  if (lone_last_sample(*read)) return fail(lone_sample);
  // A frame from each group of channels: the first two of each, a mono sample doubled.
  const size_t count = channels == 1 ? samples.size() : (samples.size() + channels - 1) / channels;
  const size_t second = channels == 1 ? 0 : 1;
  frames.reserve(count);
  for (size_t i = 0; i < count; ++i) frames.push_back({samples[i * channels], samples[i * channels + second]});
  return {};
}

// load_wav_stereo into `frames`, reading through `samples`; both keep their
// memory for the next file. With `channels`, a resampled file is left there
// instead of in `frames`, which spares pairing its two signals.
Result<void> load_stereo_into(const std::filesystem::path& path, std::uint32_t target_rate, std::vector<float>& samples,
                              std::vector<Frame>& frames, Channels* channels_out = nullptr,
                              const audio::ReadRules& rules = {}) {
  try {
    return read_stereo_into(path, target_rate, samples, frames, channels_out, rules);
  } catch (const std::bad_alloc&) {
    // A file larger than the memory left is a load failure like any other;
    // what it took is given back for the files after it.
    std::vector<float>().swap(samples);
    std::vector<Frame>().swap(frames);
    if (channels_out != nullptr) *channels_out = {};
    return fail("not enough memory to load the file");
  }
}

}  // namespace

Result<std::vector<Frame>> load_wav_stereo(const std::filesystem::path& path, std::uint32_t target_rate,
                                           const audio::ReadRules& rules) {
  std::vector<float> samples;
  std::vector<Frame> frames;
  if (auto loaded = load_stereo_into(path, target_rate, samples, frames, nullptr, rules); !loaded)
    return fail(std::move(loaded.error()));
  return frames;
}

audio::ReadRules sound_file_rules() { return {.data_to_file_end = true, .float_limit = sound_sample_limit}; }

bool lone_last_sample(const audio::WavHeader& header) {
  const std::uint64_t width = header.bits_per_sample / 8u;
  return header.channels > 1 && width > 0 && header.data_bytes / width % header.channels == 1;
}

namespace {

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

std::string file_name_text(const std::filesystem::path& path) {
  NameSplit split = split_file_name(path);
  return split.name ? path_text(*split.name) : std::string();
}

void warn_skipped(const std::filesystem::path& path, const Error& error) {
  log::warn(log_target, "読み込みスキップ: {} ({})", path_text(path), error.message());
}

// Loads a BGM or SE file by the sound-file rules. A rate outside what sound
// files use (1 Hz would resample into hours) is refused before loading.
Result<void> load_sound_file(const std::filesystem::path& path, std::uint32_t sr, std::vector<float>& samples,
                             std::vector<Frame>& frames, Channels* channels) {
  if (auto header = audio::read_wav_header(path); header)
    if (auto rate = audio::check_voice_sample_rate(*header); !rate) return fail(std::move(rate.error()));
  return load_stereo_into(path, sr, samples, frames, channels, sound_file_rules());
}

// A BGM or SE file that the mix cannot use, for whatever reason, is left
// out with a warning that says why.
bool load_sound(const std::filesystem::path& path, std::uint32_t sr, std::vector<float>& samples,
                std::vector<Frame>& frames, Channels* channels = nullptr) {
  auto loaded = load_sound_file(path, sr, samples, frames, channels);
  if (!loaded) warn_skipped(path, loaded.error());
  return loaded.has_value();
}

// Adds the frames from start on, dropping what falls past the buffer's end.
void add_at(std::span<Frame> mix, std::uint64_t start, const std::vector<Frame>& frames) {
  if (start >= mix.size()) return;
  size_t count = std::min<std::uint64_t>(frames.size(), mix.size() - start);
  for (size_t i = 0; i < count; ++i) {
    mix[start + i][0] += frames[i][0];
    mix[start + i][1] += frames[i][1];
  }
}

// The file looped to its placement's length with its fades, at the music level.
template <class Music>
void add_bgm(std::span<Frame> mix, std::uint64_t start, const Music& file, std::uint64_t length, std::uint64_t fade_in,
             std::uint64_t fade_out) {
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

// At least the frames that the voices' headers promise (loading can only
// give fewer), so that the mix buffer need not move while it grows.
std::uint64_t voice_frames_bound(const std::vector<const core::TimelineEvent*>& voices, std::uint32_t sr) {
  std::uint64_t bound = 0;
  for (const auto* event : voices) {
    auto header = audio::read_wav_header(*event->path);
    if (!header || header->bits_per_sample < 8) continue;
    // A header may promise more than its file holds; loading gives no more than the file.
    std::error_code error;
    const std::uint64_t bytes =
        std::min<std::uint64_t>(header->data_bytes, std::filesystem::file_size(*event->path, error));
    if (error) continue;
    const std::uint64_t samples = bytes / (header->bits_per_sample / 8u);
    std::uint64_t frames = (samples + header->channels - 1) / header->channels;
    if (header->sample_rate != sr && header->sample_rate != 0)
      frames = saturating_u64(std::ceil(static_cast<double>(frames) * sr / header->sample_rate)) + 1;
    const auto start = saturating_u64(event->start_ms / 1000.0 * sr);
    bound = std::max(bound, add_saturating(start, frames));
  }
  return bound;
}

// The largest magnitude, NaN left out, found part by part: the largest of
// the parts' largest is the same value whatever the order.
float peak_of(std::span<const Frame> mix) {
  auto largest = [](float peak, float x) { return std::fabs(x) > peak ? std::fabs(x) : peak; };
  const Parts parts(mix.size());
  std::vector<float> peaks(parts.size(), 0.0f);
  parts.run([&](size_t k, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) peaks[k] = largest(largest(peaks[k], mix[i][0]), mix[i][1]);
  });
  return std::accumulate(peaks.begin(), peaks.end(), 0.0f, largest);
}

void normalise_peak(std::span<Frame> mix) {
  const float peak = peak_of(mix);
  if (!(peak > 1.0f)) return;
  for_each_part(mix.size(), [&](size_t, size_t begin, size_t end) {
    for (Frame& frame : mix.subspan(begin, end - begin)) {
      frame[0] /= peak;
      frame[1] /= peak;
    }
  });
}

void encode_in_parts(std::span<const Frame> frames, std::span<std::uint8_t> out) {
  for_each_part(frames.size(), [&](size_t, size_t begin, size_t end) {
    audio::encode_pcm16(frames.subspan(begin, end - begin), out.subspan(4 * begin, 4 * (end - begin)));
  });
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

  // The length that music and effects ask for; they are loaded after the voices.
  std::uint64_t music_and_effects = 0;
  for (const auto& placement : placements)
    music_and_effects = std::max(music_and_effects, frame_at(placement.mix_start_s + placement.mix_length_s));
  for (const auto* event : se_clips)
    music_and_effects = std::max(music_and_effects, frame_at(event->start_ms / 1000.0 + wav_duration_s(*event->path)));

  // Each voice goes into the mix as soon as it is loaded, so only a few are
  // held at a time; the buffer grows to the mix length within room reserved
  // for what the headers allow.
  constexpr std::uint64_t max_frames = audio::max_stereo16_frames;
  audio::SilentFrames mix;
  const auto bound = std::max(music_and_effects, voice_frames_bound(voice_clips, sr));
  const size_t reserved =
      bound <= max_frames && mix.reserve(static_cast<size_t>(bound)) ? static_cast<size_t>(bound) : 0;
  // Fresh memory is slow at its first touch: other threads fault it in while the voices load.
  std::jthread prefaulting;
  try {
    prefaulting = std::jthread([&mix, reserved] {
      for_each_part(reserved, [&mix](size_t, size_t begin, size_t end) { mix.prefault(begin, end); });
    });
  } catch (const std::system_error&) {
    // Only a head start: without a thread the pages fault in as the voices land.
  }
  std::uint64_t n = 0;
  bool out_of_memory = false;
  {
    // Voices decode on workers a few ahead and are added here in their order,
    // which keeps the sums' order and so their bits. Each worker and held
    // voice is memory on top of the mix, so there are few.
    const size_t workers = std::clamp<size_t>(mix_threads() - 1, 1, 2);
    LoadAhead voices(voice_clips.size(), workers, workers + 1,
                     [&](size_t i, std::vector<float>& samples, std::vector<Frame>& frames) {
                       return load_stereo_into(*voice_clips[i]->path, sr, samples, frames);
                     });
    for (const auto* event : voice_clips) {
      std::uint64_t start = frame_at(event->start_ms / 1000.0);
      auto voice = voices.next();
      if (!voice) {
        warn_skipped(*event->path, voice.error());
        continue;
      }
      n = std::max(n, add_saturating(start, (*voice)->size()));
      if (n > max_frames || out_of_memory) continue;                   // refused below, once every voice is counted
      if (n > reserved && prefaulting.joinable()) prefaulting.join();  // growing past the room may move it
      if (!mix.grow(static_cast<size_t>(n))) {
        out_of_memory = true;
        continue;
      }
      add_at(mix.frames(), start, **voice);
    }
  }
  if (prefaulting.joinable()) prefaulting.join();
  n = std::max(n, music_and_effects);
  if (n == 0) {
    log::warn(log_target, "有効なサンプルがありません。");
    return {};
  }

  // A 16-bit stereo WAV file holds at most max_frames frames; a longer mix
  // would only exhaust memory.
  if (n > max_frames) return fail(audio::too_many_frames(path));
  if (out_of_memory || !mix.grow(static_cast<size_t>(n)))
    return fail(fmt::format("a mix of {} frames does not fit in memory", n));

  for (const auto& placement : placements) {
    if (placement.path.empty() || !file_exists(placement.path)) continue;
    std::vector<float> samples;
    std::vector<Frame> frames;
    Channels channels;
    if (!load_sound(placement.path, sr, samples, frames, &channels)) continue;
    std::vector<float>().swap(samples);
    const bool resampled = frames.empty() && channels.size() > 0;
    if (frames.empty() && !resampled) continue;
    std::uint64_t length = frame_at(placement.mix_length_s);
    if (length == 0) continue;
    std::uint64_t start = frame_at(placement.mix_start_s);
    if (start >= n) continue;
    const std::uint64_t fade_in = std::min(frame_at(placement.fade_in_s), length);
    const std::uint64_t fade_out = std::min(frame_at(placement.fade_out_s), length);
    if (resampled) {
      add_bgm(mix.frames(), start, channels, length, fade_in, fade_out);
    } else {
      add_bgm(mix.frames(), start, frames, length, fade_in, fade_out);
    }
    log::info(log_target, "BGMをミックス: {} ({:.1f}s, fi={:.2f}s, fo={:.2f}s)", file_name_text(placement.path),
              placement.mix_length_s, placement.fade_in_s, placement.fade_out_s);
  }

  const std::uint64_t se_fade = frame_at(exporter.se_fade_out_s);
  for (const auto* event : se_clips) {
    std::vector<float> samples;
    std::vector<Frame> frames;
    if (!load_sound(*event->path, sr, samples, frames) || frames.empty()) continue;
    std::vector<float>().swap(samples);
    fade_out_end(frames, se_fade);
    std::uint64_t start = frame_at(event->start_ms / 1000.0);
    if (start >= n) continue;
    add_at(mix.frames(), start, frames);
    log::info(log_target, "SEをミックス: {}", file_name_text(*event->path));
  }

  normalise_peak(mix.frames());

  std::filesystem::path parent = path.parent_path();
  if (auto created = create_folders(parent.empty() ? std::filesystem::path(".") : parent); !created)
    return fail(std::move(created.error()));
  if (auto written = audio::write_wav_stereo16(path, mix.frames(), sr, encode_in_parts); !written)
    return fail(std::move(written.error()));
  log::info(log_target, "ミックス音声を出力しました: {}", path_text(path));
  return {};
}

}  // namespace krn::exporter
