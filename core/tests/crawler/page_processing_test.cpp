// Page processing within whole crawls: a small site on the loopback test
// server crawled in spider mode, its pages, links, depths and per-page rows
// read back from the crawl file.

#include "pagewick_core/crawler/page_processing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../storage/storage_test_util.h"
#include "crawl_test_support.h"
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
using testing::PipelineRun;
using testing::RecordingSink;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Wraps the given markup in a full document declared as English, which the text checks rely on.
// The header list is assigned, not appended to, so there is one Content-Type; extra headers such
// as X-Robots-Tag or Link follow it.
Response html(std::string head, std::string body, pagewick_test::Headers extra = {}) {
  Response r = Response::html("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">" + head +
                              "</head><body>" + body + "</body></html>");
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  r.headers.insert(r.headers.end(), extra.begin(), extra.end());
  return r;
}

// The extra text lands right after the closing quote of href, so it must bring its own leading
// space, as in " rel=\"nofollow\"". The anchor text is "to " plus the href, which the link rows
// are compared with.
std::string link_to(std::string_view href, std::string_view extra = "") {
  return "<a href=\"" + std::string(href) + "\"" + std::string(extra) + ">to " + std::string(href) + "</a> ";
}

// Home (0) → sections and odd cases (1) → /a's twenty pages (2).
class SiteCrawlTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so both servers already have their addresses and
  // external_.url can be written into the home page.
  SiteCrawlTest() {
    // This rule is what makes /private/secret a skipped URL: the home page links to it, but it
    // must not be requested.
    server_.on("/robots.txt", Response{.headers = {{"Content-Type", "text/plain"}},
                                       .body = "User-agent: *\nDisallow: /private/\n"});
    // The parts of this page feed later checks: the canonical to itself keeps it indexable, the
    // two links to /a show that repeats are kept, and the three needles are what the source search
    // counts.
    server_.on("/", html("<title>Home</title><link rel=\"canonical\" href=\"/\">"
                         "<link rel=\"stylesheet\" href=\"/s.css\">"
                         "<link rel=\"alternate\" hreflang=\"de\" href=\"/de\">",
                         "<nav>" + link_to("/a") + link_to("/b") + link_to("/c") + "</nav><main>" + link_to("/n") + link_to("/x-robots") +
                             link_to("/missing") + link_to("/old") + link_to("/private/secret") + link_to("/nf", " rel=\"nofollow\"") +
                             link_to(external_.url("/x")) + "<img src=\"/logo.png\" alt=\"Logo\">" +
                             "<p>needle needle needle</p></main><footer>" + link_to("/a") + "</footer>"));
    std::string section;
    // Every article links back to / and /a. The twenty links to / together with the one from /b
    // make up the 21 inlinks expected for the home page.
    for (int k = 1; k <= 20; ++k) {
      const std::string path = "/a/" + std::to_string(k);
      section += link_to(path);
      server_.on(path, html("<title>Article " + std::to_string(k) + "</title>", link_to("/") + link_to("/a")));
    }
    server_.on("/a", html("<title>Articles</title><script type=\"application/ld+json\">"
                          "{\"@context\":\"https://schema.org\",\"@type\":\"Organization\",\"name\":\"X\"}"
                          "</script>",
                          section));
    // A canonical naming another page makes /b non-indexable, although it answers 200 and is
    // crawled like the rest.
    server_.on("/b", html("<title>B</title><link rel=\"canonical\" href=\"/a\">", link_to("/")));
    // Nothing links to /c2, so it can be found only through this refresh, and /c itself becomes
    // non-indexable because of it.
    server_.on("/c", html("<title>C</title><meta http-equiv=\"refresh\" content=\"0; url=/c2\">", ""));
    server_.on("/c2", html("<title>C2</title>", ""));
    server_.on("/n", html("<title>N</title><meta name=\"robots\" content=\"noindex\">", ""));
    // The directive is addressed to googlebot, yet it is expected to count for this crawl and make
    // the page non-indexable.
    server_.on("/x-robots", html("<title>XR</title>", "", {{"X-Robots-Tag", "googlebot: noindex"}}));
    server_.on("/de", html("<title>DE</title>", ""));
    server_.on("/missing", Response{.status = 404, .body = "no"});
    // Nothing links to /a2 either, so its row must come from following this redirect.
    server_.on("/old", Response::redirect(301, "/a2"));
    server_.on("/a2", html("<title>A2</title>", ""));
    server_.on("/nf", html("<title>NF</title>", ""));
    server_.on("/private/secret", html("<title>S</title>", ""));
    server_.on("/s.css", Response{.headers = {{"Content-Type", "text/css"}}, .body = "p{}"});
    server_.on("/logo.png", Response{.headers = {{"Content-Type", "image/png"}}, .body = "png"});
    // The link to /y is bait: a row for it would mean that the external page had been parsed.
    external_.on("/x", html("<title>Elsewhere</title>", link_to("/y")));
  }

  // One search matches and one does not, to show that a count of zero is stored too. The segment
  // pattern /a/ covers /a/1 to /a/20 but not /a itself, which lacks the final slash.
  config::CrawlConfig spider() {
    config::CrawlConfig c = loopback_config({server_.url("/")});
    c.searches = {{"needles", "needle", false}, {"nothing", "absent-text", false}};
    c.segments = {{"articles", "/a/"}};
    return c;
  }

  // "SELECT <path of u.url> <rest> AND u.url is on this server ORDER BY <order>".
  std::vector<std::string> local(storage::Db& db, const std::string& rest, std::string_view order = "u.id") {
    // SQLite's substr counts from 1, so the server's base length plus one starts at the slash of
    // the path: with a base of 21 characters the path starts at 22. The added AND needs a WHERE
    // before it, which is why callers without a condition pass "WHERE 1".
    return rows(db, "SELECT substr(u.url, " + std::to_string(server_.base_url().size() + 1) + ")" + rest +
                        " AND u.url LIKE '" + server_.base_url() + "/%' ORDER BY " + std::string(order));
  }

  TestServer server_;
  TestServer external_;
  TempDir dir_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(SiteCrawlTest, StoresUrlsLinksAndPagesOfTheSite) {
  // The crawl file is opened only after result() has returned, so the rows read below are those of
  // the finished run.
  auto outcome = PipelineRun(spider(), dir_.crawl_file(), sink_).result();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  EXPECT_EQ(outcome->reason, events::FinishReason::Completed);
  storage::Db db = must(storage::open_ro(dir_.crawl_file()));

  // Every URL of this server: depth|via|status|type|HTTP status (its own:
  // a redirect's 3xx). The depth is the audit's, over follow anchors: pages
  // found only through hreflang, a nofollow link, a meta refresh or a
  // redirect have none, nor have embedded resources.
  std::vector<std::string> expected = {
      "/|0|start|done|html|200",        "/s.css|NULL|link|done|css|200", "/de|NULL|hreflang|done|html|200",
      "/a|1|link|done|html|200",        "/b|1|link|done|html|200",       "/c|1|link|done|html|200",
      "/n|1|link|done|html|200",        "/x-robots|1|link|done|html|200", "/missing|1|link|done|html|404",
      "/old|1|link|done|html|301",      "/private/secret|1|link|skipped|html|NULL",
      "/nf|NULL|link|skipped|html|NULL",   "/logo.png|NULL|link|done|image|200",
  };
  // Articles are two follow anchors from the start, by way of /a, hence depth 2.
  for (int k = 1; k <= 20; ++k) expected.push_back("/a/" + std::to_string(k) + "|2|link|done|html|200");
  // The target of the meta refresh and that of the HTTP redirect are both recorded as found
  // through a redirect, and neither has a depth.
  expected.push_back("/c2|NULL|redirect|done|html|200");
  expected.push_back("/a2|NULL|redirect|done|html|200");
  // The LEFT JOIN keeps URLs without a response, so the two skipped ones show NULL as their HTTP
  // status and do not drop out. The order is left open, since it depends on how the fetches
  // interleave.
  EXPECT_THAT(local(db, " || '|' || ifnull(u.depth, 'NULL') || '|' || u.discovered_via || '|' || u.status || '|' || u.type || '|' ||"
                        " ifnull(r.status_code, 'NULL') FROM urls u LEFT JOIN responses r ON r.url_id = u.id WHERE 1"),
              ::testing::UnorderedElementsAreArray(expected));
  // The rows say skipped; the server's own counts prove that no request was made for the
  // disallowed page or the nofollow link.
  EXPECT_EQ(server_.count("/private/secret"), 0u);
  EXPECT_EQ(server_.count("/nf"), 0u);

  // The external page is fetched (HEAD first) but never analysed, so its own
  // link is never found.
  EXPECT_THAT(rows(db, "SELECT depth, is_internal, status FROM urls WHERE url = '" + external_.url("/x") + "'"),
              ElementsAre("1|0|done"));
  // The list is compared exactly, so it also shows that robots.txt is asked for first and that no
  // GET for /x follows the HEAD.
  std::vector<std::string> external_requests;
  for (const auto& r : external_.requests()) external_requests.push_back(r.method + " " + r.path);
  EXPECT_THAT(external_requests, ElementsAre("GET /robots.txt", "HEAD /x"));
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM urls WHERE url LIKE '%/y'"), 0);

  // The home page's links in document order, the footer repeat included,
  // with their texts (- for none).
  EXPECT_THAT(local(db, " || '|' || l.kind || '|' || l.position || '|' || l.nofollow || '|' ||"
                        " ifnull(l.anchor_text, '-') || '|' || ifnull(l.alt_text, '-') || '|' || ifnull(l.rel, '-')"
                        " FROM links l JOIN urls u ON u.id = l.to_url_id WHERE l.from_url_id = 1",
                    "l.id"),
              ElementsAre("/|canonical|head|0|-|-|canonical", "/s.css|stylesheet|head|0|-|-|stylesheet",
                          "/de|hreflang|head|0|-|-|alternate", "/a|anchor|nav|0|to /a|-|-", "/b|anchor|nav|0|to /b|-|-",
                          "/c|anchor|nav|0|to /c|-|-", "/n|anchor|content|0|to /n|-|-",
                          "/x-robots|anchor|content|0|to /x-robots|-|-", "/missing|anchor|content|0|to /missing|-|-",
                          "/old|anchor|content|0|to /old|-|-",
                          "/private/secret|anchor|content|0|to /private/secret|-|-",
                          "/nf|anchor|content|1|to /nf|-|nofollow", "/logo.png|image|content|0|-|Logo|-",
                          "/a|anchor|footer|0|to /a|-|-"));
  // The body of /a holds nothing but the twenty article links, so there is one link row for each.
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM links WHERE from_url_id = (SELECT id FROM urls WHERE url = '" +
                               server_.url("/a") + "')"),
            20);

  // Page rows: title, indexability and its reason, segment.
  EXPECT_THAT(local(db, " || '|' || p.title || '|' || p.indexable || '|' || ifnull(p.non_indexable_reason, '-') ||"
                        " '|' || ifnull(p.segment, '-') FROM pages p JOIN urls u ON u.id = p.url_id WHERE"
                        " u.url NOT LIKE '%/a/%'"),
              ::testing::UnorderedElementsAreArray(
                  {"/|Home|1|-|-", "/de|DE|1|-|-", "/a|Articles|1|-|-", "/b|B|0|Canonicalised to another URL|-",
                   "/c|C|0|Meta refresh redirect|-", "/n|N|0|noindex (meta robots)|-",
                   "/x-robots|XR|0|noindex (X-Robots-Tag)|-", "/c2|C2|1|-|-", "/a2|A2|1|-|-"}));
  // The pattern matches /a/7 alone: /a/17 ends in 7 but not in /a/7.
  EXPECT_EQ(scalar_text(db, "SELECT p.segment FROM pages p JOIN urls u ON u.id = p.url_id WHERE u.url LIKE '%/a/7'"),
            "articles");
  // The home page's record as analysed, not rendered.
  EXPECT_THAT(rows(db, "SELECT lang, title_len, title_px > 0, word_count > 0, length(content_hash), simhash IS NOT NULL,"
                       " images_missing_alt, rendered, js_errors, js_error_sample IS NULL, render_error IS NULL,"
                       " mobile_audited, a11y_violations FROM pages WHERE url_id = 1"),
              ElementsAre("en|4|1|1|64|1|0|0|0|1|1|0|0"));
  // The start URL is the first one stored and has id 1. Its canonical points to itself, so the
  // reference resolves to the same row.
  EXPECT_EQ(scalar_int(db, "SELECT canonical_url_id FROM pages WHERE url_id = 1"), 1);
  // /old is stored with type html like a real page, so the type alone does not earn a page row: a
  // redirect, a 404 and an image all go without.
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM pages p JOIN urls u ON u.id = p.url_id WHERE u.url LIKE '%/old'"
                           " OR u.url LIKE '%/missing' OR u.url LIKE '%.png'"),
            0)
      << "no page rows for answers whose body is not read";

  EXPECT_THAT(rows(db, "SELECT lang, href, href_url_id IS NOT NULL, source FROM hreflang WHERE url_id = 1"),
              ElementsAre("de|/de|1|html"));
  EXPECT_THAT(rows(db, "SELECT search, matches FROM source_search WHERE url_id = 1 ORDER BY search"),
              ElementsAre("needles|3", "nothing|0"));
  EXPECT_THAT(local(db, " || '|' || s.format || '|' || s.type FROM structured_data s JOIN urls u ON u.id = s.url_id"
                        " WHERE 1"),
              ElementsAre("/a|json-ld|Organization"));
  EXPECT_THAT(rows(db, "SELECT a.from_url_id, a.hop, a.status_code FROM redirects a"
                       " JOIN urls u ON u.id = a.from_url_id WHERE u.url LIKE '%/old'"),
              ::testing::SizeIs(1));

  // The audit ran on what was crawled: link metrics and issues.
  EXPECT_THAT(local(db, " || '|' || i.rule || '|' || i.detail FROM issues i JOIN urls u ON u.id = i.url_id"
                        " WHERE i.rule = 'response.4xx'"),
              ElementsAre("/missing|response.4xx|HTTP 404"));
  EXPECT_THAT(rows(db, "SELECT inlinks_count, unique_inlinks, link_score IS NOT NULL FROM pages WHERE url_id = 1"),
              ElementsAre("21|21|1"));  // from /a/1 to /a/20 and /b
}

