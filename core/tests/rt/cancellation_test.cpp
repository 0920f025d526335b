#include "pagewick_core/rt/cancellation.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rt_test_support.h"

namespace pagewick_core::rt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(CancellationTokenTest, UncancelledWaitsTheFullTime) {
  CancellationToken token;
  const auto start = Clock::now();
  EXPECT_TRUE(token.sleep_for(5ms));
  EXPECT_GE(Clock::now() - start, 5ms);
  EXPECT_TRUE(token.wait_until(Clock::now() - 1s));
  EXPECT_FALSE(token.is_cancelled());
}

TEST(CancellationTokenTest, CopiesShareOneFlag) {
  testing_support::Watchdog watchdog;
  CancellationToken token;
  CancellationToken copy = token;
  copy.cancel();
  copy.cancel();  // a second cancel is harmless
  EXPECT_TRUE(token.is_cancelled());
  // Already cancelled: no wait at all, even for a deadline in the past.
  EXPECT_FALSE(token.sleep_for(1h));
  EXPECT_FALSE(token.wait_until(Clock::now() - 1s));
  CancellationToken other;
  EXPECT_FALSE(other.is_cancelled());
}

// Cancels race with the start of the waits; a wake-up lost in that window
// shows as a wait that runs to its deadline and returns true.
TEST(CancellationTokenTest, CancelWakesEveryWaiterHoweverItRaces) {
  testing_support::Watchdog watchdog;
  constexpr int kRounds = 50;
  constexpr int kWaiters = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    CancellationToken token;
    std::atomic<int> woken_by_cancel{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([copy = token, &woken_by_cancel, i] {
        const bool full = i % 2 == 0 ? copy.sleep_for(5s) : copy.wait_until(Clock::now() + 5s);
        if (!full) {
          woken_by_cancel.fetch_add(1);
        }
      });
    }
    if (round % 2 == 1) {
      std::this_thread::yield();
    }
    token.cancel();
    for (auto& t : waiters) {
      t.join();
    }
    EXPECT_EQ(woken_by_cancel.load(), kWaiters);
  }
}

}  // namespace
}  // namespace pagewick_core::rt
