// The rule catalogue, one row per rule, grouped as the catalogue is: each
// row builds a small crawl file through the writer holding a URL that must
// carry the rule's issue and one that must not, audits it whole, and checks
// both (and the flagged URL's detail, when the row gives one).
//
// Adding a rule's test is adding a row to kCases. The builder's default
// page is unremarkable, so a row edits only what its rule looks at.

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audit_test_support.h"
#include "pagewick_core/analyzer/rules.h"
#include "support/crawl_builder.h"
#include "support/temp_dir.h"

namespace pagewick_core::analyzer {
namespace {

using models::DiscoveredVia;
using models::LinkKind;
using models::ResourceType;
using pagewick_test::CrawlBuilder;
using storage::writer::WriteOp;
using testing::issue_detail;

// The two URLs a row's fixture names.
struct Pair {
  std::int64_t flagged = 0;
  std::int64_t clean = 0;
};

// A page edit pointing the page's canonical at another URL.
pagewick_test::PageEdit canonical_to(std::string url, std::int64_t target) {
  return [url = std::move(url), target](models::PageRow& page) {
    page.canonical = url;
    page.canonical_url_id = target;
  };
}

struct RuleCase {
  const char* rule;
  std::function<Pair(CrawlBuilder&)> build;
  std::optional<std::string> detail;  // of the flagged URL's issue; unchecked when absent
  config::CrawlConfig config = {};
};

const std::vector<RuleCase>& cases() {
  static const std::vector<RuleCase> kCases = {
      // ---- responses, redirects and transport ----
      {"response.4xx",
       [](CrawlBuilder& b) {
         Pair p{.clean = b.page("https://a.test/")};
         p.flagged = b.url("https://a.test/gone");
         b.response(p.flagged, [](auto& r) { r.status_code = 404; });
         // A rate-limited answer is not a client error.
         const auto limited = b.url("https://a.test/busy");
         b.response(limited, [](auto& r) { r.status_code = 429; });
         return p;
       },
       "HTTP 404"},
      {"response.rate_limited",
       [](CrawlBuilder& b) {
         Pair p{.clean = b.page("https://a.test/")};
         // External URLs count too.
         p.flagged = b.url("https://b.test/busy");
         b.response(p.flagged, [](auto& r) { r.status_code = 429; });
         return p;
       },
       "NULL"},
      {"response.5xx",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         Pair p{.flagged = b.url("https://a.test/broken")};
         b.response(p.flagged, [](auto& r) { r.status_code = 503; });
         p.clean = b.url("https://b.test/broken");
         b.response(p.clean, [](auto& r) { r.status_code = 500; });
         return p;
       },
       "HTTP 503"},
      {"response.error",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         auto failed = [](const char* error) {
           return [error](auto& r) {
             r.status_code.reset();
             r.error = error;
           };
         };
         Pair p{.flagged = b.url("https://a.test/timeout")};
         b.response(p.flagged, failed("Timeout was reached"));
         // Failed redirect following is a redirect loop, not a connection error.
         p.clean = b.url("https://a.test/loop");
         b.response(p.clean, failed("redirect loop"));
         b.response(b.url("https://a.test/private"), failed("Blocked by robots.txt"));
         return p;
       },
       "Timeout was reached"},
      {"response.slow",
       [](CrawlBuilder& b) {
         Pair p{.clean = b.page("https://a.test/")};
         p.flagged = b.page("https://a.test/slow", {}, [](auto& r) { r.response_ms = 1600; });
         return p;
       },
       R"({"response_ms":1600})"},
      {"redirect.chain",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         return Pair{
             .flagged = b.page("https://a.test/twice", {}, [](auto& r) { r.redirect_count = 2; }),
             .clean = b.page("https://a.test/once", {}, [](auto& r) { r.redirect_count = 1; })};
       },
       R"({"hops":2})"},
      {"redirect.loop",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         auto failed = [](const char* error) {
           return [error](auto& r) {
             r.status_code = 301;
             r.error = error;
           };
         };
         Pair p{.flagged = b.url("https://a.test/spin")};
         b.response(p.flagged, failed("too many redirects (>10)"));
         p.clean = b.url("https://a.test/timeout");
         b.response(p.clean, failed("Timeout was reached"));
         return p;
       },
       "NULL"},
      {"redirect.temp_internal",
       [](CrawlBuilder& b) {
         const auto home = b.page("https://a.test/");
         const auto middle = b.url("https://a.test/middle");
         Pair p{.flagged = b.url("https://a.test/old"), .clean = b.url("https://a.test/moved")};
         b.response(p.flagged, [](auto& r) { r.redirect_count = 2; });
         b.response(p.clean, [](auto& r) { r.redirect_count = 1; });
         b.send(WriteOp::PutRedirects{{{p.flagged, middle, 1, 301},
                                       {p.flagged, home, 2, 302},
                                       {p.clean, home, 1, 301}}});
         return p;
       },
       R"({"status":302})"},
      {"redirect.meta_refresh",
       [](CrawlBuilder& b) {
         auto refresh = [](auto& page) { page.meta_refresh = "https://a.test/new"; };
         return Pair{.flagged = b.page("https://a.test/", refresh),
                     .clean = b.page("https://a.test/new")};
       },
       R"({"target":"https://a.test/new"})"},
      {"redirect.to_4xx",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         auto redirected_to = [](std::uint16_t status) {
           return [status](auto& r) {
             r.redirect_count = 1;
             r.status_code = status;
           };
         };
         Pair p{.flagged = b.url("https://a.test/to-gone"),
                .clean = b.url("https://a.test/to-busy")};
         b.response(p.flagged, redirected_to(410));
         // A rate-limited answer is not a broken target.
         b.response(p.clean, redirected_to(429));
         return p;
       },
       R"({"final_status":410})"},
      {"http.mixed_content",
       [](CrawlBuilder& b) {
         Pair p{.flagged = b.page("https://a.test/"), .clean = b.page("https://a.test/links")};
         const auto logo = b.url("http://a.test/logo.png", {.type = ResourceType::Image});
         b.link(p.flagged, logo, [](auto& l) { l.kind = LinkKind::Image; });
         // A plain-HTTP anchor loads nothing into the page.
         b.link(p.clean, b.url("http://a.test/old"));
         return p;
       },
       R"({"resource":"http://a.test/logo.png"})"},
      {"http.http_url",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         Pair p{.flagged = b.page("http://a.test/plain")};
         // Never fetched: no response to judge.
         p.clean = b.url("http://a.test/queued");
         return p;
       },
       "NULL"},

      // ---- titles, descriptions and headings ----
      {"title.missing",
       [](CrawlBuilder& b) {
         Pair p{.clean = b.page("https://a.test/")};
         p.flagged = b.page("https://a.test/untitled", [](auto& page) { page.title = ""; });
         // A meta refresh page needs no title.
         b.page("https://a.test/refresh", [](auto& page) {
           page.title.reset();
           page.meta_refresh = "0; url=/";
         });
         return p;
       },
       "NULL"},
      {"title.duplicate",
       [](CrawlBuilder& b) {
         auto same = [](auto& page) { page.title = "Shared title of two indexable pages"; };
         Pair p{.flagged = b.page("https://a.test/", same)};
         b.page("https://a.test/copy", same);
         // The clean page shares it too, but is not indexable and does not count.
         p.clean = b.page("https://a.test/hidden", [&](auto& page) {
           same(page);
           page.indexable = false;
         });
         return p;
       },
       R"({"title":"Shared title of two indexable pages","matches":1})"},
      {"title.too_long",
       [](CrawlBuilder& b) {
         return Pair{.flagged = b.page("https://a.test/",
                                       [](auto& page) {
                                         page.title_len = 61;
                                         page.title_px = 500;
                                       }),
                     .clean = b.page("https://a.test/limit", [](auto& page) {
                       page.title_len = 60;
                       page.title_px = 580;
                     })};
       },
       R"({"pixels":500,"chars":61})"},
      {"title.too_short",
       [](CrawlBuilder& b) {
         auto chars = [](std::uint32_t n) { return [n](auto& page) { page.title_len = n; }; };
         return Pair{.flagged = b.page("https://a.test/", chars(29)),
                     .clean = b.page("https://a.test/limit", chars(30))};
       },
       R"({"chars":29})"},
      {"title.same_as_h1",
       [](CrawlBuilder& b) {
         return Pair{.flagged = b.page("https://a.test/",
                                       [](auto& page) { page.h1_1 = page.title; }),
                     .clean = b.page("https://a.test/case", [](auto& page) {
                       page.title = "Garden Guide";
                       page.h1_1 = "Garden guide";
                     })};
       },
       "NULL"},
      {"title.multiple",
       [](CrawlBuilder& b) {
         return Pair{.flagged = b.page("https://a.test/", [](auto& page) { page.title_count = 2; }),
                     .clean = b.page("https://a.test/one")};
       },
       R"({"count":2})"},
      {"meta_desc.missing",
       [](CrawlBuilder& b) {
         return Pair{.flagged = b.page("https://a.test/",
                                       [](auto& page) { page.meta_description = ""; }),
                     .clean = b.page("https://a.test/refresh", [](auto& page) {
                       page.meta_description.reset();
                       page.meta_refresh = "https://a.test/";
                     })};
       },
       "NULL"},
      {"meta_desc.duplicate",
       [](CrawlBuilder& b) {
         auto same = [](auto& page) { page.meta_description = "One description for many pages."; };
         Pair p{.flagged = b.page("https://a.test/", same)};
         b.page("https://a.test/copy", same);
         b.page("https://a.test/copy-2", same);
         p.clean = b.page("https://a.test/hidden", [&](auto& page) {
           same(page);
           page.indexable = false;
         });
         return p;
       },
       R"({"matches":2})"},
      {"meta_desc.too_long",
       [](CrawlBuilder& b) {
         return Pair{.flagged = b.page("https://a.test/",
                                       [](auto& page) {
                                         page.meta_desc_len = 100;
                                         page.meta_desc_px = 991;
                                       }),
                     .clean = b.page("https://a.test/limit", [](auto& page) {
                       page.meta_desc_len = 155;
                       page.meta_desc_px = 990;
                     })};
       },
       R"({"pixels":991,"chars":100})"},
      {"meta_desc.too_short",
       [](CrawlBuilder& b) {
         return Pair{
             .flagged = b.page("https://a.test/", [](auto& page) { page.meta_desc_len = 69; }),
             // An empty description is missing, not short.
             .clean = b.page("https://a.test/empty", [](auto& page) {
               page.meta_description = "";
               page.meta_desc_len = 0;
             })};
       },
       R"({"chars":69})"},
      {"meta_desc.multiple",
       [](CrawlBuilder& b) {
         return Pair{
             .flagged = b.page("https://a.test/", [](auto& page) { page.meta_desc_count = 3; }),
             .clean = b.page("https://a.test/one")};
       },
       R"({"count":3})"},
      {"h1.missing",
       [](CrawlBuilder& b) {
         auto no_h1 = [](auto& page) {
           page.h1_1.reset();
           page.h1_count = 0;
         };
         return Pair{.flagged = b.page("https://a.test/", no_h1),
                     .clean = b.page("https://a.test/refresh", [&](auto& page) {
                       no_h1(page);
                       page.meta_refresh = "https://a.test/";
                     })};
       },
       "NULL"},
      {"h1.multiple",
       [](CrawlBuilder& b) {
         return Pair{.flagged = b.page("https://a.test/", [](auto& page) { page.h1_count = 2; }),
                     .clean = b.page("https://a.test/one")};
       },
       R"({"count":2})"},
      {"h1.duplicate",
       [](CrawlBuilder& b) {
         auto same = [](auto& page) { page.h1_1 = "Welcome"; };
         Pair p{.flagged = b.page("https://a.test/", same)};
         b.page("https://a.test/copy", same);
         p.clean = b.page("https://a.test/hidden", [&](auto& page) {
           same(page);
           page.indexable = false;
         });
         return p;
       },
       R"({"matches":1})"},
      {"heading.skip_level",
       [](CrawlBuilder& b) {
         return Pair{.flagged = b.page("https://a.test/",
                                       [](auto& page) { page.headings_skip_level = true; }),
                     .clean = b.page("https://a.test/ordered")};
       },
       "NULL"},
      {"h2.missing",
       [](CrawlBuilder& b) {
         auto no_h2_words = [](std::uint32_t words) {
           return [words](auto& page) {
             page.h2_1.reset();
             page.h2_2.reset();
             page.h2_count = 0;
             page.word_count = words;
           };
         };
         return Pair{.flagged = b.page("https://a.test/", no_h2_words(301)),
                     .clean = b.page("https://a.test/short", no_h2_words(300))};
       },
       R"({"words":301})"},

      // ---- canonicals, indexability, sitemaps and links ----
      {"canonical.missing",
       [](CrawlBuilder& b) {
         auto no_canonical = [](auto& page) {
           page.canonical.reset();
           page.canonical_url_id.reset();
           page.canonical_count = 0;
         };
         return Pair{.flagged = b.page("https://a.test/", no_canonical),
                     .clean = b.page("https://a.test/hidden", [&](auto& page) {
                       no_canonical(page);
                       page.indexable = false;
                     })};
       },
       "NULL"},
      {"canonical.non_indexable_target",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         // A target that answered 429 is no page to index; one never fetched
         // is unknown.
         const auto busy = b.url("https://a.test/busy");
         b.response(busy, [](auto& r) { r.status_code = 429; });
         const auto unfetched = b.url("https://a.test/unfetched");
         return Pair{.flagged = b.page("https://a.test/a",
                                       canonical_to("https://a.test/busy", busy)),
                     .clean = b.page("https://a.test/b",
                                     canonical_to("https://a.test/unfetched", unfetched))};
       },
       R"({"target":"https://a.test/busy"})"},
      {"canonical.chain",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         const auto end = b.page("https://a.test/end");
         const auto via = b.page("https://a.test/via", canonical_to("https://a.test/end", end));
         return Pair{.flagged = b.page("https://a.test/start",
                                       canonical_to("https://a.test/via", via)),
                     .clean = via};
       },
       R"({"via":"https://a.test/via"})"},
      {"canonical.multiple",
       [](CrawlBuilder& b) {
         auto two = [](auto& page) { page.canonical_count = 2; };
         return Pair{.flagged = b.page("https://a.test/", two),
                     .clean = b.page("https://a.test/one")};
       },
       R"({"count":2})"},
      {"canonical.conflicting",
       [](CrawlBuilder& b) {
         return Pair{.flagged = b.page("https://a.test/",
                                       [](auto& page) {
                                         page.canonical_count = 2;
                                         page.canonical_conflicting = true;
                                       }),
                     // Two canonicals naming one URL do not conflict.
                     .clean = b.page("https://a.test/same",
                                     [](auto& page) { page.canonical_count = 2; })};
       },
       R"({"count":2})"},
      {"canonical.fragment",
       [](CrawlBuilder& b) {
         return Pair{.flagged = b.page("https://a.test/",
                                       [](auto& page) { page.canonical = "https://a.test/#top"; }),
                     .clean = b.page("https://a.test/plain")};
       },
       R"({"canonical":"https://a.test/#top"})"},
      {"canonical.relative",
       [](CrawlBuilder& b) {
         return Pair{.flagged = b.page("https://a.test/",
                                       [](auto& page) { page.canonical = "/about"; }),
                     // The scheme test ignores case.
                     .clean = b.page("https://a.test/about",
                                     [](auto& page) { page.canonical = "HTTPS://a.test/about"; })};
       },
       R"({"canonical":"/about"})"},
      {"canonical.outside_crawl",
       [](CrawlBuilder& b) {
         const auto home = b.page("https://a.test/");
         const auto elsewhere = b.page("https://b.test/original");
         return Pair{.flagged = b.page("https://a.test/copy",
                                       canonical_to("https://b.test/original", elsewhere)),
                     .clean = b.page("https://a.test/alias",
                                     canonical_to("https://a.test/", home))};
       },
       R"({"target":"https://b.test/original"})"},
      {"index.noindex",
       [](CrawlBuilder& b) {
         auto not_indexable = [](const char* reason) {
           return [reason](auto& page) {
             page.indexable = false;
             page.non_indexable_reason = reason;
           };
         };
         return Pair{.flagged = b.page("https://a.test/", not_indexable("noindex (X-Robots-Tag)")),
                     .clean = b.page("https://a.test/moved", not_indexable("Redirected"))};
       },
       R"x({"reason":"noindex (X-Robots-Tag)"})x"},
      {"index.noindex_in_sitemap",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         Pair p{.flagged = b.page("https://a.test/old", {}, [](auto& r) { r.redirect_count = 1; })};
         // 429 says nothing about the URL.
         p.clean = b.url("https://a.test/busy");
         b.response(p.clean, [](auto& r) { r.status_code = 429; });
         b.sitemap("https://a.test/sitemap.xml", {p.flagged, p.clean});
         return p;
       },
       "NULL"},
      {"index.nofollow_page",
       [](CrawlBuilder& b) {
         // "none" is a directive of its own, not any value that holds the word.
         return Pair{.flagged = b.page("https://a.test/",
                                       [](auto& page) { page.meta_robots = "noarchive, NONE"; }),
                     .clean = b.page("https://a.test/images", [](auto& page) {
                       page.meta_robots = "max-image-preview:none";
                     })};
       },
       R"({"directives":"noarchive, NONE"})"},
      {"index.blocked_robots",
       [](CrawlBuilder& b) {
         const auto home = b.page("https://a.test/");
         auto blocked = [](auto& r) {
           r.status_code.reset();
           r.error = "Blocked by robots.txt";
         };
         Pair p{.flagged = b.url("https://a.test/private"),
                .clean = b.url("https://a.test/private.png", {.type = ResourceType::Image})};
         b.response(p.flagged, blocked);
         b.response(p.clean, blocked);
         b.link(home, p.flagged);
         // Only anchors count.
         b.link(home, p.clean, [](auto& l) { l.kind = LinkKind::Image; });
         return p;
       },
       "NULL"},
      {"sitemap.orphan",
       [](CrawlBuilder& b) {
         const auto home = b.page("https://a.test/");
         Pair p{.flagged = b.page("https://a.test/listed"),
                .clean = b.page("https://a.test/linked")};
         // Its link to itself links it from nowhere; a nofollow anchor still
         // links the other.
         b.link(p.flagged, p.flagged);
         b.link(home, p.clean, [](auto& l) { l.nofollow = true; });
         b.sitemap("https://a.test/sitemap.xml", {p.flagged, p.clean});
         return p;
       },
       "NULL"},
      {"sitemap.multiple",
       [](CrawlBuilder& b) {
         Pair p{.flagged = b.page("https://a.test/"), .clean = b.page("https://a.test/once")};
         b.sitemap("https://a.test/sitemap-1.xml", {p.flagged, p.clean});
         b.sitemap("https://a.test/sitemap-2.xml", {p.flagged});
         return p;
       },
       R"({"sitemaps":2})"},
      {"sitemap.too_many_urls",
       [](CrawlBuilder& b) {
         Pair p{.flagged = b.page("https://a.test/")};
         // A second start URL: the issue goes on the first only.
         p.clean = b.page("https://a.test/shop", {}, {}, {.via = DiscoveredVia::Start});
         b.sitemap("https://a.test/sitemap-index.xml", {}, [](auto& s) {
           s.is_index = true;
           s.url_count = 60000;
         });
         for (const char* name : {"https://a.test/sitemap-1.xml", "https://a.test/sitemap-2.xml"}) {
           b.sitemap(name, {}, [](auto& s) { s.url_count = 50000; });
         }
         return p;
       },
       R"({"sitemap":"https://a.test/sitemap-1.xml","urls":50000})"},
      {"sitemap.missing_indexable",
       [](CrawlBuilder& b) {
         const auto home = b.page("https://a.test/");
         Pair p{.flagged = b.page("https://a.test/unlisted")};
         // No sitemap of this site is meant to list another site's page.
         p.clean = b.page("https://b.test/");
         b.sitemap("https://a.test/sitemap.xml", {home});
         return p;
       },
       "NULL"},
      {"link.orphan",
       [](CrawlBuilder& b) {
         const auto home = b.page("https://a.test/");
         Pair p{.flagged = b.page("https://a.test/sponsored"),
                .clean = b.page("https://b.test/sponsor")};
         // Nofollow anchors are no inlinks; the external page is no orphan of
         // this site.
         b.link(home, p.flagged, [](auto& l) { l.nofollow = true; });
         b.link(home, p.clean, [](auto& l) { l.nofollow = true; });
         return p;
       },
       "NULL"},
      {"link.deep",
       [](CrawlBuilder& b) {
         // Depth comes from the audit's own search over the links.
         std::int64_t previous = b.page("https://a.test/");
         std::vector<std::int64_t> level;
         for (int depth = 1; depth <= 4; ++depth) {
           level.push_back(b.page("https://a.test/level-" + std::to_string(depth)));
           b.link(previous, level.back());
           previous = level.back();
         }
         return Pair{.flagged = level[3], .clean = level[2]};
       },
       R"({"depth":4})"},
      {"link.internal_nofollow",
       [](CrawlBuilder& b) {
         const auto home = b.page("https://a.test/");
         Pair p{.flagged = b.page("https://a.test/a"), .clean = b.page("https://a.test/b")};
         auto nofollow = [](auto& l) { l.nofollow = true; };
         b.link(p.flagged, home, nofollow);
         b.link(p.clean, b.url("https://b.test/"), nofollow);
         return p;
       },
       "NULL"},
      {"link.broken_internal",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         Pair p{.flagged = b.page("https://a.test/a"), .clean = b.page("https://a.test/b")};
         const auto gone = b.url("https://a.test/gone");
         b.response(gone, [](auto& r) { r.status_code = 404; });
         const auto blocked = b.url("https://a.test/private");
         b.response(blocked, [](auto& r) {
           r.status_code.reset();
           r.error = "Blocked by robots.txt";
         });
         b.link(p.flagged, gone);
         b.link(p.flagged, gone);
         b.link(p.clean, blocked);
         return p;
       },
       R"({"broken_links":2})"},
      {"link.broken_external",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         Pair p{.flagged = b.page("https://a.test/a"), .clean = b.page("https://a.test/b")};
         const auto gone = b.url("https://b.test/gone");
         b.response(gone, [](auto& r) { r.status_code = 404; });
         const auto down = b.url("https://c.test/");
         b.response(down, [](auto& r) {
           r.status_code.reset();
           r.error = "Could not resolve host";
         });
         b.link(p.flagged, gone);
         b.link(p.clean, down);
         return p;
       },
       R"({"broken_links":1})"},
      {"link.empty_anchor",
       [](CrawlBuilder& b) {
         const auto home = b.page("https://a.test/");
         Pair p{.flagged = b.page("https://a.test/a"), .clean = b.page("https://a.test/b")};
         b.link(p.flagged, home, [](auto& l) { l.anchor_text = ""; });
         b.link(p.clean, home, [](auto& l) {
           l.anchor_text.reset();
           l.alt_text = "Home";
         });
         return p;
       },
       "NULL"},
      {"link.generic_anchor",
       [](CrawlBuilder& b) {
         const auto home = b.page("https://a.test/");
         Pair p{.flagged = b.page("https://a.test/a"), .clean = b.page("https://a.test/b")};
         b.link(p.flagged, home, [](auto& l) { l.anchor_text = " Read More "; });
         b.link(p.clean, home, [](auto& l) { l.anchor_text = "read more!"; });
         return p;
       },
       R"({"anchor":" Read More "})"},
      {"link.no_internal_outlinks",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         Pair p{.flagged = b.page("https://a.test/dead-end"), .clean = b.page("https://b.test/")};
         // An external page's links to its own site are no dead end here.
         b.link(p.clean, b.url("https://b.test/more"));
         return p;
       },
       "NULL"},
      {"link.localhost",
       [](CrawlBuilder& b) {
         Pair p{.flagged = b.page("https://a.test/"), .clean = b.page("http://127.0.0.1:8080/")};
         const auto dev = b.url("http://localhost:3000/app.js", {.type = ResourceType::Js});
         b.link(p.flagged, dev, [](auto& l) { l.kind = LinkKind::Script; });
         b.link(p.clean, dev, [](auto& l) { l.kind = LinkKind::Script; });
         return p;
       },
       R"({"target":"http://localhost:3000/app.js"})"},
      {"link.non_indexable_inlinks_only",
       [](CrawlBuilder& b) {
         const auto home = b.page("https://a.test/");
         const auto hidden =
             b.page("https://a.test/hidden", [](auto& page) { page.indexable = false; });
         Pair p{.flagged = b.page("https://a.test/a"), .clean = b.page("https://a.test/b")};
         b.link(hidden, p.flagged);
         // Its own "#top" link vouches for nothing.
         b.link(p.flagged, p.flagged);
         b.link(hidden, p.clean);
         b.link(home, p.clean);
         return p;
       },
       "NULL"},
      {"link.too_many",
       [](CrawlBuilder& b) {
         const auto home = b.page("https://a.test/");
         Pair p{.flagged = b.page("https://a.test/a"), .clean = b.page("https://a.test/b")};
         for (int i = 0; i < 300; ++i) {
           b.link(p.flagged, home);
           b.link(p.clean, home);
         }
         b.link(p.flagged, home);
         return p;
       },
       R"({"links":301})"},

      // ---- images, content and hreflang ----

      // ---- URLs ----
      {"url.uppercase",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         return Pair{.flagged = b.page("https://a.test/About-Us"),
                     .clean = b.page("https://b.test/About-Us")};  // external
       },
       "NULL"},
      {"url.underscore",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         return Pair{.flagged = b.page("https://a.test/garden_tools"),
                     .clean = b.page("https://a.test/garden-tools?sort=a_z")};
       },
       "NULL"},
      {"url.parameters",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         return Pair{.flagged = b.page("https://b.test/list?"),  // external pages count
                     .clean = b.page("https://a.test/list?page=2",
                                     [](auto& page) { page.indexable = false; })};
       },
       R"({"query":""})"},
      {"url.too_long",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         const std::string base = "https://a.test/";  // 15 characters
         return Pair{.flagged = b.page(base + std::string(101, 'x')),
                     .clean = b.page(base + std::string(100, 'y'))};
       },
       R"({"length":116})"},
      {"url.non_ascii",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         return Pair{.flagged = b.page("https://a.test/caf%C3%A9"),
                     .clean = b.page("https://a.test/menu?name=caf%C3%A9")};
       },
       "NULL"},
      {"url.space",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         return Pair{.flagged = b.page("https://a.test/garden%20tools"),
                     .clean = b.page("https://a.test/find?q=garden%20tools")};
       },
       "NULL"},
      {"url.repetitive_path",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         return Pair{.flagged = b.page("https://a.test/blog/2024/Blog"),
                     .clean = b.page("https://a.test/blog/post")};
       },
       "NULL"},
      {"url.internal_search",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         return Pair{.flagged = b.page("https://a.test/find?page=2&q=shoes"),
                     .clean = b.page("https://a.test/list?ids=1")};
       },
       R"({"query":"page=2&q=shoes"})"},
      {"url.tracking_parameters",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         // "utm_" is matched as it stands, its "_" no wildcard.
         return Pair{.flagged = b.page("https://a.test/offer?UTM_source=news"),
                     .clean = b.page("https://a.test/offer?utmost=1")};
       },
       R"({"query":"UTM_source=news"})"},
      {"url.multiple_slashes",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         return Pair{.flagged = b.page("https://a.test/shop//item"),
                     .clean = b.page("https://a.test/shop/item?next=//x")};
       },
       "NULL"},

      // ---- structured data, security, validation and mobile ----

      // ---- JavaScript rendering, pagination, AMP and accessibility ----

      // ---- mobile audit ----
  };
  return kCases;
}

