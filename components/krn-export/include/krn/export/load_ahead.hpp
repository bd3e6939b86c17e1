#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "krn/audio/wav.hpp"
#include "krn/core/error.hpp"

namespace krn::exporter {

// Loads files 0 to count - 1 on worker threads, at most `window` of them
// ahead of the caller, and hands them over in their order, so that the caller
// adds them in the same order as a serial loop while holding only a few.
class LoadAhead {
 public:
  // load(i, samples, frames) puts file i into frames; samples is the
  // worker's scratch buffer. Both keep their memory for the next file.
  using Load = std::function<Result<void>(std::size_t, std::vector<float>&, std::vector<audio::Frame>&)>;

  LoadAhead(std::size_t count, std::size_t workers, std::size_t window, Load load);
  ~LoadAhead();
  LoadAhead(const LoadAhead&) = delete;
  LoadAhead& operator=(const LoadAhead&) = delete;

  // The next file's frames, valid until the next call, or its load's error;
  // an exception thrown while loading it is thrown here.
  Result<const std::vector<audio::Frame>*> next();

 private:
  struct Slot {
    std::optional<std::size_t> file;  // the file whose load is done
    Result<void> loaded;
    std::exception_ptr thrown;
    std::vector<audio::Frame> frames;
  };

  void work(std::stop_token stop);

  const std::size_t count_;
  const Load load_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<Slot> slots_;
  std::size_t claimed_ = 0;     // files taken by workers
  std::size_t handed_ = 0;      // files handed to the caller
  std::vector<float> samples_;  // the caller's scratch when no worker could start
  std::vector<std::jthread> workers_;
};

}  // namespace krn::exporter
