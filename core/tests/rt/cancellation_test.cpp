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

// A link carries a cancel one way while it lives: to a waiter of the linked
// token at once, to a link made after the cancel, and not at all once gone.
TEST(CancellationTokenTest, ALinkCarriesACancelOneWayWhileItLives) {
  testing_support::Watchdog watchdog;
  CancellationToken wide, narrow;
  {
    CancelLink link(wide, narrow);
    std::thread waiter([&] { EXPECT_FALSE(narrow.sleep_for(1h)); });
    std::this_thread::sleep_for(10ms);
    wide.cancel();
    waiter.join();
    EXPECT_TRUE(narrow.is_cancelled());
  }
  CancellationToken later;
  { CancelLink link(wide, later); }
  EXPECT_TRUE(later.is_cancelled()) << "linked to a token already cancelled";

  CancellationToken from, to;
  { CancelLink link(from, to); }
  from.cancel();
  EXPECT_FALSE(to.is_cancelled()) << "the link was gone";
  CancellationToken up, down;
  CancelLink link(up, down);
  down.cancel();
  EXPECT_FALSE(up.is_cancelled()) << "a link carries no cancel backwards";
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
