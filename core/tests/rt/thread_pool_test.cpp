/*
 * Drives a thread pool with real threads and checks what its futures deliver, how a full queue
 * holds back a spawner, and how shutdown drains queued work. Gate parks a pool thread, so a test
 * controls when the queue can move. In each test the watchdog is declared before the pool and so
 * outlives it, which puts the pool's destructor under the time limit too.
 */
#include "pagewick_core/rt/thread_pool.h"

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rt_test_support.h"

namespace pagewick_core::rt {
namespace {

using namespace std::chrono_literals;

// A task that holds a pool thread until the test lets it go (or 10 s pass).
struct Gate {
  std::promise<void> open;
  // Initialised after `open`, as members follow declaration order; reordering them would read a
  // promise not yet built.
  std::shared_future<void> opened = open.get_future().share();
  std::promise<void> entered;

  // The task keeps a pointer to the gate, which must outlive the run. One gate serves one run: a
  // second `set_value` on `entered` would throw.
  auto task() {
    return [this] {
      entered.set_value();
      EXPECT_EQ(opened.wait_for(10s), std::future_status::ready);
    };
  }
};

TEST(ThreadPoolTest, FuturesCarryResultsAndExceptions) {
  testing_support::Watchdog watchdog;
  ThreadPool pool(2, 4);
  auto value = pool.spawn([] { return 42; });
  auto owned = pool.spawn([p = std::make_unique<int>(7)] { return *p; });  // move-only task
  auto thrown = pool.spawn([]() -> int { throw std::runtime_error("task failed"); });
  std::atomic<bool> ran{false};
  auto nothing = pool.spawn([&] { ran = true; });
  EXPECT_EQ(value.get(), 42);
  EXPECT_EQ(owned.get(), 7);
  EXPECT_THROW(thrown.get(), std::runtime_error);
  nothing.get();
  EXPECT_TRUE(ran.load());
}

TEST(ThreadPoolTest, SpawnWaitsWhileTheQueueIsFull) {
  testing_support::Watchdog watchdog;
  // One thread and one queue slot: the blocker takes the thread, `queued` the slot, so the third
  // spawn has to wait.
  ThreadPool pool(1, 1);
  Gate gate;
  auto blocker = pool.spawn(gate.task());
  gate.entered.get_future().wait();  // the one thread is busy, the queue empty
  auto queued = pool.spawn([] { return 1; });
  auto third = std::async(std::launch::async, [&] { return pool.spawn([] { return 2; }); });
  // A late start of the async thread also times out here, so a slow machine cannot fail this
  // check.
  EXPECT_EQ(third.wait_for(20ms), std::future_status::timeout);
  gate.open.set_value();
  ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(queued.get(), 1);
  EXPECT_EQ(third.get().get(), 2);
  // The gate is destroyed before the pool, so its task must have ended by then.
  blocker.get();
}

TEST(ThreadPoolTest, JoinRunsQueuedTasksThenRefusesNewOnes) {
  testing_support::Watchdog watchdog;
  ThreadPool pool(1, 8);
  Gate gate;
  auto blocker = pool.spawn(gate.task());
  gate.entered.get_future().wait();
  std::atomic<int> done{0};
  std::vector<std::future<void>> queued;
  for (int i = 0; i < 5; ++i) {
    queued.push_back(pool.spawn([&] { done.fetch_add(1); }));
  }
  // Join blocks while the gate is shut, hence the separate thread.
  auto joined = std::async(std::launch::async, [&] { pool.join(); });
  gate.open.set_value();
  joined.get();
  EXPECT_EQ(done.load(), 5);
  pool.join();

  auto late = pool.spawn([] { return 1; });
  try {
    late.get();
    ADD_FAILURE() << "a task spawned after join ran";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

TEST(ThreadPoolTest, DestructorFinishesQueuedTasks) {
  testing_support::Watchdog watchdog;
  std::atomic<int> done{0};
  {
    ThreadPool pool(2, 16);
    for (int i = 0; i < 16; ++i) {
      // The futures are dropped, leaving the destructor as the only wait for these tasks.
      pool.spawn([&] {
        std::this_thread::yield();
        done.fetch_add(1);
      });
    }
  }
  EXPECT_EQ(done.load(), 16);
}

// Several threads spawn through a small queue at once: every task runs once
// and every future gets its own task's result.
TEST(ThreadPoolTest, StressEveryTaskRunsOnce) {
  testing_support::Watchdog watchdog;
  constexpr int kSpawners = 3;
  constexpr int kPerSpawner = 1000;
  ThreadPool pool(4, 8);
  std::vector<std::atomic<int>> runs(kSpawners * kPerSpawner);
  std::vector<std::thread> spawners;
  for (int s = 0; s < kSpawners; ++s) {
    spawners.emplace_back([&, s] {
      std::vector<std::future<int>> futures;
      for (int i = 0; i < kPerSpawner; ++i) {
        // Ids do not overlap between spawners: s = 2, i = 5 gives 2005.
        const int id = s * kPerSpawner + i;
        futures.push_back(pool.spawn([&runs, id] {
          runs[id].fetch_add(1);
          return id;
        }));
      }
      for (int i = 0; i < kPerSpawner; ++i) {
        EXPECT_EQ(futures[i].get(), s * kPerSpawner + i);
      }
    });
  }
  for (auto& t : spawners) {
    t.join();
  }
  for (std::size_t id = 0; id < runs.size(); ++id) {
    ASSERT_EQ(runs[id].load(), 1) << "task " << id;
  }
}

}  // namespace
}  // namespace pagewick_core::rt
