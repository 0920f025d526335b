/*
 * Exercises Channel, a bounded queue between threads, first step by step and then under load.
 * Values enter through send, try_send or send_until and leave in order through recv, recv_many or
 * recv_until; a full channel holds senders back and an empty one holds receivers. Closing refuses
 * new values but lets those inside drain, after which receives report the end as an empty optional
 * or a count of 0. The stress tests stop their consumers with that end signal.
 */
#include "pagewick_core/rt/channel.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rt_test_support.h"

namespace pagewick_core::rt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ChannelTest, KeepsOrderAndBound) {
  Channel<std::unique_ptr<int>> ch(2);
  EXPECT_EQ(ch.capacity(), 2u);
  ASSERT_TRUE(ch.send(std::make_unique<int>(1)));
  ASSERT_TRUE(ch.try_send(std::make_unique<int>(2)));
  // Full: a refused try_send leaves the value with the caller.
  auto third = std::make_unique<int>(3);
  EXPECT_FALSE(ch.try_send(std::move(third)));
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(*third, 3);
  // Both slots are taken, so this send gives up at its deadline and the 4 never enters: the
  // receives below see 1, 2 and 3.
  EXPECT_EQ(ch.send_until(std::make_unique<int>(4), Clock::now() + 5ms), SendStatus::timed_out);
  EXPECT_EQ(ch.size(), 2u);

  auto first = ch.recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(**first, 1);
  EXPECT_EQ(ch.send_until(std::move(third), Clock::now() + 1s), SendStatus::sent);
  std::vector<std::unique_ptr<int>> out;
  // Two values are there and ten are allowed. recv_many returns what it finds; waiting for a full
  // batch would hang here, as nobody else sends.
  ASSERT_EQ(ch.recv_many(out, 10), 2u);
  EXPECT_EQ(*out[0], 2);
  EXPECT_EQ(*out[1], 3);
  // Empty and open: a timed receive times out rather than reporting closed.
  EXPECT_FALSE(ch.recv_until(Clock::now() + 5ms).has_value());
  EXPECT_FALSE(ch.is_closed());
}

TEST(ChannelTest, ZeroCapacityStillCarriesOneValue) {
  Channel<int> ch(0);
  EXPECT_EQ(ch.capacity(), 1u);
  EXPECT_TRUE(ch.try_send(7));
  EXPECT_FALSE(ch.try_send(8));
  EXPECT_EQ(ch.recv_until(Clock::now() + 1s), 7);
}

TEST(ChannelTest, RecvManyAppendsAtMostMax) {
  Channel<int> ch(8);
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(ch.try_send(std::move(i)));
  }
  std::vector<int> out{0};
  // Five values are queued and three are taken, leaving 4 and 5. The 0 already in the vector must
  // survive, since recv_many appends.
  EXPECT_EQ(ch.recv_many(out, 3), 3u);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3}));
  // A max of 0 still takes one, so 0 keeps meaning "closed and drained".
  EXPECT_EQ(ch.recv_many(out, 0), 1u);
  EXPECT_EQ(out.back(), 4);
}

TEST(ChannelTest, CloseRefusesSendsAndDrains) {
  Channel<std::string> ch(4);
  ASSERT_TRUE(ch.send("a"));
  ASSERT_TRUE(ch.send("b"));
  ch.close();
  ch.close();
  EXPECT_TRUE(ch.is_closed());
  // Two of the four slots are free, so it is the close and not a lack of room that refuses this
  // send and the two below.
  EXPECT_FALSE(ch.send("c"));
  std::string d = "d";
  EXPECT_FALSE(ch.try_send(std::move(d)));
  EXPECT_EQ(d, "d");
  EXPECT_EQ(ch.send_until("e", Clock::now() + 1s), SendStatus::closed);

  EXPECT_EQ(ch.recv(), "a");
  std::vector<std::string> out;
  EXPECT_EQ(ch.recv_many(out, 10), 1u);
  EXPECT_EQ(out, (std::vector<std::string>{"b"}));
  EXPECT_FALSE(ch.recv().has_value());
  EXPECT_FALSE(ch.recv_until(Clock::now() + 1h).has_value());
  EXPECT_EQ(ch.recv_many(out, 10), 0u);
}

