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
#include <string_view>
#include <utility>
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
using pagewick_test::PageEdit;
using pagewick_test::UrlOptions;
using storage::writer::WriteOp;
using testing::issue_detail;

// The two URLs a row's fixture names.
struct Pair {
  // The fixture assigns both ids. This one must carry the issue, so an id left at 0 would most
  // likely fail the test. The rows use designated initializers, which C++ requires in declaration
  // order, so swapping the two fields would stop rows such as `Pair{.flagged = …, .clean = …}`
  // from compiling.
  std::int64_t flagged = 0;
  // The test asks for the absence of an issue here, so an id that belongs to no URL would satisfy
  // it without testing anything. A new row has to set it to a URL that comes as close to the rule
  // as it can without breaking it.
  std::int64_t clean = 0;
};

// A page edit pointing the page's canonical at another URL.
pagewick_test::PageEdit canonical_to(std::string url, std::int64_t target) {
  // The edit runs after this function has returned, so the closure owns the URL text and the id by
  // value. Capturing `url` by reference would leave it dangling.
  return [url = std::move(url), target](models::PageRow& page) {
    // The text and the id are set together because rows depend on both: details such as
    // `{"target":…}` show the address, while the id ties the page to the target's own record.
    page.canonical = url;
    page.canonical_url_id = target;
  };
}

// One line of the table, and the parameter of one test. `build` fills an empty crawl file and says
// which ids to look at, the whole audit then runs under `config`, and the two ids are checked
// against `rule`. Rows are aggregates, so the trailing members can be left out.
struct RuleCase {
  const char* rule;
  // Held as a function so that nothing is built when the table is created. Each test calls it once
  // with a builder on its own temporary file.
  std::function<Pair(CrawlBuilder&)> build;
  // The text is compared exactly, JSON spacing and key order included. The string "NULL" is a real
  // expectation, namely that the issue exists and its detail column is NULL, whereas an absent
  // value skips the comparison.
  std::optional<std::string> detail;  // of the flagged URL's issue; unchecked when absent
  // Handed to the audit as it stands. The rows below leave it out and so run with the default
  // limits; a row that needs another limit can set it after `detail`.
  config::CrawlConfig config = {};
};

// A row whose rule reads one page's own columns: the flagged page takes
// `flag`, the clean one `clean` (often the value just short of the rule).
std::function<Pair(CrawlBuilder&)> page_with(PageEdit flag, PageEdit clean = {}) {
  // Both edits are moved into the closure because it outlives the call, sitting in the table until
  // its test runs. An empty `clean` leaves the second page just as the builder makes it.
  return [flag = std::move(flag), clean = std::move(clean)](CrawlBuilder& b) {
    // The clean page is built first and takes the site's root address. The order shows in results:
    // a soft 404 row below expects a default title ending in "guide 2", which is the flagged
    // page's because it is the second one built.
    Pair p{.clean = b.page("https://a.test/", clean)};
    p.flagged = b.page("https://a.test/flagged", flag);
    return p;
  };
}

// Sets the response header a security header rule looks for.
using HeaderEdit = void (*)(models::ResponseRow&);

// A host of three pages, the first carrying the header and the other two
// lacking it: the host's one issue lands on its first page and counts two.
std::function<Pair(CrawlBuilder&)> host_lacking_header(HeaderEdit set_header) {
  // A plain function pointer is enough to capture, since the rows pass lambdas that capture
  // nothing and these convert to one, even when they take `auto&`.
  return [set_header](CrawlBuilder& b) {
    // The flagged page is the one that does send the header. The issue belongs to the host and is
    // merely stored on its first page, so what that page itself answers makes no difference to
    // where it goes.
    Pair p{.flagged = b.page("https://a.test/", {}, set_header)};
    // This page lacks the header and still has to come out clean, which proves that the host gets
    // one issue instead of one per page. With the third page it makes up the `"pages":2` of the
    // details.
    p.clean = b.page("https://a.test/second");
    b.page("https://a.test/third");
    return p;
  };
}

// Shorthand for a link that is not the builder's default anchor. The pagination and AMP rows use
// it, where the link's kind decides whether the rule looks at it.
void link_of_kind(CrawlBuilder& b, std::int64_t from, std::int64_t to, models::LinkKind kind) {
  b.link(from, to, [kind](models::LinkRecord& l) { l.kind = kind; });
}

// Writes one row per (rule, impact) pair for the URL. The page's own `a11y_*` totals are not
// touched, so a fixture that needs both the totals and the rule names sets the totals in its page
// edit and calls this afterwards with the page's id.
void accessibility(CrawlBuilder& b, std::int64_t url_id,
                   std::vector<std::pair<std::string, std::string>> rule_impacts) {
  std::vector<models::AccessibilityRow> rows;
  for (auto& [rule, impact] : rule_impacts) {
    models::AccessibilityRow row;
    row.url_id = url_id;
    row.rule = rule;
    row.impact = impact;
    // The details checked below show rule names and violation totals but no node counts, so one
    // node per row is enough.
    row.nodes = 1;
    rows.push_back(std::move(row));
  }
  // The rows travel as a single operation through the same writer as the rest of the fixture, so
  // `builder.finish()` covers them as well.
  b.send(storage::writer::WriteOp::ReplaceAccessibility{std::move(rows)});
}

