// Whole runs through the service: a real crawl of a loopback site into a real
// crawl file, started as start_crawl starts it, watched on the bus.

#include "pagewick_service/crawls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "service_test_support.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace pagewick_service::crawls {
namespace {

using namespace pagewick_service::testing;
using pagewick_test::TempDir;
using pagewick_test::TestServer;
using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr int kPages = 12;

std::int64_t scalar(state::OpenCrawl& crawl, std::string_view sql) {
  auto conn = crawl.lock_conn();
  EXPECT_TRUE(conn.has_value());
  auto stmt = (**conn).prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << stmt.error().chain();
  auto row = stmt->step();
  EXPECT_TRUE(row.has_value() && *row);
  return stmt->column_int64(0);
}

class CrawlTaskTest : public ::testing::Test {
 protected:
  CrawlTaskTest() { app_->set_config_dir(dir_.path() / "config"); }

  // Event names without the periodic ones, whose number depends on timing.
  static std::vector<std::string> lifecycle(const std::vector<events::ServiceEvent>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) {
      if (e.name == events::kStageEvent) {
        out.push_back(e.payload["stage"].get<std::string>());
      } else if (e.name != events::kUrlsEvent && e.name != events::kProgressEvent) {
        out.push_back(e.name);
      }
    }
    return out;
  }

  TestServer server_;
  TempDir dir_;
  state::AppState app_ = state::AppState::create();
};

TEST_F(CrawlTaskTest, TheEventsOfARunArriveInOrderEachWithItsHandle) {
  serve_site(server_, kPages);
  const auto path = dir_.crawl_file("site");
  const std::string handle = open_crawl(app_, path, site_config(server_));
  Collector bus(app_);
  {
    CrawlRun run(app_, handle);
    ASSERT_TRUE(bus.collect_until_event(events::kFinishedEvent));
  }
  bus.drain();

  EXPECT_THAT(lifecycle(bus.events()),
              ElementsAre("starting", "robots", "crawling", "linkGraph", "duplicates", "rules", "finalising",
                          "crawl://finished"));
  std::set<std::string> urls;
  for (const auto& e : bus.events()) {
    EXPECT_EQ(e.payload["handle"], handle) << e.name;
    if (e.name == events::kUrlsEvent) {
      for (const auto& u : e.payload["urls"]) urls.insert(u["url"].get<std::string>());
    }
  }
  EXPECT_EQ(urls.size(), static_cast<std::size_t>(kPages + 1)) << "every page reported once";
  const auto& finished = bus.events().back();
  EXPECT_EQ(finished.name, events::kFinishedEvent);
  EXPECT_EQ(finished.payload["reason"], "completed");
  EXPECT_EQ(finished.payload["crawled"], kPages + 1);

  // The slot is free, the open crawl sees the whole run without being asked
  // to refresh, and the crawl stands first among the recent crawls.
  EXPECT_EQ(app_->running_handle(), std::nullopt);
  auto crawl = app_->crawl(handle);
  ASSERT_TRUE(crawl.has_value());
  EXPECT_EQ(scalar(**crawl, "SELECT COUNT(*) FROM urls WHERE status = 'done'"), kPages + 1);
  auto recent = app_->settings().recent;
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].path, path);
  EXPECT_EQ(recent[0].url_count, kPages + 1);
  EXPECT_EQ(recent[0].domain, "127.0.0.1");
  EXPECT_TRUE(recent[0].finished_at.has_value());
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "config" / "settings.json"));
}

TEST_F(CrawlTaskTest, HandlesKeepCountingAcrossCrawlsAndComparisons) {
  serve_site(server_, 2);
  const std::string a = open_crawl(app_, dir_.crawl_file("a"), site_config(server_));
  { CrawlRun run(app_, a); }
  const std::string b = open_crawl(app_, dir_.crawl_file("b"), site_config(server_));
  { CrawlRun run(app_, b); }
  auto cmp = pagewick_core::compare::Comparison::open(dir_.crawl_file("a"), dir_.crawl_file("b"));
  ASSERT_TRUE(cmp.has_value()) << cmp.error().chain();
  auto cmp_handle = app_->register_comparison(std::move(cmp).value());
  ASSERT_TRUE(cmp_handle.has_value());
  const std::string c = open_crawl(app_, dir_.crawl_file("c"), site_config(server_));
  EXPECT_EQ(a, "crawl-1");
  EXPECT_EQ(b, "crawl-2");
  EXPECT_EQ(*cmp_handle, "cmp-3");
  EXPECT_EQ(c, "crawl-4");
  auto before = (*app_->comparison(*cmp_handle))->lock();
  EXPECT_FALSE(before.poisoned());
}

