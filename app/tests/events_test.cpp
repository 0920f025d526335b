// Bus events through the bridge and the SSE stream to real HTTP clients.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bridge.h"
#include "ipc/auth.h"
#include "ipc/server.h"

namespace pagewick_app {
namespace {

using Clock = std::chrono::steady_clock;
using pagewick_service::state::AppState;

// One event as a client received it: name is the text after "event: ", payload the JSON parsed
// from the data line that follows.
struct Frame {
  std::string name;
  nlohmann::json payload;
};

// One SSE client on its own thread, collecting frames until told to stop.
class SseClient {
 public:
  // The thread starts in the constructor body, when every member is already initialised, so the
  // receiver may use mu_, cv_ and buffer_ although they are declared after thread_.
  SseClient(int port, const std::string& token) : client_("127.0.0.1", port) {
    client_.set_read_timeout(60, 0);
    thread_ = std::thread([this, port, token] {
      const std::string host = "127.0.0.1:" + std::to_string(port);
      httplib::Headers headers{{"Host", host}, {"Authorization", "Bearer " + token},
                               {"Accept-Encoding", "gzip, deflate, br"}};
      // This call blocks for as long as the stream lasts. Chunks may end anywhere in a frame, so
      // they are joined in buffer_ first, and returning false from the receiver ends the request.
      client_.Get("/events", headers, [this](const char* data, size_t size) {
        std::lock_guard lock(mu_);
        buffer_.append(data, size);
        parse();
        cv_.notify_all();
        return !stop_;
      });
      // Reached when the request is over for whatever reason; ended_ lets wait_open give up at
      // once instead of sitting out its 60 seconds.
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~SseClient() {
    {
      // The flag is set under the lock, which is released before the join: the thread needs mu_
      // itself on its way out, so holding it here would deadlock.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    client_.stop();
    thread_.join();
  }

  // Waits until the stream is open (its greeting arrived).
  bool wait_open() {
    std::unique_lock lock(mu_);
    // Waking up is not enough, as the request may have ended without a greeting; the final test of
    // open_ turns that case into false.
    return cv_.wait_until(lock, Clock::now() + std::chrono::seconds(60), [&] { return open_ || ended_; }) && open_;
  }
  // Waits until a frame satisfies `done`.
  template <class Pred>
  bool wait_for(Pred done) {
    std::unique_lock lock(mu_);
    // The predicate runs with mu_ held and sees all frames so far, so it must not call frames(),
    // which would lock mu_ again.
    return cv_.wait_until(lock, Clock::now() + std::chrono::seconds(120), [&] { return done(frames_); });
  }
  std::vector<Frame> frames() {
    // Returns a copy, so a test can walk it while the thread goes on appending.
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  // Runs with mu_ held by the receiver. It takes out each complete block, ended by an empty line,
  // and leaves an unfinished tail in buffer_ for the next chunk.
  void parse() {
    std::size_t end;
    while ((end = buffer_.find("\n\n")) != std::string::npos) {
      const std::string block = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      if (block.rfind(": connected", 0) == 0) open_ = true;
      if (block.rfind("event: ", 0) != 0) continue;
      const auto nl = block.find('\n');
      // With "event: a\ndata: {}" nl is 8: the name is the one character from 7, and the payload
      // starts at 15, past the line break and the six characters of "data: ".
      Frame f{block.substr(7, nl - 7), nlohmann::json::parse(block.substr(nl + 7))};
      frames_.push_back(std::move(f));
    }
  }

  httplib::Client client_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buffer_;
  std::vector<Frame> frames_;
  bool open_ = false;
  bool ended_ = false;
  bool stop_ = false;
};

// Runs the whole road: an event emitted on state is taken from the bus by event_bridge on its own
// thread, published to hub and streamed by server to each SseClient.
class EventsTest : public testing::Test {
 protected:
  void SetUp() override {
    ipc::ServerOptions options;
    options.token = token;
    auto started = ipc::IpcServer::start(std::move(options), hub);
    ASSERT_TRUE(started.has_value());
    server = std::move(*started);
    bridge = std::thread([this] {
      event_bridge(
          state, [this](std::string_view n, std::string_view j) { hub.publish(n, j); }, &counters, [this] {
            std::lock_guard lock(mu);
            subscribed = true;
            cv.notify_all();
          });
    });
    // No test may emit before the bridge has subscribed, or its first events could pass with
    // nobody listening.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return subscribed; }));
  }
  void TearDown() override {
    // The bus must be closed before the join, since that is what ends event_bridge. The checks on
    // server and bridge cover a SetUp that failed half-way, after which TearDown still runs.
    hub.close();
    if (server) server->stop();
    state->bus().close();
    if (bridge.joinable()) bridge.join();
  }

  void emit_seq(const std::string& name, int seq) { state.emit(name, {{"handle", "crawl-1"}, {"seq", seq}}); }

  std::string token = ipc::make_token().value();
  AppState state = AppState::create();
  ipc::EventHub hub;
  BridgeCounters counters;
  std::unique_ptr<ipc::IpcServer> server;
  std::thread bridge;
  std::mutex mu;
  std::condition_variable cv;
  bool subscribed = false;
};

TEST_F(EventsTest, BurstBeyondTheBusKeepsOrderAndAccountsForEveryEvent) {
  SseClient client(server->port(), token);
  ASSERT_TRUE(client.wait_open());
  constexpr int kEvents = 10000;  // more than the bus's 4096 slots
  for (int i = 0; i < kEvents; ++i) emit_seq(i % 2 ? "crawl://progress" : "crawl://urls", i);
  // Only the last number, 9999, is awaited, not a count, because earlier events may have been lost
  // on the way.
  ASSERT_TRUE(client.wait_for([](const std::vector<Frame>& f) {
    return !f.empty() && f.back().payload["seq"] == kEvents - 1;
  }));
  const auto frames = client.frames();
  int last = -1;
  for (const auto& f : frames) {
    const int seq = f.payload["seq"];
    // Strictly rising numbers allow gaps but no repeats or swaps: 5 then 7 passes, 7 then 7 or 7
    // then 5 fails.
    ASSERT_GT(seq, last) << "out of order";
    EXPECT_EQ(f.name, seq % 2 ? "crawl://progress" : "crawl://urls");
    EXPECT_EQ(f.payload["handle"], "crawl-1");
    last = seq;
  }
  // Whatever the bridge could not keep up with is counted (and logged), never silently gone.
  EXPECT_EQ(counters.delivered + counters.lost, static_cast<std::uint64_t>(kEvents));
  // Events can also be lost after the bridge, in the hub: if 9500 were delivered and the hub lost
  // 300, the client must hold 9200 frames.
  EXPECT_EQ(frames.size() + hub.lost(), counters.delivered);
}

TEST_F(EventsTest, LateClientGetsLaterEventsAndTwoClientsBothGetThem) {
  SseClient first(server->port(), token);
  ASSERT_TRUE(first.wait_open());
  emit_seq("crawl://stage", 1);
  // Event 1 has to be through before the second client connects; late must then see only 2 and 3,
  // as nothing is replayed.
  ASSERT_TRUE(first.wait_for([](const auto& f) { return f.size() == 1; }));

  SseClient late(server->port(), token);
  ASSERT_TRUE(late.wait_open());
  emit_seq("crawl://stage", 2);
  emit_seq("crawl://finished", 3);
  for (SseClient* c : {&first, &late}) {
    ASSERT_TRUE(c->wait_for([](const auto& f) { return !f.empty() && f.back().payload["seq"] == 3; }));
  }
  EXPECT_EQ(first.frames().size(), 3u);
  const auto got = late.frames();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload["seq"], 2);
  EXPECT_EQ(got[1].name, "crawl://finished");
}

TEST_F(EventsTest, RefusedNamesAndPayloadsAreDroppedAndTheNextEventArrives) {
  SseClient client(server->port(), token);
  ASSERT_TRUE(client.wait_open());
  emit_seq("crawl progress", 1);          // a space
  emit_seq("crawl.progress", 2);          // a dot
  emit_seq("crawl://x\ndata: {}", 3);     // a line break would forge a frame
  emit_seq("", 4);
  state.emit("crawl://error", {{"message", "\xff\xfe"}});  // not UTF-8: does not serialise
  emit_seq("\xd0\xba\xd1\x80\xd0\xb0\xd1\x83\xd0\xbb://\xe6\xbc\xa2_1-2", 5);  // other alphabets are letters
  emit_seq("crawl://error", 6);
  // Events arrive in order, so once number 6 is here the refused ones before it have been dealt
  // with and the counters can be read.
  ASSERT_TRUE(client.wait_for([](const auto& f) { return !f.empty() && f.back().payload["seq"] == 6; }));
  const auto frames = client.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload["seq"], 5);
  EXPECT_EQ(counters.refused_names, 4u);
  EXPECT_EQ(counters.refused_payloads, 1u);
}

TEST(EventBridge, SubscribesAgainAfterADeliveryFailure) {
  AppState state = AppState::create();
  BridgeCounters counters;
  std::mutex mu;
  std::condition_variable cv;
  int subscriptions = 0;
  std::vector<int> delivered;
  std::thread bridge([&] {
    event_bridge(
        state,
        [&](std::string_view, std::string_view json) {
          const int seq = nlohmann::json::parse(json)["seq"];
          // Thrown before anything is recorded, so event 1 never shows up in delivered.
          if (seq == 1) throw std::runtime_error("delivery broke");
          std::lock_guard lock(mu);
          delivered.push_back(seq);
          cv.notify_all();
        },
        &counters,
        [&] {
          std::lock_guard lock(mu);
          ++subscriptions;
          cv.notify_all();
        });
  });
  auto wait = [&](auto pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), pred);
  };
  ASSERT_TRUE(wait([&] { return subscriptions == 1; }));
  state.emit("crawl://stage", {{"seq", 1}});
  // Event 2 is held back until the second subscription, as one emitted between the failure and the
  // new subscription could be missed.
  ASSERT_TRUE(wait([&] { return subscriptions == 2; }));
  state.emit("crawl://stage", {{"seq", 2}});
  ASSERT_TRUE(wait([&] { return delivered == std::vector<int>{2}; }));
  EXPECT_EQ(counters.restarts, 1u);
  // Closing the bus lets event_bridge return; the thread must be joined before the locals it uses
  // by reference go away.
  state->bus().close();
  bridge.join();
}

TEST(EventBridge, EventNames) {
  for (const char* ok : {"crawl://progress", "a", "A-b_c:d/e", "\xc3\xa9v\xc3\xa9nement", "\xd9\xa3"}) {
    EXPECT_TRUE(is_event_name(ok)) << ok;
  }
  for (const char* bad : {"", "a b", "a.b", "a\nb", "a\"b", "<x>", "\xff", "\xe6\xbc", "a\tb"}) {
    EXPECT_FALSE(is_event_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace pagewick_app
