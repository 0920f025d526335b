/*
 * Checks how a running crawl reports itself. Finished URLs are pushed into a buffer in the
 * context, a flush turns the buffer into one Urls event, and the event pump does this tick by tick
 * on its own thread, adding Progress events from the context's counters and the crawl file. The
 * fixture supplies a context over a real file and a recording sink; the tests wait on the sink for
 * events and sleep only where they must show that nothing is sent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../storage/storage_test_util.h"
#include "crawl_test_support.h"
#include "pagewick_core/crawler/context.h"
#include "pagewick_core/crawler/crawl_loop.h"
#include "support/temp_dir.h"

namespace pagewick_core::crawler {
namespace {

using storage::testing::must;
using testing::RecordingSink;
using ::testing::ElementsAre;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// All fields but the id and the URL made from it are fixed, so whole events can be compared with
// done(n).
events::UrlDone done(std::int64_t id) {
  return {id, "https://e.test/" + std::to_string(id), 200, "text/html", 12};
}

// A context on a real crawl file with two queued URLs.
class EventPumpTest : public ::testing::Test {
 protected:
  EventPumpTest() {
    config::CrawlConfig c;
    c.start_urls = {"https://e.test/"};
    auto [store, writer] = must(storage::writer::Store::open(dir_.crawl_file()));
    writer_.emplace(std::move(writer));
    config::CompiledConfig compiled = must(c.compile());
    // The fetcher is built from the compiled configuration before that is moved into the context.
    // Its client is fetched early too, so that the robots cache works with the same one.
    auto fetcher = must(fetcher::Fetcher::create(compiled, std::make_shared<politeness::Politeness>(1, 0)));
    auto client = fetcher.client();
    ctx_ = std::make_shared<Ctx>(std::move(compiled), std::move(fetcher), std::move(store),
                                 robots::RobotsCache("Pagewick", client, false), nullptr);
    // These two rows are the queued count of 2 that a Progress event reports later.
    std::vector<models::NewUrl> urls(2);
    urls[0].url = "https://e.test/a";
    urls[1].url = "https://e.test/b";
    must(frontier::ensure_url_ids(*ctx_, std::move(urls)));
    // The pump counts queued URLs in the crawl file, so the rows have to be there before a test
    // starts.
    must(ctx_->store().flush());
  }
  ~EventPumpTest() override {
    // The fixture lets go of the context, and the store in it, before it waits for the writer to
    // end.
    ctx_.reset();
    (void)writer_->join();
  }

  // The Progress events so far.
  std::vector<events::CrawlEvent::Progress> progress() const {
    std::vector<events::CrawlEvent::Progress> out;
    for (const auto& e : sink_->events()) {
      if (auto* p = std::get_if<events::CrawlEvent::Progress>(&e.kind)) out.push_back(*p);
    }
    return out;
  }

  // Declared first and so destroyed last, after the members that use the crawl file inside it.
  pagewick_test::TempDir dir_;
  std::optional<storage::writer::WriterHandle> writer_;
  std::shared_ptr<Ctx> ctx_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(EventPumpTest, FlushEmitsTheBufferOnceAndNothingWhenEmpty) {
  flush_url_events(*ctx_, *sink_);
  EXPECT_TRUE(sink_->events().empty());
  push_url_event(*ctx_, done(1));
  push_url_event(*ctx_, done(2));
  flush_url_events(*ctx_, *sink_);
  // The second flush finds the buffer already emptied; a flush that only copied it would show up
  // as a second "urls".
  flush_url_events(*ctx_, *sink_);
  EXPECT_THAT(sink_->names(), ElementsAre("urls"));
  EXPECT_THAT(sink_->urls_done(), ElementsAre(done(1), done(2)));
}

// The first tick flushes at once; progress follows a tick later and then on
// every second tick, its elapsed time counted from the loop's start.
TEST_F(EventPumpTest, ReportsUrlsAtOnceAndProgressFromTheSecondTick) {
  push_url_event(*ctx_, done(1));
  ctx_->crawled() = 5;
  ctx_->errors() = 1;
  const auto started = Clock::now() - 2s;  // the robots phase took a while
  auto pump = spawn_event_pump(ctx_, sink_, CrawlControl(), started);
  ASSERT_TRUE(sink_->wait_until([](const auto& events) { return events.size() >= 2; }));
  pump->abort();

  const auto names = sink_->names();
  // Further ticks may have passed before the abort, so only the first two events are compared.
  EXPECT_THAT(std::vector(names.begin(), names.begin() + 2), ElementsAre("urls", "progress"));
  const auto p = progress().front();
  EXPECT_EQ(p.crawled, 5u);
  EXPECT_EQ(p.errors, 1u);
  EXPECT_EQ(p.queued, 2) << "counted in the crawl file";
  EXPECT_GE(p.elapsed_ms, 2000u);
  EXPECT_LT(p.elapsed_ms, 60000u);
  // The rate is checked against the elapsed time in the same event, so a slow machine does not
  // matter: at exactly 2000 ms it would be 2.5.
  EXPECT_NEAR(p.requests_per_second, 5.0 * 1000 / p.elapsed_ms, 0.01);
}

TEST_F(EventPumpTest, ZeroElapsedTimeGivesZeroRate) {
  ctx_->crawled() = 3;
  // A start one hour ahead makes the elapsed time negative. It has to be held at 0, as an unsigned
  // field would otherwise wrap to a huge number, and the rate must not divide by it.
  auto pump = spawn_event_pump(ctx_, sink_, CrawlControl(), Clock::now() + 1h);
  // No URL is buffered, so the first event to arrive is a Progress and front() below has an
  // element.
  ASSERT_TRUE(sink_->wait_until([](const auto& events) { return !events.empty(); }));
  pump->abort();
  EXPECT_EQ(progress().front().elapsed_ms, 0u);
  EXPECT_EQ(progress().front().requests_per_second, 0.0);
}

// After a stop the pump ends at its next tick without a last flush: the
// loop's own final flush reports what is left.
TEST_F(EventPumpTest, StopEndsThePumpWithoutAFlush) {
  CrawlControl control;
  auto pump = spawn_event_pump(ctx_, sink_, control, Clock::now());
  ASSERT_TRUE(sink_->wait_until([](const auto& events) { return !events.empty(); }));
  control.request_stop();
  // Pushed after the stop, so that a Urls event from the pump could only mean a flush it should
  // not have made.
  push_url_event(*ctx_, done(7));
  std::this_thread::sleep_for(600ms);  // past two more ticks
  pump->abort();
  EXPECT_TRUE(sink_->urls_done().empty());
  flush_url_events(*ctx_, *sink_);
  EXPECT_THAT(sink_->urls_done(), ElementsAre(done(7)));
}

}  // namespace
}  // namespace pagewick_core::crawler
