#pragma once
// Helpers of the crawl-run tests: a sink that records every event, a crawl
// configuration over the loopback test server, and a pipeline run with a
// deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "pagewick_core/config.h"
#include "pagewick_core/events.h"
#include "pagewick_core/pipeline.h"
#include "pagewick_core/storage/db.h"
#include "pagewick_core/storage/migrations.h"

namespace pagewick_core::crawler::testing {

using namespace std::chrono_literals;

// Generous: a loaded machine running sanitized builds is slow, and nothing
// here waits this long unless something hangs.
constexpr auto kRunDeadline = 60s;

// Thread-safe: the loop, the pump and the audit emit at once.
class RecordingSink final : public events::EventSink {
 public:
  using Events = std::vector<events::CrawlEvent>;

  void emit(events::CrawlEvent event) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }

  Events events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  // True once `done` holds for the events so far; false at the deadline.
  bool wait_until(const std::function<bool(const Events&)>& done,
                  std::chrono::milliseconds timeout = 20s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done(events_); });
  }

  // The stages, lifecycle events and URL reports in order, as names:
  // "starting", …, "urls", "progress", "finished:stopped", "error", "warning".
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const events::CrawlEvent& e : events()) out.push_back(name_of(e));
    return out;
  }

  // Every URL reported in Urls events, in order.
  std::vector<events::UrlDone> urls_done() const {
    std::vector<events::UrlDone> out;
    for (const events::CrawlEvent& e : events()) {
      if (auto* u = std::get_if<events::CrawlEvent::Urls>(&e.kind)) {
        out.insert(out.end(), u->urls.begin(), u->urls.end());
      }
    }
    return out;
  }

  static std::string name_of(const events::CrawlEvent& e) {
    if (auto* s = std::get_if<events::CrawlEvent::Stage>(&e.kind)) {
      return std::string(events::to_string(s->stage));
    }
    if (std::holds_alternative<events::CrawlEvent::Urls>(e.kind)) return "urls";
    if (std::holds_alternative<events::CrawlEvent::Progress>(e.kind)) return "progress";
    if (auto* f = std::get_if<events::CrawlEvent::Finished>(&e.kind)) {
      return "finished:" + std::string(events::to_string(f->reason));
    }
    if (std::holds_alternative<events::CrawlEvent::Warning>(e.kind)) return "warning";
    return "error";
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Events events_;
};

// The names without the periodic events (urls, progress), whose number
// depends on timing.
inline std::vector<std::string> lifecycle(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    if (n != "urls" && n != "progress") out.push_back(n);
  }
  return out;
}

// A configuration for the loopback server: short time-outs, no retries, no
// sitemaps.
inline config::CrawlConfig loopback_config(std::vector<std::string> start_urls) {
  config::CrawlConfig c;
  c.start_urls = std::move(start_urls);
  c.concurrency = 4;
  c.timeout_ms = 5000;
  c.retries = 0;
  c.use_sitemaps = false;
  return c;
}

// A crawl file as an earlier run left it, changed by `sql`.
inline void prepare_crawl_file(const std::filesystem::path& path, std::string_view sql) {
  auto db = storage::open_rw(path);
  ASSERT_TRUE(db.has_value()) << db.error().chain();
  auto migrated = storage::migrations::migrate(*db);
  ASSERT_TRUE(migrated.has_value()) << migrated.error().chain();
  auto done = db->exec(sql);
  ASSERT_TRUE(done.has_value()) << done.error().chain();
}

// Makes the writer fail as a full disk would, at the first URL that a worker
// finishes: mid-run, with other workers still busy. (Permissions cannot do
// it: the tests may run as root.)
inline constexpr std::string_view kFailAtFirstFinishedUrl =
    "CREATE TRIGGER full_disk BEFORE UPDATE OF status ON urls WHEN NEW.status = 'done'"
    " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;";

// A pipeline run on its own thread, so that a test can steer it and bound it.
class PipelineRun {
 public:
  PipelineRun(config::CrawlConfig config, std::filesystem::path path,
              std::shared_ptr<RecordingSink> sink, CrawlControl control = {})
      : sink_(std::move(sink)), control_(control) {
    future_ = std::async(std::launch::async,
                         [config = std::move(config), path = std::move(path), sink = sink_, control] {
                           return pipeline::run(config, path, sink, control);
                         });
  }

  CrawlControl& control() { return control_; }

  // The result, or a failed test when the run outlives the deadline.
  Result<CrawlOutcome> result() {
    if (future_.wait_for(kRunDeadline) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not end within the deadline; stopping it";
      control_.request_stop();
    }
    return future_.get();
  }

 private:
  std::shared_ptr<RecordingSink> sink_;
  CrawlControl control_;
  std::future<Result<CrawlOutcome>> future_;
};

}  // namespace pagewick_core::crawler::testing
