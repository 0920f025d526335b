#include "pagewick_core/rt/notify.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rt_test_support.h"

namespace pagewick_core::rt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::eventually;

TEST(NotifyTest, EarlyNotifyOneIsKeptAsOnePermit) {
  Notify notify;
  notify.notify_one();
  notify.notify_one();
  EXPECT_TRUE(notify.wait_until(Clock::now() + 1s));
  // Two early calls keep one permit, not two.
  EXPECT_FALSE(notify.wait_until(Clock::now() + 5ms));
}

TEST(NotifyTest, NotifyAllKeepsNothing) {
  Notify notify;
  notify.notify_all();
  EXPECT_FALSE(notify.wait_until(Clock::now() + 5ms));
}

TEST(NotifyTest, EachNotifyOneWakesADifferentWaiter) {
  testing_support::Watchdog watchdog;
  Notify notify;
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] { return notify.wait_until(Clock::now() + 10s); }));
  }
  ASSERT_TRUE(eventually([&] { return notify.waiting() == 3; }));
  // Back to back, before any waiter has run: still two waiters woken.
  notify.notify_one();
  notify.notify_one();
  ASSERT_TRUE(eventually([&] { return notify.waiting() == 1; }));
  notify.notify_all();
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(w.get());
  }
  // Every call found a waiter, so no permit was kept.
  EXPECT_FALSE(notify.wait_until(Clock::now() + 5ms));
}

TEST(NotifyTest, CancelEndsAWaitAndLeavesTheKeptPermit) {
  testing_support::Watchdog watchdog;
  Notify notify;
  CancellationToken cancel;
  auto waiter = std::async(std::launch::async, [&] { return notify.wait(cancel, Clock::now() + 1h); });
  ASSERT_TRUE(eventually([&] { return notify.waiting() == 1; }));
  cancel.cancel();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ(notify.waiting(), 0u);

  notify.notify_one();
  EXPECT_FALSE(notify.wait(cancel, Clock::now() + 1h));
  EXPECT_TRUE(notify.wait_until(Clock::now() + 1s));
}

// A timed-out waiter must leave the queue, or a later notify_one would be
// handed to a thread that is gone and be lost.
TEST(NotifyTest, TimedOutWaiterDoesNotTakeALaterNotify) {
  Notify notify;
  EXPECT_FALSE(notify.wait_until(Clock::now() + 1ms));
  notify.notify_one();
  EXPECT_TRUE(notify.wait_until(Clock::now() + 1s));
}

// Ping-pong between the main thread and a pool of workers: each round's
// notify_one must wake exactly one worker, whether it is already waiting
// or just about to. A lost wake-up stalls the round until its deadline.
TEST(NotifyTest, StressHandOffLosesNoWakeUp) {
  testing_support::Watchdog watchdog;
  constexpr int kRounds = 1000;
  Notify work;
  Notify done;
  CancellationToken stop;
  std::atomic<int> handled{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      while (!stop.is_cancelled()) {
        if (work.wait(stop, Clock::now() + 10s)) {
          handled.fetch_add(1);
          done.notify_one();
        }
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    work.notify_one();
    ASSERT_TRUE(done.wait_until(Clock::now() + 5s)) << "round " << round;
  }
  stop.cancel();
  for (auto& t : workers) {
    t.join();
  }
  EXPECT_EQ(handled.load(), kRounds);
}

}  // namespace
}  // namespace pagewick_core::rt
