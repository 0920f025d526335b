#include "pagewick_core/rt/broadcast.h"

#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rt_test_support.h"

namespace pagewick_core::rt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Status = BroadcastStatus;

template <class T>
typename Broadcast<T>::Received next(typename Broadcast<T>::Receiver& rx) {
  return rx.recv_until(Clock::now() + 5ms);
}

TEST(BroadcastTest, EveryReceiverReadsFromWhereItSubscribed) {
  Broadcast<std::string> bus(4);
  auto early = bus.subscribe();
  bus.send("a");
  bus.send("b");
  auto late = bus.subscribe();
  bus.send("c");

  for (const char* want : {"a", "b", "c"}) {
    auto got = next<std::string>(early);
    ASSERT_EQ(got.status, Status::value) << want;
    EXPECT_EQ(got.value, want);
  }
  auto got = next<std::string>(late);
  ASSERT_EQ(got.status, Status::value);
  EXPECT_EQ(got.value, "c");
  EXPECT_EQ(next<std::string>(early).status, Status::timed_out);
  EXPECT_EQ(next<std::string>(late).status, Status::timed_out);
}

TEST(BroadcastTest, SlowReceiverLearnsHowManyItLost) {
  struct Case {
    std::size_t slots;
    int sent;
    std::uint64_t lost;
    int first_kept;
  };
  for (const Case& c : {Case{3, 5, 2, 3}, Case{1, 4, 3, 4}, Case{0, 2, 1, 2}, Case{4, 4, 0, 1}}) {
    SCOPED_TRACE(testing::Message() << c.slots << " slots, " << c.sent << " sent");
    Broadcast<int> bus(c.slots);
    auto rx = bus.subscribe();
    for (int i = 1; i <= c.sent; ++i) {
      bus.send(i);
    }
    auto got = next<int>(rx);
    if (c.lost > 0) {
      ASSERT_EQ(got.status, Status::lagged);
      EXPECT_EQ(got.lost, c.lost);
      EXPECT_FALSE(got.value.has_value());
      got = next<int>(rx);
    }
    // After the gap, the kept messages in order and nothing more.
    for (int want = c.first_kept; want <= c.sent; ++want) {
      ASSERT_EQ(got.status, Status::value);
      EXPECT_EQ(got.value, want);
      got = next<int>(rx);
    }
    EXPECT_EQ(got.status, Status::timed_out);
  }
}

TEST(BroadcastTest, CloseDrainsThenReportsClosed) {
  testing_support::Watchdog watchdog;
  Broadcast<int> bus(4);
  auto rx = bus.subscribe();
  bus.send(1);
  // Subscribed after the last message: waits until the close wakes it.
  auto waiting = std::async(std::launch::async, [later = bus.subscribe()]() mutable {
    return later.recv_until(Clock::now() + 1h).status;
  });
  bus.close();
  bus.send(2);  // dropped
  auto got = next<int>(rx);
  ASSERT_EQ(got.status, Status::value);
  EXPECT_EQ(got.value, 1);
  EXPECT_EQ(next<int>(rx).status, Status::closed);
  EXPECT_EQ(next<int>(rx).status, Status::closed);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Status::closed);
}

TEST(BroadcastTest, ReceiverOutlivesTheBroadcast) {
  auto orphan = [] {
    Broadcast<int> gone(2);
    auto rx = gone.subscribe();
    gone.send(5);
    return rx;
  }();
  EXPECT_EQ(next<int>(orphan).value, 5);
  EXPECT_EQ(next<int>(orphan).status, Status::closed);
}

// A receiver that has just read a message looks again shortly instead of
// asking for a wake-up; once that look finds nothing it must be woken by
// the next message, not left to sleep until its deadline.
TEST(BroadcastTest, AReceiverPastABurstIsWokenByTheNextMessage) {
  Broadcast<int> bus(8);
  auto rx = bus.subscribe();
  for (int i = 1; i <= 3; ++i) bus.send(i);
  for (int want = 1; want <= 3; ++want) ASSERT_EQ(next<int>(rx).value, want);
  std::thread late([&] {
    std::this_thread::sleep_for(50ms);
    bus.send(4);
  });
  const auto start = Clock::now();
  const auto got = rx.recv_until(start + 60s);
  late.join();
  EXPECT_EQ(got.value, 4);
  EXPECT_LT(Clock::now() - start, 30s);
}

// Two senders flood a small ring while receivers of different speeds read:
// each receiver sees each sender's messages in order, and what it read plus
// what it was told it lost adds up to everything sent.
TEST(BroadcastTest, StressReceiversAccountForEveryMessage) {
  testing_support::Watchdog watchdog;
  constexpr int kSenders = 2;
  constexpr int kPerSender = 5000;
  Broadcast<std::pair<int, int>> bus(8);

  constexpr int kReceivers = 3;
  std::vector<Broadcast<std::pair<int, int>>::Receiver> receivers;
  for (int r = 0; r < kReceivers; ++r) {
    receivers.push_back(bus.subscribe());
  }
  std::vector<std::uint64_t> accounted(kReceivers, 0);
  std::vector<std::thread> threads;
  for (int r = 0; r < kReceivers; ++r) {
    threads.emplace_back([&rx = receivers[r], &total = accounted[r], r] {
      std::vector<int> last(kSenders, -1);
      while (true) {
        auto got = rx.recv_until(Clock::now() + 10s);
        if (got.status == Status::closed) {
          return;
        }
        ASSERT_NE(got.status, Status::timed_out);
        if (got.status == Status::lagged) {
          EXPECT_GT(got.lost, 0u);
          total += got.lost;
          continue;
        }
        const auto [sender, seq] = *got.value;
        EXPECT_GT(seq, last[sender]) << "receiver " << r;
        last[sender] = seq;
        ++total;
        if (r == 0) {
          std::this_thread::yield();  // the slow one
        }
      }
    });
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&bus, s] {
      for (int i = 0; i < kPerSender; ++i) {
        bus.send({s, i});
      }
    });
  }
  for (auto& t : senders) {
    t.join();
  }
  bus.close();
  for (auto& t : threads) {
    t.join();
  }
  for (int r = 0; r < kReceivers; ++r) {
    EXPECT_EQ(accounted[r], static_cast<std::uint64_t>(kSenders * kPerSender)) << "receiver " << r;
  }
}

}  // namespace
}  // namespace pagewick_core::rt