// In list mode a page's links are recorded, their URLs stored as skipped,
// and nothing beyond the list is fetched.
TEST_F(SiteCrawlTest, ListModeRecordsLinksWithoutFollowingThem) {
  // Starts from the same settings as the spider test, so the different outcome comes from the mode
  // and the list of start URLs.
  config::CrawlConfig c = spider();
  c.mode = config::CrawlMode::List;
  c.start_urls = {server_.url("/"), server_.url("/a")};
  auto outcome = PipelineRun(c, dir_.crawl_file(), sink_).result();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  // The home page links to many more URLs, but just the two listed ones count as crawled.
  EXPECT_EQ(outcome->crawled, 2u);
  storage::Db db = must(storage::open_ro(dir_.crawl_file()));
  // Each URL found but not on the list must end as skipped. Any other status would mean that work
  // was left open when the run finished.
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM urls WHERE status NOT IN ('done', 'skipped')"), 0);
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM urls WHERE status = 'done'"), 2);
  // Listed URLs take their ids in list order, so id 2 is /a with its twenty article links.
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM links WHERE from_url_id = 2"), 20);
}

// With rendering on, an internal page is analysed as the browser left it,
// with the raw document's side, its script errors and its page-script
// results beside it; an external page is never rendered.
TEST_F(SiteCrawlTest, RenderedPagesStoreBothSides) {
  // The test needs a real browser, so without one it is skipped and does not fail.
  if (!render::imp::locate_browser(std::nullopt).has_value()) GTEST_SKIP() << "no browser installed";
  // This page gets a server of its own, because the fixture's home page has no script. The
  // fixture's external_ still supplies the outside link.
  TestServer site;
  // The script makes the two sides differ: the title is Before in the raw document and After once
  // it has run. The error is thrown from a timer, so it arises after the script itself has ended
  // and is recorded only if the page is still being watched then.
  site.on("/", html("<title>Before</title>", "<h1>Raw</h1><script>document.title = 'After';"
                                             "setTimeout(() => { throw new Error('boom'); }, 0);</script>" +
                                                 link_to(external_.url("/x"))));
  config::CrawlConfig c = loopback_config({site.url("/")});
  c.render_javascript = true;
  c.render_settle_ms = 200;
  // The spaces around the name are trimmed, as the stored extractor is js:heading. The blank
  // script leaves no row at all, neither a result nor an error.
  c.custom_js = {{" heading ", "return document.querySelector('h1').textContent;"}, {"blank", "  "}};
  auto outcome = PipelineRun(c, dir_.crawl_file(), sink_).result();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();

  storage::Db db = must(storage::open_ro(dir_.crawl_file()));
  EXPECT_THAT(rows(db, "SELECT title, rendered, raw_title, raw_h1, js_errors > 0, render_error IS NULL"
                       " FROM pages WHERE url_id = 1"),
              ElementsAre("After|1|Before|Raw|1|1"));
  EXPECT_THAT(rows(db, "SELECT extractor, position, value FROM extractions WHERE url_id = 1"),
              ElementsAre("js:heading|0|Raw"));
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM pages"), 1) << "the external page is not processed";
}

