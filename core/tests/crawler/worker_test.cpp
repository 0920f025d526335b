/*
 * Runs process_url on single URLs against a local HTTP server and a real crawl file, then checks
 * the rows, request methods, counters and callbacks that result. TestContext stands in for the
 * crawl loop: it registers URLs through the storage writer, hands out a real fetcher and robots
 * cache, and records the pages and finished fetches reported to it. A URL is registered with
 * item() before process_url is called, because the checks look its row up by id. Results are read
 * over a separate read-only connection, after a flush so that queued writes are visible.
 */
#include "pagewick_core/crawler/worker.h"

#include <gtest/gtest.h>

#include "../storage/storage_test_util.h"
#include "pagewick_core/url_norm.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace pagewick_core::crawler {
namespace {

using models::FrontierItem;
using models::ResourceType;
using pagewick_test::Response;
using pagewick_test::TestServer;
using storage::testing::must;
using storage::testing::rows;
using storage::testing::scalar_text;
using storage::writer::WriteOp;

// A run's context over a real crawl file, a real fetcher and robots cache;
// the crawl loop's and page processing's steps are recorded or done simply.
class TestContext : public WorkerContext {
 public:
  TestContext(const pagewick_test::TempDir& dir, TestServer& server) {
    // Opening yields two halves: the store, which takes write operations, and the handle of the
    // writer that carries them out. Both are kept because the destructor has to end them in order.
    auto opened = must(storage::writer::Store::open(dir.crawl_file("w")));
    store_.emplace(std::move(opened.first));
    writer_.emplace(std::move(opened.second));
    fetcher::Settings s;
    s.user_agent = "Pagewick";
    // No case waits on a silent server; a loaded machine may take seconds
    // to carry the 6 MB body, which a short time-out would cut.
    s.timeout_ms = 30000;
    // One attempt per URL, so the 503 from /busy leaves exactly one GET in the server's log.
    s.retries = 0;
    // Internal means this literal address only; the same server reached as localhost therefore
    // counts as an external host.
    s.is_internal_host = [](const url::Url& u) { return u.hostname() == "127.0.0.1"; };
    fetcher_.emplace(must(fetcher::Fetcher::create(std::move(s), std::make_shared<politeness::Politeness>(4, 0))));
    robots_.emplace("Pagewick", fetcher_->client(), true);
    base_ = server.base_url();
  }
  // The store, which feeds the writer, is released before the join waits for the writer to end. A
  // writer that ends with an error fails the test here, even if the test body passed.
  ~TestContext() override {
    store_.reset();
    if (writer_) {
      EXPECT_TRUE(writer_->join().has_value());
    }
  }

  const fetcher::Fetcher& fetcher() const override { return *fetcher_; }
  robots::RobotsCache& robots() override { return *robots_; }
  const storage::writer::Store& store() const override { return *store_; }
  const rt::CancellationToken& cancel() const override { return cancel_; }
  std::atomic<std::uint64_t>& crawled() override { return crawled_; }
  std::atomic<std::uint64_t>& internal_crawled() override { return internal_crawled_; }
  std::atomic<std::uint64_t>& errors() override { return errors_; }

  // Registers one URL per hop, in hop order. Each is derived from the item that began the chain,
  // not from the previous hop, so a depth 1 item gives every target depth 2.
  Result<std::vector<std::int64_t>> redirect_target_ids(const FrontierItem& item,
                                                        const std::vector<fetcher::Hop>& hops) override {
    std::vector<models::NewUrl> urls;
    for (const auto& hop : hops) urls.push_back(new_url(hop.to.href(), item, models::DiscoveredVia::Redirect));
    return ensure(std::move(urls));
  }
  // Only records the call, so a test can tell from pages whether a URL reached page processing. A
  // body without text is recorded as empty.
  Result<std::optional<std::string>> process_html(const FrontierItem& item, const url::Url& page_url,
                                                  fetcher::FetchOutcome& outcome) override {
    pages.push_back(item.url + " as " + page_url.href() + ": " + outcome.text.value_or(""));
    return std::optional<std::string>();
  }
  void url_done(const FrontierItem& item, const fetcher::FetchOutcome& outcome) override {
    // A fetch that ended without any HTTP answer, such as a refused connection, is recorded with a
    // dash for its status.
    done.push_back(item.url + " " + (outcome.status ? std::to_string(*outcome.status) : "-"));
  }

