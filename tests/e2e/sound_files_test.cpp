// SE and BGM files named by a script that no mix can use as they stand: a
// rate far outside what sound files have, a float sample that would rule the
// peak normalisation, samples or files that the WAV reader does not read, a
// header that claims more data than the file holds.
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <tuple>

#include "e2e_support.hpp"
#include "wav_fixture.hpp"

namespace krn::e2e {
namespace {

namespace fs = std::filesystem;

TEST(SoundFiles, EffectAndMusicOfOneHertzAreLeftOutWithAWarning) {
  VoicevoxWorkspace setup;
  ASSERT_TRUE(setup.engine.ready());
  Workspace& work = setup.work;

  // 6 KB each, declaring 1 Hz: 50 minutes by their headers.
  krn::test::WavLayout one_hertz;
  one_hertz.sample_rate = 1;
  const std::vector<std::int32_t> samples(3000, 1000);
  krn::test::write_file(work / "slow_se.wav", krn::test::pcm_wav(one_hertz, samples));
  krn::test::write_file(work / "slow_bgm.wav", krn::test::pcm_wav(one_hertz, samples));
  work.script("ep.txt", fmt::format("@cast\n太郎:話者A:ノーマル,voicevox\n\n@scene 部屋\n@script\n"
                                    "#bgm_start {}\n太郎: こんにちは。\n#se {}\n",
                                    (work / "slow_bgm.wav").string(), (work / "slow_se.wav").string()));

  auto run = work.run({"scripts/ep.txt"});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* name : {"slow_se.wav", "slow_bgm.wav"})
    EXPECT_NE(
        run.err.find(fmt::format("読み込みスキップ: {} (unsupported sample rate of 1 Hz", (work / name).string())),
        std::string::npos)
        << run.err;
  const auto project = work / "scripts" / "ep";
  // Seconds of mix for one spoken line, not the 50 minutes the headers claim.
  EXPECT_LT(std::filesystem::file_size(project / "full_dialogue.wav"), 10u * 48000 * 4);
  EXPECT_EQ(read_file(project / "timeline" / "timeline.fcpxml").find("role=\"effects\""), std::string::npos);
}

constexpr std::uint32_t kRate = 48000;

// Two spoken lines; music from before the first, or an effect between them.
std::string script_with(std::string_view kind, const fs::path& file) {
  std::string text = "@cast\n太郎:話者A:ノーマル,voicevox\n\n@scene 部屋\n@script\n";
  if (kind == "bgm") text += "#bgm_start " + file.string() + "\n";
  text += "太郎: こんにちは。\n";
  if (kind == "se") text += "#se " + file.string() + "\n";
  return text + "太郎: さようなら、また明日。\n";
}

// One second of a 1 kHz tone.
std::vector<float> tone(std::uint16_t channels, float amplitude) {
  std::vector<float> samples;
  for (std::uint32_t i = 0; i < kRate; ++i)
    for (std::uint16_t c = 0; c < channels; ++c)
      samples.push_back(amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * i / kRate)));
  return samples;
}

void write_float_wav(const fs::path& path, const std::vector<float>& stereo) {
  krn::test::WavLayout layout;
  layout.format_tag = 3;
  layout.bits = 32;
  layout.channels = 2;
  layout.sample_rate = kRate;
  krn::test::write_file(path, krn::test::float_wav(layout, stereo));
}

// Interleaved stereo samples of a 16-bit file.
std::vector<float> samples_of(const fs::path& path) {
  auto wav = audio::read_wav(path);
  return wav ? std::move(wav->samples) : std::vector<float>();
}