// The text checks run only when asked for, on the page's main text in the
// page's language; an empty sample is stored as no sample.
TEST(PageTextChecks, RunWhenTheConfigurationAsksForThem) {
  TestServer site;
  // The misspelt "itme" stands in the navigation, outside the main text, so it must not be
  // counted. Inside main there is one spelling error, "speling", and two grammar errors, "the the"
  // and "a error".
  site.on("/", html("<title>Mistakes</title>", "<nav>Menu itme</nav><main><p>This is the the sentence with a"
                                              " error and one speling mistake.</p></main>"));
  // A page without mistakes shows that a check that ran and found nothing leaves a count of 0 and
  // no sample.
  site.on("/clean", html("<title>Clean</title>", "<main><p>Everything here is fine.</p></main>"));
  // Both findings share one sample, joined by a middle dot. The escapes are the curly quotes and
  // that dot, which must match the stored text exactly.
  const std::string kGrammarSample = "doubled word: \u201cthe the\u201d \u00b7 a/an: \u201ca error\u201d";
  struct Case {
    bool spelling, grammar;
    std::vector<std::string> rows;  // path|spelling errors|sample|grammar errors|sample
  };
  // All four settings of the two switches are tried, so a check that ran without being asked for,
  // or one that changed the other's columns, would show.
  const Case cases[] = {
      {false, false, {"/|0|NULL|0|NULL", "/clean|0|NULL|0|NULL"}},
      {true, false, {"/|1|speling|0|NULL", "/clean|0|NULL|0|NULL"}},
      {false, true, {"/|0|NULL|2|" + kGrammarSample, "/clean|0|NULL|0|NULL"}},
      {true, true, {"/|1|speling|2|" + kGrammarSample, "/clean|0|NULL|0|NULL"}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(std::to_string(t.spelling) + std::to_string(t.grammar));
    // Each case crawls into a directory of its own, so the rows read back cannot come from the
    // case before.
    TempDir dir;
    config::CrawlConfig c = loopback_config({site.url("/"), site.url("/clean")});
    // List mode fetches just the two given pages and stores them in that order, which lets the
    // rows be compared in sequence by id.
    c.mode = config::CrawlMode::List;
    c.check_spelling = t.spelling;
    c.check_grammar = t.grammar;
    auto outcome = PipelineRun(c, dir.crawl_file(), std::make_shared<RecordingSink>()).result();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
    storage::Db db = must(storage::open_ro(dir.crawl_file()));
    // A missing sample is turned into the text NULL. An empty string stored by mistake would
    // therefore show as an empty field and fail the comparison.
    EXPECT_THAT(rows(db, "SELECT substr(u.url, " + std::to_string(site.base_url().size() + 1) +
                             "), p.spelling_errors, ifnull(p.spelling_sample, 'NULL'), p.grammar_errors,"
                             " ifnull(p.grammar_sample, 'NULL') FROM pages p JOIN urls u ON u.id = p.url_id"
                             " ORDER BY u.id"),
                ElementsAreArray(t.rows));
  }
}

// The text checks read English: a page in another language, declared by its
// lang attribute or, without one, by the language the crawl asks sites for,
// is not checked.
TEST(PageTextChecks, RunOnPagesInTheDictionariesLanguage) {
  TestServer site;
  // The attribute is pasted directly after the tag name, so a non-empty argument starts with a
  // space. The text is German, so reading it with an English dictionary is bound to report
  // spelling errors; that is how the test sees whether the check ran.
  auto page = [](std::string lang) {
    Response r = Response::html("<!doctype html><html" + lang + "><body><main><p>Dies ist ein Satz mit vielen"
                                " Fehlern: bitte nicht zaehlen.</p></main></body></html>");
    r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    return r;
  };
  site.on("/none", page(""));
  site.on("/de", page(" lang=de-DE"));
  // The upper-case value shows that the language is compared without regard to case.
  site.on("/en", page(" lang=EN"));
  struct Case {
    std::optional<std::string> accept_language;
    std::vector<std::string> rows;  // path|spelling errors found|grammar errors found
  };
  // Without a header, /none is taken as English and checked. With German first in the list it is
  // not, even though en follows with a lower weight. /de and /en give the same result in all three
  // cases, because the page's own attribute goes before the header.
  const Case cases[] = {
      {std::nullopt, {"/none|1", "/de|0", "/en|1"}},
      {"de-DE,de;q=0.9,en;q=0.5", {"/none|0", "/de|0", "/en|1"}},
      {"en-GB", {"/none|1", "/de|0", "/en|1"}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.accept_language.value_or("-"));
    TempDir dir;
    config::CrawlConfig c = loopback_config({site.url("/none"), site.url("/de"), site.url("/en")});
    c.mode = config::CrawlMode::List;
    c.check_spelling = true;
    // Without a value the headers are left as the base configuration has them, so the first case
    // tests the default language.
    if (t.accept_language) c.custom_headers = {{"Accept-Language", *t.accept_language}};
    auto outcome = PipelineRun(c, dir.crawl_file(), std::make_shared<RecordingSink>()).result();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
    storage::Db db = must(storage::open_ro(dir.crawl_file()));
    // The comparison reduces the count to 1 or 0, so the test does not depend on how many of the
    // German words the dictionary happens to know.
    EXPECT_THAT(rows(db, "SELECT substr(u.url, " + std::to_string(site.base_url().size() + 1) +
                             "), p.spelling_errors > 0 FROM pages p JOIN urls u ON u.id = p.url_id ORDER BY u.id"),
                ElementsAreArray(t.rows));
  }
}

// What the response's headers say about the page: a canonical in its Link
// header, and X-Robots-Tag directives, which bind only the crawlers they name.
TEST(PageHeaders, CanonicalLinkAndRobotsDirectivesForNamedCrawlers) {
  TestServer site;
  // The header holds two links, and only the one with rel canonical may be taken: the result must
  // be /canon, not /style.css.
  site.on("/h", html("<title>H</title>", "<p>x</p>", {{"Link", "</style.css>; rel=preload, </canon>; rel=\"canonical\""}}));
  // The tag and the header name different targets. Both are counted, the conflict is flagged, and
  // the tag's /tag is the one that is stored.
  site.on("/both", html("<link rel=canonical href=/tag>", "<p>x</p>", {{"Link", "</header>; rel=canonical"}}));
  // The directive names a crawler this one does not answer to, so the page stays indexable in
  // spite of the noindex.
  site.on("/other", html("", "<p>x</p>", {{"X-Robots-Tag", "otherbot: noindex, nofollow"}}));
  site.on("/google", html("", "<p>x</p>", {{"X-Robots-Tag", "googlebot: noindex"}}));
  // The directive is addressed to the crawler by its own name, and none stands for noindex
  // together with nofollow, so the reason reads as for a plain noindex.
  site.on("/own", html("", "<p>x</p>", {{"X-Robots-Tag", "Pagewick: none"}}));
  TempDir dir;
  config::CrawlConfig c = loopback_config(
      {site.url("/h"), site.url("/both"), site.url("/other"), site.url("/google"), site.url("/own")});
  c.mode = config::CrawlMode::List;
  auto outcome = PipelineRun(c, dir.crawl_file(), std::make_shared<RecordingSink>()).result();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  storage::Db db = must(storage::open_ro(dir.crawl_file()));
  // Used for both the page's URL and its canonical target, as the same server prefix has to be cut
  // from each.
  const std::string cut = std::to_string(site.base_url().size() + 1);
  // The second join to urls is a LEFT JOIN, so pages without a canonical keep their row and show a
  // dash. /canon and /tag are not on the list, yet their ids resolve, which shows that canonical
  // targets get URL rows of their own.
  EXPECT_THAT(rows(db, "SELECT substr(u.url, " + cut + "), ifnull(p.canonical, '-'), p.canonical_count,"
                       " p.canonical_conflicting, ifnull(substr(cu.url, " + cut + "), '-'), p.indexable,"
                       " ifnull(p.non_indexable_reason, '-') FROM pages p JOIN urls u ON u.id = p.url_id"
                       " LEFT JOIN urls cu ON cu.id = p.canonical_url_id ORDER BY u.id"),
              ElementsAre("/h|/canon|1|0|/canon|0|Canonicalised to another URL",
                          "/both|/tag|2|1|/tag|0|Canonicalised to another URL",
                          "/other|-|0|0|-|1|-",
                          "/google|-|0|0|-|0|noindex (X-Robots-Tag)",
                          "/own|-|0|0|-|0|noindex (X-Robots-Tag)"));
}

// AI extraction within a crawl: every page the meta robots do not keep out
// is asked, a failing provider leaves error rows and the crawl goes on, and
// the AI rows live beside the page's other extraction rows.
TEST_F(SiteCrawlTest, AiAnswersAreStoredPerPageAndPrompt) {
  TestServer provider;
  // Plays the AI provider. It reads the page's URL out of the prompt and picks its answer by path,
  // so each stored row can be traced back to the page that was asked about.
  provider.on("/v1/chat/completions", [](const pagewick_test::Request& r) {
    const auto body = nlohmann::json::parse(r.body);
    const std::string user = body["messages"][1]["content"];
    // Takes the text between "URL: " and the end of that line; the 5 is the length of the marker.
    // With the marker at 0 and the newline at 20, it takes 15 characters from position 5.
    const std::string url = user.substr(user.find("URL: ") + 5, user.find('\n', user.find("URL: ")) - user.find("URL: ") - 5);
    // Two ways to fail: /b gets a server error whose message should reach the row, and /de gets a
    // 200 with a body that does not parse. Both must end as error rows without stopping the crawl.
    if (url.ends_with("/b")) return Response{.status = 500, .body = R"({"error":"overloaded"})"};
    if (url.ends_with("/de")) return Response{.status = 200, .body = "not json"};
    nlohmann::json reply;
    // Answers with the last part of the path, so the home page gives "about /" and /a/7 gives
    // "about /7".
    reply["choices"] = nlohmann::json::array({{{"message", {{"content", "about " + url.substr(url.rfind('/'))}}}}});
    return Response{.headers = {{"Content-Type", "application/json"}}, .body = reply.dump()};
  });
  config::CrawlConfig c = spider();
  c.ai.enabled = true;
  c.ai.provider = config::AiProvider::Ollama;
  c.ai.model = "tiny";
  // The base URL has no path, while the handler above listens on /v1/chat/completions, so the
  // crawler has to add that path itself.
  c.ai.base_url = provider.base_url();
  c.ai.prompts = {{"Topic", "What is this page about?"}};
  // An ordinary extractor runs beside the prompt, to show that both kinds of rows survive for the
  // same page.
  c.extractors = {{"heading", config::ExtractorKind::Css, "title", std::nullopt, false}};
  auto outcome = PipelineRun(c, dir_.crawl_file(), sink_).result();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  // The two failed answers must not change how the run ends.
  EXPECT_EQ(outcome->reason, events::FinishReason::Completed);

  storage::Db db = must(storage::open_ro(dir_.crawl_file()));
  EXPECT_THAT(local(db, " || '|' || e.extractor || '|' || e.value FROM extractions e JOIN urls u ON u.id = e.url_id"
                        " WHERE u.url NOT LIKE '%/a/%' AND e.extractor LIKE 'ai:%'"),
              ::testing::UnorderedElementsAreArray({"/|ai:Topic|about /", "/a|ai:Topic|about /a",
                                                    "/b|ai:Topic|error: 500 Internal Server Error: overloaded",
                                                    "/c|ai:Topic|about /c", "/c2|ai:Topic|about /c2",
                                                    "/de|ai:Topic|error: AI response was not JSON",
                                                    "/x-robots|ai:Topic|about /x-robots",
                                                    "/a2|ai:Topic|about /a2"}))
      << "/n says noindex in its meta robots and is not asked";
  // The articles are counted apart from the exact list above, one answer for each of the twenty.
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM extractions e JOIN urls u ON u.id = e.url_id"
                           " WHERE u.url LIKE '%/a/%' AND e.extractor = 'ai:Topic' AND e.value LIKE 'about /%'"),
            20);
  // One replacement per page carries both sets: neither deletes the other.
  EXPECT_THAT(rows(db, "SELECT extractor, position, value FROM extractions WHERE url_id = 1 ORDER BY extractor"),
              ElementsAre("ai:Topic|0|about /", "heading|0|Home"));
  // /n has no AI row but still has its heading, so being kept from the provider does not cost a
  // page its other extractions.
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM extractions WHERE extractor = 'heading'"),
            scalar_int(db, "SELECT COUNT(*) FROM pages"));

  // Without a key an OpenAI-compatible provider cannot be asked: the run is refused.
  c.ai.provider = config::AiProvider::OpenAi;
  // The refused run gets its own directory and leaves the crawl file read above untouched.
  TempDir other;
  auto refused = PipelineRun(c, other.crawl_file(), std::make_shared<RecordingSink>()).result();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().chain(), "AI: an API key is required for this provider");
}