// While one crawl runs, a second run and a second writer on its file are
// refused; stopping ends the run as "stopped", and it is recorded.
TEST_F(CrawlTaskTest, ASecondRunIsBusyAndAStoppedRunIsRecorded) {
  serve_site(server_, 40, /*delay_ms=*/300);
  const auto path = dir_.crawl_file("slow");
  auto config = site_config(server_);
  config.concurrency = 1;
  const std::string slow = open_crawl(app_, path, config);
  const std::string other = open_crawl(app_, dir_.crawl_file("other"), config);
  Collector bus(app_);
  CrawlRun run(app_, slow);
  ASSERT_TRUE(bus.collect_until_event(events::kUrlsEvent)) << "the run is under way";

  auto busy = app_->begin_run(other, pagewick_core::crawler::CrawlControl());
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().code, error::AppError::kBusy);
  auto second_writer = app_->refuse_if_written(path);
  ASSERT_FALSE(second_writer.has_value()) << "a re-analysis of the file being written is refused";
  EXPECT_EQ(second_writer.error().code, error::AppError::kBusy);
  EXPECT_EQ(app_->running_handle(), slow);

  ASSERT_TRUE(app_->stop_and_wait(kDeadline));
  run.join();
  bus.drain();
  ASSERT_EQ(bus.count(events::kFinishedEvent), 1u);
  for (const auto& e : bus.events()) {
    if (e.name == events::kFinishedEvent) {
      EXPECT_EQ(e.payload["reason"], "stopped");
    }
  }
  EXPECT_EQ(bus.count(events::kErrorEvent), 0u);
  auto recent = app_->settings().recent;
  ASSERT_FALSE(recent.empty());
  EXPECT_EQ(recent[0].path, path);
  EXPECT_TRUE(app_->refuse_if_written(path).has_value());
}

// A failed run ends the run for its listeners: its last event is a
// "crawl://error" sent after the slot is free (a listener that asks then
// whether a run goes on hears "no"), a failed crawl loop having been
// reported once before by the pipeline with the same message; no finish, a
// free slot and no recent entry.
TEST_F(CrawlTaskTest, AFailedRunEndsWithAnErrorSentAfterTheSlotIsFree) {
  serve_site(server_, 2);
  struct Case {
    const char* name;
    bool loop_fails;  // else the file cannot be created
    const char* message_start;
    std::size_t errors;
  };
  const Case cases[] = {
      {"crawl loop fails", true, "starting the browser for JavaScript rendering: ", 2},
      {"file cannot be created", false, "creating crawl file", 1},
  };
  for (const auto& c : cases) {
    auto config = site_config(server_);
    if (c.loop_fails) {
      config.render_javascript = true;
      config.browser_executable = (dir_.path() / "no-such-browser").string();
    }
    const std::string handle = open_crawl(app_, dir_.crawl_file(c.name), config);
    Collector bus(app_);
    // What a listener learns when it asks at once, as the UI does, whether
    // the run still holds the slot on each error it receives.
    std::vector<bool> running_at_error;
    std::thread watcher([&] {
      bus.collect_until([&](const std::vector<events::ServiceEvent>& evs) {
        if (!evs.empty() && evs.back().name == events::kErrorEvent) {
          running_at_error.push_back(app_->running_handle().has_value());
        }
        return running_at_error.size() == c.errors;
      });
    });
    {
      std::optional<std::filesystem::path> where;
      if (!c.loop_fails) where = dir_.path() / "missing-folder" / "x.crawl";
      CrawlRun run(app_, handle, where);
    }
    watcher.join();
    bus.drain();
    ASSERT_EQ(bus.count(events::kErrorEvent), c.errors) << c.name;
    EXPECT_EQ(bus.count(events::kFinishedEvent), 0u) << c.name;
    ASSERT_FALSE(running_at_error.empty()) << c.name;
    EXPECT_FALSE(running_at_error.back()) << c.name << ": the last error comes after the slot is free";
    EXPECT_EQ(bus.events().back().name, events::kErrorEvent) << c.name;
    std::set<std::string> messages;
    for (const auto& e : bus.events()) {
      if (e.name != events::kErrorEvent) continue;
      EXPECT_EQ(e.payload["handle"], handle);
      EXPECT_THAT(e.payload["message"].get<std::string>(), StartsWith(c.message_start)) << c.name;
      messages.insert(e.payload["message"].get<std::string>());
    }
    EXPECT_EQ(messages.size(), 1u) << c.name << ": one failure, one text";
    EXPECT_EQ(app_->running_handle(), std::nullopt) << c.name;
    EXPECT_TRUE(app_->settings().recent.empty()) << c.name;
  }
}

// A subscriber that reads nothing while the bus overflows and a crawl runs
// learns exactly how many events it lost; the crawl and the other
// subscriber are not held up by it. The flood ends before the crawl starts:
// a flood still going after the finish would overwrite it in the ring before
// a reader on a loaded machine got to it.
TEST_F(CrawlTaskTest, ASubscriberThatFallsBehindLearnsHowManyItLost) {
  serve_site(server_, kPages);
  const std::string handle = open_crawl(app_, dir_.crawl_file("site"), site_config(server_));
  auto sleeper = app_.subscribe();
  Collector reader(app_);

  constexpr int kFlood = 3 * static_cast<int>(events::kBusSlots);
  for (int i = 0; i < kFlood; ++i) app_.emit("test://flood", {{"n", i}});
  {
    CrawlRun run(app_, handle);
    ASSERT_TRUE(reader.collect_until_event(events::kFinishedEvent));
  }
  reader.drain();
  const std::uint64_t sent = reader.events().size() + reader.lost();
  ASSERT_GT(sent, events::kBusSlots);

  auto first = sleeper.recv_until(std::chrono::steady_clock::now() + 1s);
  ASSERT_EQ(first.status, events::BroadcastStatus::lagged);
  EXPECT_EQ(first.lost, sent - events::kBusSlots);
  std::uint64_t kept = 0;
  while (sleeper.recv_until(std::chrono::steady_clock::now() + 200ms).status == events::BroadcastStatus::value) ++kept;
  EXPECT_EQ(kept, events::kBusSlots) << "then every event still held, in order";
}

}  // namespace
}  // namespace pagewick_service::crawls