double rms(const std::vector<float>& samples, std::size_t from, std::size_t to) {
  double sum = 0.0;
  for (std::size_t i = from; i < to; ++i) sum += double{samples[i]} * samples[i];
  return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

float peak(const std::vector<float>& samples) {
  float out = 0.0f;
  for (float x : samples) out = std::max(out, std::fabs(x));
  return out;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The start of the project's only se event, in frames.
std::size_t effect_start_frame(const fs::path& project) {
  const auto timeline = read_json(project / "timeline" / "timeline.json");
  for (const auto& event : timeline["events"])
    if (event["event_type"] == "se") return static_cast<std::size_t>(event["start_ms"].get<double>() * kRate / 1000);
  return 0;
}

// A float effect or music file with one sample that is not finite, or of
// 1e30, once divided every sample of the mix by it; one of 64-bit floats
// (ffmpeg -c:a pcm_f64le), an RF64 file (ffmpeg -rf64 always), or text
// named .wav was left out without a word, and the 64-bit effect kept its
// clip. Now each is left out with a warning that says why, the mix is the
// one without it and an effect has no clip; a file at 4.0 is within the
// bound and mixes as it always did.
TEST(SoundFiles, UnusableFilesAreLeftOutWithAWarningAndTheVoicesKeepTheirLevel) {
  VoicevoxWorkspace setup;
  ASSERT_TRUE(setup.engine.ready());
  Workspace& work = setup.work;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> write;
    std::string reason;
  };
  std::vector<Case> cases;
  for (const auto& [name, value, text] : krn::test::unusable_floats()) {
    const auto write = [value = value](const fs::path& file) {
      auto samples = tone(2, 0.05f);
      samples[2 * 24000 + 1] = value;  // frame 24000, right channel
      write_float_wav(file, samples);
    };
    cases.push_back({name, write, krn::test::unusable_sample_reason(text, 24000)});
  }
  // One second of tone written by ffmpeg with the extra arguments.
  const auto by_ffmpeg = [](std::vector<std::string> extra) {
    return [extra](const fs::path& file) {
      std::vector<std::string> args = {
          "ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=1",
          "-ac",    "2"};
      args.insert(args.end(), extra.begin(), extra.end());
      args.push_back(file.string());
      run_media_tool(args);
    };
  };
  cases.push_back({"float64", by_ffmpeg({"-c:a", "pcm_f64le"}), "unsupported floating-point sample width of 64 bits"});
  cases.push_back({"rf64", by_ffmpeg({"-rf64", "always"}), "RF64 WAV files are not supported"});
  cases.push_back({"mulaw", by_ffmpeg({"-c:a", "pcm_mulaw"}), "unsupported WAV format tag 7"});
  cases.push_back({"alaw", by_ffmpeg({"-c:a", "pcm_alaw"}), "unsupported WAV format tag 6"});
  cases.push_back({"text", [](const fs::path& file) { krn::test::write_file(file, "notes for the chime\n"); },
                   "not a RIFF/WAVE file"});
  cases.push_back({"empty", [](const fs::path& file) { krn::test::write_file(file, ""); }, "not a RIFF/WAVE file"});

  work.script("plain.txt", script_with("", {}));
  for (const char* kind : {"se", "bgm"}) {
    for (const Case& c : cases) {
      const auto file = work / fmt::format("{}_{}.wav", kind, c.name);
      c.write(file);
      work.script(fmt::format("{}_{}.txt", kind, c.name), script_with(kind, file));
    }
    write_float_wav(work / fmt::format("{}_loud.wav", kind), tone(2, 4.0f));
    work.script(fmt::format("{}_loud.txt", kind), script_with(kind, work / fmt::format("{}_loud.wav", kind)));
  }

  auto run = work.run({"scripts"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto scripts = work / "scripts";
  const std::string plain = read_file(scripts / "plain" / "full_dialogue.wav");
  const auto voices = samples_of(scripts / "plain" / "full_dialogue.wav");
  ASSERT_FALSE(voices.empty());
  EXPECT_GT(peak(voices), 0.5f);  // the voices at their own level, peak limited at -1 dB

  for (const char* kind : {"se", "bgm"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", kind, c.name));
      const auto project = scripts / fmt::format("{}_{}", kind, c.name);
      const auto file = work / fmt::format("{}_{}.wav", kind, c.name);
      const std::string warning = fmt::format("読み込みスキップ: {} ({})", file.string(), c.reason);
      EXPECT_NE(run.err.find(warning), std::string::npos) << run.err;
      EXPECT_NE(read_file(project / "run.log").find(warning), std::string::npos);
      // The voices as loud as without the file: the very same mix.
      EXPECT_TRUE(read_file(project / "full_dialogue.wav") == plain);
      // As for a file of an unusable rate: an effect has no clip, music keeps its segment.
      const std::string fcpxml = read_file(project / "timeline" / "timeline.fcpxml");
      EXPECT_EQ(fcpxml.find("role=\"effects\""), std::string::npos);
      EXPECT_EQ(fcpxml.find("role=\"music\"") != std::string::npos, std::string_view(kind) == "bgm");
    }
    SCOPED_TRACE(fmt::format("{} at 4.0", kind));
    const auto project = scripts / fmt::format("{}_loud", kind);
    const auto loud = samples_of(project / "full_dialogue.wav");
    ASSERT_EQ(loud.size(), voices.size());
    const bool effect = std::string_view(kind) == "se";
    EXPECT_NE(read_file(project / "run.log").find(effect ? "SEをミックス: se_loud.wav" : "BGMをミックス: bgm_loud.wav"),
              std::string::npos);
    // Loud where it plays, and what the normalisation divides by.
    EXPECT_GT(peak(loud), 0.999f);
    const std::size_t at = effect ? effect_start_frame(project) : 0;
    EXPECT_GT(rms(loud, 2 * at, 2 * (at + kRate / 4)), 0.3);
    // The voice before the effect as quiet as that division makes it.
    if (effect) {
      EXPECT_LT(rms(loud, 0, 2 * at), rms(voices, 0, 2 * at) / 3.0);
    }
  }
}

// A 1 s stereo effect or music file whose data chunk claims 0x7FFFFFFF
// bytes (a recorder that never learnt the length) once made 3 hours of mix
// in 4 GB of memory, and one claiming 0xFFFFFFFF (ffmpeg writing to a pipe)
// failed the script. Both now play for the second they hold, exactly as the
// file with a true header.
TEST(SoundFiles, HeadersClaimingMoreThanTheFileHoldsPlayForWhatItHolds) {
  VoicevoxWorkspace setup;
  ASSERT_TRUE(setup.engine.ready());
  Workspace& work = setup.work;
  const auto stereo = krn::test::to_int16(tone(2, 0.05f));
  const std::vector<std::string> claims = {"7fffffff", "ffffffff"};
  for (const std::string& folder : {std::string("true"), claims[0], claims[1]}) {
    fs::create_directories(work / folder);
    krn::test::WavLayout layout;
    layout.sample_rate = kRate;
    layout.channels = 2;
    if (folder != "true") layout.data_size = static_cast<std::uint32_t>(std::stoul(folder, nullptr, 16));
    krn::test::write_file(work / folder / "sound.wav", krn::test::pcm_wav(layout, stereo));
    for (const char* kind : {"se", "bgm"})
      work.script(fmt::format("{}_{}.txt", kind, folder), script_with(kind, work / folder / "sound.wav"));
  }
  work.script("plain.txt", script_with("", {}));

  auto truthful = work.start({"scripts/plain.txt", "scripts/se_true.txt", "scripts/bgm_true.txt"}, "true");
  ASSERT_EQ(truthful->wait(120s), 0) << truthful->err();
  auto claiming = work.start(
      {"scripts/se_7fffffff.txt", "scripts/se_ffffffff.txt", "scripts/bgm_7fffffff.txt", "scripts/bgm_ffffffff.txt"},
      "claims");
  ASSERT_EQ(claiming->wait(120s), 0) << claiming->err();

  const auto scripts = work / "scripts";
  const auto plain = samples_of(scripts / "plain" / "full_dialogue.wav");
  const auto json = read_json(scripts / "plain" / "timeline" / "timeline.json");
  // The mix as long as the script: the last line's end.
  EXPECT_NEAR(static_cast<double>(plain.size() / 2), json["total_ms"].get<double>() * kRate / 1000, 1.0);
  for (const char* kind : {"se", "bgm"}) {
    const auto truth = scripts / fmt::format("{}_true", kind);
    const auto with_effect = samples_of(truth / "full_dialogue.wav");
    ASSERT_EQ(with_effect.size(), plain.size());
    if (std::string_view(kind) == "se") {
      // Audible from its place on, and nothing of it before.
      const std::size_t at = effect_start_frame(truth);
      ASSERT_GT(at, 0u);
      std::vector<float> difference(with_effect.size());
      for (std::size_t i = 0; i < difference.size(); ++i) difference[i] = with_effect[i] - plain[i];
      EXPECT_EQ(peak(std::vector<float>(difference.begin(), difference.begin() + 2 * at)), 0.0f);
      EXPECT_GT(rms(difference, 2 * at, 2 * (at + kRate / 2)), 0.02);
      EXPECT_NE(read_file(truth / "timeline" / "timeline.fcpxml").find("duration=\"30000/30000s\" role=\"effects\""),
                std::string::npos);
    }
    for (const std::string& claim : claims) {
      SCOPED_TRACE(fmt::format("{} claiming 0x{}", kind, claim));
      const auto project = scripts / fmt::format("{}_{}", kind, claim);
      EXPECT_TRUE(read_file(project / "full_dialogue.wav") == read_file(truth / "full_dialogue.wav"));
      // The timeline files are those of the true file but for its folder.
      for (const char* name : {"timeline.fcpxml", "timeline.json", "subtitles.srt"}) {
        SCOPED_TRACE(name);
        const std::string text = read_file(project / "timeline" / name);
        const std::string expected = read_file(truth / "timeline" / name);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(replace_all(text, claim, "true"), expected);
      }
    }
  }
  // Memory as for the true files, not for the 2 or 4 GB the headers claim.
  ASSERT_TRUE(truthful->peak_rss_kib() && claiming->peak_rss_kib());
  RecordProperty("true_peak_rss_kib", std::to_string(*truthful->peak_rss_kib()));
  RecordProperty("claiming_peak_rss_kib", std::to_string(*claiming->peak_rss_kib()));
  EXPECT_LT(*claiming->peak_rss_kib(), *truthful->peak_rss_kib() + 64 * 1024)
      << *claiming->peak_rss_kib() << " KiB against " << *truthful->peak_rss_kib() << " KiB";
}

// A mix too long for any WAV file fails its project with an error that names
// the file it could not write.
TEST(SoundFiles, AMixTooLongForAWavFileNamesTheFile) {
  VoicevoxWorkspace setup;
  ASSERT_TRUE(setup.engine.ready());
  Workspace& work = setup.work;
  // 6.4 hours of pause: more frames than a 16-bit stereo file can count.
  work.script("long.txt",
              "@cast\n太郎:話者A:ノーマル,voicevox\n\n@scene 部屋\n@script\n#pause 23000000\n"
              "太郎: こんにちは。\n");
  auto run = work.run({"scripts/long.txt"});
  EXPECT_EQ(run.status, 1) << run.err;
  const auto output = work / "scripts" / "long" / "full_dialogue.wav";
  EXPECT_NE(run.err.find(fmt::format("ファイルを書き込めません: {}: too many frames for a WAV file", output.string())),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(output));
}

}  // namespace
}  // namespace krn::e2e