  // A frontier item for a URL registered the way the loop registers one.
  FrontierItem item(const std::string& url, ResourceType type = ResourceType::Html, bool internal = true) {
    FrontierItem it;
    it.url = url;
    it.type = type;
    it.depth = 1;
    it.is_internal = internal;
    // new_url would store depth 2 here (the item's 1 plus one) and judge internal by the URL's
    // prefix. Both are overwritten so that the row agrees with the item handed to process_url.
    models::NewUrl u = new_url(url, it, models::DiscoveredVia::Link);
    u.is_internal = internal;
    u.depth = 1;
    it.id = must(ensure({u})).at(0);
    return it;
  }

  // The flush comes first because writes are queued: without it the second connection could read
  // the file before the worker's last operations have reached it.
  std::vector<std::string> query(std::string_view sql) {
    must(store_->flush());
    storage::Db db = must(storage::open_ro(store_->path()));
    return rows(db, sql);
  }

  std::vector<std::string> pages, done;
  std::atomic<std::uint64_t> crawled_{0}, internal_crawled_{0}, errors_{0};
  // Public so that a test can cancel the run itself before calling the worker.
  rt::CancellationToken cancel_;

 private:
  models::NewUrl new_url(const std::string& url, const FrontierItem& from, models::DiscoveredVia via) {
    models::NewUrl u;
    u.url = url;
    auto parsed = url::parse(url);
    // An unparsable URL gets an empty host instead of failing, which lets a test register a broken
    // URL and still have a row to check.
    u.host = parsed.has_value() ? url_norm::host_of(*parsed) : "";
    u.is_internal = url.starts_with(base_);
    u.type = ResourceType::Html;
    u.depth = from.depth ? std::optional<std::uint32_t>(*from.depth + 1) : std::nullopt;
    u.discovered_via = via;
    return u;
  }
  // Sends the URLs to the writer and blocks until it replies with their ids. The future must be
  // taken before the send, since op and the promise inside it are moved away there.
  Result<std::vector<std::int64_t>> ensure(std::vector<models::NewUrl> urls) {
    WriteOp::EnsureUrls op{std::move(urls), {}};
    auto reply = op.reply.get_future();
    PW_TRY_VOID(store_->send(std::move(op)), "");
    return storage::writer::await_reply(reply, "dropped");
  }

  std::optional<storage::writer::Store> store_;
  std::optional<storage::writer::WriterHandle> writer_;
  std::optional<fetcher::Fetcher> fetcher_;
  // Built from fetcher_'s client, so it is declared after fetcher_ and destroyed before it.
  std::optional<robots::RobotsCache> robots_;
  std::string base_;
};

// Owns the folder and the server, while each test makes its TestContext as a local. The context is
// thus destroyed, and its writer joined, before the crawl file's folder goes away.
class WorkerTest : public testing::Test {
 protected:
  WorkerTest() {
    // Both disallowed paths are on the one server, so whether the rules are applied depends on the
    // host name used to reach it.
    server_.on("/robots.txt", Response::html("User-agent: *\nDisallow: /blocked\nDisallow: /ext-blocked\n"));
  }
  std::string at(std::string_view path) const { return server_.url(path); }
  // Reaches the same server under a host name that the fetcher's internal check does not accept.
  std::string external(std::string_view path) const {
    return "http://localhost:" + std::to_string(server_.port()) + std::string(path);
  }
  std::string status_of(TestContext& ctx, std::int64_t id) {
    const auto r = ctx.query("SELECT status || '|' || type FROM urls WHERE id = " + std::to_string(id));
    return r.empty() ? "" : r[0];
  }
  // Joins the response columns into one text, with a dash for each NULL. An empty result means
  // that there is no response row at all, which differs from a row full of dashes.
  std::string response_of(TestContext& ctx, std::int64_t id) {
    const auto r = ctx.query(
        "SELECT ifnull(status_code, '-') || '|' || ifnull(error, '-') || '|' || redirect_count || '|' ||"
        " ifnull(final_url_id, '-') || '|' || ifnull(final_status_code, '-') || '|' || ifnull(content_type, '-') || '|' ||"
        " ifnull(cut, '-') FROM responses"
        " WHERE url_id = " +
        std::to_string(id));
    return r.empty() ? "" : r[0];
  }
  // Filtering by path keeps the robots.txt requests, which go to the same log, out of the
  // comparison.
  std::vector<std::string> methods(std::string_view path) const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      if (r.path == path) out.push_back(r.method);
    }
    return out;
  }

  pagewick_test::TempDir dir_;
  TestServer server_;
};

