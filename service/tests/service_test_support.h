#pragma once
// Helpers of the service tests: a small site on the loopback server, crawl
// files made the way create_crawl makes them, a crawl started the way
// start_crawl starts it, and a bus receiver that collects events with a
// deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pagewick_core/config.h"
#include "pagewick_core/storage/writer.h"
#include "pagewick_service/crawls.h"
#include "pagewick_service/events.h"
#include "pagewick_service/state.h"
#include "support/test_server.h"

namespace pagewick_service::testing {

using namespace std::chrono_literals;

// Generous: sanitised builds on a loaded machine are slow, and nothing waits
// this long unless something hangs.
constexpr auto kDeadline = 90s;

// `pages` HTML pages "/p/0" … on the server, each linking to the next two,
// "/" linking to the first; every response delayed by delay_ms.
inline void serve_site(pagewick_test::TestServer& server, int pages, std::int64_t delay_ms = 0) {
  auto page = [&](int from) {
    std::string body = "<html><head><title>Page " + std::to_string(from) + " of the test site</title></head><body>";
    for (int to : {from + 1, from + 2}) {
      if (to < pages) body += "<a href=\"/p/" + std::to_string(to) + "\">page " + std::to_string(to) + "</a> ";
    }
    body += "</body></html>";
    pagewick_test::Response r = pagewick_test::Response::html(body);
    r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    r.delay_ms = delay_ms;
    return r;
  };
  pagewick_test::Response home = pagewick_test::Response::html("<a href=\"/p/0\">start</a>");
  home.headers = {{"Content-Type", "text/html"}};
  home.delay_ms = delay_ms;
  server.on("/", home);
  server.on("/robots.txt", pagewick_test::Response{.status = 404});
  for (int i = 0; i < pages; ++i) server.on("/p/" + std::to_string(i), page(i));
}

// A crawl of the server's site: no retries, short time-outs, no sitemaps.
inline pagewick_core::config::CrawlConfig site_config(const pagewick_test::TestServer& server) {
  pagewick_core::config::CrawlConfig c;
  c.start_urls = {server.url("/")};
  c.concurrency = 4;
  c.timeout_ms = 10000;
  c.retries = 0;
  c.use_sitemaps = false;
  return c;
}

// Creates the file with its schema and the stored configuration, as
// create_crawl does before it opens the file.
inline void make_crawl_file(const std::filesystem::path& path, const pagewick_core::config::CrawlConfig& config) {
  auto opened = pagewick_core::storage::writer::Store::open(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().chain();
  auto [store, writer] = std::move(opened).value();
  ASSERT_TRUE(store.set_meta("config_json", config.redacted().to_json()).has_value());
  { auto drop = std::move(store); }
  auto joined = writer.join();
  ASSERT_TRUE(joined.has_value()) << joined.error().chain();
}

// Creates, opens and registers a crawl file; its handle.
inline std::string open_crawl(state::AppState& app, const std::filesystem::path& path,
                              const pagewick_core::config::CrawlConfig& config) {
  make_crawl_file(path, config);
  auto crawl = state::OpenCrawl::open(path);
  EXPECT_TRUE(crawl.has_value()) << crawl.error().message;
  if (!crawl.has_value()) return {};
  auto handle = app->register_crawl(std::move(crawl).value());
  EXPECT_TRUE(handle.has_value());
  return handle.has_value() ? *handle : std::string();
}

// A crawl started as start_crawl starts it: slot claimed first, then the task
// on a thread of its own. join() waits for the whole task.
class CrawlRun {
 public:
  // Fails the test (and runs nothing) when the slot is taken.
  CrawlRun(state::AppState app, const std::string& handle, std::optional<std::filesystem::path> path = {}) {
    auto crawl = app->crawl(handle);
    if (!crawl.has_value()) {
      ADD_FAILURE() << crawl.error().message;
      return;
    }
    auto control = pagewick_core::crawler::CrawlControl();
    auto begun = app->begin_run(handle, control);
    if (!begun.has_value()) {
      ADD_FAILURE() << begun.error().message;
      return;
    }
    control_ = control;
    crawls::CrawlTaskArgs args{(*crawl)->config(), path.value_or((*crawl)->path()), handle,
                               std::make_shared<events::BusSink>(handle, app), control, *crawl, app};
    thread_ = std::thread([args = std::move(args)]() mutable { crawls::crawl_task(std::move(args)); });
  }
  ~CrawlRun() { join(); }

  void join() {
    if (thread_.joinable()) thread_.join();
  }
  pagewick_core::crawler::CrawlControl& control() { return control_; }

 private:
  pagewick_core::crawler::CrawlControl control_;
  std::thread thread_;
};

// Reads a receiver on its own thread-less schedule: call collect() with what
// ends the wait.
class Collector {
 public:
  explicit Collector(const state::AppState& app) : receiver_(app.subscribe()) {}

  // Reads until done(events) holds or the deadline passes; true when it held.
  bool collect_until(const std::function<bool(const std::vector<events::ServiceEvent>&)>& done,
                     std::chrono::milliseconds timeout = kDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(events_)) {
      auto got = receiver_.recv_until(deadline);
      switch (got.status) {
        case events::BroadcastStatus::value: events_.push_back(*got.value); break;
        case events::BroadcastStatus::lagged: lost_ += got.lost; break;
        case events::BroadcastStatus::closed:
        case events::BroadcastStatus::timed_out: return done(events_);
      }
    }
    return true;
  }
  // Until an event of that name arrived.
  bool collect_until_event(std::string_view name, std::chrono::milliseconds timeout = kDeadline) {
    return collect_until([&](const auto& evs) { return count(evs, name) > 0; }, timeout);
  }
  // Everything until nothing more arrives for `quiet`.
  void drain(std::chrono::milliseconds quiet = 500ms) {
    while (true) {
      auto got = receiver_.recv_until(std::chrono::steady_clock::now() + quiet);
      if (got.status == events::BroadcastStatus::value) {
        events_.push_back(*got.value);
      } else if (got.status == events::BroadcastStatus::lagged) {
        lost_ += got.lost;
      } else {
        return;
      }
    }
  }

  static std::size_t count(const std::vector<events::ServiceEvent>& evs, std::string_view name) {
    std::size_t n = 0;
    for (const auto& e : evs) n += e.name == name ? 1 : 0;
    return n;
  }
  std::size_t count(std::string_view name) const { return count(events_, name); }

  const std::vector<events::ServiceEvent>& events() const { return events_; }
  std::uint64_t lost() const { return lost_; }
  events::Receiver& receiver() { return receiver_; }

 private:
  events::Receiver receiver_;
  std::vector<events::ServiceEvent> events_;
  std::uint64_t lost_ = 0;
};

}  // namespace pagewick_service::testing
