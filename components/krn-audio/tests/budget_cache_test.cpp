/*
 * Checks BudgetCache<int, int> with a byte budget, using `get` below, whose builder counts its
 * calls and builds key * 10, so a build count that does not move shows a hit. The tests follow
 * which keys stay as the budget fills, values larger than the whole budget, values still held by a
 * caller after the cache drops them, a builder that throws, and eight threads asking for the same
 * keys at once.
 */
#include "krn/audio/budget_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace krn::audio {
namespace {

using Cache = BudgetCache<int, int>;

// Asks for `key` at `bytes`; `builds` counts the builds it caused.
Cache::Held get(Cache& cache, int key, std::size_t bytes, int& builds) {
  return cache.get(key, bytes, [&] {
    ++builds;
    return std::make_shared<const int>(key * 10);
  });
}

// Three 10-byte values fill the 30-byte budget exactly, so nothing is dropped until key 4 arrives.
TEST(BudgetCache, KeepsTheRecentlyUsedWithinTheBudget) {
  Cache cache(30);
  int builds = 0;
  EXPECT_EQ(*get(cache, 1, 10, builds), 10);
  get(cache, 2, 10, builds);
  get(cache, 3, 10, builds);
  EXPECT_EQ(builds, 3);
  EXPECT_EQ(cache.held_bytes(), 30u);

  // 1 is used again, so 2 is the one dropped for 4.
  get(cache, 1, 10, builds);
  get(cache, 4, 10, builds);
  EXPECT_EQ(builds, 4);
  EXPECT_EQ(cache.held_bytes(), 30u);
  get(cache, 1, 10, builds);
  get(cache, 3, 10, builds);
  // Keys 1 and 3 are still kept, so no build; key 2 was dropped and must be built again (builds 4
  // to 5).
  EXPECT_EQ(builds, 4);
  get(cache, 2, 10, builds);
  EXPECT_EQ(builds, 5);

  // A value larger than the whole budget is handed out, not kept.
  EXPECT_EQ(*get(cache, 5, 100, builds), 50);
  get(cache, 5, 100, builds);
  // Key 5 at 100 bytes never fits 30, so each request builds it (5 to 7) and the held bytes stay
  // at 30.
  EXPECT_EQ(builds, 7);
  EXPECT_EQ(cache.held_bytes(), 30u);
  get(cache, 1, 10, builds);
  EXPECT_EQ(builds, 7);
}

TEST(BudgetCache, DroppedValuesLiveOnWithTheirHolders) {
  Cache cache(10);
  int builds = 0;
  const Cache::Held held = get(cache, 1, 10, builds);
  get(cache, 2, 10, builds);
  EXPECT_EQ(*held, 10);
  // A use count of 1 means the cache let go of key 1 when key 2 took the 10-byte budget; only
  // `held` keeps it alive.
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(cache.held_bytes(), 10u);
}

TEST(BudgetCache, AFailedBuildIsTriedAgain) {
  Cache cache(100);
  EXPECT_THROW(cache.get(1, 10, []() -> Cache::Held { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_EQ(cache.held_bytes(), 0u);
  int builds = 0;
  EXPECT_EQ(*get(cache, 1, 10, builds), 10);
  EXPECT_EQ(builds, 1);
}

TEST(BudgetCache, ConcurrentCallersShareOneBuild) {
  Cache cache(1000);
  std::atomic<int> builds{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int key = 0; key < 20; ++key) {
        auto value = cache.get(key, 10, [&] {
          ++builds;
          return std::make_shared<const int>(key);
        });
        EXPECT_EQ(*value, key);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads times 20 keys, yet 20 builds: one build per key, and 20 keys of 10 bytes fit the
  // 1000-byte budget.
  EXPECT_EQ(builds, 20);
  EXPECT_EQ(cache.held_bytes(), 200u);
}

}  // namespace
}  // namespace krn::audio