TEST_F(WorkerTest, FinishesEachKindOfUrl) {
  server_.on("/page", Response{.headers = {{"Content-Type", "text/html"}}, .body = "<p>hi</p>"});
  server_.on("/img.png", Response{.headers = {{"Content-Type", "image/png"}}, .body = "PNG"});
  server_.on("/doc", Response{.headers = {{"Content-Type", "application/pdf"}}, .body = "%PDF"});
  server_.on("/untyped.png", Response{.body = "raw"});
  server_.on("/busy", Response{.status = 503});
  // 6 << 20 is 6,291,456 bytes, one MiB above the 5 MiB at which the body is expected to be cut.
  server_.on("/huge", Response{.headers = {{"Content-Type", "text/html"}}, .body = std::string(6 << 20, 'h')});
  server_.on("/ext-blocked", Response{.headers = {{"Content-Type", "text/html"}}, .body = "<p>x</p>"});
  server_.on("/sts", Response{.headers = {{"Content-Type", "image/png"}, {"Strict-Transport-Security", "max-age=9"}}});
  int refused_port;
  {
    // The server lives only for this block. Its port is a real one that nothing listens on
    // afterwards, so connecting to it is refused.
    TestServer gone;
    refused_port = gone.port();
  }
  struct Case {
    std::string url;
    ResourceType type;
    bool internal;
    std::string status;    // "status|type" of the urls row
    std::string response;  // "status|error|redirects|final id|final status|content type|cut"
    std::vector<std::string> methods;  // requests for the path
    bool page;  // handed to page processing
  };
  const std::vector<Case> cases = {
      {at("/page"), ResourceType::Html, true, "done|html", "200|-|0|-|-|text/html|-", {"GET"}, true},
      // Cut at max_response_bytes: analysed from what was kept, and marked
      // as cut, not as failed.
      {at("/huge"), ResourceType::Html, true, "done|html", "200|-|0|-|-|text/html|body cut at 5 MiB", {"GET"}, true},
      {at("/img.png"), ResourceType::Image, true, "done|image", "200|-|0|-|-|image/png|-", {"HEAD"}, false},
      {at("/doc"), ResourceType::Html, true, "done|pdf", "200|-|0|-|-|application/pdf|-", {"GET"}, false},
      {at("/untyped.png"), ResourceType::Image, true, "done|image", "200|-|0|-|-|-|-", {"HEAD"}, false},
      {at("/busy"), ResourceType::Html, true, "done|html", "503|-|0|-|-|-|-", {"GET"}, false},
      {at("/blocked"), ResourceType::Html, true, "skipped|html", "-|Blocked by robots.txt|0|-|-|-|-", {}, false},
      // robots.txt binds only internal URLs: an external one is fetched, HEAD first.
      {external("/ext-blocked"), ResourceType::Html, false, "done|html", "200|-|0|-|-|text/html|-", {"HEAD"}, false},
      // HSTS over plain http is not the host's policy.
      {at("/sts"), ResourceType::Image, true, "done|image", "200|-|0|-|-|image/png|-", {"HEAD"}, false},
      {"http://127.0.0.1:" + std::to_string(refused_port) + "/x", ResourceType::Html, true, "error|html",
       "-|Connection refused|0|-|-|-|-", {}, false},
  };
  TestContext ctx(dir_, server_);
  std::uint64_t fetched = 0, errors = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The log and the recorded calls are cleared for each case, but the context is shared, so its
    // counters keep adding up and are compared with running totals.
    server_.clear_log();
    ctx.pages.clear();
    ctx.done.clear();
    const FrontierItem item = ctx.item(c.url, c.type, c.internal);
    // Success here means that the outcome was stored, not that the fetch worked: the blocked and
    // refused URLs return a value too.
    ASSERT_TRUE(process_url(ctx, item).has_value());
    EXPECT_EQ(status_of(ctx, item.id), c.status);
    EXPECT_EQ(response_of(ctx, item.id), c.response);
    const std::string path(url::parse(c.url)->pathname());
    EXPECT_EQ(methods(path), c.methods);
    EXPECT_EQ(ctx.pages.size(), c.page ? 1u : 0u);
    const bool blocked = c.status.starts_with("skipped");
    EXPECT_EQ(ctx.done.size(), blocked ? 0u : 1u);  // a blocked URL is no finished fetch
    fetched += blocked ? 0 : 1;
    // Only a fetch without an answer counts as an error; the 503 is a finished fetch with status
    // done.
    errors += c.status.starts_with("error") ? 1 : 0;
    EXPECT_EQ(ctx.crawled_.load(), fetched);
    EXPECT_EQ(ctx.errors_.load(), errors);
  }
  // Of the ten cases nine are fetched, as the blocked one is not, and eight of those are internal.
  EXPECT_EQ(ctx.internal_crawled_.load(), fetched - 1);  // all but the external one
  EXPECT_TRUE(ctx.query("SELECT * FROM host_meta").empty());
}

