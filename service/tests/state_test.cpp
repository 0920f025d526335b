/*
 * Exercises the application state shared by the service's callers: numbered handles for open
 * crawls and comparisons, the one slot for a running crawl, and the reporting of poisoned locks.
 * The fixture gives each test its own state and temporary directory, makes real crawl files there
 * and opens them before they are registered. Registering returns a handle string, and later
 * lookups and closes name the object by it. A run lies between begin_run and end_run, and in
 * between its control is reached through the slot.
 */
#include "pagewick_service/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <thread>

#include "service_test_support.h"
#include "support/temp_dir.h"

namespace pagewick_service::state {
namespace {

using pagewick_service::testing::make_crawl_file;
using pagewick_test::TempDir;
using namespace std::chrono_literals;

// Leaves a Guarded poisoned, as a holder interrupted by a fault would.
template <class T>
void poison(Guarded<T>& guarded) {
  try {
    // The lock is local to the try block, so the throw below destroys it during unwinding, and
    // that is what leaves the Guarded poisoned.
    auto lock = guarded.lock();
    throw std::runtime_error("interrupted while holding the lock");
  } catch (const std::runtime_error&) {
  }
  // A failed ASSERT returns only from this helper, so the calling test would carry on.
  ASSERT_TRUE(guarded.is_poisoned());
}

class StateTest : public ::testing::Test {
 protected:
  OpenCrawl crawl_file(std::string_view name) {
    const auto path = dir_.crawl_file(name);
    make_crawl_file(path, {});
    auto crawl = OpenCrawl::open(path);
    // EXPECT, because ASSERT cannot be used in a function that returns a value. The message is
    // evaluated only when the check fails, so error() is not touched after a successful open.
    EXPECT_TRUE(crawl.has_value()) << crawl.error().message;
    return std::move(crawl).value();
  }
  // The two file names are fixed, so a second call in one test would name the same files again.
  Comparison comparison() {
    make_crawl_file(dir_.crawl_file("before"), {});
    make_crawl_file(dir_.crawl_file("after"), {});
    auto cmp = Comparison::open(dir_.crawl_file("before"), dir_.crawl_file("after"));
    EXPECT_TRUE(cmp.has_value()) << cmp.error().chain();
    return std::move(cmp).value();
  }

