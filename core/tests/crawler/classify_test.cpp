// Link classification: what a discovered URL becomes (rewritten text, host,
// scope, provisional type, depth) and whether it is queued or only recorded.

#include "pagewick_core/crawler/classify.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace pagewick_core::crawler {
namespace {

using models::DiscoveredVia;
using models::LinkKind;
using models::ResourceType;

// Builds a compiled config from one start URL plus a case's own change. Passing `nullptr` gives an
// empty `std::function`, which tests false, so the case then runs on the default settings.
// EXPECT_TRUE doesn't leave the function, and the error chain is evaluated only when compiling
// failed.
config::CompiledConfig compiled(const std::function<void(config::CrawlConfig&)>& change) {
  config::CrawlConfig c;
  // Set before `change` runs, so a case could still replace it. The tables rely on this host: URLs
  // on site.test are expected to be internal, those on other.test external.
  c.start_urls = {"https://site.test/"};
  if (change) change(c);
  auto out = c.compile();
  EXPECT_TRUE(out.has_value()) << out.error().chain();
  return std::move(out).value();
}

// Takes absolute URLs only, as there is no base to resolve against. The text goes into the failure
// message because the caller's case may not be traced yet.
url::Url parsed(std::string_view text) {
  auto u = url::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return std::move(u).value();
}

// Filled by position, so a new field belongs at the end: put in the middle, it would shift the
// values of the rows below. A row may stop early, and the defaults then still get checked: they
// describe a plain link on a depth 0 page that is queued as internal HTML at depth 1.
struct Case {
  const char* name;
  std::function<void(config::CrawlConfig&)> config;
  const char* url;
  LinkKind kind = LinkKind::Anchor;
  // Depth of the page the link was found on. Absent means unknown, and the result's depth is then
  // expected to be absent as well, not 0.
  std::optional<std::uint32_t> parent_depth = 0;
  bool nofollow = false;
  // Expected:
  bool queue = true;
  bool internal = true;
  ResourceType type = ResourceType::Html;  // what an extensionless path is
  std::optional<std::uint32_t> depth = 1;
  const char* stored = nullptr;  // the stored text when it is not `url`
  // An input although it follows the expected values: it is handed to `classify` and must also
  // come back unchanged in the result.
  DiscoveredVia via = DiscoveredVia::Link;
};

// Runs one row through `classify` and compares each field of the result. With EXPECT instead of
// ASSERT, one wrong field doesn't hide the others or end the table.
void check(const Case& t) {
  SCOPED_TRACE(t.name);
  const config::CompiledConfig config = compiled(t.config);
  const models::NewUrl u = classify(config, parsed(t.url), t.kind, t.parent_depth, t.via, t.nofollow);
  // Compared with the text as the row spells it, not with the parsed form, so a row's URL must
  // already be written the way it is stored, including the slash after a bare host.
  EXPECT_EQ(u.url, t.stored ? t.stored : t.url);
  EXPECT_EQ(u.queue, t.queue);
  EXPECT_EQ(u.is_internal, t.internal);
  EXPECT_EQ(u.type.as_str(), t.type.as_str());
  EXPECT_EQ(u.depth, t.depth);
  EXPECT_EQ(u.discovered_via, t.via);
  // `classify` gets the parent's depth but nothing that identifies the parent, so this field has
  // to be left empty.
  EXPECT_FALSE(u.discovered_from.has_value());
}

// A link's depth is its parent's plus one, and an internal URL is queued while that is no more
// than `max_depth`: with a limit of 3, parent 2 gives 3 and is queued, parent 3 gives 4 and is
// only recorded. A redirect keeps the parent's depth, so 3 stays 3 and is still queued. The limit
// doesn't apply to external URLs, hence depth 41 queued under a limit of 1.
TEST(Classify, ScopeAndDepth) {
  const Case cases[] = {
      {"internal page", nullptr, "https://site.test/a", LinkKind::Anchor, 0, false, true, true},
      {"external with external links off is recorded only",
       [](auto& c) { c.crawl_external_links = false; }, "https://other.test/", LinkKind::Anchor, 0, false, false,
       false},
      {"external far below max_depth is queued when external links are on", [](auto& c) { c.max_depth = 1; },
       "https://other.test/deep", LinkKind::Anchor, 40, false, true, false, ResourceType::Html, 41},
      {"internal one past max_depth", [](auto& c) { c.max_depth = 3; }, "https://site.test/d", LinkKind::Anchor, 3,
       false, false, true, ResourceType::Html, 4},
      {"internal at max_depth", [](auto& c) { c.max_depth = 3; }, "https://site.test/d", LinkKind::Anchor, 2, false,
       true, true, ResourceType::Html, 3},
      {"no max_depth", nullptr, "https://site.test/d", LinkKind::Anchor, 3, false, true, true, ResourceType::Html, 4},
      {"no parent depth is never held back", [](auto& c) { c.max_depth = 0; }, "https://site.test/s",
       LinkKind::Anchor, std::nullopt, false, true, true, ResourceType::Html, std::nullopt},
      {"the depth wraps as the stored 32-bit value does", nullptr, "https://site.test/w", LinkKind::Anchor,
       UINT32_MAX, false, true, true, ResourceType::Html, 0},
      // A redirect is no step: its target is queued where the redirecting URL was.
      {"redirect target of a URL at max_depth", [](auto& c) { c.max_depth = 3; }, "https://site.test/r",
       LinkKind::Anchor, 3, false, true, true, ResourceType::Html, 3, nullptr, DiscoveredVia::Redirect},
      {"redirect target of a start URL", [](auto& c) { c.max_depth = 0; }, "https://site.test/home",
       LinkKind::Anchor, 0, false, true, true, ResourceType::Html, 0, nullptr, DiscoveredVia::Redirect},
      {"redirect target of a URL past max_depth", [](auto& c) { c.max_depth = 3; }, "https://site.test/r",
       LinkKind::Anchor, 4, false, false, true, ResourceType::Html, 4, nullptr, DiscoveredVia::Redirect},
  };
  for (const Case& t : cases) check(t);
}

// With include patterns set, one match is enough: `/shop/x` passes on the second of two. A URL
// held back here keeps its usual scope, type and depth, since the rows leave those expectations at
// their defaults.
TEST(Classify, PatternsAndNofollow) {
  const Case cases[] = {
      {"exclude runs before include", [](auto& c) {
         // `/shop/sale` matches both lists, so the row fails if a matching include were enough to
         // queue it.
         c.include_patterns = {"/shop/"};
         c.exclude_patterns = {"sale"};
       },
       "https://site.test/shop/sale", LinkKind::Anchor, 0, false, false},
      {"include matched", [](auto& c) { c.include_patterns = {"/nope/", "/shop/"}; }, "https://site.test/shop/x",
       LinkKind::Anchor, 0, false, true},
      {"include not matched", [](auto& c) { c.include_patterns = {"/shop/"}; }, "https://site.test/blog/x",
       LinkKind::Anchor, 0, false, false},
      {"patterns see the whole URL, query included", [](auto& c) { c.exclude_patterns = {"^https://site\\.test/.*\\?print"}; },
       "https://site.test/a?print=1", LinkKind::Anchor, 0, false, false},
      {"patterns see the rewritten URL", [](auto& c) {
         // The parameter is gone before the patterns are tried, so `sid=` finds nothing to
         // exclude. Matching the text as discovered would hold this URL back.
         c.remove_parameters = {"sid"};
         c.exclude_patterns = {"sid="};
       },
       "https://site.test/a?sid=9", LinkKind::Anchor, 0, false, true, true, ResourceType::Html, 1,
       "https://site.test/a"},
      {"nofollow is recorded only", nullptr, "https://site.test/nf", LinkKind::Anchor, 0, true, false},
      {"nofollow followed when asked", [](auto& c) { c.follow_nofollow = true; }, "https://site.test/nf",
       LinkKind::Anchor, 0, true, true},
      {"nofollow holds back any type", nullptr, "https://site.test/doc.pdf", LinkKind::Anchor, 0, true, false, true,
       ResourceType::Pdf},
  };
  for (const Case& t : cases) check(t);
}

// Image, script and stylesheet links take their type from the link kind, even with no extension in
// the path. Other kinds go by the path, but an image, font, video or script extension there still
// gives HTML, while .pdf and .xml keep their own types. The image and CSS/JS switches therefore
// hold back page resources without touching links to such files.
TEST(Classify, ResourceKinds) {
  // Turns off a single switch, so a row that is held back shows which switch did it.
  auto no_images = [](config::CrawlConfig& c) { c.crawl_images = false; };
  auto no_assets = [](config::CrawlConfig& c) { c.crawl_css_js = false; };
  // Both switches off, for rows that must be queued regardless: if either switch applied to them,
  // they would fail.
  auto nothing_extra = [](config::CrawlConfig& c) {
    c.crawl_images = false;
    c.crawl_css_js = false;
  };
  const Case cases[] = {
      {"an image element is an image whatever its path", no_images, "https://site.test/pic", LinkKind::Image, 0,
       false, false, true, ResourceType::Image},
      {"an anchor to a .png is a page link whatever its extension", no_images, "https://site.test/File:a.png",
       LinkKind::Anchor, 0, false, true, true, ResourceType::Html},
      {"images on", nullptr, "https://site.test/pic", LinkKind::Image, 0, false, true, true, ResourceType::Image},
      {"script", no_assets, "https://site.test/app", LinkKind::Script, 0, false, false, true, ResourceType::Js},
      {"stylesheet", no_assets, "https://site.test/site", LinkKind::Stylesheet, 0, false, false, true,
       ResourceType::Css},
      {"an anchor to a font is a page link", nothing_extra, "https://site.test/f.woff2", LinkKind::Anchor, 0, false,
       true, true, ResourceType::Html},
      {"an iframe of a video is a page link", nothing_extra, "https://site.test/v.mp4", LinkKind::Iframe, 0, false,
       true, true, ResourceType::Html},
      {"a canonical to a script path is a page link", nothing_extra, "https://site.test/app.js", LinkKind::Canonical,
       0, false, true, true, ResourceType::Html},
      {"a PDF passes whatever the switches say", nothing_extra, "https://site.test/d.pdf", LinkKind::Anchor, 0,
       false, true, true, ResourceType::Pdf},
      {"an extensionless URL passes", nothing_extra, "https://site.test/page", LinkKind::Anchor, 0, false, true,
       true, ResourceType::Html},
      {"a canonical is typed by its path", nullptr, "https://site.test/feed.xml", LinkKind::Canonical, 0, false,
       true, true, ResourceType::Xml},
  };
  for (const Case& t : cases) check(t);
}

TEST(Classify, HostIsLowerCasedAndMayBeEmpty) {
  const config::CompiledConfig config = compiled(nullptr);
  const models::NewUrl upper =
      classify(config, parsed("https://WWW.Site.TEST/x"), LinkKind::Anchor, 0, DiscoveredVia::Sitemap, false);
  EXPECT_EQ(upper.host, "www.site.test");
  EXPECT_EQ(upper.discovered_via, DiscoveredVia::Sitemap);
  // A mailto URL parses but has no host. The result is an empty string, which must not count as
  // the start URL's host.
  const models::NewUrl hostless =
      classify(config, parsed("mailto:someone@site.test"), LinkKind::Anchor, 0, DiscoveredVia::Link, false);
  EXPECT_EQ(hostless.host, "");
  EXPECT_FALSE(hostless.is_internal);
}

// A page's own nofollow, as a search engine reads it for the crawler's
// agent: the generic meta and the agent's own, and X-Robots-Tag directives
// unless a name before them speaks to another agent.
TEST(PageSaysNofollow, ForTheCrawlersAgent) {
  // `metas` holds pairs of meta name and content, and an absent `x_robots_tag` means no such
  // header was sent. Agent names match in any case: `Pagewick` answers to `pagewick:` in the
  // header.
  struct NofollowCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> metas;
    std::optional<std::string> x_robots_tag;
    std::string agent;
    bool nofollow;
  };
  // A name followed by a colon owns the directives after it until another name appears. In
  // `pagewick: noarchive, otherbot: noindex, nofollow` the nofollow belongs to otherbot, so
  // Pagewick may follow. In `max-snippet: 20, nofollow` the colon only introduces a value, and the
  // nofollow still speaks to all.
  const NofollowCase cases[] = {
      {"nothing said", {}, std::nullopt, "Pagewick", false},
      {"robots meta", {{"robots", "noindex, NOFOLLOW"}}, std::nullopt, "Pagewick", true},
      {"none means nofollow too", {{"robots", "none"}}, std::nullopt, "Googlebot", true},
      {"robots meta that follows", {{"robots", "noindex, follow"}}, std::nullopt, "Pagewick", false},
      {"another agent's meta", {{"googlebot", "nofollow"}}, std::nullopt, "Pagewick", false},
      {"the agent's own meta", {{"googlebot", "nofollow"}}, std::nullopt, "Googlebot", true},
      {"header for all", {}, "noindex, nofollow", "bingbot", true},
      {"header for another agent", {}, "otherbot: noindex, nofollow", "Pagewick", false},
      {"header for this agent", {}, "otherbot: noindex, pagewick: nofollow", "Pagewick", true},
      {"header name without a space", {}, "bingbot:nofollow", "bingbot", true},
      {"a value directive is no agent", {}, "max-snippet: 20, nofollow", "Pagewick", true},
      {"a date's colons name no agent", {}, "unavailable_after: 25 Jun 2010 15:00:00 PST, nofollow", "Pagewick",
       true},
      {"the name holds up to the next one", {}, "pagewick: noarchive, otherbot: noindex, nofollow", "Pagewick",
       false},
      {"a browser agent hears only the generic words", {{"googlebot", "nofollow"}}, "googlebot: nofollow", "*",
       false},
  };
  for (const NofollowCase& t : cases) {
    // A fresh page for each row, so no meta carries over from the row before.
    parser::ParsedPage page;
    page.robots_metas = t.metas;
    EXPECT_EQ(page_says_nofollow(page, t.x_robots_tag, t.agent), t.nofollow) << t.name;
  }
}

