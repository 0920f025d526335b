#include "pagewick_core/crawler/control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace pagewick_core::crawler {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 5s;
// Long enough for a waiter that should stay blocked to show it would not.
constexpr auto kStillBlocked = 50ms;

std::future<void> wait_in_background(const CrawlControl& control) {
  return std::async(std::launch::async, [control] { control.wait_while_paused(); });
}

TEST(CrawlControl, CopiesShareOneState) {
  CrawlControl control;
  CrawlControl copy = control;
  copy.request_pause();
  EXPECT_TRUE(control.is_paused());
  copy.request_stop();
  EXPECT_TRUE(control.is_stopped());
  EXPECT_FALSE(control.is_paused()) << "a stop ends the pause";
}

// Each way out of a pause wakes a loop that is already waiting.
TEST(CrawlControl, ResumeOrStopWakesAWaitingLoop) {
  struct Case {
    const char* name;
    void (*release)(CrawlControl&);
    bool stopped;
  };
  const Case cases[] = {
      {"resume", [](CrawlControl& c) { c.request_resume(); }, false},
      {"stop", [](CrawlControl& c) { c.request_stop(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrawlControl control;
    control.request_pause();
    auto waiter = wait_in_background(control);
    ASSERT_EQ(waiter.wait_for(kStillBlocked), std::future_status::timeout);
    c.release(control);
    ASSERT_EQ(waiter.wait_for(kDeadline), std::future_status::ready);
    EXPECT_FALSE(control.is_paused());
    EXPECT_EQ(control.is_stopped(), c.stopped);
  }
}

TEST(CrawlControl, WaitReturnsAtOnceUnlessPaused) {
  CrawlControl running;
  EXPECT_EQ(wait_in_background(running).wait_for(kDeadline), std::future_status::ready);

  // Stopped while paused by a copy before anyone waits: no wait either.
  CrawlControl stopped;
  stopped.request_pause();
  CrawlControl(stopped).request_stop();
  EXPECT_EQ(wait_in_background(stopped).wait_for(kDeadline), std::future_status::ready);
}

// A resume is not kept for later: resuming a run that is not paused, then
// pausing it, leaves the next wait blocked.
TEST(CrawlControl, ResumeIsNotStored) {
  CrawlControl control;
  control.request_resume();
  control.request_pause();
  auto waiter = wait_in_background(control);
  EXPECT_EQ(waiter.wait_for(kStillBlocked), std::future_status::timeout);
  control.request_resume();
  EXPECT_EQ(waiter.wait_for(kDeadline), std::future_status::ready);
}

// Pause and resume racing with the waiter's own check never leave it asleep
// while the run is not paused.
TEST(CrawlControl, RacingResumeIsNotLost) {
  for (int round = 0; round < 50; ++round) {
    CrawlControl control;
    control.request_pause();
    std::thread resumer([control]() mutable { control.request_resume(); });
    auto waiter = wait_in_background(control);
    ASSERT_EQ(waiter.wait_for(kDeadline), std::future_status::ready) << "round " << round;
    resumer.join();
  }
}

// Paused time grows only while paused, and each pause adds to the last: the
// progress clock leaves exactly this out.
TEST(CrawlControl, PausedTimeGrowsOnlyWhilePaused) {
  CrawlControl control;
  EXPECT_EQ(control.paused_for(), std::chrono::steady_clock::duration::zero());
  control.request_pause();
  std::this_thread::sleep_for(5ms);
  const auto during = control.paused_for();
  EXPECT_GT(during, std::chrono::steady_clock::duration::zero());
  control.request_pause();  // a second request does not restart the pause
  EXPECT_GE(control.paused_for(), during);
  control.request_resume();
  const auto after = control.paused_for();
  EXPECT_GE(after, during);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(control.paused_for(), after) << "resumed: the paused time stands still";
  control.request_resume();  // a resume of a run not paused adds nothing
  EXPECT_EQ(control.paused_for(), after);
  control.request_pause();
  std::this_thread::sleep_for(5ms);
  control.request_stop();
  EXPECT_GT(control.paused_for(), after) << "a second pause adds to the first";
}

}  // namespace
}  // namespace pagewick_core::crawler