// The single source of the rows: the test instantiation, the test names and the coverage check all
// read it. Returning a reference to one static vector keeps positions the same for all of them,
// and `case_name` depends on that.
const std::vector<RuleCase>& cases() {
  // Built on the first call and never changed afterwards. A rule may have several rows, and their
  // relative order decides their test names, so putting a new row before an older one of the same
  // rule renames the older test.
  static const std::vector<RuleCase> kCases = {
      // ---- responses, redirects and transport ----
      {"response.4xx",
       [](CrawlBuilder& b) {
         // The fixtures put pages of a.test first and treat it as the site under audit, so
         // addresses on b.test play the external ones.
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
         // The same 429 on a host outside the site is still reported. The status says all there is
         // to say, so the issue carries no detail.
         b.response(p.flagged, [](auto& r) { r.status_code = 429; });
         return p;
       },
       "NULL"},
      {"response.5xx",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         Pair p{.flagged = b.url("https://a.test/broken")};
         b.response(p.flagged, [](auto& r) { r.status_code = 503; });
         // A server error as plain as the flagged one, but on another host. It stays clean, so
         // this rule keeps to the site's own URLs, unlike the rate limit rule above.
         p.clean = b.url("https://b.test/broken");
         b.response(p.clean, [](auto& r) { r.status_code = 500; });
         return p;
       },
       "HTTP 503"},
      {"response.error",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         // Makes a response edit for a fetch that failed with the given text. The returned lambda
         // takes `auto&`, so the one factory serves each response edit in this row.
         auto failed = [](const char* error) {
           return [error](auto& r) {
             // A fetch that got no answer has no status. Leaving the builder's status in place
             // would describe a URL that both answered and failed.
             r.status_code.reset();
             r.error = error;
           };
         };
         Pair p{.flagged = b.url("https://a.test/timeout")};
         b.response(p.flagged, failed("Timeout was reached"));
         // Failed redirect following is a redirect loop, not a connection error.
         p.clean = b.url("https://a.test/loop");
         // Neither URL has a status, so the error text alone separates them. The text "redirect
         // loop" hands this one over to `redirect.loop`.
         b.response(p.clean, failed("redirect loop"));
         b.response(b.url("https://a.test/private"), failed("Blocked by robots.txt"));
         return p;
       },
       "Timeout was reached"},
      {"response.slow",
       [](CrawlBuilder& b) {
         Pair p{.clean = b.page("https://a.test/")};
         // The clean page keeps the builder's response time. The row therefore shows that 1600 ms
         // is slow and that the measured value is reported, without fixing where the limit lies.
         p.flagged = b.page("https://a.test/slow", {}, [](auto& r) { r.response_ms = 1600; });
         return p;
       },
       R"({"response_ms":1600})"},
      {"redirect.chain",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         // One redirect is acceptable and two make a chain. The detail's `hops` is the stored
         // `redirect_count`, so no redirect rows are needed here.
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
             // Both URLs get the same 301, so the status cannot decide the outcome. The rule has
             // to tell a loop from a timeout by the error text.
             r.status_code = 301;
             r.error = error;
           };
         };
         Pair p{.flagged = b.url("https://a.test/spin")};
         // The loop is recognised from the message of a fetch that gave up after too many hops,
         // whose ending "(>10)" is part of the stored text.
         b.response(p.flagged, failed("too many redirects (>10)"));
         p.clean = b.url("https://a.test/timeout");
         b.response(p.clean, failed("Timeout was reached"));
         return p;
       },
       "NULL"},
      {"redirect.temp_internal",
       [](CrawlBuilder& b) {
         const auto home = b.page("https://a.test/");
         // An intermediate stop that needs an id but no response, since it serves as the target of
         // the first hop and nothing else.
         const auto middle = b.url("https://a.test/middle");
         Pair p{.flagged = b.url("https://a.test/old"), .clean = b.url("https://a.test/moved")};
         // The counts agree with the rows sent below, two hops for the flagged URL and one for the
         // clean one, so the fixture describes a crawl that could have happened.
         b.response(p.flagged, [](auto& r) { r.redirect_count = 2; });
         b.response(p.clean, [](auto& r) { r.redirect_count = 1; });
         // Each entry gives the source, the target, the hop's place in the chain and its status.
         // The flagged URL goes 301 and then 302, and the detail reports 302, so a temporary hop
         // counts even behind a permanent one. The clean URL's only hop is a 301.
         b.send(WriteOp::PutRedirects{{{p.flagged, middle, 1, 301},
                                       {p.flagged, home, 2, 302},
                                       {p.clean, home, 1, 301}}});
         return p;
       },
       R"({"status":302})"},
      {"redirect.meta_refresh",
       [](CrawlBuilder& b) {
         auto refresh = [](auto& page) { page.meta_refresh = "https://a.test/new"; };
         // The page being refreshed gets the issue, not the page it leads to. The detail repeats
         // the stored target unchanged.
         return Pair{.flagged = b.page("https://a.test/", refresh),
                     .clean = b.page("https://a.test/new")};
       },
       R"({"target":"https://a.test/new"})"},
      {"redirect.to_4xx",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         // The URL's own answer is its 301; the rule reads where it leads.
         auto redirected_to = [](std::uint16_t status) {
           // The answer that varies is the final one. Each URL's own status stays 301, so a rule
           // that looked at `status_code` would see no difference between the two.
           return [status](auto& r) {
             r.redirect_count = 1;
             r.status_code = 301;
             r.final_status_code = status;
           };
         };
         Pair p{.flagged = b.url("https://a.test/to-gone"),
                .clean = b.url("https://a.test/to-busy")};
         // 410 instead of the usual 404 shows that the rule covers client errors more widely, and
         // the detail gives the final status, not the 301.
         b.response(p.flagged, redirected_to(410));
         // A rate-limited answer is not a broken target.
         b.response(p.clean, redirected_to(429));
         return p;
       },
       R"({"final_status":410})"},
      {"http.mixed_content",
       [](CrawlBuilder& b) {
         Pair p{.flagged = b.page("https://a.test/"), .clean = b.page("https://a.test/links")};
         // The resource type belongs to the URL and the link kind to the reference. Both say image
         // here, so the two records agree.
         const auto logo = b.url("http://a.test/logo.png", {.type = ResourceType::Image});
         // An HTTPS page loading an image over plain HTTP is the textbook case of mixed content.
         // The clean page differs in the kind of link it has, not in the scheme of its target.
         b.link(p.flagged, logo, [](auto& l) { l.kind = LinkKind::Image; });
         // A plain-HTTP anchor loads nothing into the page.
         b.link(p.clean, b.url("http://a.test/old"));
         return p;
       },
       R"({"resource":"http://a.test/logo.png"})"},
      // A site mostly plain HTTP, read from its HTTPS pages: the first
      // resource link of the page is the one its issue names.
      {"http.mixed_content",
       [](CrawlBuilder& b) {
         Pair p{.flagged = b.page("https://a.test/secure")};
         // The script is registered before the stylesheet on purpose. If the issue named the
         // resource with the lowest URL id, it would name app.js, and the expected site.css would
         // not match.
         const auto script = b.url("http://a.test/app.js", {.type = ResourceType::Js});
         const auto style = b.url("http://a.test/site.css", {.type = ResourceType::Css});
         p.clean = b.page("http://a.test/");
         // These pages link the script before any stylesheet link exists, so the earliest resource
         // link in the whole file is to app.js too. The flagged page's detail must come from its
         // own links.
         for (int i = 0; i < 3; ++i) {
           const auto plain = b.page("http://a.test/" + std::to_string(i));
           b.link(plain, script, [](auto& l) { l.kind = LinkKind::Script; });
         }
         // A page that is itself plain HTTP can load plain HTTP resources without mixing anything,
         // so this page is clean with the very link that flags the secure one.
         b.link(p.clean, style, [](auto& l) { l.kind = LinkKind::Stylesheet; });
         // Linked ahead of the script, which makes it the first resource link of this page and
         // hence the one in the detail. Swapping this line with the next would change the expected
         // text to app.js.
         b.link(p.flagged, style, [](auto& l) { l.kind = LinkKind::Stylesheet; });
         b.link(p.flagged, script, [](auto& l) { l.kind = LinkKind::Script; });
         return p;
       },
       R"({"resource":"http://a.test/site.css"})"},
      {"http.http_url",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         // Built as a page, so it has a response, and that is the one thing that sets it apart
         // from the queued URL apart from its path.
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
         // The title is present but empty, which counts as missing just as an absent one would.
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
         // Three pages end up with this title. The expected `"matches":1` counts the other
         // indexable page: neither the page itself nor the hidden one is included.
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
                                         // One character over the limit while the width stays
                                         // below it, so length alone is enough. The title text is
                                         // not changed, which shows that the rule goes by the
                                         // stored measurements.
                                         page.title_len = 61;
                                         page.title_px = 500;
                                       }),
                     .clean = b.page("https://a.test/limit", [](auto& page) {
                       // Both values sit exactly on their limits, 60 characters and 580 pixels. A
                       // comparison written as "at least" instead of "more than" would flag this
                       // page.
                       page.title_len = 60;
                       page.title_px = 580;
                     })};
       },
       R"({"pixels":500,"chars":61})"},
      {"title.too_short",
       [](CrawlBuilder& b) {
         // A small factory so that the pair differs in a single number. The title text keeps its
         // real length, since the rule reads `title_len`.
         auto chars = [](std::uint32_t n) { return [n](auto& page) { page.title_len = n; }; };
         // 30 characters is the shortest accepted length, so 29 is flagged and 30 is not.
         return Pair{.flagged = b.page("https://a.test/", chars(29)),
                     .clean = b.page("https://a.test/limit", chars(30))};
       },
       R"({"chars":29})"},
      {"title.same_as_h1",
       [](CrawlBuilder& b) {
         // Copies whatever title the builder chose into the H1, so the row does not depend on the
         // builder's wording.
         return Pair{.flagged = b.page("https://a.test/",
                                       [](auto& page) { page.h1_1 = page.title; }),
                     .clean = b.page("https://a.test/case", [](auto& page) {
                       // The two texts differ in the case of one letter. The page is clean, so the
                       // comparison is case-sensitive.
                       page.title = "Garden Guide";
                       page.h1_1 = "Garden guide";
                     })};
       },
       "NULL"},
      {"title.multiple",
       [](CrawlBuilder& b) {
         // The count is stored separately from the title text, so raising it is enough to describe
         // a page with two title elements.
         return Pair{.flagged = b.page("https://a.test/", [](auto& page) { page.title_count = 2; }),
                     .clean = b.page("https://a.test/one")};
       },
       R"({"count":2})"},
      {"meta_desc.missing",
       [](CrawlBuilder& b) {
         // As with titles, an empty description is as good as none.
         return Pair{.flagged = b.page("https://a.test/",
                                       [](auto& page) { page.meta_description = ""; }),
                     .clean = b.page("https://a.test/refresh", [](auto& page) {
                       // The description is truly absent here, so the meta refresh is what keeps
                       // the page clean.
                       page.meta_description.reset();
                       page.meta_refresh = "https://a.test/";
                     })};
       },
       "NULL"},
      {"meta_desc.duplicate",
       [](CrawlBuilder& b) {
         auto same = [](auto& page) { page.meta_description = "One description for many pages."; };
         // Three indexable pages and a hidden one share the text. The detail says 2: the two
         // copies, without this page and without the hidden one.
         Pair p{.flagged = b.page("https://a.test/", same)};
         b.page("https://a.test/copy", same);
         b.page("https://a.test/copy-2", same);
         // The clean page repeats the shared text exactly, so being not indexable is the one
         // reason it has no issue.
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
                                         // The mirror image of the long title row: 100 characters
                                         // are well within the limit and 991 pixels are one too
                                         // many, so width alone triggers the rule.
                                         page.meta_desc_len = 100;
                                         page.meta_desc_px = 991;
                                       }),
                     .clean = b.page("https://a.test/limit", [](auto& page) {
                       // Exactly 155 characters and 990 pixels, the largest values still accepted.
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
               // Text and length are cleared together so that the page does not contradict itself.
               // A length of 0 is below 69, so the rule must exclude it explicitly.
               page.meta_description = "";
               page.meta_desc_len = 0;
             })};
       },
       R"({"chars":69})"},
      {"meta_desc.multiple",
       [](CrawlBuilder& b) {
         // The detail repeats the stored number, and 3 instead of 2 shows that it is not a
         // constant.
         return Pair{
             .flagged = b.page("https://a.test/", [](auto& page) { page.meta_desc_count = 3; }),
             .clean = b.page("https://a.test/one")};
       },
       R"({"count":3})"},
      {"h1.missing",
       [](CrawlBuilder& b) {
         // Clears the text and the count together, so the result holds whichever of the two the
         // rule reads.
         auto no_h1 = [](auto& page) {
           page.h1_1.reset();
           page.h1_count = 0;
         };
         // Both pages lack an H1. The second is a meta refresh page, which is exempt here as it is
         // in the title and description rules.
         return Pair{.flagged = b.page("https://a.test/", no_h1),
                     .clean = b.page("https://a.test/refresh", [&](auto& page) {
                       no_h1(page);
                       page.meta_refresh = "https://a.test/";
                     })};
       },
       "NULL"},
      {"h1.multiple",
       [](CrawlBuilder& b) {
         // The page keeps its ordinary first H1, and the stored count is what says there is
         // another.
         return Pair{.flagged = b.page("https://a.test/", [](auto& page) { page.h1_count = 2; }),
                     .clean = b.page("https://a.test/one")};
       },
       R"({"count":2})"},
      {"h1.duplicate",
       [](CrawlBuilder& b) {
         auto same = [](auto& page) { page.h1_1 = "Welcome"; };
         // The usual pattern of the duplicate rules: one other indexable page shares the H1, so
         // the count is 1, and the hidden page neither counts nor gets an issue.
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
         // The skip is recorded as a flag on the page, so the fixture sets the flag and does not
         // need a heading structure that would produce it.
         return Pair{.flagged = b.page("https://a.test/",
                                       [](auto& page) { page.headings_skip_level = true; }),
                     .clean = b.page("https://a.test/ordered")};
       },
       "NULL"},
      {"h2.missing",
       [](CrawlBuilder& b) {
         // Removes every trace of an H2, both stored texts and the count, and sets the length of
         // the page, so that the word count is what separates the two pages.
         auto no_h2_words = [](std::uint32_t words) {
           return [words](auto& page) {
             page.h2_1.reset();
             page.h2_2.reset();
             page.h2_count = 0;
             page.word_count = words;
           };
         };
         // Short pages may do without an H2. With 300 words a page still counts as short, and 301
         // words make the missing H2 an issue.
         return Pair{.flagged = b.page("https://a.test/", no_h2_words(301)),
                     .clean = b.page("https://a.test/short", no_h2_words(300))};
       },
       R"({"words":301})"},

      // ---- canonicals, indexability, sitemaps and links ----
      {"canonical.missing",
       [](CrawlBuilder& b) {
         // The builder's page has a canonical, so the text, the resolved id and the count all have
         // to go for the page to have none.
         auto no_canonical = [](auto& page) {
           page.canonical.reset();
           page.canonical_url_id.reset();
           page.canonical_count = 0;
         };
         // The hidden page lacks a canonical just as the first does, but a page that is not
         // indexable is not asked for one.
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
         // The target has an answer but no page record. That is enough to judge it, while the
         // other target, which has neither, is left alone.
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
         // The chain is built from its end backwards, because `canonical_to` needs the target's
         // id. The builder's page names itself as canonical, so the chain stops here.
         const auto end = b.page("https://a.test/end");
         // This page points at one that names itself, which is a single step and no chain. That is
         // why it can double as the clean URL.
         const auto via = b.page("https://a.test/via", canonical_to("https://a.test/end", end));
         // start names via, and via names end, so following the canonical of this page once does
         // not reach the final page. The detail gives the stop in between.
         return Pair{.flagged = b.page("https://a.test/start",
                                       canonical_to("https://a.test/via", via)),
                     .clean = via};
       },
       R"({"via":"https://a.test/via"})"},
      {"canonical.multiple",
       [](CrawlBuilder& b) {
         auto two = [](auto& page) { page.canonical_count = 2; };
         // The count alone triggers this rule. The conflict flag stays unset, since conflicting
         // canonicals have a rule of their own.
         return Pair{.flagged = b.page("https://a.test/", two),
                     .clean = b.page("https://a.test/one")};
       },
       R"({"count":2})"},
      {"canonical.conflicting",
       [](CrawlBuilder& b) {
         // Both pages have two canonicals, so the flag is the only difference between them and the
         // count in the detail cannot be what triggers the issue.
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
         // The canonical is still the page's own address apart from the fragment, so the "#top" is
         // what gets reported.
         return Pair{.flagged = b.page("https://a.test/",
                                       [](auto& page) { page.canonical = "https://a.test/#top"; }),
                     .clean = b.page("https://a.test/plain")};
       },
       R"({"canonical":"https://a.test/#top"})"},
      {"canonical.relative",
       [](CrawlBuilder& b) {
         // The rule judges the text as it was written in the page. The id is left alone, since
         // what the address resolves to plays no part here.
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
         // The target is present in the crawl file as a complete page and still counts as outside,
         // because it is on another host. Being stored is not the same as belonging to the site.
         const auto elsewhere = b.page("https://b.test/original");
         // Both pages name some other page as canonical, so the row separates the target's host
         // from the mere fact of pointing elsewhere.
         return Pair{.flagged = b.page("https://a.test/copy",
                                       canonical_to("https://b.test/original", elsewhere)),
                     .clean = b.page("https://a.test/alias",
                                     canonical_to("https://a.test/", home))};
       },
       R"({"target":"https://b.test/original"})"},
      {"index.noindex",
       [](CrawlBuilder& b) {
         // Sets the flag and the reason together. Both pages are not indexable, so the reason's
         // text has to make the difference.
         auto not_indexable = [](const char* reason) {
           return [reason](auto& page) {
             page.indexable = false;
             page.non_indexable_reason = reason;
           };
         };
         // "Redirected" is a reason with an issue of its own elsewhere. The expected detail
         // contains `)"`, which would end an ordinary raw string early, hence the `R"x(…)x"`
         // delimiters.
         return Pair{.flagged = b.page("https://a.test/", not_indexable("noindex (X-Robots-Tag)")),
                     .clean = b.page("https://a.test/moved", not_indexable("Redirected"))};
       },
       R"x({"reason":"noindex (X-Robots-Tag)"})x"},
      {"index.noindex_in_sitemap",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         // The page itself is left indexable, and the redirect is what makes it wrong for a
         // sitemap. The rule therefore reads more than the noindex directive.
         Pair p{.flagged = b.page("https://a.test/old", {}, [](auto& r) { r.redirect_count = 1; })};
         // 429 says nothing about the URL.
         p.clean = b.url("https://a.test/busy");
         b.response(p.clean, [](auto& r) { r.status_code = 429; });
         // Both URLs are listed, so membership does not decide the outcome and the answers do.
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
         // Supplies the internal page that links to both URLs, since being blocked matters to this
         // rule when something on the site links there.
         const auto home = b.page("https://a.test/");
         auto blocked = [](auto& r) {
           r.status_code.reset();
           r.error = "Blocked by robots.txt";
         };
         Pair p{.flagged = b.url("https://a.test/private"),
                .clean = b.url("https://a.test/private.png", {.type = ResourceType::Image})};
         // The two URLs get the identical blocked answer. What remains different is their type and
         // the kind of link that leads to them.
         b.response(p.flagged, blocked);
         b.response(p.clean, blocked);
         // An ordinary anchor, the builder's default, which is what makes the blocked URL worth
         // reporting.
         b.link(home, p.flagged);
         // Only anchors count.
         b.link(home, p.clean, [](auto& l) { l.kind = LinkKind::Image; });
         return p;
       },
       "NULL"},
      {"sitemap.orphan",
       [](CrawlBuilder& b) {
         const auto home = b.page("https://a.test/");
         // Both pages go into the sitemap below and differ in their inlinks alone.
         Pair p{.flagged = b.page("https://a.test/listed"),
                .clean = b.page("https://a.test/linked")};
         // Its link to itself links it from nowhere; a nofollow anchor still
         // links the other.
         b.link(p.flagged, p.flagged);
         // This is where the rule parts ways with `link.orphan`, for which the same nofollow
         // anchor does not count as an inlink.
         b.link(home, p.clean, [](auto& l) { l.nofollow = true; });
         b.sitemap("https://a.test/sitemap.xml", {p.flagged, p.clean});
         return p;
       },
       "NULL"},
      {"sitemap.multiple",
       [](CrawlBuilder& b) {
         Pair p{.flagged = b.page("https://a.test/"), .clean = b.page("https://a.test/once")};
         // Both pages are in the first sitemap, so being listed is not the problem. The second
         // sitemap lists just the flagged one, which gives it the count of 2.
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
         // The index is built first and has the largest count, yet the detail names sitemap-1. A
         // rule that forgot to skip indexes would report this file with 60000.
         b.sitemap("https://a.test/sitemap-index.xml", {}, [](auto& s) {
           s.is_index = true;
           s.url_count = 60000;
         });
         // Two files reach the limit and a single issue results, naming the first. The value 50000
         // is already reported, so the limit itself is included.
         for (const char* name : {"https://a.test/sitemap-1.xml", "https://a.test/sitemap-2.xml"}) {
           b.sitemap(name, {}, [](auto& s) { s.url_count = 50000; });
         }
         return p;
       },
       R"({"sitemap":"https://a.test/sitemap-1.xml","urls":50000})"},
      {"sitemap.missing_indexable",
       [](CrawlBuilder& b) {
         // Listed in the sitemap below, which leaves the flagged page as the page of the site that
         // is missing from it.
         const auto home = b.page("https://a.test/");
         Pair p{.flagged = b.page("https://a.test/unlisted")};
         // No sitemap of this site is meant to list another site's page.
         p.clean = b.page("https://b.test/");
         // The sitemap lists the home page alone. The two remaining pages are equally unlisted, so
         // their hosts decide which of them gets the issue.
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
         // The external page has just the same kind of inlink as the flagged one, so its host is
         // the only reason it is clean.
         b.link(home, p.clean, [](auto& l) { l.nofollow = true; });
         return p;
       },
       "NULL"},
      {"link.deep",
       [](CrawlBuilder& b) {
         // Depth comes from the audit's own search over the links.
         std::int64_t previous = b.page("https://a.test/");
         // Keeps the ids in order of depth: `level[i]` is the page `i + 1` clicks from the home
         // page.
         std::vector<std::int64_t> level;
         // Builds one unbranched path, home to level-1 to level-2 and so on, so each page has
         // exactly one route and its depth is certain. A shortcut link would lower the depth of
         // everything behind it.
         for (int depth = 1; depth <= 4; ++depth) {
           level.push_back(b.page("https://a.test/level-" + std::to_string(depth)));
           b.link(previous, level.back());
           previous = level.back();
         }
         // `level[3]` is four clicks away and flagged, `level[2]` is three clicks away and still
         // accepted. The limit lies between the two.
         return Pair{.flagged = level[3], .clean = level[2]};
       },
       R"({"depth":4})"},
      {"link.internal_nofollow",
       [](CrawlBuilder& b) {
         const auto home = b.page("https://a.test/");
         Pair p{.flagged = b.page("https://a.test/a"), .clean = b.page("https://a.test/b")};
         // Marks a link as an author would, with the attribute itself. The rule needs the `rel`
         // text to tell this from a nofollow inherited from the page.
         auto marked = [](auto& l) {
           l.nofollow = true;
           // The tab and the mixed case are deliberate: `rel` is a list of tokens separated by
           // whitespace, and the token has to be found in spite of both.
           l.rel = "noopener\tNoFollow";
         };
         b.link(p.flagged, home, marked);
         // The marked link is fine on the clean page because it leaves the site. Nofollow is of
         // interest to this rule on internal links alone.
         b.link(p.clean, b.url("https://b.test/"), marked);
         // Not followed because its page says nofollow: no attribute to remove.
         b.link(p.clean, home, [](auto& l) { l.nofollow = true; });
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
         // Blocked by robots.txt means that nobody knows whether the target works, so a link to it
         // must not be counted as broken.
         b.response(blocked, [](auto& r) {
           r.status_code.reset();
           r.error = "Blocked by robots.txt";
         });
         // The same target is linked twice and the detail says 2, so links are counted, not
         // distinct targets.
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
         // An external URL with a definite HTTP error, which is the evidence this rule needs.
         const auto gone = b.url("https://b.test/gone");
         b.response(gone, [](auto& r) { r.status_code = 404; });
         const auto down = b.url("https://c.test/");
         // This host gave no HTTP answer at all. A link to it is not counted, so the rule goes by
         // error statuses and not by failed connections.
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
         // An empty anchor with no alternative text gives the link no name.
         b.link(p.flagged, home, [](auto& l) { l.anchor_text = ""; });
         // Stands for a link around an image. It has no text of its own, and the alt text serves
         // as its name, so it is not empty.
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
         // Spaces at the ends and capitals are ignored when matching, but the detail repeats the
         // anchor exactly as stored, spaces included.
         b.link(p.flagged, home, [](auto& l) { l.anchor_text = " Read More "; });
         // The exclamation mark is enough to avoid a match, so the whole text is compared and not
         // searched for the phrase.
         b.link(p.clean, home, [](auto& l) { l.anchor_text = "read more!"; });
         return p;
       },
       R"({"anchor":" Read More "})"},
      {"link.no_internal_outlinks",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         // The flagged page is left without links. The clean one belongs to another site, where
         // this rule does not apply.
         Pair p{.flagged = b.page("https://a.test/dead-end"), .clean = b.page("https://b.test/")};
         // An external page's links to its own site are no dead end here.
         b.link(p.clean, b.url("https://b.test/more"));
         return p;
       },
       "NULL"},
      {"link.localhost",
       [](CrawlBuilder& b) {
         Pair p{.flagged = b.page("https://a.test/"), .clean = b.page("http://127.0.0.1:8080/")};
         // A development server's address with a port. The port must not keep the host from being
         // recognised.
         const auto dev = b.url("http://localhost:3000/app.js", {.type = ResourceType::Js});
         b.link(p.flagged, dev, [](auto& l) { l.kind = LinkKind::Script; });
         // The very same link is not reported when the page itself is on a loopback address, as it
         // is on a locally served site.
         b.link(p.clean, dev, [](auto& l) { l.kind = LinkKind::Script; });
         return p;
       },
       R"({"target":"http://localhost:3000/app.js"})"},
      {"link.non_indexable_inlinks_only",
       [](CrawlBuilder& b) {
         const auto home = b.page("https://a.test/");
         // A page that is not indexable still has links in the file. They exist, but they are the
         // weak kind that this rule is about.
         const auto hidden =
             b.page("https://a.test/hidden", [](auto& page) { page.indexable = false; });
         Pair p{.flagged = b.page("https://a.test/a"), .clean = b.page("https://a.test/b")};
         // Apart from its link to itself, this is the flagged page's whole set of inlinks, so no
         // indexable page links to it.
         b.link(hidden, p.flagged);
         // Its own "#top" link vouches for nothing.
         b.link(p.flagged, p.flagged);
         b.link(hidden, p.clean);
         // A single link from an indexable page is enough to clear the page, even though the
         // hidden page links to it too.
         b.link(home, p.clean);
         return p;
       },
       "NULL"},
      {"link.too_many",
       [](CrawlBuilder& b) {
         const auto home = b.page("https://a.test/");
         Pair p{.flagged = b.page("https://a.test/a"), .clean = b.page("https://a.test/b")};
         // Both pages receive 300 links to the same target. Repeats count one by one, otherwise
         // neither page would come near the limit.
         for (int i = 0; i < 300; ++i) {
           b.link(p.flagged, home);
           b.link(p.clean, home);
         }
         // The link that goes over: 301 are flagged and 300 are still accepted.
         b.link(p.flagged, home);
         return p;
       },
       R"({"links":301})"},

      // ---- images, content and hreflang ----
      {"image.missing_alt", page_with([](auto& p) { p.images_missing_alt = 2; }),
       R"({"images":2})"},
      {"image.empty_alt", page_with([](auto& p) { p.images_empty_alt = 1; }), R"({"images":1})"},
      {"image.alt_too_long", page_with([](auto& p) { p.images_alt_too_long = 3; }),
       R"({"images":3})"},
      {"image.missing_size", page_with([](auto& p) { p.images_missing_size = 4; }),
       R"({"images":4})"},
      {"image.broken",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         // The image is on another host and is still reported, because a broken image spoils the
         // page that shows it wherever it is hosted.
         Pair p{.flagged = b.url("https://cdn.test/gone.png", {.type = ResourceType::Image})};
         b.response(p.flagged, [](auto& r) { r.status_code = 404; });
         // robots.txt kept the crawl away: the image was never asked for.
         p.clean = b.url("https://a.test/private/x.png", {.type = ResourceType::Image});
         // No status and an error, the same shape as a failed fetch. The text has to be
         // recognised, or each blocked image would be called broken.
         b.response(p.clean, [](auto& r) {
           r.status_code.reset();
           r.error = "Blocked by robots.txt";
         });
         return p;
       },
       "HTTP 404"},
      {"image.broken",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         Pair p{.flagged = b.url("https://a.test/down.png", {.type = ResourceType::Image})};
         // With no status to report, the detail falls back to the error text. The row above covers
         // the other form, "HTTP 404".
         b.response(p.flagged, [](auto& r) {
           r.status_code.reset();
           r.error = "connection refused";
         });
         p.clean = b.url("https://a.test/busy.png", {.type = ResourceType::Image});
         // An image behind a rate limit may be perfectly fine, so 429 is left out as it is in the
         // client error rule.
         b.response(p.clean, [](auto& r) { r.status_code = 429; });
         return p;
       },
       "connection refused"},
      {"image.large",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         Pair p{.flagged = b.url("https://a.test/big.jpg", {.type = ResourceType::Image})};
         // 300 × 1024 is 307200, so this image is one byte over the limit and the next is exactly
         // on it and clean.
         b.response(p.flagged, [](auto& r) { r.content_length = 307201; });
         p.clean = b.url("https://a.test/limit.jpg", {.type = ResourceType::Image});
         b.response(p.clean, [](auto& r) { r.content_length = 307200; });
         return p;
       },
       R"({"bytes":307201})"},
      {"content.thin", page_with([](auto& p) { p.word_count = 199; }, [](auto& p) { p.word_count = 200; }),
       R"({"words":199})"},
      {"content.low_text_ratio", page_with([](auto& p) { p.text_ratio = 0.0516; },
                                           [](auto& p) {
                                             // No text at all is thin content, not a ratio.
                                             p.word_count = 0;
                                             // This ratio is lower than the flagged page's 0.0516,
                                             // so the word count of zero is what spares the page.
                                             // The flagged value also shows the rounding to three
                                             // decimals, 0.0516 becoming 0.052.
                                             p.text_ratio = 0.02;
                                           }),
       R"({"ratio":0.052})"},
      // A page that says "not found" and answers 404 is no soft 404.
      {"content.soft_404",
       [](CrawlBuilder& b) {
         // Both pages use the identical title, so the status they answer with is the only thing
         // that can separate them.
         auto not_found = [](auto& p) { p.title = "Page Not Found"; };
         Pair p{.flagged = b.page("https://a.test/", not_found)};
         // An honest 404 is what a missing page should answer, so the phrase in its title is no
         // contradiction.
         p.clean = b.page("https://a.test/gone", not_found, [](auto& r) { r.status_code = 404; });
         return p;
       },
       R"({"title":"Page Not Found"})"},
      {"content.soft_404",
       page_with([](auto& p) { p.h1_1 = "This product doesn't exist"; },
                 [](auto& p) {
                   // A title of just "404" would count as an error page, and the meta refresh is
                   // what exempts it. The flagged page gives itself away in its H1, yet the detail
                   // shows its title, which is the builder's default.
                   p.title = "404";
                   p.meta_refresh = "0; url=/";
                 }),
       R"({"title":"Garden tools and outdoor furniture guide 2"})"},
      {"content.readability_difficult", page_with([](auto& p) { p.flesch_score = 29.94; },
                                                  [](auto& p) { p.flesch_score = 30; }),
       R"({"flesch":29.9})"},
      {"content.spelling",
       page_with([](auto& p) {
         // The count and the sample are stored side by side by whoever checked the text. The rule
         // copies them into the detail as `count` and `examples` and does no checking itself.
         p.spelling_errors = 2;
         p.spelling_sample = "teh, recieve";
       },
                 [](auto& p) {
                   // Just as many errors as the flagged page, but the page is not indexable and so
                   // is not reported.
                   p.spelling_errors = 2;
                   p.indexable = false;
                 }),
       R"({"count":2,"examples":"teh, recieve"})"},
      {"content.grammar",
       page_with([](auto& p) {
         // Grammar follows the same pattern as spelling with its own two columns, so a change to
         // one rule's exemptions probably concerns the other too.
         p.grammar_errors = 1;
         p.grammar_sample = "the the garden";
       },
                 [](auto& p) {
                   // The errors are there and being not indexable outweighs them, as in the
                   // spelling row.
                   p.grammar_errors = 1;
                   p.indexable = false;
                 }),
       R"({"count":1,"examples":"the the garden"})"},
      {"content.lorem_ipsum", page_with([](auto& p) { p.has_lorem_ipsum = true; }), "NULL"},
      {"hreflang.missing_return",
       [](CrawlBuilder& b) {
         // The pair that points both ways is clean; /de never points back.
         Pair p{.clean = b.page("https://a.test/")};
         const auto fr = b.page("https://a.test/fr");
         // The two annotations are each other's return links: the root names /fr and /fr names the
         // root.
         b.hreflang(p.clean, "fr", "https://a.test/fr", fr);
         b.hreflang(fr, "en", "https://a.test/", p.clean);
         p.flagged = b.page("https://a.test/it");
         const auto de = b.page("https://a.test/de");
         // A page's annotation for itself needs no return from elsewhere. It is listed first, so
         // the detail would name /it if the rule did not skip it.
         b.hreflang(p.flagged, "it", "https://a.test/it", p.flagged);
         // /de has no annotations, so this one is never answered and becomes the target and
         // language in the detail.
         b.hreflang(p.flagged, "de", "https://a.test/de", de);
         return p;
       },
       R"({"target":"https://a.test/de","lang":"de"})"},
      {"hreflang.invalid_lang",
       [](CrawlBuilder& b) {
         Pair p{.clean = b.page("https://a.test/")};
         p.flagged = b.page("https://a.test/us");
         b.hreflang(p.clean, "en-GB", "https://a.test/", p.clean);
         // A valid annotation next to the invalid one: the page is flagged for its bad value, and
         // the detail has to pick that value out.
         b.hreflang(p.flagged, "en-US", "https://a.test/us", p.flagged);
         // The code has an underscore where a hyphen belongs. It is reported exactly as written,
         // so it can be searched for in the page.
         b.hreflang(p.flagged, "en_UK", "https://a.test/", p.clean);
         return p;
       },
       R"({"value":"en_UK"})"},
      {"hreflang.non_canonical_target",
       [](CrawlBuilder& b) {
         auto noindex = [](auto& p) { p.indexable = false; };
         Pair p{.flagged = b.page("https://a.test/")};
         // The target exists and is linked correctly, but it is not indexable, and that makes it a
         // poor alternative to offer.
         const auto hidden = b.page("https://a.test/fr", noindex);
         b.hreflang(p.flagged, "fr", "https://a.test/fr", hidden);
         // Its own annotation is not one to another URL.
         p.clean = b.page("https://a.test/de", noindex);
         b.hreflang(p.clean, "de", "https://a.test/de", p.clean);
         return p;
       },
       R"({"target":"https://a.test/fr"})"},
      {"hreflang.missing_self",
       [](CrawlBuilder& b) {
         Pair p{.flagged = b.page("https://a.test/"), .clean = b.page("https://a.test/fr")};
         // The page has annotations but none for itself, which is the gap the rule looks for. The
         // clean page has the single annotation that closes it.
         b.hreflang(p.flagged, "fr", "https://a.test/fr", p.clean);
         b.hreflang(p.clean, "fr", "https://a.test/fr", p.clean);
         return p;
       },
       "NULL"},
      {"hreflang.non_200_target",
       [](CrawlBuilder& b) {
         Pair p{.flagged = b.page("https://a.test/"), .clean = b.page("https://a.test/fr")};
         const auto moved = b.url("https://a.test/old-de");
         // The redirect ends at a 200, yet the expected status is 301. The target's own answer
         // counts, not the page that it leads to.
         b.response(moved, [](auto& r) {
           r.status_code = 301;
           r.redirect_count = 1;
           r.final_status_code = 200;
         });
         b.hreflang(p.flagged, "de", "https://a.test/old-de", moved);
         b.hreflang(p.clean, "fr", "https://a.test/fr", p.clean);
         return p;
       },
       R"({"target":"https://a.test/old-de","status":301})"},
      {"hreflang.unlinked_target",
       [](CrawlBuilder& b) {
         const auto home = b.page("https://a.test/");
         Pair p{.flagged = b.page("https://a.test/en"), .clean = b.page("https://a.test/es")};
         const auto fr = b.page("https://a.test/fr");
         const auto de = b.page("https://a.test/de");
         b.link(home, p.flagged);
         b.link(home, p.clean);
         // The link comes from the home page, not from the page with the annotation, so a link
         // from elsewhere on the site is enough.
         b.link(home, de);
         // The annotation refers to a page that no anchor leads to. An hreflang entry is not
         // itself a link for this purpose, or the issue could never arise.
         b.hreflang(p.flagged, "fr", "https://a.test/fr", fr);
         b.hreflang(p.clean, "de", "https://a.test/de", de);
         return p;
       },
       R"({"target":"https://a.test/fr"})"},
      // One URL may serve several languages: /ie names itself en-GB and
      // en-IE, so calling it en-IE agrees with it.
      {"hreflang.inconsistent_return",
       [](CrawlBuilder& b) {
         Pair p{.flagged = b.page("https://a.test/"), .clean = b.page("https://a.test/en")};
         const auto fr = b.page("https://a.test/fr");
         const auto ie = b.page("https://a.test/ie");
         // The target calls itself German, and this is the statement that the flagged page's "FR"
         // contradicts.
         b.hreflang(fr, "de", "https://a.test/fr", fr);
         // "x-default" is not a language, so it must not show up as what the target says. The
         // detail gives "de" alone.
         b.hreflang(fr, "x-default", "https://a.test/fr", fr);
         // The declared value is reported with its original capitals.
         b.hreflang(p.flagged, "FR", "https://a.test/fr", fr);
         b.hreflang(ie, "en-GB", "https://a.test/ie", ie);
         b.hreflang(ie, "en-IE", "https://a.test/ie", ie);
         // Lower case on purpose: "en-ie" has to match the target's own "en-IE" without regard to
         // case. It also matches the second of its two entries, so all of them have to be
         // considered.
         b.hreflang(p.clean, "en-ie", "https://a.test/ie", ie);
         return p;
       },
       R"({"target":"https://a.test/fr","declared":"FR","target_says":"de"})"},
      {"hreflang.multiple_entries",
       [](CrawlBuilder& b) {
         Pair p{.flagged = b.page("https://a.test/"), .clean = b.page("https://a.test/b")};
         // The targets have no ids, so the rule has to compare the addresses as written.
         b.hreflang(p.flagged, "en", "https://a.test/uk", std::nullopt);
         // "EN" and "en" are one language, and here it leads to two different addresses, which
         // leaves a search engine no way to choose.
         b.hreflang(p.flagged, "EN", "https://a.test/us", std::nullopt);
         b.hreflang(p.clean, "en", "https://a.test/uk", std::nullopt);
         // An exact repeat of the line before. Saying the same thing twice is harmless, so the
         // rule must count distinct addresses and not entries.
         b.hreflang(p.clean, "en", "https://a.test/uk", std::nullopt);
         return p;
       },
       R"({"lang":"EN"})"},
      {"hreflang.missing_xdefault",
       [](CrawlBuilder& b) {
         Pair p{.flagged = b.page("https://a.test/"), .clean = b.page("https://a.test/b")};
         // The page has annotations, correct as far as they go, but no x-default among them.
         b.hreflang(p.flagged, "en", "https://a.test/", p.flagged);
         // An unusual spelling in capitals and small letters that must still be recognised as
         // x-default.
         b.hreflang(p.clean, "X-Default", "https://a.test/b", p.clean);
         return p;
       },
       "NULL"},

      // ---- URLs ----
      {"url.uppercase",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         // The two paths are identical, so the host alone decides. Addresses of another site are
         // not this site's to rename.
         return Pair{.flagged = b.page("https://a.test/About-Us"),
                     .clean = b.page("https://b.test/About-Us")};  // external
       },
       "NULL"},
      {"url.underscore",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         // The clean address does contain an underscore, but in its query. The rule reads the
         // path.
         return Pair{.flagged = b.page("https://a.test/garden_tools"),
                     .clean = b.page("https://a.test/garden-tools?sort=a_z")};
       },
       "NULL"},
      {"url.parameters",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         // A bare "?" counts as having a query, and the detail then shows it as an empty string.
         // The clean page has a real parameter but is not indexable.
         return Pair{.flagged = b.page("https://b.test/list?"),  // external pages count
                     .clean = b.page("https://a.test/list?page=2",
                                     [](auto& page) { page.indexable = false; })};
       },
       R"({"query":""})"},
      {"url.too_long",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         const std::string base = "https://a.test/";  // 15 characters
         // 15 + 101 gives the 116 in the detail, and the clean address has 15 + 100 = 115, the
         // longest one accepted. Different filler letters keep the two addresses unrelated.
         return Pair{.flagged = b.page(base + std::string(101, 'x')),
                     .clean = b.page(base + std::string(100, 'y'))};
       },
       R"({"length":116})"},
      {"url.non_ascii",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         // "%C3%A9" is the percent-encoded UTF-8 form of an accented e, so the rule finds such
         // characters in their encoded form. The same sequence in a query is not reported.
         return Pair{.flagged = b.page("https://a.test/caf%C3%A9"),
                     .clean = b.page("https://a.test/menu?name=caf%C3%A9")};
       },
       "NULL"},
      {"url.space",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         // The space is looked for in its encoded form "%20", and again in the path alone.
         return Pair{.flagged = b.page("https://a.test/garden%20tools"),
                     .clean = b.page("https://a.test/find?q=garden%20tools")};
       },
       "NULL"},
      {"url.repetitive_path",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         // The repeated segment is neither adjacent to the first nor written in the same case, so
         // the rule has to compare all segments of the path and ignore case.
         return Pair{.flagged = b.page("https://a.test/blog/2024/Blog"),
                     .clean = b.page("https://a.test/blog/post")};
       },
       "NULL"},
      {"url.internal_search",
       [](CrawlBuilder& b) {
         b.page("https://a.test/");
         // The search parameter comes second, so looking at the start of the query would miss it.
         // The detail holds the whole query, and the clean page shows that having a parameter is
         // not enough.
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
         // The "//" after the scheme is in both addresses and must not count, nor may the one in
         // the clean page's query. What remains is the empty segment in the path.
         return Pair{.flagged = b.page("https://a.test/shop//item"),
                     .clean = b.page("https://a.test/shop/item?next=//x")};
       },
       "NULL"},

      // ---- structured data, security, validation and mobile ----
      {"mobile.missing_viewport", page_with([](auto& p) { p.has_viewport = false; },
                                            [](auto& p) {
                                              // The viewport is missing here too, so the next line
                                              // is what makes the page clean.
                                              p.has_viewport = false;
                                              // A page that moves its visitor on at once is hardly
                                              // seen, and it is exempt as in the title rule.
                                              p.meta_refresh = "0; url=/";
                                            }),
       "NULL"},
      // The builder's page has no structured data; microdata counts.
      {"schema.missing",
       page_with({}, [](auto& p) { p.schema_types = "Product"; }), "NULL"},
      {"schema.validation_error",
       [](CrawlBuilder& b) {
         Pair p{.clean = b.page("https://a.test/")};
         p.flagged = b.page("https://a.test/product", [](auto& p) {
           // The page holds totals, and the items sent below hold the messages. Both are needed,
           // since the detail combines a count with a list.
           p.schema_errors = 1;
           p.schema_warnings = 2;
         });
         // Sized up front, so the two items can be assigned by position and match the index each
         // one carries.
         std::vector<models::StructuredDataRow> items(2);
         // The fifth member is the list of errors and the sixth the list of warnings. The error
         // appears in the detail and the warning does not.
         items[0] = {p.flagged, 0, "jsonld", "Product", {"missing name"}, {"missing image"}};
         // Warnings but no errors, so this item must be left out of the detail's list altogether.
         items[1] = {p.flagged, 1, "jsonld", "BreadcrumbList", {}, {"missing item"}};
         b.send(storage::writer::WriteOp::ReplaceStructuredData{std::move(items)});
         return p;
       },
       R"({"errors":1,"items":[{"type":"Product","errors":["missing name"]}]})"},
      {"schema.validation_warning", page_with([](auto& p) { p.schema_warnings = 2; },
                                              [](auto& p) {
                                                // A page with errors already has the more serious
                                                // issue, so its warnings are not reported a second
                                                // time under this rule.
                                                p.schema_warnings = 2;
                                                p.schema_errors = 1;
                                              }),
       R"({"warnings":2})"},
      {"schema.invalid_json", page_with([](auto& p) { p.jsonld_invalid = true; }), "NULL"},
      {"security.missing_x_content_type_options",
       host_lacking_header([](auto& r) { r.x_content_type_options = "nosniff"; }),
       R"({"pages":2,"host":"a.test"})"},
      // A frame-ancestors directive, in any case, does the header's work.
      {"security.missing_x_frame_options",
       [](CrawlBuilder& b) {
         // As in `host_lacking_header`, the issue lands on the host's first page even though that
         // page does send the header.
         Pair p{.flagged = b.page("https://a.test/", {}, [](auto& r) {
           r.x_frame_options = "SAMEORIGIN";
         })};
         // The one page of three without protection of either kind, and so the 1 in the detail. It
         // has no issue of its own, because the host's issue is stored on the first page.
         p.clean = b.page("https://a.test/second");
         b.page("https://a.test/third", {}, [](auto& r) {
           // Of the two forms, this is the newer one. The directive stands second in the policy
           // and in mixed case, so it has to be searched for and not expected at the start.
           r.content_security_policy = "default-src 'self'; Frame-Ancestors 'none'";
         });
         return p;
       },
       R"({"pages":1,"host":"a.test"})"},
      {"security.missing_csp",
       host_lacking_header([](auto& r) { r.content_security_policy = "default-src 'self'"; }),
       R"({"pages":2,"host":"a.test"})"},
      {"security.missing_referrer_policy",
       host_lacking_header([](auto& r) { r.referrer_policy = "no-referrer"; }),
       R"({"pages":2,"host":"a.test"})"},
      {"security.unsafe_cross_origin_links",
       page_with([](auto& p) { p.unsafe_cross_origin_links = 2; }), R"({"links":2})"},
      {"security.insecure_form", page_with([](auto& p) { p.insecure_forms = 1; }),
       R"({"forms":1})"},
      {"validation.head_tags_in_body", page_with([](auto& p) { p.head_tags_in_body = "div, link"; },
                                                 [](auto& p) { p.head_tags_in_body = ""; }),
       R"({"tags":"div, link"})"},
      {"validation.document_too_large",
       [](CrawlBuilder& b) {
         // 15 × 1024 × 1024 is 15728640, which is still accepted. One byte more is too large.
         Pair p{.clean = b.page("https://a.test/", {}, [](auto& r) { r.content_length = 15728640; })};
         p.flagged = b.page("https://a.test/huge", {}, [](auto& r) { r.content_length = 15728641; });
         return p;
       },
       R"({"bytes":15728641})"},
      {"security.missing_hsts",
       [](CrawlBuilder& b) {
         // Makes b.test a second start of the crawl, so that it is part of the audited site. As an
         // external host it would be clean for the wrong reason.
         const UrlOptions start{.via = models::DiscoveredVia::Start};
         Pair p{.flagged = b.page("https://a.test/")};
         p.clean = b.page("https://b.test/", {}, {}, start);
         // The header is recorded per host and not per page, so it goes in as host metadata. No
         // such record is sent for a.test, and that absence is what gets flagged.
         b.send(storage::writer::WriteOp::PutHostMeta{"b.test", "hsts", "max-age=31536000"});
         return p;
       },
       "NULL"},

      // ---- JavaScript rendering, pagination, AMP and accessibility ----
      // Rendering that added a canonical the raw HTML lacked changed nothing.
      {"js.canonical_mismatch",
       page_with([](auto& p) {
         // The raw and the rendered values are comparable only when the page was rendered, so the
         // fixtures of the `js.*` rules about differences set this first.
         p.rendered = true;
         // The raw HTML names the page itself, and the script replaced that with another address.
         // The detail shows both, so the change can be understood without opening the page.
         p.raw_canonical = "https://a.test/flagged";
         p.canonical = "https://a.test/other";
       },
                 [](auto& p) { p.rendered = true; }),
       R"({"raw":"https://a.test/flagged","rendered":"https://a.test/other"})"},
      {"js.title_changed",
       page_with([](auto& p) {
         p.rendered = true;
         // A title that the raw HTML lacked counts as changed and appears in the detail as a JSON
         // null. The canonical rule above treats a missing raw value the other way.
         p.raw_title.reset();
         p.title = "Rendered title";
       },
                 // Not rendered: there is no second title to differ.
                 [](auto& p) { p.raw_title = "Loading"; }),
       R"({"raw":null,"rendered":"Rendered title"})"},
      {"js.content_only_rendered",
       page_with([](auto& p) {
         p.rendered = true;
         // Both pages end up with 200 words and differ by one word in the raw HTML: 49 is too
         // little to start with and 50 is enough.
         p.raw_word_count = 49;
         p.word_count = 200;
       },
                 [](auto& p) {
                   p.rendered = true;
                   // On the limit and clean. The rendered count is the same as the flagged page's,
                   // so it cannot be what separates them.
                   p.raw_word_count = 50;
                   p.word_count = 200;
                 }),
       R"({"raw_words":49,"rendered_words":200})"},
      // outlinks_count is the audit's own count of the rendered page's anchors.
      {"js.links_only_rendered",
       [](CrawlBuilder& b) {
         // Gives both pages the same 10 links before rendering. The number after rendering is not
         // set but comes from the links added below.
         auto raw_ten = [](auto& p) {
           p.rendered = true;
           p.raw_outlinks = 10;
         };
         Pair p{.clean = b.page("https://a.test/", raw_ten)};
         p.flagged = b.page("https://a.test/app", raw_ten);
         // Creates 13 distinct targets, t0 to t12. The flagged page links to all of them.
         for (int i = 0; i < 13; ++i) {
           const auto to = b.url("https://a.test/t" + std::to_string(i));
           b.link(p.flagged, to);
           // Leaves out the last target, so the clean page has 12 links: growing from 10 to 12 is
           // accepted and from 10 to 13 is reported.
           if (i < 12) b.link(p.clean, to);
         }
         return p;
       },
       R"({"raw_links":10,"rendered_links":13})"},
      {"js.errors",
       page_with([](auto& p) {
         // Errors count when a browser actually ran the page. The clean page has the same two
         // errors stored but was not rendered, and they are ignored.
         p.rendered = true;
         p.js_errors = 2;
         // The detail gives the total and this single sample under `first`, not a list of all the
         // errors.
         p.js_error_sample = "TypeError: x is undefined";
       },
                 [](auto& p) { p.js_errors = 2; }),
       R"({"errors":2,"first":"TypeError: x is undefined"})"},
      // A script that only sets the fragment stays on the page.
      {"js.redirect",
       page_with([](auto& p) { p.js_redirect = "https://a.test/elsewhere"; },
                 [](auto& p) { p.js_redirect = "https://a.test/#/home"; }),
       R"({"target":"https://a.test/elsewhere"})"},
      // The browser landing where the server's redirect led is no script
      // redirect; moving on from there is.
      {"js.redirect",
       [](CrawlBuilder& b) {
         // Built first because the redirected pages need its id as their final URL.
         const auto landing = b.page("https://a.test/new");
         // Shared by both pages, so the server did the same for each and only the script's
         // destination differs.
         auto redirected = [landing](auto& r) {
           r.redirect_count = 1;
           // Without this id the rule would have nothing to compare the browser's position with,
           // and the clean page would look as if a script had moved it.
           r.final_url_id = landing;
         };
         Pair p{.clean = b.page("https://a.test/old", [](auto& p) { p.js_redirect = "https://a.test/new"; },
                                redirected)};
         // The server led to /new, but the browser ended on the login page. The query happens to
         // contain "new", which must not pass for the landing page.
         p.flagged = b.page("https://a.test/older",
                            [](auto& p) { p.js_redirect = "https://a.test/login?next=new"; },
                            redirected);
         return p;
       },
       R"({"target":"https://a.test/login?next=new"})"},
      {"js.render_failed", page_with([](auto& p) { p.render_error = "navigation timed out"; }),
       R"({"error":"navigation timed out"})"},
      {"pagination.non_200_target",
       [](CrawlBuilder& b) {
         Pair p{.clean = b.page("https://a.test/")};
         p.flagged = b.page("https://a.test/list");
         const auto moved = b.url("https://a.test/list?page=2");
         // As with hreflang targets, the URL's own 308 counts and the final 200 does not excuse
         // it: a series should name its pages directly.
         b.response(moved, [](auto& r) {
           r.status_code = 308;
           r.redirect_count = 1;
           r.final_status_code = 200;
         });
         link_of_kind(b, p.flagged, moved, models::LinkKind::Pagination);
         // The same kind of link to a page that answers normally, so having pagination links is
         // not itself reported.
         link_of_kind(b, p.clean, p.flagged, models::LinkKind::Pagination);
         return p;
       },
       R"({"target":"https://a.test/list?page=2","status":308})"},
      {"pagination.unlinked",
       [](CrawlBuilder& b) {
         Pair p{.clean = b.page("https://a.test/")};
         p.flagged = b.page("https://a.test/list");
         const auto second = b.page("https://a.test/list/2");
         const auto listed = b.page("https://a.test/list/3");
         // The second page of the list can be reached through this hint alone, since no anchor
         // points to it.
         link_of_kind(b, p.flagged, second, models::LinkKind::Pagination);
         link_of_kind(b, p.clean, listed, models::LinkKind::Pagination);
         // One ordinary anchor next to the pagination link is enough to make the target reachable
         // for visitors.
         b.link(p.clean, listed);
         return p;
       },
       R"({"target":"https://a.test/list/2"})"},
      {"pagination.non_indexable",
       page_with([](auto& p) {
         // A rel=prev is what marks the page as a later part of a series. Without it, as on the
         // clean page, being not indexable is none of this rule's business.
         p.pagination_prev = "https://a.test/";
         p.indexable = false;
         p.non_indexable_reason = "Canonicalised";
       },
                 // The first page of a series has no rel=prev.
                 [](auto& p) { p.indexable = false; }),
       R"({"reason":"Canonicalised"})"},
      {"pagination.loop", page_with([](auto& p) { p.pagination_prev = "https://a.test/flagged"; },
                                    [](auto& p) { p.pagination_next = "https://a.test/flagged"; }),
       "NULL"},
      {"pagination.multiple", page_with([](auto& p) { p.pagination_next_count = 2; },
                                        [](auto& p) { p.pagination_next_count = 1; }),
       R"({"count":2})"},
      {"amp.non_200_target",
       [](CrawlBuilder& b) {
         Pair p{.clean = b.page("https://a.test/")};
         p.flagged = b.page("https://a.test/news");
         // The page's AMP version was fetched and is gone. It is a URL with a response and no page
         // record, which is all the rule needs.
         const auto gone = b.url("https://a.test/news/amp");
         b.response(gone, [](auto& r) { r.status_code = 404; });
         const auto live = b.page("https://a.test/amp");
         link_of_kind(b, p.flagged, gone, models::LinkKind::Amphtml);
         // An AMP link to a working page, so the target's status and not the presence of the link
         // causes the issue.
         link_of_kind(b, p.clean, live, models::LinkKind::Amphtml);
         return p;
       },
       R"({"target":"https://a.test/news/amp","status":404})"},
      {"amp.missing_canonical",
       [](CrawlBuilder& b) {
         const auto regular = b.page("https://a.test/");
         // The builder's page canonicalises to itself.
         Pair p{.flagged = b.page("https://a.test/amp", [](auto& p) { p.is_amp = true; })};
         // The proper arrangement: the AMP page names the regular page as its canonical. Text and
         // id are both replaced, since the builder had set them to the page itself.
         p.clean = b.page("https://a.test/amp2", [regular](auto& p) {
           p.is_amp = true;
           p.canonical = "https://a.test/";
           p.canonical_url_id = regular;
         });
         return p;
       },
       "NULL"},
      {"amp.missing_return_link",
       [](CrawlBuilder& b) {
         // The regular page does have an AMP link, but it names another address. The rule must
         // compare where it leads and not just check that there is one.
         const auto regular = b.page("https://a.test/", [](auto& p) { p.amphtml = "https://a.test/other-amp"; });
         // The AMP page points at the regular page, which does not point back. The detail names
         // the regular page, as that is where the link has to be added.
         Pair p{.flagged = b.page("https://a.test/amp", [regular](auto& p) {
           p.is_amp = true;
           p.canonical = "https://a.test/";
           p.canonical_url_id = regular;
         })};
         // An AMP page that points at itself is missing its canonical only.
         p.clean = b.page("https://a.test/amp-self", [](auto& p) { p.is_amp = true; });
         return p;
       },
       R"({"canonical":"https://a.test/"})"},
      {"amp.non_indexable_canonical",
       [](CrawlBuilder& b) {
         const auto hidden = b.page("https://a.test/", [](auto& p) { p.indexable = false; });
         const auto shown = b.page("https://a.test/shown");
         // The type of the page parameter is spelled out, but the edit does the same as the others
         // in this group: it marks the page as AMP and gives it a canonical.
         auto amp_of = [](std::int64_t id, const char* url) {
           return [id, url](models::PageRow& p) {
             p.is_amp = true;
             p.canonical = url;
             p.canonical_url_id = id;
           };
         };
         // Both AMP pages are set up alike and differ in whether the page they name is indexable.
         Pair p{.flagged = b.page("https://a.test/amp", amp_of(hidden, "https://a.test/")),
                .clean = b.page("https://a.test/shown/amp", amp_of(shown, "https://a.test/shown"))};
         return p;
       },
       R"({"canonical":"https://a.test/"})"},
      // A page's worst impact decides which of the three it gets.
      {"a11y.critical",
       [](CrawlBuilder& b) {
         Pair p{.flagged = b.page("https://a.test/", [](auto& p) {
           // The totals cover violations of each impact. Seven in all, two of them critical, and
           // the critical ones alone decide the issue and its number.
           p.a11y_violations = 7;
           p.a11y_critical = 2;
           p.a11y_serious = 5;
         })};
         // The names are given out of order and with a serious one between them. The detail lists
         // the two critical ones alphabetically and leaves out color-contrast.
         accessibility(b, p.flagged,
                       {{"label", "critical"}, {"color-contrast", "serious"}, {"image-alt", "critical"}});
         p.clean = b.page("https://a.test/b", [](auto& p) {
           // Violations without a critical one among them belong to the next rule, so this page is
           // clean here.
           p.a11y_violations = 1;
           p.a11y_serious = 1;
         });
         return p;
       },
       R"({"critical":2,"rules":["image-alt","label"]})"},
      {"a11y.serious",
       [](CrawlBuilder& b) {
         Pair p{.flagged = b.page("https://a.test/", [](auto& p) {
           // Two violations, one serious and one moderate. The higher impact wins, and the detail
           // names just the rule with that impact.
           p.a11y_violations = 2;
           p.a11y_serious = 1;
         })};
         accessibility(b, p.flagged, {{"link-name", "serious"}, {"region", "moderate"}});
         p.clean = b.page("https://a.test/b", [](auto& p) {
           p.a11y_violations = 2;
           // The critical violation lifts the page into the first of the three rules. Its serious
           // one is then not reported separately, so a page gets one issue and not two.
           p.a11y_critical = 1;
           p.a11y_serious = 1;
         });
         return p;
       },
       R"({"serious":1,"rules":["link-name"]})"},
      {"a11y.moderate_minor", page_with([](auto& p) { p.a11y_violations = 2; },
                                        [](auto& p) {
                                          // Three violations, more than the flagged page has, but
                                          // a serious one is among them and the page belongs to
                                          // the rule above. The flagged page has neither serious
                                          // nor critical ones.
                                          p.a11y_violations = 3;
                                          p.a11y_serious = 1;
                                        }),
       R"({"violations":2})"},

      // ---- mobile audit ----
      // Values a page was never audited for count for nothing.
      {"mobile.content_wider_than_screen",
       page_with([](auto& p) {
         // The clean page has the same overflow without this flag, and its value is ignored.
         p.mobile_audited = true;
         p.mobile_overflow = true;
       },
                 [](auto& p) { p.mobile_overflow = true; }),
       R"({"audited":1})"},
      {"mobile.small_text",
       page_with([](auto& p) {
         // Both pages were audited, so this row is about the limit: 40 per cent is reported.
         p.mobile_audited = true;
         p.mobile_small_text_pct = 40;
       },
                 [](auto& p) {
                   p.mobile_audited = true;
                   // One below the limit and clean. The comparison therefore includes 40 itself.
                   p.mobile_small_text_pct = 39;
                 }),
       R"({"small_text_pct":40})"},
      {"mobile.tap_targets",
       page_with([](auto& p) {
         // Again the audit flag is the difference between the pages, and the number of tap targets
         // is the same on both.
         p.mobile_audited = true;
         p.mobile_tap_targets = 3;
       },
                 [](auto& p) { p.mobile_tap_targets = 3; }),
       R"({"tap_targets":3})"},

      // ---- duplicate content (written by the duplicate passes) ----
      {"content.duplicate_exact",
       [](CrawlBuilder& b) {
         // Any two equal hashes make exact duplicates, so a filler string of the usual 64
         // characters does. The expected detail repeats it and is put together from the same
         // expression.
         auto copy = [](auto& p) { p.content_hash = std::string(64, 'a'); };
         Pair p{.flagged = b.page("https://a.test/", copy)};
         b.page("https://a.test/copy", copy);
         // Keeps the hash that the builder gives it, so it matches neither copy.
         p.clean = b.page("https://a.test/own");
         return p;
       },
       std::string(R"({"matches":1,"content_hash":")") + std::string(64, 'a') + "\"}"},
      {"content.near_duplicate",
       [](CrawlBuilder& b) {
         // Near duplicates are found by how few bits differ. 0x0F0F and 0x0F0E differ in the last
         // bit alone. This row gives no detail, so just the presence of the issue is checked.
         Pair p{.flagged = b.page("https://a.test/", [](auto& p) { p.simhash = 0x0F0F; })};
         b.page("https://a.test/near", [](auto& p) { p.simhash = 0x0F0E; });
         // Shares no set bit with the others: 15 bits here against 8 there make 23 that differ,
         // far too many for a near duplicate.
         p.clean = b.page("https://a.test/far", [](auto& p) { p.simhash = 0x7FFF0000; });
         return p;
       }},
  };
  return kCases;
}

// Has no state of its own. What a test needs is created inside the test, so the rows cannot
// influence one another and can run in any order.
class CatalogueRow : public ::testing::TestWithParam<RuleCase> {};

// Builds the row's crawl file, runs the complete audit on it and reads the issues back from the
// file. Because all rules run, a fixture may well collect other issues too; the test looks at the
// row's rule alone.
TEST_P(CatalogueRow, FlagsOneUrlAndNotTheOther) {
  const RuleCase& c = GetParam();
  pagewick_test::TempDir dir;
  // Declared outside the block because the ids are needed after the builder is gone.
  Pair pair;
  {
    // The block ends the builder's life before the audit opens the same file, so the two do not
    // hold it at once.
    CrawlBuilder builder(dir.crawl_file());
    pair = c.build(builder);
    // Must come before the audit reads the file, since the fixture's operations go through a
    // writer and have to be completed first.
    builder.finish();
  }
  testing::AuditSink sink;
  testing::audit(dir.crawl_file(), sink, c.config);
  // A rule that fails is reported as an event and does not have to stop the audit. Checked first,
  // because a failed rule writes no issue, which would look like a pass for the clean URL.
  EXPECT_EQ(sink.errors(), std::vector<std::string>{});
  // The audit's own connection was closed when the helper returned, so the results are read
  // through a new one, as they were stored in the file.
  storage::Db db = testing::open_for_audit(dir.crawl_file());
  auto flagged = issue_detail(db, pair.flagged, c.rule);
  // An assertion that ends the test, because the comparison below dereferences the value and an
  // empty optional must not get that far.
  ASSERT_TRUE(flagged.has_value()) << "the URL that must carry the issue has none";
  if (c.detail) {
    EXPECT_EQ(*flagged, *c.detail);
  }
  // Absence is expressed as `nullopt`. An issue with a NULL detail would come back as the text
  // "NULL" and rightly fail here.
  EXPECT_EQ(issue_detail(db, pair.clean, c.rule), std::nullopt)
      << "the URL that must not carry the issue has it";
}

// Every SQL rule of the catalogue has its row.
TEST(CatalogueRules, EverySqlRuleHasARow) {
  for (const Rule* rule : rules::all()) {
    // Rules of other kinds are skipped, as the duplicate passes are not plain queries. They may
    // still have rows in the table; they are just not required to.
    if (!dynamic_cast<const SqlRule*>(rule)) continue;
    bool found = false;
    for (const RuleCase& c : cases()) found |= rule->id() == c.rule;
    // An expectation and not an assertion, so that one run names all the rules that lack a row.
    EXPECT_TRUE(found) << rule->id() << " has no row in catalogue_test.cpp";
  }
}

// Turns a row into the last part of its test's name. GoogleTest accepts letters, digits and
// underscores there and requires the names to be unique, so "response.4xx" becomes "response_4xx".
std::string case_name(const ::testing::TestParamInfo<RuleCase>& info) {
  std::string name = info.param.rule;
  for (char& ch : name) {
    // The cast matters because `std::isalnum` has undefined behaviour for negative values, and a
    // plain `char` may be signed.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  // A rule's second and later rows are numbered from 2.
  int row = 1;
  // Counts the earlier rows with the same rule. `info.index` is the row's position in `cases()`,
  // as the tests are made from that vector in order. The `string_view` makes this compare text,
  // since two `const char*` would compare addresses.
  for (std::size_t i = 0; i < info.index; ++i) row += cases()[i].rule == std::string_view(info.param.rule);
  // A rule's first row keeps the bare name, so adding another row later does not rename it. The
  // second row of `http.mixed_content` becomes "http_mixed_content_2".
  if (row > 1) name += "_" + std::to_string(row);
  return name;
}

// Makes one test per row, so a failure names its rule and a single rule can be run with a filter,
// as in "Catalogue/CatalogueRow.FlagsOneUrlAndNotTheOther/link_deep".
INSTANTIATE_TEST_SUITE_P(Catalogue, CatalogueRow, ::testing::ValuesIn(cases()), case_name);

}  // namespace
}  // namespace pagewick_core::analyzer