// Several rows set two causes at once to fix which one is reported: a 404 with a meta noindex
// gives `HTTP 404`, a meta refresh wins over a meta noindex, and the meta wins over the header.
// Swapping those checks changes the stored reason even though the page stays non-indexable.
TEST(ApplyIndexability, FirstReasonThatApplies) {
  struct IndexCase {
    const char* name;
    // Absent when no response came at all, which is reported differently from an error status.
    std::optional<std::uint16_t> status = 200;
    bool redirected = false;
    bool meta_refresh = false;
    bool meta_noindex = false;
    std::optional<std::string> x_robots_tag;
    std::optional<std::string> canonical;
    std::optional<std::string> reason;  // absent: indexable
  };
  // Has a query so that the canonical rows compare more than the path. `/p/?x=1` and
  // `/p?x=1&sid=2` both count as another URL: neither the slash nor the extra parameter is
  // smoothed over.
  const std::string final_url = "https://site.test/p?x=1";
  const IndexCase cases[] = {
      {"plain page"},
      {"canonical to itself", 200, false, false, false, std::nullopt, final_url},
      {"request failed", std::nullopt, false, false, false, std::nullopt, std::nullopt, "Request failed"},
      {"not found", 404, false, false, true, std::nullopt, std::nullopt, "HTTP 404"},
      {"not modified", 304, false, false, false, std::nullopt, std::nullopt, "HTTP 304"},
      {"redirected, even with a canonical to itself", 200, true, false, false, std::nullopt, final_url, "Redirected"},
      {"meta refresh before meta noindex", 200, false, true, true, std::nullopt, std::nullopt,
       "Meta refresh redirect"},
      {"meta noindex before the header", 200, false, false, true, "noindex", std::nullopt, "noindex (meta robots)"},
      {"header noindex in any case", 200, false, false, false, "NoIndex, follow", std::nullopt,
       "noindex (X-Robots-Tag)"},
      {"header none", 200, false, false, false, "none", std::nullopt, "noindex (X-Robots-Tag)"},
      {"header for a crawler the meta rule obeys", 200, false, false, false, "googlebot: noindex", std::nullopt,
       "noindex (X-Robots-Tag)"},
      {"header for another crawler", 200, false, false, false, "otherbot: noindex, nofollow", std::nullopt},
      {"header for the crawl's own user agent", 200, false, false, false, "MyBot: none", std::nullopt,
       "noindex (X-Robots-Tag)"},
      {"the name holds up to the next one", 200, false, false, false, "otherbot: nofollow, BINGBOT: noarchive, noindex",
       std::nullopt, "noindex (X-Robots-Tag)"},
      {"a directive with a value is no crawler name", 200, false, false, false,
       "unavailable_after: 25 Jun 2010, noindex", std::nullopt, "noindex (X-Robots-Tag)"},
      {"header directive that only looks alike", 200, false, false, false, "noindex-page", std::nullopt},
      {"canonical differing by a trailing slash", 200, false, false, false, std::nullopt, "https://site.test/p/?x=1",
       "Canonicalised to another URL"},
      {"canonical keeping a parameter the rewriting removes", 200, false, false, false, std::nullopt,
       "https://site.test/p?x=1&sid=2", "Canonicalised to another URL"},
  };
  for (const IndexCase& t : cases) {
    SCOPED_TRACE(t.name);
    fetcher::FetchOutcome outcome;
    outcome.status = t.status;
    // The status stays 200, as it belongs to the final response; the hop alone must make the page
    // count as redirected.
    if (t.redirected) outcome.hops.push_back({parsed("https://site.test/old"), parsed(final_url), 301});
    outcome.x_robots_tag = t.x_robots_tag;
    parser::ParsedPage page;
    if (t.meta_refresh) page.meta_refresh_url = parsed("https://site.test/next");
    page.noindex = t.meta_noindex;
    models::PageRow row;
    // Starts from the opposite of a plain page's result. An indexable row passes only if the call
    // sets the flag and clears the old reason, so a reused row can't keep a stale verdict.
    row.indexable = false;
    row.non_indexable_reason = "stale";
    std::optional<url::Url> canonical;
    if (t.canonical) canonical = parsed(*t.canonical);
    // The agent is given in lower case while one header says `MyBot: none`, which must still
    // match. Googlebot and bingbot directives count too, though the crawl runs under another name.
    apply_indexability(row, outcome, page, parsed(final_url), canonical, "mybot");
    EXPECT_EQ(row.non_indexable_reason, t.reason);
    // The two fields move together: a row is indexable exactly when it has no reason.
    EXPECT_EQ(row.indexable, !t.reason.has_value());
  }
}

}  // namespace
}  // namespace pagewick_core::crawler
