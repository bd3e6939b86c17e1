/*
 * Drives LineTasks, which runs each script line through an injected synthesize step and then a
 * process step on worker threads, and hands back one result per line by index through wait. The
 * steps here are fakes whose behaviour depends on the line text. Gauge records how many calls run
 * at once per engine and for audio, so the tests can check the per-engine and audio limits given
 * in LineLimits. Progress goes to an optional status sender, an optional shared flag cancels
 * lines, and destroying LineTasks stops in-flight syntheses through their stop token.
 */
#include "pipeline/line_tasks.hpp"

#include <chrono>
#include <fstream>
#include <set>
#include <stdexcept>

#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace krn::app {
namespace {

using namespace std::chrono_literals;

// Counts how many calls are inside a section at once.
struct Gauge {
  std::mutex mutex;
  // now is the current count inside each section and peak the highest count seen; operator[]
  // starts a missing key at zero.
  std::map<std::string, int> now, peak;
  void enter(const std::string& k) {
    std::lock_guard l(mutex);
    peak[k] = std::max(peak[k], ++now[k]);
  }
  void leave(const std::string& k) {
    std::lock_guard l(mutex);
    --now[k];
  }
};

// Builds line n of scene 0 with the text "line n" and its raw and final wav paths in dir, so the
// fake steps can pick their failing lines by text.
SpeechItem item(std::size_t n, std::string engine, const std::filesystem::path& dir) {
  SpeechItem it;
  it.key = {0, n};
  it.cast.role = "A";
  it.cast.engine = std::move(engine);
  it.speech_text = "line " + std::to_string(n);
  it.raw_path = dir / ("voice_" + std::to_string(n) + "_raw.wav");
  it.out_path = dir / ("voice_" + std::to_string(n) + ".wav");
  return it;
}

class LineTasksTest : public ::testing::Test {
 protected:
  LineSteps steps(Gauge& gauge) {
    LineSteps s;
    s.sample_rate = 48000;
    s.synthesize = [&gauge](const SpeechItem& it, std::stop_token) -> Result<void> {
      gauge.enter(it.cast.engine);
      std::this_thread::sleep_for(2ms);  // widens the overlap window; not used to synchronise
      gauge.leave(it.cast.engine);
      if (it.speech_text == "line 3") return fail("voicevox: 合成に失敗しました");
      std::ofstream(it.raw_path) << "raw";
      return {};
    };
    s.process = [&gauge](const SpeechItem& it) -> Result<std::size_t> {
      gauge.enter("audio");
      gauge.leave("audio");
      if (it.speech_text == "line 5") return fail("音声データが空です(0サンプル): x");
      if (it.speech_text == "line 6") throw std::runtime_error("boom");
      // 24000 samples at the 48000 Hz rate set in steps() gives the 500 ms duration checked below.
      return 24000;
    };
    return s;
  }

