/*
 * Checks LoadAhead, which runs a loader over numbered files and hands the results out in index
 * order through next(). Failures arrive at their own index, and no more than the window is loaded
 * ahead of the consumer. An exception thrown by a load is rethrown by next() when that file is
 * reached. Destroying a LoadAhead early stops the loads it has not run yet.
 */
#include "krn/export/load_ahead.hpp"

#include <atomic>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace krn::exporter {
namespace {

using audio::Frame;

// File i holds i + 1 frames of value i; every third one fails.
Result<void> numbered(std::size_t i, std::vector<Frame>& frames) {
  // Files 2, 5, 8 and so on fail, so errors fall between successes throughout the run.
  if (i % 3 == 2) return fail("file " + std::to_string(i));
  frames.assign(i + 1, Frame{static_cast<float>(i), static_cast<float>(i)});
  return {};
}

TEST(LoadAhead, HandsOverInOrderWithErrorsInPlaceAndHoldsAtMostTheWindow) {
  constexpr std::size_t kFiles = 200;
  constexpr std::size_t kWindow = 3;
  std::atomic<std::size_t> started = 0;
  std::atomic<std::size_t> handed = 0;
  std::atomic<std::size_t> most_ahead = 0;
  LoadAhead files(kFiles, 4, kWindow, [&](std::size_t i, std::vector<float>&, std::vector<Frame>& frames) {
    // Loads begun minus files taken is how far loading runs ahead of the consumer; the
    // compare-and-swap loop below raises most_ahead to that value when it is larger.
    const std::size_t ahead = ++started - handed;
    for (std::size_t seen = most_ahead; ahead > seen && !most_ahead.compare_exchange_weak(seen, ahead);) {
    }
    return numbered(i, frames);
  });
  for (std::size_t i = 0; i < kFiles; ++i) {
    auto file = files.next();
    ++handed;
    if (i % 3 == 2) {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().message(), "file " + std::to_string(i));
      continue;
    }
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_EQ((*file)->size(), i + 1);
    EXPECT_EQ((*file)->back()[0], static_cast<float>(i));
  }
  EXPECT_LE(most_ahead.load(), kWindow);
}

TEST(LoadAhead, ThrowsWhatALoadThrewWhenItsFileIsReached) {
  LoadAhead files(3, 2, 2, [](std::size_t i, std::vector<float>&, std::vector<Frame>& frames) -> Result<void> {
    if (i == 1) throw std::runtime_error("no memory");
    return numbered(i, frames);
  });
  EXPECT_TRUE(files.next());
  EXPECT_THROW(files.next(), std::runtime_error);
}

TEST(LoadAhead, StopsItsWorkersWhenLeftEarly) {
  std::atomic<std::size_t> loaded = 0;
  {
    LoadAhead files(1000, 3, 4, [&](std::size_t i, std::vector<float>&, std::vector<Frame>& frames) {
      ++loaded;
      return numbered(i, frames);
    });
    EXPECT_TRUE(files.next());
  }
  // Leaving the scope after one file ends the LoadAhead before all 1000 loads have run.
  EXPECT_LT(loaded.load(), 1000u);
}

}  // namespace
}  // namespace krn::exporter
