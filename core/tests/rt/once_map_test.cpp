/*
 * Exercises OnceMap, where the first caller for a key runs its init while later callers for that
 * key wait and then share the stored value. Callers get a reference into the map, so the tests
 * compare addresses to prove the sharing. An init that throws stores nothing, and another caller's
 * init takes its place. Promises hold an init midway while other threads call in.
 */
#include "pagewick_core/rt/once_map.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rt_test_support.h"

namespace pagewick_core::rt {
namespace {

using namespace std::chrono_literals;

TEST(OnceMapTest, SlowInitBlocksOnlyItsOwnKey) {
  testing_support::Watchdog watchdog;
  OnceMap<std::string, int> map;
  std::promise<void> started;
  std::promise<void> release;
  auto release_signal = release.get_future().share();
  std::atomic<int> slow_inits{0};
  auto slow_init = [&] {
    slow_inits.fetch_add(1);
    started.set_value();
    EXPECT_EQ(release_signal.wait_for(10s), std::future_status::ready);
    return 1;
  };
  auto first = std::async(std::launch::async, [&] { return &map.get_or_init("slow", slow_init); });
  // Makes sure slow_init is already running, so the second caller cannot get in first and store
  // its 2.
  started.get_future().wait();
  auto second = std::async(std::launch::async, [&] {
    return &map.get_or_init("slow", [] { return 2; });
  });

  // Another key completes while the slow one is still running.
  auto other = std::async(std::launch::async, [&] { return map.get_or_init("fast", [] { return 3; }); });
  ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(other.get(), 3);
  // Has to come before the release: until then the second caller is either waiting on the key or
  // has not reached it yet, and cannot have finished.
  EXPECT_EQ(second.wait_for(1ms), std::future_status::timeout);

  release.set_value();
  const int* a = first.get();
  const int* b = second.get();
  EXPECT_EQ(a, b);
  EXPECT_EQ(*a, 1);
  EXPECT_EQ(slow_inits.load(), 1);
}

TEST(OnceMapTest, ThrowingInitLeavesTheKeyUnset) {
  testing_support::Watchdog watchdog;
  OnceMap<int, std::unique_ptr<int>> map;
  EXPECT_THROW(map.get_or_init(1, []() -> std::unique_ptr<int> { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_EQ(*map.get_or_init(1, [] { return std::make_unique<int>(5); }), 5);

  // A caller already waiting when the init fails runs its own init.
  std::promise<void> started;
  std::promise<void> fail;
  auto fail_signal = fail.get_future().share();
  auto failing = std::async(std::launch::async, [&] {
    return *map.get_or_init(2, [&]() -> std::unique_ptr<int> {
      // Signalled from inside the init, so key 2 is already being worked on when the other task
      // starts.
      started.set_value();
      EXPECT_EQ(fail_signal.wait_for(10s), std::future_status::ready);
      throw std::runtime_error("no");
    });
  });
  started.get_future().wait();
  auto waiting = std::async(std::launch::async, [&] {
    return *map.get_or_init(2, [] { return std::make_unique<int>(7); });
  });
  // The other task may not have reached the map yet. If it arrives after the failure it finds the
  // key unset, so it gets 7 either way.
  fail.set_value();
  EXPECT_THROW(failing.get(), std::runtime_error);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 7);
}

// Many threads ask for many keys in different orders: one init per key, one
// address per key, and every caller gets that key's value.
TEST(OnceMapTest, StressOneInitPerKey) {
  testing_support::Watchdog watchdog;
  constexpr int kKeys = 100;
  constexpr int kThreads = 8;
  OnceMap<int, int> map;
  std::vector<std::atomic<int>> inits(kKeys);
  std::vector<std::vector<const int*>> seen(kThreads, std::vector<const int*>(kKeys));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<int> order(kKeys);
      for (int k = 0; k < kKeys; ++k) {
        order[k] = k;
      }
      // Seeding with the thread number gives every thread a fixed order of its own, so they meet
      // on different keys at different moments.
      std::shuffle(order.begin(), order.end(), std::mt19937(t));
      for (int k : order) {
        const int& value = map.get_or_init(k, [&inits, k] {
          inits[k].fetch_add(1);
          // Yielding here widens the window in which another thread can ask for the same key
          // before its value is stored.
          std::this_thread::yield();
          return k * 10;
        });
        EXPECT_EQ(value, k * 10);
        // Each thread writes just its own row, so seen needs no lock. The pointers are compared
        // after the joins, which also shows that threads arriving at different times were given
        // the same object.
        seen[t][k] = &value;
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (int k = 0; k < kKeys; ++k) {
    EXPECT_EQ(inits[k].load(), 1) << "key " << k;
    for (int t = 1; t < kThreads; ++t) {
      EXPECT_EQ(seen[t][k], seen[0][k]) << "key " << k;
    }
  }
}

}  // namespace
}  // namespace pagewick_core::rt