  const krn::test::TempDir temp_{"krn_line_tasks"};
  const std::filesystem::path dir = temp_.path();
};

TEST_F(LineTasksTest, OutcomesInScriptOrderWithinTheLimits) {
  Gauge gauge;
  std::mutex progress_mutex;
  std::set<std::size_t> done_values;
  StatusSender sender = [&](const StatusMessage& m) {
    std::lock_guard l(progress_mutex);
    if (auto* p = std::get_if<Progress>(&m)) done_values.insert(p->done);
  };
  std::vector<SpeechItem> items;
  // Multiples of 3 go to xtts and the rest to voicevox; item 24 uses an engine that has no entry
  // in the limits.
  for (std::size_t n = 0; n < 24; ++n) items.push_back(item(n, n % 3 ? "voicevox" : "xtts", dir));
  items.push_back(item(24, "foo", dir));

  // At most two voicevox syntheses and one xtts synthesis at once, and at most three process calls
  // at once; no cancel flag.
  LineTasks tasks(steps(gauge), LineLimits{{{"voicevox", 2}, {"xtts", 1}}, 3}, sender, std::nullopt);
  tasks.start(items);
  std::vector<LineResult> results;
  // wait(i) blocks for line i, so results are collected in script order whatever order the workers
  // finish in.
  for (std::size_t i = 0; i < items.size(); ++i) results.push_back(*tasks.wait(i, {}));

  EXPECT_LE(gauge.peak["voicevox"], 2);
  EXPECT_LE(gauge.peak["xtts"], 1);
  EXPECT_LE(gauge.peak["audio"], 3);
  ASSERT_TRUE(std::holds_alternative<LineDone>(results[0]));
  EXPECT_DOUBLE_EQ(std::get<LineDone>(results[0]).item.duration_ms, 500);
  EXPECT_EQ(std::get<LineFailed>(results[3]).reason, "合成失敗: voicevox: 合成に失敗しました");
  EXPECT_EQ(std::get<LineFailed>(results[5]).reason, "音響処理失敗: 音声データが空です(0サンプル): x");
  // An exception thrown by process becomes a LineFailed with its own prefix, whereas one thrown by
  // synthesize becomes LinePanicked, as the next test shows.
  EXPECT_EQ(std::get<LineFailed>(results[6]).reason, "音響処理パニック: boom");
  // The raw file goes once the audio job has run, failed or not; a failed synthesis leaves none.
  EXPECT_FALSE(std::filesystem::exists(items[5].raw_path));
  EXPECT_FALSE(std::filesystem::exists(items[0].raw_path));
  std::size_t succeeded = 0;
  for (auto& r : results) succeeded += std::holds_alternative<LineDone>(r);
  // One Progress per successful line: there are as many distinct done values as successes, and the
  // largest equals that count.
  EXPECT_EQ(done_values.size(), succeeded);
  EXPECT_EQ(*done_values.rbegin(), succeeded);
}

TEST_F(LineTasksTest, ExceptionInSynthesisIsAPanic) {
  Gauge gauge;
  auto s = steps(gauge);
  s.synthesize = [](const SpeechItem&, std::stop_token) -> Result<void> { throw std::runtime_error("bad"); };
  LineTasks tasks(s, LineLimits{{{"voicevox", 1}}, 1}, std::nullopt, std::nullopt);
  tasks.start({item(0, "voicevox", dir)});
  EXPECT_EQ(std::get<LinePanicked>(*tasks.wait(0, {})).description, "bad");
}

TEST_F(LineTasksTest, CancelledLinesAreDoneUntouched) {
  Gauge gauge;
  // The flag is already set, so the line ends as LineDone with zero duration and synthesize is
  // never entered, which the zero peak shows.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  LineTasks tasks(steps(gauge), LineLimits{{{"voicevox", 1}}, 1}, std::nullopt, flag);
  tasks.start({item(0, "voicevox", dir)});
  auto result = std::get<LineDone>(*tasks.wait(0, {}));
  EXPECT_EQ(result.item.duration_ms, 0);
  EXPECT_EQ(gauge.peak["voicevox"], 0);
}

TEST_F(LineTasksTest, DroppingStopsWaitingLines) {
  std::atomic<int> started{0};
  LineSteps s;
  s.sample_rate = 48000;
  s.synthesize = [&](const SpeechItem&, std::stop_token stop) -> Result<void> {
    ++started;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    cv.wait(l, stop, [] { return false; });  // a request that only ends when stopped
    return fail("aborted");
  };
  s.process = [](const SpeechItem&) -> Result<std::size_t> { return 1; };
  std::stop_source outer;
  {
    // Two voicevox slots: two syntheses block on their stop token and the third line waits for a
    // slot.
    LineTasks tasks(s, LineLimits{{{"voicevox", 2}}, 1}, std::nullopt, std::nullopt);
    tasks.start({item(0, "voicevox", dir), item(1, "voicevox", dir), item(2, "voicevox", dir)});
    outer.request_stop();
    // A wait whose own token is already stopped returns no value instead of blocking.
    EXPECT_FALSE(tasks.wait(0, outer.get_token()).has_value());
  }  // must return: the in-flight syntheses see their stop token
  // Both slots stay held until destruction, so the third line cannot have started.
  EXPECT_LE(started.load(), 2);
}

}  // namespace
}  // namespace krn::app