  // Declared before app_ and so destroyed after it: the directory object outlives the state that
  // holds crawls opened from it.
  TempDir dir_;
  AppState app_ = AppState::create();
};

TEST_F(StateTest, CrawlsAndComparisonsShareOneCounterThatIsNeverReused) {
  auto first = app_->register_crawl(crawl_file("a"));
  auto cmp = app_->register_comparison(comparison());
  ASSERT_TRUE(first.has_value() && cmp.has_value());
  EXPECT_EQ(*first, "crawl-1");
  EXPECT_EQ(*cmp, "cmp-2");
  ASSERT_TRUE(app_->close_crawl("crawl-1").has_value());
  // Numbers 1 and 2 are taken by now. Reusing the closed number would give crawl-1 here, and a
  // counter per kind would give crawl-2.
  auto third = app_->register_crawl(crawl_file("b"));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third, "crawl-3") << "a closed handle's number is not given out again";
}

TEST_F(StateTest, LookupsOfClosedOrForeignHandlesAreNotFound) {
  auto crawl = app_->register_crawl(crawl_file("a"));
  auto cmp = app_->register_comparison(comparison());
  ASSERT_TRUE(crawl.has_value() && cmp.has_value());

  struct Case {
    const char* what;
    AppError error;
  };
  // The close must come before the table, because the lookups run while the array is being built.
  ASSERT_TRUE(app_->close_crawl(*crawl).has_value());
  const Case cases[] = {
      {"closed crawl", app_->crawl(*crawl).error()},
      {"comparison handle as a crawl", app_->crawl(*cmp).error()},
      {"crawl handle as a comparison", app_->comparison(*crawl).error()},
      {"never issued", app_->comparison("cmp-99").error()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.code, AppError::kNotFound) << c.what;
  EXPECT_EQ(cases[0].error.message, "that crawl is not open");
  // The wording follows the lookup made, not the handle given: entry 2 passes a crawl's handle to
  // comparison().
  EXPECT_EQ(cases[2].error.message, "that comparison is not open");
  EXPECT_TRUE(app_->close_crawl(*crawl).has_value()) << "closing twice is no error";
  EXPECT_TRUE(app_->comparison(*cmp).has_value());
}

TEST_F(StateTest, ALookedUpCrawlOutlivesItsHandle) {
  auto handle = app_->register_crawl(crawl_file("a"));
  ASSERT_TRUE(handle.has_value());
  auto held = app_->crawl(*handle);
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(app_->close_crawl(*handle).has_value());
  auto conn = (*held)->lock_conn();
  ASSERT_TRUE(conn.has_value());
  // The first dereference unwraps the result, the second goes through the lock to the connection.
  auto stmt = (**conn).prepare("SELECT COUNT(*) FROM urls");
  ASSERT_TRUE(stmt.has_value()) << "the connection stays open while a user holds the crawl";
}

TEST_F(StateTest, ConcurrentRegistrationsGetDistinctNumbersWithoutGaps) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> handles;
  // These crawls are never registered, so they draw no numbers and the handles still start at 1.
  std::vector<OpenCrawl> crawls;
  for (int i = 0; i < kThreads; ++i) crawls.push_back(crawl_file("c" + std::to_string(i)));
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop changes it; everything else is captured by
    // reference and lives until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Re-opening the same file is cheap enough here and gives each thread its own.
        auto again = OpenCrawl::open(dir_.crawl_file("c" + std::to_string(t)));
        // A failed ASSERT ends only this thread's lambda. Its missing handles then show up in the
        // count after the joins.
        ASSERT_TRUE(again.has_value());
        auto h = app_->register_crawl(std::move(again).value());
        ASSERT_TRUE(h.has_value());
        // Taken only after registering, so that the test's own mutex does not serialise the calls
        // it means to run concurrently.
        std::lock_guard lock(mu);
        handles.push_back(*h);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<int> numbers;
  // Compared as integers, since as text "crawl-9" would sort after "crawl-200".
  for (const auto& h : handles) numbers.insert(std::stoi(h.substr(std::string("crawl-").size())));
  // The set drops duplicates, so 8 * 25 = 200 entries mean 200 distinct numbers. With a smallest
  // of 1 and a largest of 200, there is no room for a gap.
  ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), kThreads * kEach);
}

TEST_F(StateTest, TheRunningSlotHoldsOneCrawlForTheWholeProcess) {
  CrawlControl control;
  // No crawl is registered in this test: the slot takes the handle string as given.
  ASSERT_TRUE(app_->begin_run("crawl-1", control).has_value());
  CrawlControl other;
  auto second = app_->begin_run("crawl-2", other);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, AppError::kBusy);
  EXPECT_EQ(second.error().message, "a crawl is already running \u2014 stop it before starting another");
  EXPECT_EQ(app_->running_handle(), "crawl-1");

  auto got = app_->control();
  ASSERT_TRUE(got.has_value());
  got->request_stop();
  EXPECT_TRUE(control.is_stopped()) << "the slot's control is shared with the run's";
  // The refused run's control never entered the slot, so the stop does not reach it.
  EXPECT_FALSE(other.is_stopped());

  app_->end_run();
  app_->end_run();  // an empty slot: no effect
  EXPECT_EQ(app_->running_handle(), std::nullopt);
  auto none = app_->control();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, AppError::kNotFound);
  EXPECT_EQ(none.error().message, "no crawl is running");
  EXPECT_TRUE(app_->begin_run("crawl-2", other).has_value());
}

