// Rendering within a whole crawl: a loopback site crawled with JavaScript
// rendering and both audits on, its rendered facts read back from the crawl
// file; and a render browser killed mid-crawl.

#include "pagewick_core/crawler/context.h"

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "../storage/storage_test_util.h"
#include "crawl_test_support.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace pagewick_core::crawler {
namespace {

using pagewick_test::Response;
using pagewick_test::TempDir;
using pagewick_test::TestServer;
using storage::testing::must;
using storage::testing::rows;
using storage::testing::scalar_int;
using storage::testing::scalar_text;
using testing::loopback_config;
using testing::RecordingSink;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

Response page(std::string_view title, std::string_view body, std::string_view head = "") {
  return Response::html("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
                        std::string(title) + "</title>" + std::string(head) + "</head><body>" + std::string(body) +
                        "</body></html>");
}

constexpr std::string_view kPhoneViewport = "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">";

TEST(RenderedCrawlTest, StoresWhatTheBrowserMadeOfEachPage) {
  if (!render::imp::locate_browser(std::nullopt).has_value()) GTEST_SKIP() << "no browser installed";
  TestServer site;
  TestServer elsewhere;
  // Home: its raw HTML names /flaky, /moves and an external page; its script
  // retitles it, adds a canonical, a paragraph and a link to /late, and
  // throws later. Its image has no alt text and its content overflows a phone.
  site.on("/", page("Before",
                    "<main><h1>Raw</h1><a href=\"/flaky\">flaky</a> <a href=\"/moves\">moves</a> <a href=\"" +
                        elsewhere.url("/x") + "\">away</a><img src=\"/logo.png\" width=\"10\" height=\"10\">"
                        "<div style=\"width:1200px\">wide</div></main><script>"
                        "document.title = 'After';"
                        "const l = document.createElement('link'); l.rel = 'canonical'; l.href = '/';"
                        "document.head.appendChild(l);"
                        "const p = document.createElement('p');"
                        "p.textContent = 'Words that only the browser ever sees on this page.';"
                        "document.querySelector('main').appendChild(p);"
                        "const a = document.createElement('a'); a.href = '/late'; a.textContent = 'late';"
                        "document.querySelector('main').appendChild(a);"
                        "setTimeout(() => { throw new Error('boom'); }, 0);</script>"));
  site.on("/late", page("Late", "<main><h1>Late</h1><p>Found only by the rendered home page.</p>"
                                "<a href=\"/grows\">grows</a></main>",
                        kPhoneViewport));
  // Grown by script past the size cap: its rendered DOM is cut, and with it
  // the link at its end.
  site.on("/grows", page("Grows", "<main><h1>Grows</h1></main><script>"
                                  "const m = document.querySelector('main');"
                                  "m.append(document.createElement('p'));"
                                  "m.lastChild.textContent = 'word '.repeat(20000);"
                                  "const e = document.createElement('a'); e.href = '/end'; e.textContent = 'end';"
                                  "m.append(e);</script>",
                         kPhoneViewport));
  site.on("/moves", page("Moves", "<script>location.replace('/late')</script>", kPhoneViewport));
  // The crawler's fetch gets the page; the browser's gets a closed connection.
  site.on("/flaky", std::vector<Response>{page("Flaky", "<main><h1>Flaky</h1></main>"), Response{.raw = ""}});
  site.on("/logo.png", Response{.headers = {{"Content-Type", "image/png"}}, .body = "png"});
  elsewhere.on("/x", page("Elsewhere", "<p>x</p>"));

  TempDir dir;
  config::CrawlConfig c = loopback_config({site.url("/")});
  c.render_javascript = true;
  c.render_settle_ms = 200;
  c.audit_accessibility = true;
  c.audit_mobile = true;
  c.custom_js = {{"heading", "return document.querySelector('h1').textContent;"}};
  c.max_response_bytes = 65536;
  // Run without the crawl tests' deadline: a loaded machine renders slowly,
  // and every wait of a render has a time-out of its own.
  auto outcome = pipeline::run(c, dir.crawl_file(), std::make_shared<RecordingSink>(), CrawlControl());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  storage::Db db = must(storage::open_ro(dir.crawl_file()));
  const auto id_of = [&](std::string_view path) {
    return std::to_string(scalar_int(db, "SELECT id FROM urls WHERE url = '" + site.url(path) + "'"));
  };

  // Rendered pages keep the raw side; the one the browser could not load is
  // stored from its raw HTML with the reason, and nothing of a render.
  EXPECT_THAT(rows(db, "SELECT substr(u.url, " + std::to_string(site.base_url().size() + 1) +
                           "), p.title, p.rendered, ifnull(p.raw_title, '-'), ifnull(p.raw_h1, '-'),"
                           " ifnull(p.raw_canonical, '-'), ifnull(p.canonical, '-'), p.js_errors,"
                           " ifnull(p.js_error_sample, '-'), p.mobile_audited, p.mobile_overflow"
                           " FROM pages p JOIN urls u ON u.id = p.url_id ORDER BY u.url"),
              ElementsAre("/|After|1|Before|Raw|-|/|1|Error: boom|1|1", "/flaky|Flaky|0|-|-|-|-|0|-|0|0",
                          "/grows|Grows|1|Grows|Grows|-|-|0|-|1|0", "/late|Late|1|Late|Late|-|-|0|-|1|0",
                          "/moves|Late|1|Moves|-|-|-|0|-|1|0"));
  EXPECT_THAT(scalar_text(db, "SELECT render_error FROM pages WHERE url_id = " + id_of("/flaky")),
              StartsWith("render failed: "));
  EXPECT_EQ(outcome->unrendered, 1u);

  // A rendered DOM cut at the cap is marked as a cut body is, and says so
  // as the render's note; what lay past the cut is not in the record.
  EXPECT_THAT(rows(db, "SELECT substr(u.url, " + std::to_string(site.base_url().size() + 1) +
                           "), ifnull(r.cut, '-'), ifnull(p.render_error, '-'), p.word_count > 10000 FROM responses r"
                           " JOIN urls u ON u.id = r.url_id JOIN pages p ON p.url_id = r.url_id"
                           " WHERE r.cut IS NOT NULL OR p.render_error IS NOT NULL ORDER BY u.url"),
              ElementsAre(StartsWith("/flaky|-|render failed: "),
                          "/grows|rendered DOM cut at 64 KiB|rendered DOM cut at 64 KiB|1"));
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM urls WHERE url = '" + site.url("/end") + "'"), 0);
  EXPECT_EQ(scalar_text(db, "SELECT ifnull(js_redirect, '-') FROM pages WHERE url_id = " + id_of("/moves")),
            site.url("/late"));
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM pages WHERE js_redirect IS NOT NULL"), 1);

  // The home page was analysed as rendered: the script's words and link count,
  // and /late, linked only by script, was found and crawled.
  EXPECT_THAT(rows(db, "SELECT raw_outlinks, word_count > raw_word_count FROM pages WHERE url_id = 1"),
              ElementsAre("3|1"));
  EXPECT_THAT(rows(db, "SELECT discovered_via, depth, status FROM urls WHERE url = '" + site.url("/late") + "'"),
              ElementsAre("link|1|done"));
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM links WHERE from_url_id = 1 AND to_url_id = " + id_of("/late")), 1);

  // Accessibility: the home page's rules as rows, counted on its record; the
  // clean page has neither; a page whose render failed has no audit at all.
  EXPECT_THAT(rows(db, "SELECT impact, help <> '', nodes, ',' || tags || ',' LIKE '%,wcag2a,%'"
                       " FROM accessibility WHERE url_id = 1 AND rule = 'image-alt'"),
              ElementsAre("critical|1|1|1"));
  EXPECT_THAT(rows(db, "SELECT a11y_violations = (SELECT COUNT(*) FROM accessibility WHERE url_id = 1),"
                       " a11y_critical >= 1 FROM pages WHERE url_id = 1"),
              ElementsAre("1|1"));
  for (const std::string_view path : {"/late", "/flaky"}) {
    SCOPED_TRACE(path);
    EXPECT_THAT(rows(db, "SELECT rule FROM accessibility WHERE url_id = " + id_of(path)), IsEmpty());
    EXPECT_EQ(scalar_int(db, "SELECT a11y_violations FROM pages WHERE url_id = " + id_of(path)), 0);
  }

  // Page scripts: one row per rendered page, none for the failed render.
  EXPECT_THAT(rows(db, "SELECT url_id, extractor, position, value FROM extractions ORDER BY url_id"),
              ElementsAre("1|js:heading|0|Raw", id_of("/moves") + "|js:heading|0|Late",
                          id_of("/late") + "|js:heading|0|Late", id_of("/grows") + "|js:heading|0|Grows"));
  EXPECT_THAT(rows(db, "SELECT url FROM urls WHERE id IN (SELECT url_id FROM pages)"),
              ::testing::Not(Contains(elsewhere.url("/x"))))
      << "an external page is neither rendered nor analysed";
}

// The browser killed, or stopped (alive, answering nothing), while it
// renders a page: that page is stored from its raw HTML, the browser is
// started again for the pages after it, a bounded number of times, and the
// run tells how many pages went unrendered.
TEST(RenderedCrawlTest, ABrowserKilledMidCrawlIsStartedAgainAndTheRunSaysWhatWentUnrendered) {
  if (!render::imp::locate_browser(std::nullopt).has_value()) GTEST_SKIP() << "no browser installed";
  struct Case {
    std::string name;
    std::set<int> killing;  // the pages whose image kills the browser
    std::vector<std::string> unrendered;
    std::vector<std::string> warnings;
    int signal = SIGKILL;
  };
  const std::string again = "the render browser stopped and was started again (restart ";
  const std::string hung = "the render browser stopped answering and was started again (restart ";
  const Case cases[] = {
      {"once", {3}, {"/p/3"}, {again + "1 of 3)"}},
      {"past the bound",
       {1, 2, 3, 4, 5},
       {"/p/1", "/p/2", "/p/3", "/p/4", "/p/5"},
       {again + "1 of 3)", again + "2 of 3)", again + "3 of 3)",
        "the render browser stopped again after 3 restarts; the pages still to crawl are not rendered"}},
      // The bound is the one above: a hung browser counts as a dead one.
      {"hanging", {2}, {"/p/2"}, {hung + "1 of 3)"}, SIGSTOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer site;
    std::string links;
    for (int i = 1; i <= 5; ++i) links += "<a href=\"/p/" + std::to_string(i) + "\">" + std::to_string(i) + "</a>";
    site.on("/", page("Home", links));
    for (int i = 1; i <= 5; ++i) {
      const std::string image = c.killing.count(i) ? "<img src=\"/die.png\" alt=\"\">" : "";
      site.on("/p/" + std::to_string(i), page("Page " + std::to_string(i), "<p>text</p>" + image));
    }
    // Asked for by the browser only, while it loads the page.
    site.on("/die.png", [signal = c.signal](const pagewick_test::Request&) {
      for (const int pid : pagewick_test::child_group_leaders(::getpid())) ::kill(pid, signal);
      return Response{.headers = {{"Content-Type", "image/png"}}, .body = "png"};
    });

    TempDir dir;
    config::CrawlConfig config = loopback_config({site.url("/")});
    config.concurrency = 1;  // one page at a time: each kill hits one render
    config.render_javascript = true;
    config.render_settle_ms = 0;
    // A stopped browser fails its render by this time-out.
    if (c.signal == SIGSTOP) config.render_timeout_ms = 5000;
    auto sink = std::make_shared<RecordingSink>();
    auto outcome = pipeline::run(config, dir.crawl_file(), sink, CrawlControl());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
    storage::Db db = must(storage::open_ro(dir.crawl_file()));

    const std::string path = "substr(u.url, " + std::to_string(site.base_url().size() + 1) + ")";
    std::vector<std::string> unrendered;
    for (const std::string& row : rows(db, "SELECT " + path + " FROM pages p JOIN urls u ON u.id = p.url_id"
                                             " WHERE p.rendered = 0 AND p.render_error IS NOT NULL ORDER BY u.url")) {
      unrendered.push_back(row);
    }
    EXPECT_EQ(unrendered, c.unrendered);
    EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM pages WHERE rendered = 1"), 6 - static_cast<int>(c.unrendered.size()));
    EXPECT_EQ(outcome->unrendered, c.unrendered.size());
    std::vector<std::string> warnings;
    std::optional<std::uint64_t> finished_unrendered;
    for (const events::CrawlEvent& e : sink->events()) {
      if (auto* w = std::get_if<events::CrawlEvent::Warning>(&e.kind)) warnings.push_back(w->message);
      if (auto* f = std::get_if<events::CrawlEvent::Finished>(&e.kind)) finished_unrendered = f->unrendered;
    }
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(finished_unrendered, c.unrendered.size());
    // The file says it too, for a crawl opened later.
    EXPECT_THAT(rows(db, "SELECT value FROM crawl_meta WHERE key = 'unrendered_pages'"),
                ElementsAre(std::to_string(c.unrendered.size())));
    EXPECT_EQ(testing::lifecycle(sink->names()).back(), "finished:completed");
    // Nothing of the killed browsers is left running.
    EXPECT_THAT(pagewick_test::child_group_leaders(::getpid()), IsEmpty());
  }
}

}  // namespace
}  // namespace pagewick_core::crawler