// Follows /start to /middle to /end and checks that the response and both hops belong to /start,
// while the targets are merely registered.
TEST_F(WorkerTest, RedirectChainsAreStoredUnderTheFetchedUrl) {
  server_.on("/start", Response::redirect(301, "/middle"));
  server_.on("/middle", Response::redirect(302, "/end"));
  server_.on("/end", Response{.headers = {{"Content-Type", "text/html"}}, .body = "<p>end</p>"});
  TestContext ctx(dir_, server_);
  const FrontierItem item = ctx.item(at("/start"));
  ASSERT_TRUE(process_url(ctx, item).has_value());
  // at(0) throws if the target was never registered, which ends the test here instead of comparing
  // against a made-up id.
  const std::string middle = ctx.query("SELECT id FROM urls WHERE url = '" + at("/middle") + "'").at(0);
  const std::string end = ctx.query("SELECT id FROM urls WHERE url = '" + at("/end") + "'").at(0);
  // The URL's own answer (its own headers: the redirect has no type), and
  // where its chain ended beside it.
  EXPECT_EQ(response_of(ctx, item.id), "301|-|2|" + end + "|200|-|-");
  const std::string from = std::to_string(item.id);
  // from_url_id is /start in both rows, also for the second hop, which /middle answered. The
  // status is that of the redirect leading to the target: 301 to /middle, 302 to /end.
  EXPECT_EQ(ctx.query("SELECT from_url_id, to_url_id, hop, status_code FROM redirects ORDER BY hop"),
            (std::vector<std::string>{from + "|" + middle + "|1|301", from + "|" + end + "|2|302"}));
  // The targets stay queued although the chain has already passed through them; only the item
  // given to process_url is marked done.
  EXPECT_EQ(ctx.query("SELECT discovered_via, depth, status FROM urls WHERE id IN (" + middle + ", " + end + ")"),
            (std::vector<std::string>{"redirect|2|queued", "redirect|2|queued"}));
  EXPECT_TRUE(ctx.pages.empty());  // the body after a redirect is not read
  EXPECT_EQ(status_of(ctx, item.id), "done|html");
}

TEST_F(WorkerTest, BadUrlsAndStoppedRunsStoreNothingElse) {
  TestContext ctx(dir_, server_);
  // The open bracket makes the host unparsable, so no request can be made. Unlike a refused
  // connection, this leaves no response row, no url_done call and no crawled count, only the error
  // status.
  FrontierItem bad = ctx.item("http://[broken/");
  ASSERT_TRUE(process_url(ctx, bad).has_value());
  EXPECT_EQ(ctx.query("SELECT status FROM urls WHERE id = " + std::to_string(bad.id)),
            std::vector<std::string>{"error"});
  EXPECT_EQ(response_of(ctx, bad.id), "");
  EXPECT_TRUE(ctx.done.empty());
  EXPECT_EQ(ctx.crawled_.load(), 0u);

  // A stop while the fetch waits leaves the URL "fetching" for the loop to requeue.
  server_.on("/slow-gate", Response::html("ok"));
  const FrontierItem item = ctx.item(at("/slow-gate"));
  // The token is cancelled before process_url starts, so the call returns the cancelled error and
  // the row keeps the queued status it was registered with.
  ctx.cancel_.cancel();
  const Status st = process_url(ctx, item);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind(), ErrorKind::cancelled);
  EXPECT_EQ(status_of(ctx, item.id), "queued|html");  // untouched by the worker
  EXPECT_EQ(response_of(ctx, item.id), "");
}

}  // namespace
}  // namespace pagewick_core::crawler
