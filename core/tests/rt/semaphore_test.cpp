#include "pagewick_core/rt/semaphore.h"

#include <algorithm>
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

TEST(SemaphoreTest, CountsPermits) {
  Semaphore sem(2);
  EXPECT_TRUE(sem.try_acquire());
  EXPECT_TRUE(sem.try_acquire_until(Clock::now() + 1s));
  EXPECT_FALSE(sem.try_acquire());
  EXPECT_FALSE(sem.try_acquire_until(Clock::now() + 5ms));
  sem.release(2);
  EXPECT_EQ(sem.available(), 2u);
  sem.release(0);
  EXPECT_EQ(sem.available(), 2u);
}

TEST(SemaphoreTest, PermitReleasesExactlyOnce) {
  Semaphore sem(2);
  {
    auto a = sem.acquire_permit();
    auto b = sem.try_acquire_permit();
    ASSERT_TRUE(b.has_value());
    EXPECT_FALSE(sem.try_acquire_permit().has_value());
    // Moving hands the slot over without releasing it.
    Semaphore::Permit moved = std::move(a);
    EXPECT_EQ(sem.available(), 0u);
    // Assigning over a held permit gives the old slot back.
    moved = std::move(*b);
    EXPECT_EQ(sem.available(), 1u);
  }
  EXPECT_EQ(sem.available(), 2u);
}

TEST(SemaphoreTest, CancelEndsABlockedAcquire) {
  testing_support::Watchdog watchdog;
  Semaphore sem(0);
  CancellationToken cancel;
  auto plain = std::async(std::launch::async, [&] { return sem.acquire(cancel); });
  auto scoped = std::async(std::launch::async, [&] { return sem.acquire_permit(cancel).has_value(); });
  cancel.cancel();
  EXPECT_FALSE(plain.get());
  EXPECT_FALSE(scoped.get());
  // A cancelled token refuses even when a permit is free: no new work starts.
  sem.release();
  EXPECT_FALSE(sem.acquire(cancel));
  EXPECT_EQ(sem.available(), 1u);
}

// Never more holders than permits, whichever acquire call they use, and
// every permit comes back.
TEST(SemaphoreTest, StressBoundsConcurrentHolders) {
  testing_support::Watchdog watchdog;
  constexpr std::size_t kPermits = 3;
  Semaphore sem(kPermits);
  CancellationToken never;
  std::atomic<int> holders{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        std::optional<Semaphore::Permit> permit;
        switch ((t + i) % 4) {
          case 0: permit.emplace(sem.acquire_permit()); break;
          case 1: permit = sem.acquire_permit(never); break;
          case 2: permit = sem.try_acquire_permit_until(Clock::now() + 10s); break;
          default: permit = sem.try_acquire_permit(); break;
        }
        if (!permit) {
          continue;
        }
        const int now = holders.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        holders.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_LE(most.load(), static_cast<int>(kPermits));
  EXPECT_EQ(sem.available(), kPermits);
}

// A release may pick a waiter whose token is being cancelled; the other
// waiter must still get the permit at once, not at its deadline.
TEST(SemaphoreTest, StressCancelledWaiterDoesNotSwallowARelease) {
  testing_support::Watchdog watchdog;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    Semaphore sem(0);
    CancellationToken cancel;
    auto cancelled = std::async(std::launch::async, [&] {
      if (sem.acquire(cancel)) {
        sem.release();  // won the permit before the cancel: hand it on
      }
    });
    auto other = std::async(std::launch::async, [&] { return sem.try_acquire_until(Clock::now() + 10s); });
    std::this_thread::sleep_for(1ms);
    auto releaser = std::async(std::launch::async, [&] { sem.release(); });
    cancel.cancel();
    ASSERT_EQ(other.wait_for(3s), std::future_status::ready);
    EXPECT_TRUE(other.get());
    cancelled.get();
    releaser.get();
  }
}

}  // namespace
}  // namespace pagewick_core::rt
