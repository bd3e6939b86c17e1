/*
 * Runs the line pipeline with two sets of threads that share one mutex and one condition variable.
 * start groups item positions by engine, and each engine's workers pull positions through a shared
 * atomic counter and synthesize them. A successful line joins audio_queue_, and an audio worker
 * processes it and publishes the result. synthesis_left_ counts lines still in synthesis so audio
 * workers know when to leave, and wait blocks until one position's slot in results_ is filled.
 */
#include "line_tasks.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <typeinfo>

#include "krn/core/log.hpp"
#include "logging/log_targets.hpp"

namespace krn::app {

namespace {

// Lines of an engine that has no limit are not limited against each other
// beyond this many at a time.
constexpr std::size_t kUnlimitedEngineWorkers = 2;

// Rethrows the captured exception to read its message; anything not derived from std::exception
// gets a fixed text.
std::string describe_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

LineTasks::LineTasks(LineSteps steps, LineLimits limits, std::optional<StatusSender> status,
                     std::optional<CancelFlag> cancel)
    : steps_(std::move(steps)), limits_(std::move(limits)), status_(std::move(status)), cancel_(std::move(cancel)) {}

// The jthread members join after this body: audio_workers_ first, as it is declared last, then
// engine_workers_.
LineTasks::~LineTasks() {
  // Engine workers stop at their next wait; audio workers finish the job in hand.
  for (auto& worker : engine_workers_) worker.request_stop();
  for (auto& worker : audio_workers_) worker.request_stop();
  changed_.notify_all();
}

void LineTasks::start(std::vector<SpeechItem> items) {
  items_ = std::move(items);
  // Gives one empty slot per item; a slot is filled once that line ends in failure, panic or
  // processing.
  results_.assign(items_.size(), std::nullopt);
  synthesis_left_ = items_.size();
  for (std::size_t i = 0; i < items_.size(); ++i) engine_queues_[items_[i].cast.engine].push_back(i);

  for (const auto& [engine, queue] : engine_queues_) {
    auto limit = limits_.engines.find(engine);
    // Engines absent from the limits get kUnlimitedEngineWorkers; for example, five items of an
    // unlisted engine run on 2 workers, while a limit of 1 gives 1 worker.
    std::size_t permits = limit != limits_.engines.end() ? limit->second : kUnlimitedEngineWorkers;
    // std::map nodes do not move, so the queue and counter pointers handed to the workers stay
    // valid while no entry is erased.
    auto& next = engine_next_[engine] = std::make_unique<std::atomic<std::size_t>>(0);
    // Starts no more workers than queued lines, so an engine with 1 line gets 1 thread whatever
    // its limit.
    for (std::size_t w = 0; w < std::min(permits, queue.size()); ++w)
      engine_workers_.emplace_back(
          [this, q = &queue, n = next.get()](std::stop_token stop) { run_engine_worker(stop, q, n); });
  }
  for (std::size_t w = 0; w < std::min(limits_.audio, items_.size()); ++w)
    audio_workers_.emplace_back([this](std::stop_token stop) { run_audio_worker(stop); });
}

std::optional<LineResult> LineTasks::wait(std::size_t index, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait(lock, stop, [&] { return results_[index].has_value(); })) return std::nullopt;
  return std::move(results_[index]);
}

void LineTasks::run_engine_worker(std::stop_token stop, const std::vector<std::size_t>* queue,
                                  std::atomic<std::size_t>* next) {
  while (!stop.stop_requested()) {
    // fetch_add hands each position to exactly one worker; a worker stops once the counter runs
    // past the queue.
    std::size_t at = next->fetch_add(1);
    if (at >= queue->size()) break;
    std::size_t index = (*queue)[at];
    try {
      synthesize_line(index, stop);
    } catch (...) {
      // The panic still goes through end_synthesis, so synthesis_left_ drops and audio workers can
      // finish.
      end_synthesis(index, LinePanicked{describe_exception(std::current_exception())});
    }
  }
}

void LineTasks::synthesize_line(std::size_t index, std::stop_token stop) {
  SpeechItem& item = items_[index];
  // A cancelled line is reported as done without synthesis; generate_project checks the flag
  // afterwards and fails the project.
  if (is_cancelled(cancel_)) {
    end_synthesis(index, LineDone{item});
    return;
  }
  auto synthesized = steps_.synthesize(item, stop);
  if (stop.stop_requested()) {
    end_synthesis(index, std::nullopt);  // abandoned: nobody waits for this line any more
    return;
  }
  if (!synthesized) {
    const std::string& message = synthesized.error().message();
    log::error(kAppTarget, "合成失敗 {}: {}", item.raw_path.string(), message);
    end_synthesis(index, LineFailed{"合成失敗: " + message});
    return;
  }
  end_synthesis(index, std::nullopt, /*to_audio=*/true);
}

void LineTasks::end_synthesis(std::size_t index, std::optional<LineResult> result, bool to_audio) {
  std::lock_guard lock(mutex_);
  --synthesis_left_;
  if (to_audio) audio_queue_.push_back(index);
  if (result) results_[index] = std::move(*result);
  changed_.notify_all();
}

void LineTasks::run_audio_worker(std::stop_token stop) {
  for (;;) {
    std::size_t index;
    {
      std::unique_lock lock(mutex_);
      // Returns on stop, or once synthesis is over and the queue is empty; since the predicate
      // also holds while lines are queued, queued lines are drained before the worker leaves.
      if (!changed_.wait(lock, stop, [&] { return !audio_queue_.empty() || synthesis_left_ == 0; })) return;
      if (audio_queue_.empty()) return;
      index = audio_queue_.front();
      audio_queue_.pop_front();
    }
    process_line(index);
  }
}

void LineTasks::process_line(std::size_t index) {
  SpeechItem& item = items_[index];
  Result<std::size_t> frames = fail("");
  std::optional<std::string> panic;
  try {
    frames = steps_.process(item);
  } catch (...) {
    panic = describe_exception(std::current_exception());
  }
  std::error_code ignored;
  // The raw WAV is removed whatever the outcome; a removal error is ignored.
  std::filesystem::remove(item.raw_path, ignored);

  if (panic) {
    log::error(kAppTarget, "audio_job パニック: {}", *panic);
    finish(index, LineFailed{"音響処理パニック: " + *panic});
  } else if (!frames) {
    // With its cause: a refused voice file names itself above the system's text.
    log::error(kAppTarget, "音響処理失敗: {}", frames.error().one_line());
    finish(index, LineFailed{"音響処理失敗: " + frames.error().one_line()});
  } else {
    // Frames become milliseconds: 48000 frames at a sample rate of 24000 give 2000 ms.
    item.duration_ms = static_cast<double>(*frames) / static_cast<double>(steps_.sample_rate) * 1000.0;
    log::info(kAppTarget, "完了: {} ({:.0f}ms)", item.out_path.string(), item.duration_ms);
    // Counts successful lines across all audio workers; failures do not advance the progress.
    std::size_t done = done_.fetch_add(1) + 1;
    send_status(status_, Progress{done, items_.size()});
    finish(index, LineDone{item});
  }
}

void LineTasks::finish(std::size_t index, LineResult result) {
  std::lock_guard lock(mutex_);
  results_[index] = std::move(result);
  changed_.notify_all();
}

}  // namespace krn::app