TEST(ChannelTest, CloseWakesBlockedSendersAndReceivers) {
  testing_support::Watchdog watchdog;
  // One channel has its single slot taken, so sends block; the other is empty, so receives block.
  // The tasks capture the shared pointers by value and so keep the channels alive.
  auto full = std::make_shared<Channel<int>>(1);
  ASSERT_TRUE(full->send(1));
  auto empty = std::make_shared<Channel<int>>(1);

  auto sender = std::async(std::launch::async, [full] { return full->send(2); });
  auto timed_sender = std::async(std::launch::async,
                                 [full] { return full->send_until(3, Clock::now() + 1h); });
  auto receiver = std::async(std::launch::async, [empty] { return empty->recv(); });
  auto many = std::async(std::launch::async, [empty] {
    std::vector<int> out;
    return empty->recv_many(out, 4);
  });
  auto timed_receiver =
      std::async(std::launch::async, [empty] { return empty->recv_until(Clock::now() + 1h); });

  // Nothing here waits until the tasks have blocked, so a close may land before or after a call
  // begins to wait. Both orders must give the same results.
  full->close();
  empty->close();
  EXPECT_FALSE(sender.get());
  EXPECT_EQ(timed_sender.get(), SendStatus::closed);
  EXPECT_FALSE(receiver.get().has_value());
  EXPECT_EQ(many.get(), 0u);
  EXPECT_FALSE(timed_receiver.get().has_value());
  // The value sent before the close is still delivered.
  EXPECT_EQ(full->recv(), 1);
}

// Many producers and consumers through a tiny buffer, each consumer using a
// different receive call: every value arrives exactly once, and each
// consumer sees any one producer's values in the order they were sent.
TEST(ChannelTest, StressEveryValueArrivesOnceInProducerOrder) {
  testing_support::Watchdog watchdog;
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  Channel<int> ch(4);

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&ch, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Packs producer and position into one number: item 5 of producer 2 is 2 * 2000 + 5 =
        // 4005, and 4005 / 2000 gives back 2.
        const int value = p * kPerProducer + i;
        if (i % 3 == 0) {
          ASSERT_EQ(ch.send_until(value, Clock::now() + 10s), SendStatus::sent);
        } else {
          ASSERT_TRUE(ch.send(value));
        }
      }
    });
  }

  constexpr int kConsumers = 3;
  std::vector<std::vector<int>> received(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&ch, &got = received[c], c] {
      if (c == 0) {
        while (auto v = ch.recv()) {
          got.push_back(*v);
        }
      } else if (c == 1) {
        // The call itself appends up to three values to got, so the loop needs no body; 0 means
        // closed and drained.
        while (ch.recv_many(got, 3) > 0) {
        }
      } else {
        while (auto v = ch.recv_until(Clock::now() + 10s)) {
          got.push_back(*v);
        }
      }
    });
  }
  for (auto& t : producers) {
    t.join();
  }
  // Must follow the producers' joins, as an earlier close would refuse sends they expect to
  // succeed. Without it the consumer in recv would wait forever once the buffer is empty.
  ch.close();
  for (auto& t : consumers) {
    t.join();
  }

  std::vector<int> all;
  for (int c = 0; c < kConsumers; ++c) {
    // Starts at -1 because producer 0's first value is 0, which has to pass the strict comparison
    // below.
    std::vector<int> last(kProducers, -1);
    for (int v : received[c]) {
      const int p = v / kPerProducer;
      EXPECT_GT(v, last[p]) << "consumer " << c << " saw producer " << p << " out of order";
      last[p] = v;
    }
    all.insert(all.end(), received[c].begin(), received[c].end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kProducers * kPerProducer));
  // Once sorted, the 8000 values must be exactly 0 to 7999, so a lost or doubled one shows up as a
  // wrong size or a mismatch at its index.
  for (int i = 0; i < kProducers * kPerProducer; ++i) {
    ASSERT_EQ(all[i], i);
  }
}

// A close lands while senders are blocked: a send that reported success
// must have been delivered, and one that failed must not have been.
TEST(ChannelTest, StressCloseDuringSendsLosesNothingReportedSent) {
  testing_support::Watchdog watchdog;
  Channel<int> ch(2);
  std::atomic<long> sent{0};
  std::atomic<long> received{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 4; ++p) {
    threads.emplace_back([&] {
      while (ch.send(1)) {
        sent.fetch_add(1);
      }
    });
  }
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&, c] {
      std::vector<int> batch;
      while (true) {
        batch.clear();
        // Brings both receive calls down to a count: 1 or 2 from recv_many, 1 from recv, and 0
        // from either at the end.
        const std::size_t n = c == 0 ? ch.recv_many(batch, 2) : (ch.recv() ? 1 : 0);
        if (n == 0) {
          return;
        }
        // fetch_add returns the total before the addition, so n is added again: 498 plus a batch
        // of 2 reaches 500. The loop goes on after the close to drain the buffer, which means
        // close can be called several times and by both consumers.
        if (received.fetch_add(static_cast<long>(n)) + static_cast<long>(n) >= 500) {
          ch.close();
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_GE(received.load(), 500);
  EXPECT_EQ(sent.load(), received.load());
}

}  // namespace
}  // namespace pagewick_core::rt