TEST_F(StateTest, StopAndWaitReturnsWhenTheRunEndsOrAtItsDeadline) {
  EXPECT_TRUE(app_->stop_and_wait(0ms)) << "nothing runs";

  CrawlControl control;
  ASSERT_TRUE(app_->begin_run("crawl-1", control).has_value());
  EXPECT_FALSE(app_->wait_until_idle(50ms)) << "the run has not ended";

  // The run's task ends only once it is told to stop.
  std::thread task([&] {
    // The deadline is a backstop: if the stop request got lost, the task would still end and the
    // join below would not hang.
    control.cancel().wait_until(std::chrono::steady_clock::now() + testing::kDeadline);
    app_->end_run();
  });
  EXPECT_TRUE(app_->stop_and_wait(testing::kDeadline));
  // Tells a real stop from a task that merely ran into its own deadline.
  EXPECT_TRUE(control.is_stopped());
  task.join();
}

TEST_F(StateTest, TheFileOfTheRunningCrawlIsRefusedToSecondWriters) {
  auto crawl = app_->register_crawl(crawl_file("running"));
  ASSERT_TRUE(crawl.has_value());
  ASSERT_TRUE(app_->begin_run(*crawl, CrawlControl()).has_value());

  // Paths compare element by element, so the extra "." makes this one unequal to the plain
  // spelling although both name the same file.
  const auto spelled_otherwise = dir_.path() / "." / "running.crawl";
  auto refused = app_->refuse_if_written(spelled_otherwise);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, AppError::kBusy);
  EXPECT_TRUE(app_->refuse_if_written(dir_.crawl_file("other")).has_value());

  // Closing the handle leaves the run (and its file) as they are.
  ASSERT_TRUE(app_->close_crawl(*crawl).has_value());
  EXPECT_EQ(app_->running_handle(), *crawl);
  EXPECT_FALSE(app_->refuse_if_written(dir_.crawl_file("running")).has_value());
  app_->end_run();
  EXPECT_TRUE(app_->refuse_if_written(dir_.crawl_file("running")).has_value());
}

TEST_F(StateTest, PoisonedLocksAreReportedNeverUsed) {
  poison(app_->crawls);
  // On a healthy map the lookup would report kNotFound, so kInternal shows that the poison is not
  // mistaken for a missing handle.
  for (const AppError& e : {app_->register_crawl(crawl_file("a")).error(), app_->crawl("crawl-1").error(),
                            app_->close_crawl("crawl-1").error()}) {
    EXPECT_EQ(e.code, AppError::kInternal);
    EXPECT_EQ(e.message, "state is poisoned");
  }

  // Succeeds while the crawls map is poisoned, because the slot has its own lock. The slot is
  // filled first so that reading it as empty below can only come from the poison.
  ASSERT_TRUE(app_->begin_run("crawl-9", CrawlControl()).has_value());
  poison(app_->running);
  EXPECT_EQ(app_->running_handle(), std::nullopt) << "a poisoned slot reads as empty";
  app_->end_run();  // no effect, no error
  EXPECT_EQ(app_->control().error().message, "state is poisoned");
  EXPECT_EQ(app_->begin_run("crawl-10", CrawlControl()).error().message, "state is poisoned");
}

// A comparison registered into a poisoned map must fail: a handle that
// nothing is registered under would make every later query "not open".
TEST_F(StateTest, AComparisonRegisteredWhileItsLockIsPoisonedFails) {
  poison(app_->comparisons);
  auto cmp = app_->register_comparison(comparison());
  ASSERT_FALSE(cmp.has_value());
  EXPECT_EQ(cmp.error().code, AppError::kInternal);
  EXPECT_EQ(cmp.error().message, "state is poisoned");
  // The poison stays with the comparisons map, so crawls can still be registered.
  auto crawl = app_->register_crawl(crawl_file("a"));
  ASSERT_TRUE(crawl.has_value());
  EXPECT_EQ(*crawl, "crawl-2") << "the failed registration used up its number";
}

}  // namespace
}  // namespace pagewick_service::state