TEST(CountMatches, CountsNonOverlappingMatchesUpToTheLimit) {
  struct Case {
    const char* pattern;
    std::string text;
    std::uint32_t limit;
    std::uint32_t count;
  };
  // In "aaaaa" the pattern aa matches at 0 and 2, and the single a left over is no match. The row
  // with 25000 matches stops at the limit. For "é", two bytes long, x* matches before and after it
  // but not between the bytes. The last text is split into two literals because "\xffb" would be
  // read as one escape.
  const Case cases[] = {
      {"aa", "aaaaa", 100, 2},
      {"needle", "no match here", 100, 0},
      {"x", std::string(25000, 'x'), kMaxSearchMatches, kMaxSearchMatches},
      {"b*", "abba", 100, 3},  // "", "bb", "" at the end; the empty one after "bb" is skipped
      {"é", "ééé", 2, 2},
      {"x*", "é", 100, 2},
      {"x*", "a\xff" "b", 100, 4},  // an empty match at each character, an ill-formed byte being one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto re = config::Regex::compile(c.pattern, true);
    ASSERT_TRUE(re.has_value());
    EXPECT_EQ(count_matches(*re, c.text, c.limit), c.count);
  }
}

TEST(HreflangRows, TakeTheIdOfTheFirstHreflangLinkWithTheSameUrl) {
  // Dereferences the parse result directly, so it must be given text that parses.
  auto u = [](std::string_view s) { return *url::parse(s); };
  // Two languages share one URL and must share one id. The third entry has no parsed URL, so it
  // can match no link, but its row is kept with the href as written.
  const std::vector<parser::ParsedHreflang> entries = {
      {"de", "/de", u("https://e.test/de")}, {"fr", "/de", u("https://e.test/de")}, {"x", "::", std::nullopt}};
  // The links run parallel to the ids 10, 11 and 12 passed below. Index 0 has the right URL but
  // the wrong kind and is passed over; index 1 is the first that fits, so 11 is used and 12 is
  // not.
  std::vector<parser::ParsedLink> links(3);
  links[0] = {.url = u("https://e.test/de"), .kind = models::LinkKind::Anchor};  // not an hreflang link
  links[1] = {.url = u("https://e.test/de"), .kind = models::LinkKind::Hreflang};
  links[2] = {.url = u("https://e.test/de"), .kind = models::LinkKind::Hreflang};
  const auto rows = hreflang_rows(entries, links, {10, 11, 12}, 7);
  // Asserted, not just expected, because the lines below index into the rows.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].href_url_id, 11);
  EXPECT_EQ(rows[1].href_url_id, 11);
  EXPECT_EQ(rows[2].href_url_id, std::nullopt);
  EXPECT_EQ(rows[2].href, "::");
  EXPECT_EQ(rows[0].source, "html");
  EXPECT_EQ(rows[0].url_id, 7);
}

}  // namespace
}  // namespace pagewick_core::crawler
