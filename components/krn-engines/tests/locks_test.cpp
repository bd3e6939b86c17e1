/*
 * Checks the ordering rules of two engine locks across threads. FairSharedMutex makes readers that
 * arrive after a queued writer wait behind it, and TicketMutex grants the lock in request order,
 * dropping waiters whose stop token fired. Progress is watched by polling with test::eventually,
 * not by sleeping.
 */
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "krn/engines/fair_shared_mutex.hpp"
#include "krn/engines/ticket_mutex.hpp"
#include "process_probe.hpp"

namespace krn::engines {
namespace {

TEST(FairSharedMutex, WaitingWriterHoldsBackLaterReaders) {
  FairSharedMutex mutex;
  mutex.lock_shared();
  std::atomic<int> stage = 0;
  std::thread writer([&] {
    stage = 1;
    std::unique_lock lock(mutex);
    stage = 2;
  });
  ASSERT_TRUE(test::eventually([&] { return stage == 1; }));
  // The writer queues behind the reader; a new reader may not overtake it.
  ASSERT_TRUE(test::eventually([&] {
    // Once a shared try fails, the writer is known to be queued; a try that succeeds is undone at
    // once.
    if (!mutex.try_lock_shared()) return true;
    mutex.unlock_shared();
    return false;
  }));
  std::atomic<bool> late_reader_in = false;
  std::thread reader([&] {
    std::shared_lock lock(mutex);
    late_reader_in = true;
    EXPECT_EQ(stage, 2);  // admitted only after the writer
  });
  // The writer is still blocked, since the first reader has not let go.
  EXPECT_EQ(stage, 1);
  mutex.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_TRUE(late_reader_in);
  EXPECT_TRUE(mutex.try_lock_shared());
  EXPECT_TRUE(mutex.try_lock_shared());  // readers share
  mutex.unlock_shared();
  mutex.unlock_shared();
}

TEST(TicketMutex, GrantsInRequestOrderAndSkipsWaitersThatStopped) {
  TicketMutex mutex;
  ASSERT_TRUE(mutex.lock({}));
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::jthread> waiters;
  std::stop_source quitter;
  for (int i = 1; i <= 4; ++i) {
    waiters.emplace_back([&, i] {
      if (!mutex.lock(i == 2 ? quitter.get_token() : std::stop_token())) {
        std::lock_guard lock(order_mutex);
        order.push_back(-i);
        return;
      }
      {
        std::lock_guard lock(order_mutex);
        order.push_back(i);
      }
      mutex.unlock();
    });
    // Each waiter is queued before the next starts, so tickets follow 1 to 4; queued() also counts
    // the holder, hence i + 1.
    ASSERT_TRUE(test::eventually([&] { return mutex.queued() == static_cast<std::uint64_t>(i + 1); }));
  }
  quitter.request_stop();
  // Waiter 2 has left the queue and recorded it before anyone is let in.
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(order_mutex);
    return !order.empty();
  }));
  // The holder plus waiters 1, 3 and 4.
  EXPECT_EQ(mutex.queued(), 4u);
  mutex.unlock();
  // Destroying the jthreads joins every waiter.
  waiters.clear();
  // Waiter 2 recorded its quit before anyone got in, then the rest entered in ticket order.
  EXPECT_THAT(order, testing::ElementsAre(-2, 1, 3, 4));
  EXPECT_EQ(mutex.queued(), 0u);
}

}  // namespace
}  // namespace krn::engines