class CatalogueRow : public ::testing::TestWithParam<RuleCase> {};

TEST_P(CatalogueRow, FlagsOneUrlAndNotTheOther) {
  const RuleCase& c = GetParam();
  pagewick_test::TempDir dir;
  Pair pair;
  {
    CrawlBuilder builder(dir.crawl_file());
    pair = c.build(builder);
    builder.finish();
  }
  testing::AuditSink sink;
  testing::audit(dir.crawl_file(), sink, c.config);
  EXPECT_EQ(sink.errors(), std::vector<std::string>{});
  storage::Db db = testing::open_for_audit(dir.crawl_file());
  auto flagged = issue_detail(db, pair.flagged, c.rule);
  ASSERT_TRUE(flagged.has_value()) << "the URL that must carry the issue has none";
  if (c.detail) {
    EXPECT_EQ(*flagged, *c.detail);
  }
  EXPECT_EQ(issue_detail(db, pair.clean, c.rule), std::nullopt)
      << "the URL that must not carry the issue has it";
}

// Every SQL rule of the catalogue has its row.
TEST(CatalogueRules, EverySqlRuleHasARow) {
  for (const Rule* rule : rules::all()) {
    if (!dynamic_cast<const SqlRule*>(rule)) continue;
    bool found = false;
    for (const RuleCase& c : cases()) found |= rule->id() == c.rule;
    EXPECT_TRUE(found) << rule->id() << " has no row in catalogue_test.cpp";
  }
}

std::string case_name(const ::testing::TestParamInfo<RuleCase>& info) {
  std::string name = info.param.rule;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Catalogue, CatalogueRow, ::testing::ValuesIn(cases()), case_name);

}  // namespace
}  // namespace pagewick_core::analyzer
