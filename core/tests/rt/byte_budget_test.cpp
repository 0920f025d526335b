#include "pagewick_core/rt/byte_budget.h"

#include <atomic>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rt_test_support.h"

namespace pagewick_core::rt {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;

// Takes `bytes` on a thread of its own; the future is ready once it has them.
std::future<std::optional<ByteBudget::Lease>> take_async(ByteBudget& budget, std::size_t bytes,
                                                         const CancellationToken& cancel = {}) {
  return std::async(std::launch::async, [&budget, bytes, cancel] { return budget.acquire(bytes, cancel); });
}

bool is_ready(const std::future<std::optional<ByteBudget::Lease>>& f) { return f.wait_for(0s) == std::future_status::ready; }

TEST(ByteBudgetTest, LeasesGiveTheirBytesBackOnce) {
  ByteBudget budget(100);
  CancellationToken cancel;
  auto a = budget.acquire(60, cancel);
  auto b = budget.acquire(40, cancel);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(budget.held_bytes(), 100u);
  // Moving hands the share over without giving it back.
  ByteBudget::Lease moved = std::move(*a);
  EXPECT_EQ(budget.held_bytes(), 100u);
  moved.release();
  moved.release();
  EXPECT_EQ(budget.held_bytes(), 40u);
  // Assigning over a held lease gives the old share back.
  auto c = budget.acquire(10, cancel);
  ASSERT_TRUE(c);
  *b = std::move(*c);
  EXPECT_EQ(budget.held_bytes(), 10u);
  b.reset();
  EXPECT_EQ(budget.held_bytes(), 0u);
  EXPECT_EQ(budget.peak_bytes(), 100u);
}

// Each case: the shares held, then the shares asked for in this order
// (each asked once the ones before it wait or hold theirs), and which of
// those get their bytes at once.
struct OrderCase {
  const char* name;
  std::vector<std::size_t> held;
  std::vector<std::size_t> asked;
  std::vector<bool> at_once;
};

class ByteBudgetOrderTest : public testing::TestWithParam<OrderCase> {};

TEST_P(ByteBudgetOrderTest, ServesOldestFirstLettingSmallSharesPass) {
  testing_support::Watchdog watchdog;
  const OrderCase& c = GetParam();
  ByteBudget budget(100);
  std::vector<ByteBudget::Lease> held;
  for (std::size_t bytes : c.held) held.push_back(*budget.acquire(bytes, {}));
  std::vector<std::future<std::optional<ByteBudget::Lease>>> asked;
  std::size_t waiting = 0;
  for (std::size_t i = 0; i < c.asked.size(); ++i) {
    asked.push_back(take_async(budget, c.asked[i]));
    if (c.at_once[i]) {
      ASSERT_EQ(asked.back().wait_for(10s), std::future_status::ready) << c.name << ": share " << i;
    } else {
      ++waiting;
      ASSERT_TRUE(eventually([&] { return budget.waiting() == waiting; })) << c.name << ": share " << i;
    }
  }
  // None of the waiting ones got through meanwhile.
  for (std::size_t i = 0; i < asked.size(); ++i) {
    if (!c.at_once[i]) {
      EXPECT_FALSE(is_ready(asked[i])) << c.name << ": share " << i;
    }
  }
  std::vector<ByteBudget::Lease> passed;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    if (!c.at_once[i]) continue;
    auto lease = asked[i].get();
    ASSERT_TRUE(lease) << c.name;
    passed.push_back(std::move(*lease));
  }
  // The oldest waiter gets its turn once the shares older than it are
  // back, though the ones that went ahead of it are still held.
  held.clear();
  std::optional<ByteBudget::Lease> first;
  for (std::size_t i = 0; i < asked.size() && !first; ++i) {
    if (c.at_once[i]) continue;
    first = asked[i].get();
    ASSERT_TRUE(first) << c.name << ": share " << i;
    EXPECT_EQ(first->bytes(), std::min<std::size_t>(c.asked[i], 100)) << c.name;
    first->release();
  }
  // Then every other one, once the budget is free.
  passed.clear();
  for (std::size_t i = 0; i < asked.size(); ++i) {
    if (c.at_once[i] || !asked[i].valid()) continue;
    auto lease = asked[i].get();
    ASSERT_TRUE(lease) << c.name << ": share " << i;
    EXPECT_EQ(lease->bytes(), std::min<std::size_t>(c.asked[i], 100)) << c.name;
  }
  EXPECT_LE(budget.peak_bytes(), 100u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ByteBudgetOrderTest,
    testing::Values(
        OrderCase{"fitting shares at once", {30}, {30, 40}, {true, true}},
        OrderCase{"a share that does not fit waits", {70}, {40}, {false}},
        // Bigger than the whole budget: it waits for every share to come back.
        OrderCase{"an oversized share runs alone", {1}, {500}, {false}},
        OrderCase{"nothing passes an oversized waiter", {10}, {500, 1}, {false, false}},
        // 50 held, 60 waits for them: what is granted after it may hold
        // 40 beside it, so 10 goes ahead and 35 (10 + 35 > 40) waits.
        OrderCase{"small shares go ahead of a big waiter while it keeps its room", {50}, {60, 10, 35},
                  {false, true, false}},
        OrderCase{"a share that fits the budget but not beside the oldest waiter waits", {30}, {80, 30},
                  {false, false}},
        OrderCase{"a zero share fits a full budget", {100}, {0}, {true}}),
    [](const testing::TestParamInfo<OrderCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(ByteBudgetTest, CancelEndsAWaitAndLetsTheNextOneIn) {
  testing_support::Watchdog watchdog;
  ByteBudget budget(100);
  auto held = budget.acquire(50, {});
  CancellationToken stop;
  // 80 waits for the 50 held; 40 waits behind it (40 + 80 > 100).
  auto big = take_async(budget, 80, stop);
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
  auto small = take_async(budget, 40);
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }));
  stop.cancel();
  EXPECT_FALSE(big.get().has_value());
  // With the big need gone, 40 fits beside the 50 held.
  ASSERT_EQ(small.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(small.get().has_value());
  // A cancelled token takes nothing, even with the budget free.
  held.reset();
  EXPECT_FALSE(budget.acquire(1, stop).has_value());
  EXPECT_EQ(budget.held_bytes(), 0u);
}

TEST(ByteBudgetTest, ManyTasksNeverHoldMoreThanTheBudgetAndAllFinish) {
  testing_support::Watchdog watchdog;
  ByteBudget budget(1000);
  std::atomic<std::size_t> held{0}, most{0}, done{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 16; ++t) {
    tasks.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      // Mostly small shares, some big ones and a few larger than the budget.
      std::uniform_int_distribution<std::size_t> size(0, 99);
      for (int i = 0; i < 300; ++i) {
        const std::size_t pick = size(rng);
        const std::size_t bytes = pick < 90 ? pick : pick < 98 ? 600 : 5000;
        auto lease = budget.acquire(bytes, {});
        ASSERT_TRUE(lease);
        const std::size_t now = held += lease->bytes();
        std::size_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        held -= lease->bytes();
      }
      ++done;
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(done.load(), 16u);
  EXPECT_LE(most.load(), 1000u);
  EXPECT_EQ(budget.held_bytes(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

}  // namespace
}  // namespace pagewick_core::rt
