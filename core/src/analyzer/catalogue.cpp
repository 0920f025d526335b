// The rule catalogue: every rule of the audit, in catalogue order. The order
// is observable (rules run in it, the rule list shows it, the issue summary
// keeps it among equals), so a new rule goes at its place in the table.
//
// Adding an SQL rule is one entry in kSqlRules: id, name, description, how
// to fix, the SELECT (columns url_id and detail; named thresholds as listed
// in rules.h) and the severity. Its test is one row in
// core/tests/analyzer/catalogue_test.cpp.

#include "pagewick_core/analyzer/rules.h"

namespace pagewick_core::analyzer {
namespace {

const SqlRule kSqlRules[] = {
    // ---- responses, redirects and transport ----
    {"response.4xx", "Client Error (4xx)",
     "The URL returned a 4xx status. Search engines drop these from the index and any link "
     "equity pointing at them is wasted.",
     "Restore the page, or 301 it to the closest equivalent. Then update the internal links that "
     "still point here \u2014 a redirect is a patch, not a fix.",
     R"sql(
SELECT u.id AS url_id, 'HTTP ' || r.status_code AS detail
FROM urls u JOIN responses r ON r.url_id = u.id
WHERE u.is_internal = 1 AND r.status_code BETWEEN 400 AND 499 AND r.status_code <> 429)sql",
     Severity::error},
    {"response.slow", "Slow Response",
     "The server took longer than the configured threshold to respond. Slow responses limit how "
     "much of a site gets crawled.",
     "Look at server-side time to first byte before front-end work: caching, database queries "
     "and redirects usually dominate.",
     R"sql(
SELECT u.id AS url_id, json_object('response_ms', r.response_ms) AS detail
FROM urls u JOIN responses r ON r.url_id = u.id
WHERE u.is_internal = 1 AND r.status_code BETWEEN 200 AND 299 AND r.response_ms > :slow_ms)sql",
     Severity::warning},

    // ---- titles, descriptions and headings ----
    {"title.missing", "Missing Title",
     "The page has no title tag, or the tag is empty. The title is the single strongest on-page "
     "signal and the headline of the search result.",
     "Add a unique title describing the page in around 50\u201360 characters, with the "
     "distinguishing term first.",
     R"sql(
SELECT url_id, NULL AS detail FROM pages
WHERE (title IS NULL OR title = '') AND (meta_refresh IS NULL OR meta_refresh = ''))sql",
     Severity::error},
    {"title.duplicate", "Duplicate Title",
     "Two or more indexable pages share this title, so search engines cannot tell them apart in "
     "results.",
     "Give each page a title reflecting what is unique about it. Templated titles usually need a "
     "distinguishing variable adding.",
     R"sql(
SELECT p.url_id, json_object('title', p.title, 'matches', d.n - 1) AS detail
FROM pages p
JOIN (SELECT title, COUNT(*) AS n FROM pages
      WHERE indexable = 1 AND title IS NOT NULL AND title <> ''
      GROUP BY title HAVING COUNT(*) > 1) d ON d.title = p.title
WHERE p.indexable = 1)sql",
     Severity::warning},

    // ---- canonicals, indexability, sitemaps and links ----

    // ---- images, content and hreflang ----

    // ---- URLs ----

    // ---- structured data, security, validation and mobile ----

    // ---- JavaScript rendering, pagination, AMP and accessibility ----

    // ---- mobile audit ----
};

// Written by the duplicate passes before the rules stage; last in the
// catalogue.
const PassRule kPassRules[] = {
    {"content.duplicate_exact", "Duplicate Content",
     "Two or more indexable pages have byte-identical body text. Search engines pick one and "
     "discard the rest, and the choice is not yours.",
     "Canonicalise the copies to one preferred URL, or consolidate them into a single page and "
     "redirect the others.",
     Severity::error},
    {"content.near_duplicate", "Near Duplicate Content",
     "The page is nearly identical to others \u2014 typically templated pages differing only in "
     "a location, size or colour.",
     "Add genuinely distinct content to each variant, or consolidate them behind one page with "
     "the variants as parameters.",
     Severity::warning},
};

}  // namespace

namespace rules {

std::vector<const Rule*> all() {
  std::vector<const Rule*> out;
  out.reserve(std::size(kSqlRules) + std::size(kPassRules));
  for (const SqlRule& r : kSqlRules) out.push_back(&r);
  for (const PassRule& r : kPassRules) out.push_back(&r);
  return out;
}

}  // namespace rules
}  // namespace pagewick_core::analyzer
