#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "krn/core/error.hpp"
#include "line_records.hpp"

namespace krn::app {

// What a line task ends with: the processed item, or the reason it is missing.
struct LineDone {
  SpeechItem item;
};
struct LineFailed {
  std::string reason;
};
// The task itself broke (an exception escaped it).
struct LinePanicked {
  std::string description;
};
using LineResult = std::variant<LineDone, LineFailed, LinePanicked>;

// The two steps a line goes through; both may run on several threads at once.
struct LineSteps {
  // Has the line's engine write the raw WAV; returns early when asked to stop.
  std::function<Result<void>(const SpeechItem&, std::stop_token)> synthesize;
  // Turns the raw WAV into the processed voice file; returns the frames written.
  std::function<Result<std::size_t>(const SpeechItem&)> process;
  std::uint32_t sample_rate = 0;
};

struct LineLimits {
  std::map<std::string, std::size_t> engines;  // permits per engine name
  std::size_t audio = 1;
};

// Runs every line of a project: synthesis on worker threads bounded by each
// engine's limit, then audio processing on a pool bounded by the audio limit.
// A line gives its engine slot back before it waits for audio, so synthesis of
// later lines overlaps the processing of earlier ones. Destroying the runner
// stops the lines at their next wait; audio jobs already running finish first.
class LineTasks {
 public:
  LineTasks(LineSteps steps, LineLimits limits, std::optional<StatusSender> status, std::optional<CancelFlag> cancel);
  ~LineTasks();
  LineTasks(const LineTasks&) = delete;
  LineTasks& operator=(const LineTasks&) = delete;

  // Starts a task per item, in order; call once.
  void start(std::vector<SpeechItem> items);

  // Waits for the result of the item at this position; none when `stop` asks first.
  std::optional<LineResult> wait(std::size_t index, std::stop_token stop);

 private:
  void run_engine_worker(std::stop_token stop, const std::vector<std::size_t>* queue, std::atomic<std::size_t>* next);
  void run_audio_worker(std::stop_token stop);
  void synthesize_line(std::size_t index, std::stop_token stop);
  void end_synthesis(std::size_t index, std::optional<LineResult> result, bool to_audio = false);
  void process_line(std::size_t index);
  void finish(std::size_t index, LineResult result);

  LineSteps steps_;
  LineLimits limits_;
  std::optional<StatusSender> status_;
  std::optional<CancelFlag> cancel_;

  std::vector<SpeechItem> items_;
  std::atomic<std::size_t> done_{0};

  // Queues of item positions by engine, each drained by its own workers.
  std::map<std::string, std::vector<std::size_t>> engine_queues_;
  std::map<std::string, std::unique_ptr<std::atomic<std::size_t>>> engine_next_;

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::size_t> audio_queue_;
  std::size_t synthesis_left_ = 0;
  std::vector<std::optional<LineResult>> results_;

  std::vector<std::jthread> engine_workers_;
  std::vector<std::jthread> audio_workers_;
};

}  // namespace krn::app
