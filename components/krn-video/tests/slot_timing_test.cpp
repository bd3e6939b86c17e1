// Paragraph switches and the sound track as ffmpeg really renders them:
// every paragraph shows its own solid colour, so each switch can be read
// back from the decoded frames. Small frames keep the renders quick.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <random>

#include <fmt/format.h>

#include "krn/video/ffmpeg_args.hpp"
#include "media_fixture.hpp"

namespace krn::video {
namespace {

using Colour = std::array<int, 3>;

constexpr FrameFormat kSmall{64, 36, kVideoFps};

// Neighbouring paragraphs get far-apart colours that survive the encoder.
Colour colour_of(size_t paragraph) {
  static constexpr int kLevels[] = {0, 42, 85, 127, 170, 212, 255};
  size_t code = (paragraph * 100) % 343;
  return {kLevels[code / 49], kLevels[(code / 7) % 7], kLevels[code % 7]};
}

void write_picture(const std::filesystem::path& path, const Colour& colour) {
  std::string ppm = "P6\n8 8\n255\n";
  for (int i = 0; i < 64; ++i) {
    for (int channel : colour) ppm += static_cast<char>(channel);
  }
  testing::write_file(path, ppm);
}

std::optional<double> probe_audio(const std::filesystem::path& path) {
  auto out = testing::run_tool({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries", "stream=duration",
                                "-of", "csv=p=0", path.string()});
  if (!out) return std::nullopt;
  return std::stod(*out);
}

struct Rendered {
  std::vector<size_t> paragraph_per_frame;  // the nearest paragraph colour, frame by frame
  double audio_s = 0.0;
};

class SlotTiming : public testing::TempDir {
 protected:
  // Paragraph k (0-based) starts at starts[k - 1] and shows its colour, as a
  // picture or, for the given paragraphs, a clip of its own rate and length.
  struct Clip {
    size_t paragraph;
    int rate;
    double seconds;
  };
  std::optional<Rendered> render(const std::vector<double>& starts, double total_s,
                                 const std::vector<Clip>& clips = {}) {
    std::vector<SceneAsset> assets;
    for (size_t k = 0; k <= starts.size(); ++k) {
      Colour c = colour_of(k);
      auto clip = std::find_if(clips.begin(), clips.end(), [&](const Clip& x) { return x.paragraph == k; });
      if (clip == clips.end()) {
        std::filesystem::path path = dir_ / fmt::format("p{}.ppm", k);
        write_picture(path, c);
        assets.push_back({path.string(), false, std::nullopt});
      } else {
        std::filesystem::path path = dir_ / fmt::format("c{}.mp4", k);
        testing::make_media(
            {"-f", "lavfi", "-i",
             fmt::format("color=c=0x{:02x}{:02x}{:02x}:s=8x8:r={}:d={}", c[0], c[1], c[2], clip->rate, clip->seconds),
             "-pix_fmt", "yuv420p"},
            path);
        assets.push_back({path.string(), true, clip->seconds});
      }
    }
    std::vector<double> durations;
    double previous = 0.0;
    for (double start : starts) {
      durations.push_back(start - previous);
      previous = start;
    }
    durations.push_back(total_s - previous);

    std::filesystem::path audio = dir_ / "full_dialogue.wav";
    testing::make_wav(audio, total_s);
    std::filesystem::path output = dir_ / "output.mp4";
    auto args = build_ffmpeg_args(audio, assets, durations, output, std::nullopt, kSmall);
    if (!args) {
      ADD_FAILURE() << args.error().one_line();
      return std::nullopt;
    }
    if (!testing::run_tool(*args)) {
      ADD_FAILURE() << "ffmpeg failed";
      return std::nullopt;
    }

    auto raw =
        testing::run_tool({"ffmpeg", "-v", "error", "-i", output.string(), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    auto audio_s = probe_audio(output);
    if (!raw || !audio_s) {
      ADD_FAILURE() << "cannot read back " << output;
      return std::nullopt;
    }
    Rendered rendered;
    rendered.audio_s = *audio_s;
    const size_t frame_size = size_t{kSmall.width} * kSmall.height * 3;
    const size_t centre = (size_t{kSmall.height} / 2 * kSmall.width + kSmall.width / 2) * 3;
    for (size_t at = 0; at + frame_size <= raw->size(); at += frame_size) {
      auto channel = [&](int c) { return static_cast<unsigned char>((*raw)[at + centre + c]); };
      auto distance = [&](size_t k) {
        Colour colour = colour_of(k);
        int sum = 0;
        for (int c = 0; c < 3; ++c) sum += (channel(c) - colour[c]) * (channel(c) - colour[c]);
        return sum;
      };
      size_t best = 0;
      for (size_t k = 1; k <= starts.size(); ++k) {
        if (distance(k) < distance(best)) best = k;
      }
      rendered.paragraph_per_frame.push_back(best);
    }
    return rendered;
  }

  // Each paragraph appears once, in order, at its marker within half a
  // frame; the last one is held to the end of the audio, which is whole.
  void expect_on_time(const std::vector<double>& starts, double total_s, const Rendered& rendered,
                      const std::string& label) {
    const std::vector<size_t>& shown = rendered.paragraph_per_frame;
    ASSERT_FALSE(shown.empty()) << label;
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << label;
    const double frame_s = 1.0 / kSmall.fps;
    double worst = 0.0;
    for (size_t k = 1; k <= starts.size(); ++k) {
      auto first = std::find(shown.begin(), shown.end(), k);
      ASSERT_NE(first, shown.end()) << label << ": paragraph " << k << " never shown";
      double drift = static_cast<double>(first - shown.begin()) * frame_s - starts[k - 1];
      EXPECT_LE(std::abs(drift), frame_s / 2 + 1e-6) << label << ": paragraph " << k;
      if (std::abs(drift) > std::abs(worst)) worst = drift;
    }
    EXPECT_EQ(shown.back(), starts.size()) << label;
    EXPECT_GE(static_cast<double>(shown.size()) * frame_s, total_s - 1e-9) << label;
    // One AAC frame of the 16 kHz fixture audio.
    EXPECT_NEAR(rendered.audio_s, total_s, 1024.0 / 16000) << label;
    std::printf("%s: worst switch drift %+.3f s, audio %.3f s of %.3f s, %zu frames\n", label.c_str(), worst,
                rendered.audio_s, total_s, shown.size());
  }
};

TEST_F(SlotTiming, MarkersEvery1010MsWithClipsHeldAndCut) {
  std::vector<double> starts;
  for (int k = 1; k <= 19; ++k) starts.push_back(k * 1.010);
  // A 10 fps clip shorter than its slot and a 30 fps clip longer than its.
  auto rendered = render(starts, 20.2, {{5, 10, 0.3}, {12, 30, 3.0}});
  ASSERT_TRUE(rendered);
  expect_on_time(starts, 20.2, *rendered, "19 markers");
}

TEST_F(SlotTiming, ThreeHundredUnevenParagraphs) {
  std::mt19937 random(12);
  const int lengths_ms[] = {41, 57, 83, 97, 120, 163};
  std::vector<double> starts;
  int at_ms = 0;
  for (int k = 1; k < 300; ++k) {
    at_ms += lengths_ms[random() % std::size(lengths_ms)];
    starts.push_back(at_ms / 1000.0);
  }
  double total_s = (at_ms + 77) / 1000.0;
  auto rendered = render(starts, total_s);
  ASSERT_TRUE(rendered);
  expect_on_time(starts, total_s, *rendered, "300 paragraphs");
}

}  // namespace
}  // namespace krn::video
