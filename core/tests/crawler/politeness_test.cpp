#include "pagewick_core/crawler/politeness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace pagewick_core::crawler::politeness {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Starts `n` acquirers of one host at once; each holds its permit for
// `hold`; returns the start offsets, sorted.
std::vector<milliseconds> starts(Politeness& gate, int n, std::optional<milliseconds> crawl_delay,
                                 milliseconds hold = milliseconds(0)) {
  const auto t0 = Clock::now();
  std::mutex mu;
  std::vector<milliseconds> out;
  std::vector<std::thread> threads;
  rt::CancellationToken never;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&] {
      auto permit = gate.acquire("a.test", crawl_delay, never);
      ASSERT_TRUE(permit.has_value());
      {
        std::lock_guard lock(mu);
        out.push_back(std::chrono::duration_cast<milliseconds>(Clock::now() - t0));
      }
      std::this_thread::sleep_for(hold);
    });
  }
  for (auto& t : threads) t.join();
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PolitenessTest, SpacesStartsByTheLargestDelay) {
  struct Case {
    const char* name;
    std::uint16_t per_host;
    std::uint32_t delay_ms;
    std::optional<milliseconds> crawl_delay;
    milliseconds spacing;
  };
  const std::vector<Case> cases = {
      {"configured delay, several permits", 4, 60, std::nullopt, milliseconds(60)},
      {"crawl delay beats the configured one", 4, 20, milliseconds(80), milliseconds(80)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Politeness gate(c.per_host, c.delay_ms);
    const auto s = starts(gate, 3, c.crawl_delay);
    ASSERT_EQ(s.size(), 3u);
    // Each start is reserved one spacing after the one before, counted from
    // the first, which starts no earlier than t0.
    for (std::size_t i = 1; i < s.size(); ++i) EXPECT_GE(s[i], c.spacing * static_cast<int>(i));
  }
}

TEST(PolitenessTest, PermitsBoundRequestsInFlight) {
  Politeness gate(0, 0);  // 0 permits count as 1
  const auto s = starts(gate, 3, std::nullopt, milliseconds(50));
  ASSERT_EQ(s.size(), 3u);
  EXPECT_GE(s[1], milliseconds(50));
  EXPECT_GE(s[2], milliseconds(100));

  Politeness open(8, 0);  // no delay: only the permits limit, so nobody waits for a holder
  const auto t = starts(open, 4, std::nullopt, milliseconds(300));
  EXPECT_LT(t.back(), milliseconds(250));
}

TEST(PolitenessTest, FirstRequestToAHostStartsAtOnce) {
  Politeness gate(1, 5000);
  rt::CancellationToken never;
  const auto t0 = Clock::now();
  auto permit = gate.acquire("a.test", milliseconds(5000), never);
  EXPECT_TRUE(permit.has_value());
  EXPECT_LT(Clock::now() - t0, milliseconds(2500));
}

TEST(PolitenessTest, BackOffDoublesToTenSecondsComesDownAndNeedsAGate) {
  Politeness gate(1, 0);
  gate.back_off("new.test");  // never requested: no trace
  EXPECT_EQ(gate.backoff_of("new.test"), milliseconds(0));
  rt::CancellationToken never;
  { auto p = gate.acquire("a.test", std::nullopt, never); }
  std::vector<milliseconds> seen;
  for (int i = 0; i < 7; ++i) {
    gate.back_off("a.test");
    seen.push_back(gate.backoff_of("a.test"));
  }
  EXPECT_EQ(seen, (std::vector<milliseconds>{milliseconds(500), milliseconds(1000), milliseconds(2000),
                                             milliseconds(4000), milliseconds(8000), milliseconds(10000),
                                             milliseconds(10000)}));
  EXPECT_EQ(gate.backoff_of("b.test"), milliseconds(0));  // hosts keep their own gates

  // Answers that go well bring it back down, halving, and clear it under the first step.
  seen.clear();
  for (int i = 0; i < 6; ++i) {
    gate.recover("a.test");
    seen.push_back(gate.backoff_of("a.test"));
  }
  EXPECT_EQ(seen, (std::vector<milliseconds>{milliseconds(5000), milliseconds(2500), milliseconds(1250),
                                             milliseconds(625), milliseconds(0), milliseconds(0)}));
  gate.recover("c.test");  // no gate: no trace
  EXPECT_EQ(gate.backoff_of("c.test"), milliseconds(0));
}

TEST(PolitenessTest, CancellationEndsTheWait) {
  Politeness gate(1, 60000);
  rt::CancellationToken cancel;
  auto first = gate.acquire("a.test", std::nullopt, cancel);
  ASSERT_TRUE(first.has_value());
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(50));
    cancel.cancel();
  });
  const auto t0 = Clock::now();
  // Waits for the permit first; then a 60 s spacing would follow.
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(20));
    first.reset();
  });
  EXPECT_FALSE(gate.acquire("a.test", std::nullopt, cancel).has_value());
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  stopper.join();
  releaser.join();
}

}  // namespace
}  // namespace pagewick_core::crawler::politeness
