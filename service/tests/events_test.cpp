/*
 * Checks how a crawl event becomes a named JSON payload and how it travels over the bus of an
 * AppState. The first test compares the written payloads as whole texts. The bus tests send
 * through a BusSink, which is made with a crawl's handle and the state, and through the state's
 * own emit, and both routes end at the same receivers. A receiver gets what is sent after its
 * subscribe call, so it has to be made before the events it should see.
 */
#include "pagewick_service/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "service_test_support.h"

namespace pagewick_service::events {
namespace {

using pagewick_core::events::CrawlEvent;
using pagewick_core::events::CrawlStage;
using pagewick_core::events::FinishReason;
using pagewick_core::events::UrlDone;
using namespace std::chrono_literals;

TEST(UiEventTest, EachCrawlEventBecomesItsNamedPayload) {
  struct Case {
    const char* what;
    CrawlEvent event;
    std::string_view name;
    const char* json;  // the payload as written, keys in byte order
  };
  // Values that are easy to lose get rows of their own: an absent optional is written as null
  // instead of being left out, and NaN and infinity, which JSON cannot hold, become null too.
  // Progress{10, 2, 0, 2.5, 4000} reads in order as crawled, queued, errors, rate and elapsed
  // time.
  const Case cases[] = {
      {"stage without detail", CrawlEvent::Stage{CrawlStage::LinkGraph, std::nullopt}, kStageEvent,
       R"({"detail":null,"handle":"crawl-4","stage":"linkGraph"})"},
      {"stage with detail", CrawlEvent::Stage{CrawlStage::Starting, "ünïcode \"quoted\""}, kStageEvent,
       R"({"detail":"ünïcode \"quoted\"","handle":"crawl-4","stage":"starting"})"},
      {"progress with a rate that is not a number",
       CrawlEvent::Progress{3, 5, 1, std::numeric_limits<double>::quiet_NaN(), 900}, kProgressEvent,
       R"({"crawled":3,"elapsedMs":900,"errors":1,"handle":"crawl-4","queued":5,"requestsPerSecond":null})"},
      {"progress with an infinite rate", CrawlEvent::Progress{0, 0, 0, std::numeric_limits<double>::infinity(), 0},
       kProgressEvent,
       R"({"crawled":0,"elapsedMs":0,"errors":0,"handle":"crawl-4","queued":0,"requestsPerSecond":null})"},
      {"progress", CrawlEvent::Progress{10, 2, 0, 2.5, 4000}, kProgressEvent,
       R"({"crawled":10,"elapsedMs":4000,"errors":0,"handle":"crawl-4","queued":2,"requestsPerSecond":2.5})"},
      {"empty batch", CrawlEvent::Urls{}, kUrlsEvent, R"({"handle":"crawl-4","urls":[]})"},
      {"batch", CrawlEvent::Urls{{UrlDone{7, "https://a.test/", 200, "text/html", 12}, UrlDone{8, "https://a.test/x"}}},
       kUrlsEvent,
       R"({"handle":"crawl-4","urls":[{"contentType":"text/html","id":7,"responseMs":12,"statusCode":200,"url":"https://a.test/"},)"
       R"({"contentType":null,"id":8,"responseMs":null,"statusCode":null,"url":"https://a.test/x"}]})"},
      {"finished", CrawlEvent::Finished{FinishReason::UrlLimit, 40, 1234}, kFinishedEvent,
       R"({"crawled":40,"elapsedMs":1234,"handle":"crawl-4","reason":"urlLimit","unrendered":0})"},
      {"finished with pages left unrendered", CrawlEvent::Finished{FinishReason::Completed, 300, 9, 292},
       kFinishedEvent, R"({"crawled":300,"elapsedMs":9,"handle":"crawl-4","reason":"completed","unrendered":292})"},
      {"error", CrawlEvent::Error{"creating crawl file: disk full"}, kErrorEvent,
       R"({"handle":"crawl-4","message":"creating crawl file: disk full"})"},
      // No failure: a warning must not read as the run's error.
      {"warning", CrawlEvent::Warning{"the render browser stopped"}, kWarningEvent,
       R"({"handle":"crawl-4","message":"the render browser stopped"})"},
  };
  for (const auto& c : cases) {
    // The event itself does not know its crawl; the handle passed here is what puts "crawl-4" in
    // each payload.
    auto got = to_service_event("crawl-4", c.event);
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(got->name, c.name) << c.what;
    // Comparing the text instead of parsed JSON also pins the key order and the way numbers are
    // written.
    EXPECT_EQ(got->payload.dump(), c.json) << c.what;
  }
}

TEST(BusTest, EventsReachEveryReceiverMadeBeforeThem) {
  auto app = state::AppState::create();
  app.emit("test://early", {{"n", 0}});  // nobody listens: dropped, no error
  auto first = app.subscribe();
  auto second = app.subscribe();
  // The sink publishes on the bus of the same state, so its event and the later app.emit arrive in
  // one sequence.
  BusSink sink("crawl-1", app);
  sink.emit(CrawlEvent::Finished{FinishReason::Completed, 1, 2});
  app.emit("test://late", {{"n", 1}});

  // The first receiver is read to its end before the second is touched, which shows that reading
  // one takes nothing away from the other.
  for (auto* r : {&first, &second}) {
    std::vector<std::string> names;
    while (true) {
      // The deadline is set anew for each read, so 50 ms is the wait after the last event and not
      // a limit on the whole loop.
      auto got = r->recv_until(std::chrono::steady_clock::now() + 50ms);
      // Lagging or a closed bus ends the loop just as a time-out does; a lost event then shows as
      // a missing name below.
      if (got.status != BroadcastStatus::value) break;
      names.push_back(got.value->name);
    }
    EXPECT_THAT(names, ::testing::ElementsAre("crawl://finished", "test://late"));
  }
}

TEST(BusTest, TheSinkRemembersThatItCarriedAnError) {
  auto app = state::AppState::create();
  BusSink sink("crawl-1", app);
  sink.emit(CrawlEvent::Stage{CrawlStage::Starting, std::nullopt});
  sink.emit(CrawlEvent::Warning{"the render browser stopped"});
  // Checked after a stage and a warning, so a sink that set the flag on just any event would fail
  // here.
  EXPECT_FALSE(sink.error_sent());
  sink.emit(CrawlEvent::Error{"boom"});
  EXPECT_TRUE(sink.error_sent());
}

}  // namespace
}  // namespace pagewick_service::events
