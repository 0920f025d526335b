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

// The security header rules state a fact about a whole host once: on the
// host's first page (lowest id), with the number of its pages whose response
// lacks the header.
#define PW_PAGES_LACKING_PER_HOST(missing_header)                                   \
  "\nSELECT first_page AS url_id, json_object('pages', lacking, 'host', host) AS detail\n" \
  "FROM (SELECT u.host AS host, MIN(p.url_id) AS first_page,\n"                     \
  "             SUM(r.url_id IS NOT NULL AND (" missing_header ")) AS lacking\n"     \
  "      FROM pages p JOIN urls u ON u.id = p.url_id\n"                              \
  "      LEFT JOIN responses r ON r.url_id = p.url_id\n"                             \
  "      GROUP BY u.host)\n"                                                         \
  "WHERE lacking > 0"

// The hosts of a development machine, as the localhost rule names them.
#define PW_LOCAL_HOSTS "('localhost', '127.0.0.1', '[::1]')"

// Defines the audit's checks as two constant tables and hands them out as one ordered list. An
// entry here pairs its report texts and severity with a SELECT whose rows are the findings; the
// detail is NULL, plain text or a JSON object. The pass rules carry no SQL, as their findings are
// written elsewhere. all() walks this table first, then kPassRules, and returns pointers into
// both. When editing a query, remember that SQL comparisons with NULL are not true: title <> ''
// also drops pages whose title is NULL, so title.missing has to test IS NULL as well.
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
    {"response.rate_limited", "Rate Limited (429)",
     "The server throttled the crawl and answered 429 Too Many Requests. These URLs were not "
     "evaluated \u2014 this is a statement about the crawl's speed, not about the pages.",
     "Crawl again with lower concurrency or a per-host delay. Pagewick already slowed down for "
     "this host when the first 429 arrived; the remaining ones are what got through before it "
     "did.",
     R"sql(
SELECT url_id, NULL AS detail FROM responses WHERE status_code = 429)sql",
     Severity::warning},
    {"response.5xx", "Server Error (5xx)",
     "The server failed to serve this URL. Sustained 5xx responses cause search engines to slow "
     "crawling of the whole site.",
     "Check application and server logs for these URLs. 5xx errors under crawl load often mean a "
     "resource limit rather than a broken page.",
     R"sql(
SELECT u.id AS url_id, 'HTTP ' || r.status_code AS detail
FROM urls u JOIN responses r ON r.url_id = u.id
WHERE u.is_internal = 1 AND r.status_code BETWEEN 500 AND 599)sql",
     Severity::error},
    // Failed redirect following has its own rule (redirect.loop) and got its status
    // codes; it is no connection error.
    {"response.error", "Connection Error",
     "The request failed before a status code came back \u2014 a timeout, DNS failure or dropped "
     "connection.",
     "Confirm the host resolves and responds. If only some requests fail, the server is likely "
     "rate-limiting: lower the crawl speed and try again.",
     R"sql(
SELECT url_id, error AS detail FROM responses
WHERE error <> '' AND error <> :blocked_error
  AND error NOT LIKE 'redirect loop%' AND error NOT LIKE 'too many redirects%')sql",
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
    {"redirect.chain", "Redirect Chain",
     "This URL redirects two or more times before reaching its destination. Each hop adds "
     "latency and dilutes the signal passed on.",
     "Point the first URL straight at the final destination so the chain becomes a single hop.",
     R"sql(
SELECT url_id, json_object('hops', redirect_count) AS detail FROM responses
WHERE redirect_count >= 2)sql",
     Severity::warning},
    {"redirect.loop", "Redirect Loop",
     "The redirect chain returns to a URL it already visited, so it never resolves. The page is "
     "unreachable for users and crawlers alike.",
     "Find the two rules redirecting into each other \u2014 most often a trailing-slash rule "
     "fighting a canonical-host rule \u2014 and make one of them terminal.",
     R"sql(
SELECT url_id, NULL AS detail FROM responses
WHERE error LIKE 'redirect loop%' OR error LIKE 'too many redirects%')sql",
     Severity::error},
    {"redirect.temp_internal", "Temporary Redirect (302/307)",
     "An internal URL uses a temporary redirect. Search engines treat these as provisional and "
     "may keep the old URL indexed.",
     "If the move is permanent, return 301 or 308 instead. Keep 302 only for genuinely temporary "
     "redirects such as A/B tests.",
     R"sql(
SELECT u.id AS url_id, json_object('status', d.status_code) AS detail
FROM urls u JOIN redirects d ON d.from_url_id = u.id
WHERE u.is_internal = 1 AND d.status_code IN (302, 307)
ORDER BY u.id, d.hop)sql",
     Severity::warning},
    {"redirect.meta_refresh", "Meta Refresh Redirect",
     "The page redirects with a <meta http-equiv=\"refresh\"> tag rather than a server-side "
     "redirect. Search engines treat it as a weak, slow redirect and users see a flash of an "
     "empty page.",
     "Replace the meta refresh with a 301 (or 308) from the server.",
     R"sql(
SELECT url_id, json_object('target', meta_refresh) AS detail FROM pages
WHERE meta_refresh <> '')sql",
     Severity::warning},
    {"redirect.to_4xx", "Redirect to Broken URL",
     "The redirect chain ends on an error page, so the redirect achieves nothing.",
     "Repoint the redirect at a URL that returns 200, or remove it and let the original URL 404 "
     "honestly.",
     R"sql(
SELECT url_id, json_object('final_status', final_status_code) AS detail FROM responses
WHERE redirect_count > 0 AND final_status_code >= 400 AND final_status_code <> 429)sql",
     Severity::error},
    {"http.mixed_content", "Mixed Content",
     "A secure page loads an image, script or stylesheet over plain HTTP. Browsers block or "
     "downgrade these requests.",
     "Change the resource URLs to https, or make them protocol-relative to the page.",
     // Found from whichever side has fewer addresses, counted through the
     // addresses' index (the parser writes schemes in lower case, so a range
     // holds every address the LIKE matches), rather than by reading every
     // link: on a site mostly HTTPS from the plain-HTTP targets, on one
     // mostly plain HTTP (the javadoc served on loopback links a few HTTPS
     // pages: 10,574 plain targets, whose 60,000 resource links took 0.25 s)
     // from the HTTPS pages. The side read first is held first by CROSS
     // JOIN; the other branch ends at the counts.
     R"sql(
SELECT url_id, detail FROM (
SELECT s.id AS url_id, json_object('resource', t.url) AS detail, l.id AS link_id
FROM (SELECT (SELECT count(*) FROM urls WHERE url >= 'http://' AND url < 'http:/0') AS plain,
             (SELECT count(*) FROM urls WHERE url >= 'https://' AND url < 'https:/0') AS secure) AS sides
CROSS JOIN urls t CROSS JOIN links l ON l.to_url_id = t.id JOIN urls s ON s.id = l.from_url_id
WHERE sides.plain <= sides.secure AND t.url >= 'http://' AND t.url < 'http:/0' AND t.url LIKE 'http://%'
  AND l.kind IN ('image', 'script', 'stylesheet') AND s.url LIKE 'https://%'
UNION ALL
SELECT s.id AS url_id, json_object('resource', t.url) AS detail, l.id AS link_id
FROM (SELECT (SELECT count(*) FROM urls WHERE url >= 'http://' AND url < 'http:/0') AS plain,
             (SELECT count(*) FROM urls WHERE url >= 'https://' AND url < 'https:/0') AS secure) AS sides
CROSS JOIN urls s CROSS JOIN links l ON l.from_url_id = s.id JOIN urls t ON t.id = l.to_url_id
WHERE sides.plain > sides.secure AND s.url LIKE 'https://%' AND l.kind IN ('image', 'script', 'stylesheet')
  AND t.url >= 'http://' AND t.url < 'http:/0' AND t.url LIKE 'http://%'
ORDER BY link_id))sql",
     Severity::warning},
    {"http.http_url", "Insecure URL",
     "This internal URL is served over HTTP on a site that otherwise uses HTTPS.",
     "Redirect the HTTP URL to its HTTPS equivalent and update the internal links pointing at it.",
     R"sql(
SELECT u.id AS url_id, NULL AS detail
FROM urls u JOIN responses r ON r.url_id = u.id
WHERE u.is_internal = 1 AND u.url LIKE 'http://%'
  AND EXISTS (SELECT 1 FROM urls s
              WHERE s.discovered_via = 'start' AND s.url LIKE 'https://%'))sql",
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
      WHERE indexable = 1 AND title <> ''
      GROUP BY title HAVING COUNT(*) > 1) d ON d.title = p.title
WHERE p.indexable = 1)sql",
     Severity::warning},
    {"title.too_long", "Title Too Long",
     "The title exceeds the width search results display, so the end of it will be truncated.",
     "Keep the title under about 580 pixels (roughly 60 characters) and put the important words "
     "first.",
     R"sql(
SELECT url_id, json_object('pixels', title_px, 'chars', title_len) AS detail FROM pages
WHERE title <> '' AND (title_px > :title_max_px OR title_len > :title_max_len))sql",
     Severity::warning},
    {"title.too_short", "Title Too Short",
     "The title is much shorter than the space available, leaving relevance signals and "
     "click-through on the table.",
     "Expand the title to describe the page more fully \u2014 but only with words a searcher "
     "would actually use.",
     R"sql(
SELECT url_id, json_object('chars', title_len) AS detail FROM pages
WHERE title <> '' AND title_len < :title_min_len)sql",
     Severity::opportunity},
    {"title.same_as_h1", "Title Same as H1",
     "The title and the H1 are identical. They are read in different contexts and can each do a "
     "different job.",
     "Write the title for the search result \u2014 brand, qualifiers, the searcher's words "
     "\u2014 and the H1 for someone already on the page.",
     R"sql(
SELECT url_id, NULL AS detail FROM pages WHERE title <> '' AND title = h1_1)sql",
     Severity::opportunity},
    {"title.multiple", "Multiple Titles",
     "The page has more than one title tag. Which one is used is left to the search engine.",
     "Remove all but one title tag. Duplicates usually come from a template and a plugin both "
     "writing one.",
     R"sql(
SELECT url_id, json_object('count', title_count) AS detail FROM pages WHERE title_count > 1)sql",
     Severity::warning},
    {"meta_desc.missing", "Missing Meta Description",
     "The page has no meta description, so search engines will compose a snippet from whatever "
     "text they find.",
     "Write a description of roughly 140\u2013155 characters that reads as an answer to the "
     "query the page targets.",
     R"sql(
SELECT url_id, NULL AS detail FROM pages
WHERE (meta_description IS NULL OR meta_description = '')
  AND (meta_refresh IS NULL OR meta_refresh = ''))sql",
     Severity::warning},
    {"meta_desc.duplicate", "Duplicate Meta Description",
     "Several indexable pages share this meta description, so their search results read "
     "identically.",
     "Write a distinct description per page, or remove the templated one and let the search "
     "engine generate a snippet.",
     R"sql(
SELECT p.url_id, json_object('matches', d.n - 1) AS detail
FROM pages p
JOIN (SELECT meta_description, COUNT(*) AS n FROM pages
      WHERE indexable = 1 AND meta_description <> ''
      GROUP BY meta_description HAVING COUNT(*) > 1) d
  ON d.meta_description = p.meta_description
WHERE p.indexable = 1)sql",
     Severity::warning},
    {"meta_desc.too_long", "Meta Description Too Long",
     "The description is longer than search results display and will be cut off mid-sentence.",
     "Trim to about 990 pixels (roughly 155 characters), leading with the part that earns the "
     "click.",
     R"sql(
SELECT url_id, json_object('pixels', meta_desc_px, 'chars', meta_desc_len) AS detail
FROM pages
WHERE meta_description <> ''
  AND (meta_desc_px > :desc_max_px OR meta_desc_len > :desc_max_len))sql",
     Severity::warning},
    {"meta_desc.too_short", "Meta Description Too Short",
     "The description uses much less space than search results allow.",
     "Expand it to make the case for the click \u2014 what the page offers and why it answers "
     "the query.",
     R"sql(
SELECT url_id, json_object('chars', meta_desc_len) AS detail FROM pages
WHERE meta_description <> '' AND meta_desc_len < :desc_min_len)sql",
     Severity::opportunity},
    {"meta_desc.multiple", "Multiple Meta Descriptions",
     "The page declares more than one meta description.",
     "Keep one. Two usually means the theme and an SEO plugin are both emitting a description.",
     R"sql(
SELECT url_id, json_object('count', meta_desc_count) AS detail FROM pages
WHERE meta_desc_count > 1)sql",
     Severity::warning},
    {"h1.missing", "Missing H1",
     "The page has no H1. The main heading tells both readers and crawlers what the page is "
     "about.",
     "Add a single H1 naming the page's subject. If the visual design has no heading, the H1 "
     "usually belongs on the element that already reads as one.",
     R"sql(
SELECT url_id, NULL AS detail FROM pages
WHERE h1_count = 0 AND (meta_refresh IS NULL OR meta_refresh = ''))sql",
     Severity::warning},
    {"h1.multiple", "Multiple H1s",
     "The page has more than one H1, which blurs what its main subject is.",
     "Keep one H1 and demote the rest to H2. Multiple H1s usually come from components that "
     "hard-code their heading level.",
     R"sql(
SELECT url_id, json_object('count', h1_count) AS detail FROM pages WHERE h1_count > 1)sql",
     Severity::warning},
    {"h1.duplicate", "Duplicate H1",
     "Several indexable pages share this H1, suggesting they cover the same ground.",
     "Differentiate the headings, or consolidate the pages if they really are about the same "
     "thing.",
     R"sql(
SELECT p.url_id, json_object('matches', d.n - 1) AS detail
FROM pages p
JOIN (SELECT h1_1, COUNT(*) AS n FROM pages
      WHERE indexable = 1 AND h1_1 <> ''
      GROUP BY h1_1 HAVING COUNT(*) > 1) d ON d.h1_1 = p.h1_1
WHERE p.indexable = 1)sql",
     Severity::opportunity},
    {"heading.skip_level", "Non-Sequential Headings",
     "The heading outline skips a level (an h1 followed directly by an h3). Screen readers and "
     "search engines use heading levels to understand structure.",
     "Make each heading one level below its parent section. Style the size with CSS, not by "
     "choosing a smaller heading tag.",
     R"sql(
SELECT url_id, NULL AS detail FROM pages WHERE headings_skip_level = 1)sql",
     Severity::opportunity},
    {"h2.missing", "No Subheadings",
     "A long page with no H2s. Subheadings make long content scannable and give search engines a "
     "map of its sections.",
     "Break the content into sections with descriptive H2s.",
     R"sql(
SELECT url_id, json_object('words', word_count) AS detail FROM pages
WHERE h2_count = 0 AND word_count > :h2_min_words)sql",
     Severity::opportunity},

    // ---- canonicals, indexability, sitemaps and links ----
    {"canonical.missing", "Missing Canonical",
     "An indexable page with no canonical tag. Without one, any URL variant that reaches this "
     "content competes with it.",
     "Add a self-referencing canonical pointing at the absolute, preferred URL of the page.",
     R"sql(
SELECT url_id, NULL AS detail FROM pages
WHERE indexable = 1 AND (canonical IS NULL OR canonical = ''))sql",
     Severity::opportunity},
    {"canonical.non_indexable_target", "Canonical to Non-Indexable URL",
     "The canonical points at a URL that is noindex, an error, or itself redirected \u2014 so it "
     "names a page search engines will not index. The signal is discarded and this page may be "
     "dropped with it.",
     "Point the canonical at a URL that returns 200 and is indexable, or remove it and let the "
     "page stand on its own.",
     R"sql(
SELECT p.url_id, json_object('target', t.url) AS detail
FROM pages p JOIN urls t ON t.id = p.canonical_url_id
LEFT JOIN responses r ON r.url_id = t.id
LEFT JOIN pages tp ON tp.url_id = t.id
WHERE p.canonical_url_id <> p.url_id
  AND (r.status_code >= 400 OR r.redirect_count > 0 OR tp.indexable = 0))sql",
     Severity::error},
    {"canonical.chain", "Canonical Chain",
     "This page canonicalises to a page that canonicalises somewhere else again. Search engines "
     "do not reliably follow the second hop.",
     "Point this page's canonical directly at the end of the chain.",
     R"sql(
SELECT p.url_id, json_object('via', t.url) AS detail
FROM pages p JOIN pages tp ON tp.url_id = p.canonical_url_id
JOIN urls t ON t.id = tp.url_id
WHERE p.canonical_url_id <> p.url_id AND tp.canonical_url_id <> tp.url_id)sql",
     Severity::warning},
    {"canonical.multiple", "Multiple Canonicals",
     "The page declares more than one canonical tag. Conflicting canonicals are ignored "
     "altogether.",
     "Keep exactly one. Two normally means the CMS and an SEO plugin are both emitting one.",
     R"sql(
SELECT url_id, json_object('count', canonical_count) AS detail FROM pages
WHERE canonical_count > 1)sql",
     Severity::error},
    {"canonical.conflicting", "Multiple Conflicting Canonicals",
     "The page declares canonicals pointing at different URLs. Faced with a contradiction, "
     "search engines ignore all of them.",
     "Keep one canonical. This is nearly always a theme and a plugin both emitting one.",
     R"sql(
SELECT url_id, json_object('count', canonical_count) AS detail FROM pages
WHERE canonical_conflicting = 1)sql",
     Severity::error},
    {"canonical.fragment", "Canonical Contains Fragment",
     "The canonical URL has a #fragment. Fragments are not part of a URL to a search engine, so "
     "the canonical is either meaningless or points at a different page than intended.",
     "Remove the fragment from the canonical href.",
     R"sql(
SELECT url_id, json_object('canonical', canonical) AS detail FROM pages
WHERE instr(canonical, '#') > 0)sql",
     Severity::warning},
    {"canonical.relative", "Relative Canonical",
     "The canonical URL is relative. Relative canonicals resolve differently depending on the "
     "page they appear on, which is how a whole site ends up canonicalising to one URL.",
     "Use an absolute URL including the scheme and host.",
     R"sql(
SELECT url_id, json_object('canonical', canonical) AS detail FROM pages
WHERE canonical <> '' AND canonical NOT LIKE 'http://%' AND canonical NOT LIKE 'https://%')sql",
     Severity::warning},
    {"canonical.outside_crawl", "Canonical Outside Crawl",
     "The canonical points at a URL that is external or was never crawled, so its status is "
     "unknown and cannot be verified.",
     "Check the target resolves and is indexable. If it is on another host, confirm cross-domain "
     "canonicalisation is really what you want.",
     R"sql(
SELECT p.url_id, json_object('target', t.url) AS detail
FROM pages p JOIN urls t ON t.id = p.canonical_url_id
WHERE p.canonical_url_id <> p.url_id
  AND (t.is_internal = 0 OR NOT EXISTS (SELECT 1 FROM responses r WHERE r.url_id = t.id)))sql",
     Severity::warning},
    {"index.noindex", "Noindex",
     "The page tells search engines not to index it. Often deliberate \u2014 this is a list to "
     "review, not necessarily a list of mistakes.",
     "Confirm each of these is meant to be excluded. A noindex left on after a staging launch is "
     "the classic cause of lost traffic.",
     R"sql(
SELECT url_id, json_object('reason', non_indexable_reason) AS detail FROM pages
WHERE non_indexable_reason LIKE 'noindex%')sql",
     Severity::warning},
    {"index.noindex_in_sitemap", "Non-Indexable URL in Sitemap",
     "A sitemap lists a URL that is noindex, an error, or redirected. Sitemaps are a statement "
     "of the pages you want indexed, and contradicting it wastes crawl budget and erodes trust "
     "in the file.",
     "Remove the URL from the sitemap, or make it indexable if it belongs there.",
     R"sql(
SELECT DISTINCT s.url_id, NULL AS detail
FROM sitemap_urls s
LEFT JOIN responses r ON r.url_id = s.url_id
LEFT JOIN pages p ON p.url_id = s.url_id
WHERE (r.status_code >= 400 AND r.status_code <> 429) OR r.redirect_count > 0
   OR p.indexable = 0)sql",
     Severity::error},
    // "none" counts as a directive of its own, as page analysis reads it; a value
    // such as max-image-preview:none says nothing about links.
    {"index.nofollow_page", "Nofollow Page",
     "Meta robots tells search engines not to follow any link on this page, so nothing linked "
     "from here is discovered through it.",
     "Remove the nofollow directive unless you specifically intend to stop crawlers following "
     "this page's links.",
     R"sql(
SELECT url_id, json_object('directives', meta_robots) AS detail FROM pages
WHERE lower(meta_robots) LIKE '%nofollow%'
   OR instr(',' || replace(replace(lower(meta_robots), ' ', ''), char(9), '') || ',',
            ',none,') > 0)sql",
     Severity::warning},
    {"index.blocked_robots", "Blocked by robots.txt but Linked",
     "Internal links point at a URL that robots.txt disallows. Crawlers see the links but cannot "
     "fetch the page, so the link equity goes nowhere.",
     "Either allow the URL in robots.txt, or remove the internal links to it. Note that "
     "robots.txt blocks crawling, not indexing \u2014 to keep a page out of the index use "
     "noindex on a crawlable URL.",
     R"sql(
SELECT r.url_id, NULL AS detail FROM responses r
WHERE r.error = :blocked_error
  AND EXISTS (SELECT 1 FROM links l WHERE l.to_url_id = r.url_id AND l.kind = 'anchor'))sql",
     Severity::warning},
    // A page's links to itself (a "#top", its own entry in a menu) do not link it
    // from anywhere else.
    {"sitemap.orphan", "Sitemap Orphan",
     "The URL appears in a sitemap but nothing on the site links to it. A sitemap entry is a "
     "hint; an internal link is a signal.",
     "Link to the page from somewhere relevant in the site's navigation or content.",
     R"sql(
SELECT DISTINCT u.id AS url_id, NULL AS detail
FROM sitemap_urls s JOIN urls u ON u.id = s.url_id JOIN pages p ON p.url_id = u.id
WHERE u.is_internal = 1
  AND NOT EXISTS (SELECT 1 FROM links l
                  WHERE l.to_url_id = u.id AND l.kind = 'anchor' AND l.from_url_id <> u.id))sql",
     Severity::warning},
    {"sitemap.multiple", "URL in Multiple Sitemaps",
     "The URL is listed in more than one sitemap. Harmless to search engines, but a sign the "
     "sitemap generation is not partitioned cleanly.",
     "List each URL in exactly one sitemap.",
     R"sql(
SELECT s.url_id, json_object('sitemaps', COUNT(*)) AS detail
FROM sitemap_urls s JOIN pages p ON p.url_id = s.url_id
GROUP BY s.url_id HAVING COUNT(*) > 1)sql",
     Severity::opportunity},
    {"sitemap.too_many_urls", "Sitemap Over 50,000 URLs",
     "A sitemap exceeds the protocol's 50,000-URL limit. Search engines may reject or truncate "
     "it.",
     "Split it and reference the parts from a sitemap index.",
     R"sql(
SELECT (SELECT id FROM urls WHERE discovered_via = 'start' ORDER BY id LIMIT 1) AS url_id,
       json_object('sitemap', s.url, 'urls', s.url_count) AS detail
FROM (SELECT url, url_count FROM sitemaps
      WHERE is_index = 0 AND url_count >= 50000 ORDER BY rowid LIMIT 1) s)sql",
     Severity::warning},
    // Sitemaps list the crawled site's own pages; an external page is no gap.
    {"sitemap.missing_indexable", "Indexable URL Not in Sitemap",
     "An indexable page that no sitemap lists. Sitemaps help search engines find pages that are "
     "linked deeply or rarely.",
     "Add the URL to the relevant sitemap, or check why the sitemap generator excluded it.",
     R"sql(
SELECT p.url_id, NULL AS detail
FROM pages p JOIN urls u ON u.id = p.url_id
WHERE p.indexable = 1 AND u.is_internal = 1
  AND NOT EXISTS (SELECT 1 FROM sitemap_urls s WHERE s.url_id = p.url_id)
  AND EXISTS (SELECT 1 FROM sitemaps
              WHERE is_index = 0 AND status_code BETWEEN 200 AND 299))sql",
     Severity::opportunity},
    // Internal pages only: an external page linked with nofollow is no orphan of
    // this site.
    {"link.orphan", "Orphan Page",
     "An indexable page with no followed internal links pointing at it. It was found through a "
     "sitemap or the start URL, not by navigating the site.",
     "Link to it from a relevant category, hub or related-content block. A page nothing links to "
     "reads as a page nothing depends on.",
     R"sql(
SELECT p.url_id, NULL AS detail
FROM pages p JOIN urls u ON u.id = p.url_id
WHERE p.indexable = 1 AND u.is_internal = 1 AND p.unique_inlinks = 0
  AND u.discovered_via <> 'start')sql",
     Severity::warning},
    {"link.deep", "Deep Page",
     "The page is more than three clicks from the start URL. Depth correlates with how often a "
     "page is crawled and how important it looks.",
     "Link to it from a shallower hub page, or flatten the section's navigation.",
     R"sql(
SELECT u.id AS url_id, json_object('depth', u.depth) AS detail
FROM urls u JOIN pages p ON p.url_id = u.id
WHERE u.is_internal = 1 AND u.depth > :deep_threshold)sql",
     Severity::opportunity},
    // The links' own marker: the rows of a page that says nofollow are not
    // followed either, which the Nofollow Page rule reports.
    {"link.internal_nofollow", "Internal Nofollow Link",
     "This page has nofollow links to internal URLs. Nofollow on internal links does not "
     "conserve link equity \u2014 it discards it.",
     "Remove the nofollow attribute from internal links. To keep a page out of the index, use "
     "noindex on the page itself.",
     R"sql(
SELECT DISTINCT l.from_url_id AS url_id, NULL AS detail
FROM links l JOIN urls t ON t.id = l.to_url_id
WHERE l.kind = 'anchor' AND l.nofollow = 1 AND rel_says_nofollow(l.rel) AND t.is_internal = 1)sql",
     Severity::opportunity},
    {"link.broken_internal", "Links to Broken Internal URL",
     "This page links to internal URLs that return an error. Every one is a dead end for a "
     "reader and wasted crawl budget.",
     "Update the links to point at working URLs. Fixing the link is better than redirecting the "
     "broken target.",
     // From the failed responses to the links to them, an index search each
     // (CROSS JOIN keeps SQLite to that order): from the links, as SQLite
     // chooses with the file's statistics, every anchor is read and its target
     // looked up.
     R"sql(
SELECT l.from_url_id AS url_id, json_object('broken_links', COUNT(*)) AS detail
FROM responses r CROSS JOIN urls t ON t.id = r.url_id CROSS JOIN links l ON l.to_url_id = t.id
WHERE l.kind = 'anchor' AND t.is_internal = 1
  AND ((r.status_code >= 400 AND r.status_code <> 429)
       OR (r.error <> '' AND r.error <> :blocked_error))
GROUP BY l.from_url_id)sql",
     Severity::error},
    {"link.broken_external", "Links to Broken External URL",
     "This page links out to URLs that return an error. Broken outbound links are a quality "
     "signal readers notice.",
     "Update or remove the links. External pages move; outbound links need periodic re-checking.",
     // From the failed responses to the links to them, as link.broken_internal.
     R"sql(
SELECT l.from_url_id AS url_id, json_object('broken_links', COUNT(*)) AS detail
FROM responses r CROSS JOIN urls t ON t.id = r.url_id CROSS JOIN links l ON l.to_url_id = t.id
WHERE l.kind = 'anchor' AND t.is_internal = 0
  AND r.status_code >= 400 AND r.status_code <> 429
GROUP BY l.from_url_id)sql",
     Severity::warning},
    {"link.empty_anchor", "Empty Anchor Text",
     "This page has links with no anchor text and no image alt text, so they describe their "
     "destination to nobody.",
     "Add descriptive anchor text, or alt text if the link wraps an image.",
     R"sql(
SELECT DISTINCT from_url_id AS url_id, NULL AS detail FROM links
WHERE kind = 'anchor' AND (anchor_text IS NULL OR anchor_text = '')
  AND (alt_text IS NULL OR alt_text = ''))sql",
     Severity::opportunity},
    {"link.generic_anchor", "Generic Anchor Text",
     "Links using anchor text like \"click here\" or \"read more\". Anchor text is one of the "
     "few ways to say what a page is about from outside it.",
     "Replace with text describing the destination \u2014 \"our returns policy\" rather than "
     "\"read more\".",
     R"sql(
SELECT from_url_id AS url_id, json_object('anchor', anchor_text) AS detail FROM links
WHERE generic_anchor = 1
ORDER BY id)sql",
     Severity::opportunity},
    // Internal pages only: an external page's links to its own site are external
    // links here.
    {"link.no_internal_outlinks", "Page Without Internal Outlinks",
     "The page links to nothing else on the site. It is a dead end for readers and passes no "
     "authority on.",
     "Add navigation, related content, or at least a link back to the section it belongs to.",
     R"sql(
SELECT p.url_id, NULL AS detail
FROM pages p JOIN urls u ON u.id = p.url_id
WHERE p.indexable = 1 AND u.is_internal = 1 AND p.word_count > 0
  AND p.outlinks_count - p.external_outlinks = 0)sql",
     Severity::warning},
    {"link.localhost", "Links to Localhost",
     "The page links to localhost or 127.0.0.1 \u2014 a development URL that escaped into "
     "production markup.",
     "Fix the template or environment configuration that produced the link.",
     // A site served from localhost links there everywhere, and none of those
     // links counts: when no link comes from another host, every link would
     // be looked at for nothing.
     R"sql(
SELECT l.from_url_id AS url_id, json_object('target', t.url) AS detail
FROM links l JOIN urls t ON t.id = l.to_url_id JOIN urls s ON s.id = l.from_url_id
WHERE t.host IN )sql" PW_LOCAL_HOSTS R"sql(
  AND s.host NOT IN )sql" PW_LOCAL_HOSTS R"sql(
  AND EXISTS (SELECT 1 FROM urls x WHERE x.host NOT IN )sql" PW_LOCAL_HOSTS R"sql(
              AND EXISTS (SELECT 1 FROM links y WHERE y.from_url_id = x.id))
ORDER BY l.id)sql",
     Severity::error},
    // A page's links to itself vouch for nothing.
    {"link.non_indexable_inlinks_only", "Non-Indexable Page Inlinks Only",
     "Every link to this indexable page comes from a page that is itself non-indexable. Crawlers "
     "can still reach it, but no indexed page vouches for it.",
     "Link to it from at least one indexable page.",
     R"sql(
SELECT p.url_id, NULL AS detail FROM pages p
WHERE p.indexable = 1
  AND EXISTS (SELECT 1 FROM links l
              WHERE l.to_url_id = p.url_id AND l.kind = 'anchor' AND l.from_url_id <> p.url_id)
  AND NOT EXISTS (SELECT 1 FROM links l JOIN pages s ON s.url_id = l.from_url_id
                  WHERE l.to_url_id = p.url_id AND l.kind = 'anchor'
                    AND l.from_url_id <> p.url_id AND s.indexable = 1))sql",
     Severity::opportunity},
    {"link.too_many", "Too Many Links",
     "The page has an unusually high number of outgoing links. Every link divides the value the "
     "page passes on.",
     "Prune the link count towards the pages that matter \u2014 usually by trimming mega-menus "
     "and footer link blocks.",
     R"sql(
SELECT url_id, json_object('links', outlinks_count) AS detail FROM pages
WHERE outlinks_count > :max_outlinks)sql",
     Severity::opportunity},

    // ---- images, content and hreflang ----
    {"image.missing_alt", "Images Missing Alt Text",
     "The page has images with no alt attribute. Alt text is how screen readers describe an "
     "image and how search engines read it.",
     "Describe what the image shows. Decorative images should have an explicitly empty alt "
     "(alt=\"\"), which this check treats as correct.",
     R"sql(
SELECT url_id, json_object('images', images_missing_alt) AS detail FROM pages
WHERE images_missing_alt > 0)sql",
     Severity::warning},
    {"image.empty_alt", "Images With Empty Alt Text",
     "Images with alt=\"\". Correct for decorative images; a missed opportunity \u2014 or an "
     "accessibility failure \u2014 for images that carry meaning.",
     "Check each is genuinely decorative. Product photos, charts and logos are not.",
     R"sql(
SELECT url_id, json_object('images', images_empty_alt) AS detail FROM pages
WHERE images_empty_alt > 0)sql",
     Severity::opportunity},
    {"image.alt_too_long", "Alt Text Over 100 Characters",
     "Alt text is a description, not a caption. Screen readers read all of it, every time.",
     "Keep alt text to a phrase; move longer descriptions into visible text or a figcaption.",
     R"sql(
SELECT url_id, json_object('images', images_alt_too_long) AS detail FROM pages
WHERE images_alt_too_long > 0)sql",
     Severity::opportunity},
    {"image.missing_size", "Images Missing Size Attributes",
     "<img> tags without width and height. The browser cannot reserve space before the image "
     "loads, so the page jumps \u2014 the Cumulative Layout Shift metric in Core Web Vitals.",
     "Add width and height attributes matching the image's aspect ratio; CSS can still scale it.",
     R"sql(
SELECT url_id, json_object('images', images_missing_size) AS detail FROM pages
WHERE images_missing_size > 0)sql",
     Severity::opportunity},
    {"image.broken", "Broken Image", "The image URL returns an error, so the image does not load.",
     "Fix the image path or restore the file. Broken images usually appear in batches from one "
     "moved directory.",
     R"sql(
SELECT u.id AS url_id,
       CASE WHEN r.status_code IS NOT NULL THEN 'HTTP ' || r.status_code ELSE r.error END AS detail
FROM urls u JOIN responses r ON r.url_id = u.id
WHERE u.type = 'image'
  AND ((r.status_code >= 400 AND r.status_code <> 429)
       OR (r.error <> '' AND r.error <> :blocked_error)))sql",
     Severity::error},
    {"image.large", "Large Image", "The image is large enough to slow the pages that use it.",
     "Compress it, serve a modern format such as WebP or AVIF, and size it to the largest "
     "dimensions it is actually displayed at.",
     R"sql(
SELECT u.id AS url_id, json_object('bytes', r.content_length) AS detail
FROM urls u JOIN responses r ON r.url_id = u.id
WHERE u.type = 'image' AND r.content_length > :large_image_bytes)sql",
     Severity::opportunity},
    {"content.thin", "Thin Content",
     "The page has very little text. Thin pages rarely rank, and in quantity they drag down how "
     "a whole section is assessed.",
     "Expand the page to cover the topic properly, or merge it into a fuller page and redirect "
     "it.",
     R"sql(
SELECT url_id, json_object('words', word_count) AS detail FROM pages
WHERE indexable = 1 AND word_count < :thin_words)sql",
     Severity::opportunity},
    // Whether scripts add the text depends on the crawl's rendering setting,
    // so the advice names both cases.
    {"content.low_text_ratio", "Low Text-to-HTML Ratio",
     "Very little of the page's payload is readable text. Often a sign of heavy templating or "
     "content that only appears after JavaScript runs.",
     "Check the page renders its main content in the initial HTML. Text that only a script adds "
     "is seen here only when JavaScript rendering is on \u2014 and never by a crawler that does "
     "not render.",
     R"sql(
SELECT url_id, json_object('ratio', round(text_ratio, 3)) AS detail FROM pages
WHERE indexable = 1 AND word_count > 0 AND text_ratio IS NOT NULL
  AND text_ratio < :min_text_ratio)sql",
     Severity::opportunity},
    // Only a page that answered with success is a soft 404: one that says
    // "not found" with a 404 or 410 is doing what the advice asks.
    {"content.soft_404", "Soft 404",
     "The page says \"not found\" but returns 200. Search engines index it as a real page, and a "
     "broken-link check never sees it as broken.",
     "Return a real 404 (or 410) status for pages that do not exist.",
     R"sql(
SELECT p.url_id, json_object('title', p.title) AS detail
FROM pages p JOIN responses r ON r.url_id = p.url_id
WHERE r.status_code BETWEEN 200 AND 299
  AND (p.meta_refresh IS NULL OR p.meta_refresh = '')
  AND (lower(coalesce(p.title, '')) LIKE '%not found%'
       OR lower(coalesce(p.title, '')) LIKE '%404%'
       OR lower(p.h1_1) LIKE '%not found%'
       OR lower(p.h1_1) LIKE '%doesn''t exist%'
       OR lower(p.h1_1) LIKE '%does not exist%'))sql",
     Severity::warning},
    {"content.readability_difficult", "Readability Very Difficult",
     "Flesch Reading Ease below 30: prose that reads at postgraduate level. Fine for a research "
     "paper, a problem for a landing page.",
     "Shorter sentences and shorter words. Aim for 60 or above on pages meant for a general "
     "audience.",
     R"sql(
SELECT url_id, json_object('flesch', round(flesch_score, 1)) AS detail FROM pages
WHERE indexable = 1 AND flesch_score < 30)sql",
     Severity::opportunity},
    {"content.spelling", "Spelling Errors",
     "Words on the page that are not in the English dictionary and do not look like names, "
     "acronyms or code. Reviewed by a human, most are typos; some are brand names the dictionary "
     "has never heard of.",
     "Check the examples in the detail; fix the typos and ignore the rest.",
     R"sql(
SELECT url_id, json_object('count', spelling_errors, 'examples', spelling_sample) AS detail
FROM pages WHERE indexable = 1 AND spelling_errors > 0)sql",
     Severity::opportunity},
    {"content.grammar", "Grammar Issues",
     "High-precision grammar patterns: doubled words, a/an agreement, 'could of', missing spaces "
     "after commas, repeated punctuation, lowercase sentence starts.",
     "Read the excerpts in the detail and correct the copy.",
     R"sql(
SELECT url_id, json_object('count', grammar_errors, 'examples', grammar_sample) AS detail
FROM pages WHERE indexable = 1 AND grammar_errors > 0)sql",
     Severity::opportunity},
    {"content.lorem_ipsum", "Lorem Ipsum Placeholder",
     "The page still contains placeholder text from a template.",
     "Replace it, or noindex the page until it has real content.",
     R"sql(
SELECT url_id, NULL AS detail FROM pages WHERE has_lorem_ipsum = 1)sql", Severity::error},
    // The hreflang rules read only annotations of URLs with a page record;
    // "another URL" is a target other than the declaring page.
    {"hreflang.missing_return", "Missing Return Link",
     "This page declares an alternate that does not declare it back. Hreflang annotations must "
     "be reciprocal or search engines ignore the whole set.",
     "Add the matching hreflang on the target page pointing back here. Every page in a set must "
     "list every other page, including itself.",
     R"sql(
SELECT h.url_id, json_object('target', t.url, 'lang', h.lang) AS detail
FROM hreflang h
JOIN pages p ON p.url_id = h.url_id
JOIN urls t ON t.id = h.href_url_id AND t.is_internal = 1
JOIN pages tp ON tp.url_id = t.id
WHERE h.href_url_id <> h.url_id
  AND NOT EXISTS (SELECT 1 FROM hreflang back
                  WHERE back.url_id = h.href_url_id AND back.href_url_id = h.url_id)
ORDER BY h.rowid)sql",
     Severity::error},
    {"hreflang.invalid_lang", "Invalid hreflang Value",
     "The hreflang value is not a valid language code with an optional script or region. "
     "Invalid values are ignored entirely.",
     "Use an ISO 639-1 language code, optionally with an ISO 3166-1 region: en, en-GB, "
     "zh-Hant-TW. Note the separator is a hyphen, and the region is a country, so it is en-GB "
     "rather than en_UK.",
     R"sql(
SELECT h.url_id, json_object('value', h.lang) AS detail
FROM hreflang h JOIN pages p ON p.url_id = h.url_id
WHERE is_valid_hreflang(h.lang) = 0
ORDER BY h.rowid)sql",
     Severity::error},
    {"hreflang.non_canonical_target", "hreflang to Non-Indexable URL",
     "An hreflang annotation points at a page that is noindex or canonicalised elsewhere. Search "
     "engines drop conflicting annotations.",
     "Point hreflang at the canonical, indexable URL of each language version.",
     R"sql(
SELECT h.url_id, json_object('target', t.url) AS detail
FROM hreflang h
JOIN pages p ON p.url_id = h.url_id
JOIN pages tp ON tp.url_id = h.href_url_id AND tp.indexable = 0
JOIN urls t ON t.id = tp.url_id
WHERE h.href_url_id <> h.url_id
ORDER BY h.rowid)sql",
     Severity::warning},
    {"hreflang.missing_self", "Missing Self-Referencing hreflang",
     "The page declares an hreflang set but does not include itself. A set that omits its own "
     "page is treated as incomplete.",
     "Add an hreflang entry on this page pointing at this page, with its own language code.",
     R"sql(
SELECT p.url_id, NULL AS detail FROM pages p
WHERE EXISTS (SELECT 1 FROM hreflang h WHERE h.url_id = p.url_id)
  AND NOT EXISTS (SELECT 1 FROM hreflang h
                  WHERE h.url_id = p.url_id AND h.href_url_id = p.url_id))sql",
     Severity::warning},
    {"hreflang.non_200_target", "hreflang to Non-200 URL",
     "An hreflang annotation points at a URL that redirects or errors. Search engines only "
     "honour annotations between pages that return 200.",
     "Point each hreflang at the final, 200 URL of the language version.",
     R"sql(
SELECT h.url_id, json_object('target', t.url, 'status', r.status_code) AS detail
FROM hreflang h
JOIN pages p ON p.url_id = h.url_id
JOIN urls t ON t.id = h.href_url_id
JOIN responses r ON r.url_id = t.id
WHERE r.status_code <> 200 OR r.redirect_count > 0 OR r.error <> ''
ORDER BY h.rowid)sql",
     Severity::error},
    {"hreflang.unlinked_target", "Unlinked hreflang URL",
     "An hreflang target that nothing on the site links to. It is reachable only through the "
     "annotation, which is a weak signal on its own.",
     "Link the language versions to each other \u2014 a language switcher counts.",
     R"sql(
SELECT h.url_id, json_object('target', t.url) AS detail
FROM hreflang h
JOIN pages p ON p.url_id = h.url_id
JOIN urls t ON t.id = h.href_url_id AND t.is_internal = 1
JOIN pages tp ON tp.url_id = t.id
WHERE h.href_url_id <> h.url_id
  AND NOT EXISTS (SELECT 1 FROM links l WHERE l.to_url_id = t.id AND l.kind = 'anchor')
ORDER BY h.rowid)sql",
     Severity::opportunity},
    // A URL may stand for several languages (en-GB and en-IE on one page), so
    // the target disagrees only when none of its self-references says the
    // declared language.
    {"hreflang.inconsistent_return", "Inconsistent Language & Region Return Links",
     "This page says the target is one language; the target says it is another. The two "
     "annotations must agree or both are discarded.",
     "Use the same language-region code for a URL everywhere it is referenced.",
     R"sql(
SELECT h.url_id,
       json_object('target', t.url, 'declared', h.lang, 'target_says', s.lang) AS detail
FROM hreflang h
JOIN pages p ON p.url_id = h.url_id
JOIN urls t ON t.id = h.href_url_id
JOIN pages tp ON tp.url_id = t.id
JOIN hreflang s ON s.url_id = t.id AND s.href_url_id = t.id
WHERE h.href_url_id <> h.url_id
  AND lower(h.lang) <> 'x-default' AND lower(s.lang) <> 'x-default'
  AND NOT EXISTS (SELECT 1 FROM hreflang m
                  WHERE m.url_id = t.id AND m.href_url_id = t.id
                    AND lower(m.lang) = lower(h.lang))
ORDER BY h.rowid, s.rowid)sql",
     Severity::warning},
    {"hreflang.multiple_entries", "Multiple hreflang Entries for One Language",
     "The page declares the same language code more than once, pointing at different URLs. "
     "Search engines cannot tell which one is meant.",
     "One URL per language-region code per page.",
     R"sql(
SELECT h.url_id, json_object('lang', MIN(h.lang)) AS detail
FROM hreflang h JOIN pages p ON p.url_id = h.url_id
GROUP BY h.url_id, lower(h.lang)
HAVING COUNT(DISTINCT h.href) > 1
ORDER BY MIN(h.rowid))sql",
     Severity::warning},
    {"hreflang.missing_xdefault", "Missing x-default",
     "The hreflang set has no x-default entry, so there is no stated fallback for visitors whose "
     "language you do not target.",
     "Add an x-default hreflang pointing at the page that should serve everyone else \u2014 "
     "usually a language selector or the primary market's page.",
     R"sql(
SELECT p.url_id, NULL AS detail FROM pages p
WHERE EXISTS (SELECT 1 FROM hreflang h WHERE h.url_id = p.url_id)
  AND NOT EXISTS (SELECT 1 FROM hreflang h
                  WHERE h.url_id = p.url_id AND lower(h.lang) = 'x-default'))sql",
     Severity::opportunity},

    // ---- URLs ----
    // The URL form rules test with instr, not LIKE, wherever the text holds "_" or
    // "%", which LIKE reads as wildcards.
    {"url.uppercase", "Uppercase in URL",
     "The URL path contains uppercase characters. Paths are case-sensitive on most servers, so "
     "the lowercase version is a different URL that may serve the same content.",
     "Standardise on lowercase URLs and 301 the mixed-case variants to them.",
     R"sql(
SELECT u.id AS url_id, NULL AS detail
FROM urls u JOIN pages p ON p.url_id = u.id
WHERE u.is_internal = 1 AND url_path_has_uppercase(u.url) = 1)sql",
     Severity::opportunity},
    {"url.underscore", "Underscore in URL",
     "The URL uses underscores as word separators. Search engines treat hyphens, not "
     "underscores, as word boundaries.",
     "Use hyphens in new URLs. Only rewrite existing ones if the pages are not yet established "
     "\u2014 the change costs more than it gains on a ranking page.",
     R"sql(
SELECT u.id AS url_id, NULL AS detail
FROM urls u JOIN pages p ON p.url_id = u.id
WHERE u.is_internal = 1 AND instr(url_path(u.url), '_') > 0)sql",
     Severity::opportunity},
    {"url.parameters", "URL with Parameters",
     "An indexable page whose URL carries a query string. Parameters multiply into "
     "near-identical URLs and are a common source of duplicate content.",
     "Canonicalise parameterised URLs to their clean version, or serve the content on a static "
     "path.",
     R"sql(
SELECT u.id AS url_id, json_object('query', url_query(u.url)) AS detail
FROM urls u JOIN pages p ON p.url_id = u.id
WHERE p.indexable = 1 AND url_query(u.url) IS NOT NULL)sql",
     Severity::opportunity},
    {"url.too_long", "URL Too Long",
     "The URL is long enough to be awkward to share and to be truncated in search results.",
     "Shorten the path by removing redundant segments. Only change established URLs when the "
     "gain justifies the redirect.",
     R"sql(
SELECT u.id AS url_id, json_object('length', length(u.url)) AS detail
FROM urls u JOIN pages p ON p.url_id = u.id
WHERE u.is_internal = 1 AND length(u.url) > :url_max_len)sql",
     Severity::opportunity},
    {"url.non_ascii", "Non-ASCII Characters in URL",
     "The URL path contains non-ASCII characters. They work, but they are percent-encoded when "
     "copied and become unreadable when shared.",
     "Use ASCII equivalents in the path \u2014 transliterate accented characters rather than "
     "encoding them.",
     R"sql(
SELECT u.id AS url_id, NULL AS detail
FROM urls u JOIN pages p ON p.url_id = u.id
WHERE u.is_internal = 1 AND url_has_non_ascii(u.url) = 1)sql",
     Severity::warning},
    {"url.space", "Space in URL",
     "The URL path contains a space (encoded as %20). It works, but it breaks when pasted into "
     "plain text and reads badly in results.",
     "Use hyphens in place of spaces.",
     R"sql(
SELECT u.id AS url_id, NULL AS detail
FROM urls u JOIN pages p ON p.url_id = u.id
WHERE u.is_internal = 1 AND instr(url_path(u.url), '%20') > 0)sql",
     Severity::warning},
    {"url.repetitive_path", "Repetitive Path",
     "The same path segment appears twice (/blog/blog/post). Almost always a relative link "
     "resolved against the wrong base, and every such URL duplicates a real one.",
     "Fix the relative link that creates it, and canonicalise or redirect the duplicate.",
     R"sql(
SELECT u.id AS url_id, NULL AS detail
FROM urls u JOIN pages p ON p.url_id = u.id
WHERE u.is_internal = 1 AND url_path_repetitive(u.url) = 1)sql",
     Severity::opportunity},
    {"url.internal_search", "Internal Search URL",
     "An indexable internal-search results page. These multiply without limit and are exactly "
     "what Google's spam policies call scaled, low-value pages.",
     "noindex internal search results, and disallow the search path in robots.txt.",
     // Only an address with a '?' has a query: the others are not parsed.
     R"sql(
SELECT url_id, json_object('query', query) AS detail
FROM (SELECT u.id AS url_id, url_query(u.url) AS query
      FROM urls u JOIN pages p ON p.url_id = u.id WHERE p.indexable = 1 AND instr(u.url, '?') > 0)
WHERE instr('&' || lower(query), '&q=') > 0 OR instr('&' || lower(query), '&s=') > 0
   OR instr('&' || lower(query), '&search=') > 0 OR instr('&' || lower(query), '&query=') > 0
   OR instr('&' || lower(query), '&keyword=') > 0
   OR instr('&' || lower(query), '&keywords=') > 0)sql",
     Severity::warning},
    {"url.tracking_parameters", "Tracking Parameters in URL",
     "An indexable page reached through a URL carrying analytics parameters (utm_, gclid, "
     "fbclid). Each variant is a duplicate of the clean page.",
     "Canonicalise to the parameter-free URL, and make sure internal links never carry tracking "
     "parameters.",
     // Only an address with a '?' has a query: the others are not parsed.
     R"sql(
SELECT url_id, json_object('query', query) AS detail
FROM (SELECT u.id AS url_id, url_query(u.url) AS query
      FROM urls u JOIN pages p ON p.url_id = u.id WHERE p.indexable = 1 AND instr(u.url, '?') > 0)
WHERE instr(lower(query), 'utm_') > 0 OR instr(lower(query), 'gclid=') > 0
   OR instr(lower(query), 'fbclid=') > 0 OR instr(lower(query), 'mc_cid=') > 0
   OR instr(lower(query), 'msclkid=') > 0)sql",
     Severity::warning},
    {"url.multiple_slashes", "Double Slash in URL",
     "The URL path contains a double slash, almost always from a template joining a path "
     "fragment that already had a trailing slash. It resolves to a different URL from the clean "
     "version.",
     "Fix the template that builds the path, and 301 the double-slash URLs to their clean form.",
     R"sql(
SELECT u.id AS url_id, NULL AS detail
FROM urls u JOIN pages p ON p.url_id = u.id
WHERE u.is_internal = 1 AND instr(url_path(u.url), '//') > 0)sql",
     Severity::warning},

    // ---- structured data, security, validation and mobile ----
    {"mobile.missing_viewport", "Missing Viewport",
     "The page has no viewport meta tag, so mobile browsers render it at desktop width and scale "
     "it down.",
     "Add <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"> to the head.",
     R"sql(
SELECT url_id, NULL AS detail FROM pages
WHERE has_viewport = 0 AND (meta_refresh IS NULL OR meta_refresh = ''))sql",
     Severity::warning},
    {"schema.missing", "No Structured Data",
     "The page has no JSON-LD or microdata. Structured data is what makes a result eligible for "
     "rich features such as review stars, FAQs and breadcrumbs.",
     "Add JSON-LD for the type the page represents \u2014 Product, Article, FAQPage, "
     "LocalBusiness \u2014 describing what is actually visible on the page.",
     R"sql(
SELECT url_id, NULL AS detail FROM pages
WHERE indexable = 1 AND has_jsonld = 0 AND (schema_types IS NULL OR schema_types = ''))sql",
     Severity::opportunity},
    // json() keeps the items an array and each item's errors JSON: a value
    // loses its JSON type when it leaves a subquery.
    {"schema.validation_error", "Structured Data Validation Errors",
     "A structured-data item is missing a property Google requires for its rich result. The rich "
     "result will not be shown.",
     "Add the missing properties named in the detail. Test with Google's Rich Results Test after "
     "fixing.",
     R"sql(
SELECT p.url_id,
       json_object('errors', p.schema_errors,
                   'items', json((SELECT json_group_array(json_object('type', sd.type,
                                                                      'errors', json(sd.errors)))
                                  FROM (SELECT type, errors FROM structured_data
                                        WHERE url_id = p.url_id AND errors <> ''
                                        ORDER BY position) sd))) AS detail
FROM pages p WHERE p.schema_errors > 0)sql",
     Severity::error},
    {"schema.validation_warning", "Structured Data Validation Warnings",
     "A structured-data item is missing properties Google recommends. The rich result may still "
     "show, with less in it.",
     "Add the recommended properties where you have the data.",
     R"sql(
SELECT url_id, json_object('warnings', schema_warnings) AS detail FROM pages
WHERE schema_warnings > 0 AND schema_errors = 0)sql",
     Severity::opportunity},
    {"schema.invalid_json", "Invalid JSON-LD",
     "A JSON-LD block on the page does not parse. Invalid structured data is ignored completely, "
     "so any rich result it was meant to earn is lost.",
     "Validate the block. The usual causes are trailing commas, unescaped quotes inside strings, "
     "and template variables emitted unquoted.",
     R"sql(
SELECT url_id, NULL AS detail FROM pages WHERE jsonld_invalid = 1)sql", Severity::error},
    {"security.missing_x_content_type_options", "Missing X-Content-Type-Options Header",
     "The response has no X-Content-Type-Options: nosniff header, so browsers may guess a "
     "content type and execute something that was not meant to be a script.",
     "Send X-Content-Type-Options: nosniff on every response.",
     PW_PAGES_LACKING_PER_HOST("r.x_content_type_options IS NULL"), Severity::opportunity},
    {"security.missing_x_frame_options", "Missing X-Frame-Options Header",
     "Nothing stops another site framing this page, which is how clickjacking works. Either "
     "X-Frame-Options or a Content-Security-Policy frame-ancestors directive prevents it.",
     "Send X-Frame-Options: SAMEORIGIN, or add frame-ancestors to the Content-Security-Policy.",
     PW_PAGES_LACKING_PER_HOST(
         "r.x_frame_options IS NULL AND (r.content_security_policy IS NULL OR "
         "instr(lower(r.content_security_policy), 'frame-ancestors') = 0)"),
     Severity::opportunity},
    {"security.missing_csp", "Missing Content-Security-Policy Header",
     "The page sends no Content-Security-Policy, the main defence against injected scripts.",
     "Start with a report-only policy to see what would break, then enforce it.",
     PW_PAGES_LACKING_PER_HOST("r.content_security_policy IS NULL"), Severity::opportunity},
    {"security.missing_referrer_policy", "Missing Referrer-Policy Header",
     "Without a Referrer-Policy the full URL of this page, query string included, is sent to "
     "every site it links to.",
     "Send Referrer-Policy: strict-origin-when-cross-origin, which is what browsers default to "
     "when told nothing but is worth stating.",
     PW_PAGES_LACKING_PER_HOST("r.referrer_policy IS NULL"), Severity::opportunity},
    {"security.unsafe_cross_origin_links", "Unsafe Cross-Origin Links",
     "The page opens external links in a new tab without rel=\"noopener\", giving the opened "
     "site a window.opener handle back to this one.",
     "Add rel=\"noopener noreferrer\" to every target=\"_blank\" link pointing off-site.",
     R"sql(
SELECT url_id, json_object('links', unsafe_cross_origin_links) AS detail FROM pages
WHERE unsafe_cross_origin_links > 0)sql",
     Severity::warning},
    {"security.insecure_form", "Insecure Form",
     "A form on this page submits over plain HTTP. Anything typed into it \u2014 including "
     "passwords \u2014 crosses the network unencrypted.",
     "Point the form action at an https:// URL.",
     R"sql(
SELECT url_id, json_object('forms', insecure_forms) AS detail FROM pages
WHERE insecure_forms > 0)sql",
     Severity::error},
    {"validation.head_tags_in_body", "Head Tags Outside <head>",
     "Something invalid inside <head> \u2014 typically a <div>, <img> or stray text \u2014 "
     "closed it early, so the tags that followed (canonical, meta description, hreflang\u2026) "
     "are in <body>. Browsers tolerate this; search engines ignore those tags.",
     "Move any element that is not meta, title, link, script, style, base or noscript out of "
     "<head>. Validate the head with the browser's DOM inspector: if you see them under <body>, "
     "so does Google.",
     R"sql(
SELECT url_id, json_object('tags', head_tags_in_body) AS detail FROM pages
WHERE head_tags_in_body <> '')sql",
     Severity::error},
    {"validation.document_too_large", "HTML Document Over 15 MB",
     "Googlebot stops reading an HTML document after 15 MB. Anything past that point does not "
     "exist as far as indexing is concerned.",
     "Move inline data, scripts and styles out of the document.",
     R"sql(
SELECT u.id AS url_id, json_object('bytes', r.content_length) AS detail
FROM urls u JOIN responses r ON r.url_id = u.id
WHERE u.type = 'html' AND r.content_length > 15728640)sql",
     Severity::warning},
    {"security.missing_hsts", "Missing HSTS Header",
     "The HTTPS site does not send a Strict-Transport-Security header, so a first visit over "
     "HTTP can be intercepted before the redirect happens.",
     "Send Strict-Transport-Security with a max-age of at least a year, once you are certain "
     "every subdomain can serve HTTPS.",
     R"sql(
SELECT u.id AS url_id, NULL AS detail FROM urls u
WHERE u.discovered_via = 'start' AND u.url LIKE 'https://%'
  AND NOT EXISTS (SELECT 1 FROM host_meta m WHERE m.host = u.host AND m.key = 'hsts'))sql",
     Severity::opportunity},

    // ---- JavaScript rendering, pagination, AMP and accessibility ----
    {"js.canonical_mismatch", "Canonical Mismatch (Rendered vs Raw)",
     "JavaScript changed the canonical URL after load. Google may index using either value; the "
     "two must agree.",
     "Emit the correct canonical in the server-rendered HTML and stop rewriting it client-side.",
     R"sql(
SELECT url_id, json_object('raw', raw_canonical, 'rendered', canonical) AS detail FROM pages
WHERE rendered = 1 AND raw_canonical <> '' AND coalesce(canonical, '') <> raw_canonical)sql",
     Severity::error},
    {"js.title_changed", "Title Updated by JavaScript",
     "The title in the rendered page differs from the one in the HTML. Whichever a search engine "
     "indexes depends on whether it rendered the page.",
     "Put the final title in the server-rendered HTML.",
     R"sql(
SELECT url_id, json_object('raw', raw_title, 'rendered', title) AS detail FROM pages
WHERE rendered = 1 AND coalesce(title, '') <> coalesce(raw_title, ''))sql",
     Severity::warning},
    {"js.content_only_rendered", "Content Only in Rendered HTML",
     "The raw HTML is nearly empty and the content appears only after JavaScript runs. Indexing "
     "depends on rendering, which is slower, rationed, and skipped by every non-Google crawler "
     "and AI system.",
     "Server-side render or pre-render the main content.",
     R"sql(
SELECT url_id, json_object('raw_words', raw_word_count, 'rendered_words', word_count) AS detail
FROM pages WHERE rendered = 1 AND raw_word_count < 50 AND word_count >= 200)sql",
     Severity::warning},
    {"js.links_only_rendered", "Links Only in Rendered HTML",
     "The page has internal links that exist only after JavaScript runs. Pages reachable only "
     "through them are discovered late, or not at all by crawlers that do not render.",
     "Emit navigation and content links as real anchors in the server-rendered HTML.",
     R"sql(
SELECT url_id, json_object('raw_links', raw_outlinks, 'rendered_links', outlinks_count) AS detail
FROM pages
WHERE rendered = 1 AND raw_outlinks IS NOT NULL AND outlinks_count > raw_outlinks + 2)sql",
     Severity::warning},
    {"js.errors", "Pages with JavaScript Errors",
     "Uncaught exceptions were thrown while rendering. Whatever the failing script was meant to "
     "add to the page is missing from what search engines index.",
     "Open the page with the browser console visible; the first error is quoted in the detail.",
     R"sql(
SELECT url_id, json_object('errors', js_errors, 'first', js_error_sample) AS detail FROM pages
WHERE rendered = 1 AND js_errors > 0)sql",
     Severity::warning},
    // The browser reports where the tab ended up, fragment and all. Landing
    // on the page's own URL (a script that only set the fragment) or where
    // the server's redirects already led is no script redirect.
    {"js.redirect", "Redirection (JavaScript)",
     "The page navigated elsewhere with JavaScript after loading. Search engines treat it as a "
     "weak redirect at best.",
     "Replace the script redirect with a server-side 301 (or 308) so every crawler, rendering or "
     "not, follows it and passes signals to the destination.",
     R"sql(
SELECT url_id, json_object('target', js_redirect) AS detail FROM (
  SELECT p.url_id, p.js_redirect, u.url AS own, f.url AS server_final,
         CASE WHEN instr(p.js_redirect, '#') > 0
              THEN substr(p.js_redirect, 1, instr(p.js_redirect, '#') - 1)
              ELSE p.js_redirect END AS landed
  FROM pages p
  JOIN urls u ON u.id = p.url_id
  LEFT JOIN responses r ON r.url_id = p.url_id
  LEFT JOIN urls f ON f.id = r.final_url_id
  WHERE p.js_redirect <> '')
WHERE landed <> own AND landed IS NOT server_final)sql",
     Severity::warning},
    {"js.render_failed", "Rendering Failed",
     "Rendering was requested but the browser could not complete it for this page (timeout or "
     "crash). The page was analysed from its raw HTML instead.",
     "Check the detail; a timeout usually means a script waiting on a slow third-party resource.",
     R"sql(
SELECT url_id, json_object('error', render_error) AS detail FROM pages
WHERE render_error <> '')sql",
     Severity::warning},
    {"pagination.non_200_target", "Non-200 Pagination URL",
     "A rel=next or rel=prev link points at a URL that redirects or errors, breaking the "
     "paginated series for crawlers.",
     "Point pagination links at the final, 200 URL of each page in the series.",
     // From the responses to the links to them, as link.broken_internal: no
     // index finds a kind of link, so from the links every link is read.
     R"sql(
SELECT l.from_url_id AS url_id, json_object('target', t.url, 'status', r.status_code) AS detail
FROM responses r
CROSS JOIN urls t ON t.id = r.url_id
CROSS JOIN links l ON l.to_url_id = t.id
WHERE l.kind = 'pagination' AND (r.status_code <> 200 OR r.redirect_count > 0 OR r.error <> '')
ORDER BY l.id)sql",
     Severity::error},
    {"pagination.unlinked", "Unlinked Pagination URL",
     "A paginated page is reachable only through rel=next/prev, with no ordinary anchor linking "
     "to it. Google does not use rel=next/prev for discovery any more, so these pages depend on "
     "nothing.",
     "Add real <a href> links to the paginated pages \u2014 numbered page links, not just "
     "next/previous arrows.",
     R"sql(
SELECT l.from_url_id AS url_id, json_object('target', t.url) AS detail
FROM links l
JOIN urls t ON t.id = l.to_url_id AND t.is_internal = 1
JOIN pages tp ON tp.url_id = t.id
WHERE l.kind = 'pagination'
  AND NOT EXISTS (SELECT 1 FROM links a WHERE a.to_url_id = t.id AND a.kind = 'anchor')
ORDER BY l.id)sql",
     Severity::warning},
    {"pagination.non_indexable", "Non-Indexable Paginated Page",
     "A page in a paginated series is not indexable. Products or articles listed only on this "
     "page lose their strongest internal link.",
     "Let paginated pages be indexed with self-referencing canonicals; do not canonicalise them "
     "to page 1 or noindex them.",
     R"sql(
SELECT url_id, json_object('reason', non_indexable_reason) AS detail FROM pages
WHERE pagination_prev <> '' AND indexable = 0)sql",
     Severity::warning},
    {"pagination.loop", "Pagination Loop", "The page declares itself as its own next or previous page.",
     "Fix the template: the last page should have no rel=next, the first no rel=prev.",
     R"sql(
SELECT p.url_id, NULL AS detail FROM pages p JOIN urls u ON u.id = p.url_id
WHERE p.pagination_next = u.url OR p.pagination_prev = u.url)sql",
     Severity::error},
    {"pagination.multiple", "Multiple rel=next",
     "The page declares more than one rel=next, which is ambiguous.",
     "Emit exactly one rel=next and one rel=prev per page.",
     R"sql(
SELECT url_id, json_object('count', pagination_next_count) AS detail FROM pages
WHERE pagination_next_count > 1)sql",
     Severity::warning},
    {"amp.non_200_target", "Non-200 AMP URL",
     "The page's rel=amphtml points at a URL that redirects or errors, so the AMP version is "
     "unreachable.",
     "Point rel=amphtml at the live AMP URL, or remove the link if AMP has been retired.",
     // From the responses to the links to them, as pagination.non_200_target.
     R"sql(
SELECT l.from_url_id AS url_id, json_object('target', t.url, 'status', r.status_code) AS detail
FROM responses r
CROSS JOIN urls t ON t.id = r.url_id
CROSS JOIN links l ON l.to_url_id = t.id
WHERE l.kind = 'amphtml' AND (r.status_code <> 200 OR r.redirect_count > 0 OR r.error <> '')
ORDER BY l.id)sql",
     Severity::error},
    {"amp.missing_canonical", "AMP Page Missing Canonical to Non-AMP",
     "An AMP page must canonicalise to its non-AMP version; this one has no canonical, or points "
     "at itself.",
     "Add <link rel=\"canonical\"> on the AMP page pointing at the regular page.",
     R"sql(
SELECT url_id, NULL AS detail FROM pages
WHERE is_amp = 1 AND (canonical IS NULL OR canonical_url_id = url_id))sql",
     Severity::error},
    {"amp.missing_return_link", "AMP Page Not Linked From Its Canonical",
     "An AMP page's canonical target does not declare rel=amphtml back to it, so the pairing is "
     "one-directional.",
     "Add rel=amphtml on the canonical page pointing at the AMP page.",
     R"sql(
SELECT p.url_id, json_object('canonical', p.canonical) AS detail
FROM pages p
JOIN urls u ON u.id = p.url_id
JOIN pages c ON c.url_id = p.canonical_url_id AND c.url_id <> p.url_id
WHERE p.is_amp = 1 AND coalesce(c.amphtml, '') <> u.url)sql",
     Severity::warning},
    {"amp.non_indexable_canonical", "AMP Page With Non-Indexable Canonical",
     "The AMP page canonicalises to a page that is itself not indexable.",
     "Make the canonical page indexable, or retire the AMP page with it.",
     R"sql(
SELECT p.url_id, json_object('canonical', p.canonical) AS detail
FROM pages p
JOIN pages c ON c.url_id = p.canonical_url_id AND c.url_id <> p.url_id
WHERE p.is_amp = 1 AND c.indexable = 0)sql",
     Severity::warning},
    // The three partition the pages with violations by their worst impact.
    {"a11y.critical", "Accessibility: Critical Violations",
     "axe-core found critical WCAG violations \u2014 content some users cannot access at all "
     "(missing form labels, images with no text alternative, keyboard traps).",
     "Open the Accessibility tab for the failing rule ids; each links to axe-core's fix guidance.",
     R"sql(
SELECT p.url_id,
       json_object('critical', p.a11y_critical,
                   'rules', json((SELECT json_group_array(a.rule)
                                  FROM (SELECT rule FROM accessibility
                                        WHERE url_id = p.url_id AND impact = 'critical'
                                        ORDER BY rule) a))) AS detail
FROM pages p WHERE p.a11y_critical > 0)sql",
     Severity::error},
    {"a11y.serious", "Accessibility: Serious Violations",
     "axe-core found serious violations \u2014 usually contrast, link names, or ARIA misuse that "
     "makes content hard, not impossible, to use.",
     "Open the Accessibility tab for the failing rule ids.",
     R"sql(
SELECT p.url_id,
       json_object('serious', p.a11y_serious,
                   'rules', json((SELECT json_group_array(a.rule)
                                  FROM (SELECT rule FROM accessibility
                                        WHERE url_id = p.url_id AND impact = 'serious'
                                        ORDER BY rule) a))) AS detail
FROM pages p WHERE p.a11y_serious > 0 AND p.a11y_critical = 0)sql",
     Severity::warning},
    {"a11y.moderate_minor", "Accessibility: Moderate & Minor Violations",
     "axe-core violations rated moderate or minor.",
     "Open the Accessibility tab for the failing rule ids.",
     R"sql(
SELECT url_id, json_object('violations', a11y_violations) AS detail FROM pages
WHERE a11y_violations > 0 AND a11y_critical = 0 AND a11y_serious = 0)sql",
     Severity::opportunity},

    // ---- mobile audit ----
    {"mobile.content_wider_than_screen", "Content Wider Than Screen",
     "At 375px the page is wider than the viewport, so phones scroll horizontally. Usually a "
     "fixed-width element, table or image.",
     "Find the element with a fixed width or min-width larger than the viewport; use max-width: "
     "100% and responsive units.",
     R"sql(
SELECT url_id, json_object('audited', 1) AS detail FROM pages
WHERE mobile_audited = 1 AND mobile_overflow = 1)sql",
     Severity::error},
    {"mobile.small_text", "Text Too Small To Read",
     "40% or more of the visible text renders below 12px on a phone.",
     "Use 16px as the body size on mobile; avoid fixed pixel sizes below 12px.",
     R"sql(
SELECT url_id, json_object('small_text_pct', mobile_small_text_pct) AS detail FROM pages
WHERE mobile_audited = 1 AND mobile_small_text_pct >= 40)sql",
     Severity::warning},
    {"mobile.tap_targets", "Tap Targets Too Small Or Too Close",
     "Links or controls smaller than 48\u00d748px sit within 8px of another target, so thumbs "
     "hit the wrong one.",
     "Give interactive elements at least 48px of touch area and 8px of spacing.",
     R"sql(
SELECT url_id, json_object('tap_targets', mobile_tap_targets) AS detail FROM pages
WHERE mobile_audited = 1 AND mobile_tap_targets > 0)sql",
     Severity::warning},
};

#undef PW_PAGES_LACKING_PER_HOST
#undef PW_LOCAL_HOSTS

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

// Builds a new vector on each call, but the pointers in it refer to the entries of the two tables
// themselves. Those have static storage, so the pointers stay valid after the vector is gone, two
// calls return the same addresses, and the caller must not delete them. They point to const Rule,
// the base both entry types convert to, so a caller that needs the SELECT must first find out
// which kind of rule it holds.
std::vector<const Rule*> all() {
  std::vector<const Rule*> out;
  // std::size takes the entry counts from the array types, so a new table entry is counted without
  // a change here. The sum is the exact final length, and the loops below fill the vector without
  // reallocating.
  out.reserve(std::size(kSqlRules) + std::size(kPassRules));
  // The loop variable has to be a reference: with a copy, &r would be the address of a local that
  // dies at the end of each pass, and the returned pointers would dangle.
  for (const SqlRule& r : kSqlRules) out.push_back(&r);
  // Running this loop second is what puts the pass rules at the end: the first of them lands at
  // index std::size(kSqlRules), right after the last SQL rule. Swapping the loops would change the
  // catalogue order that callers see.
  for (const PassRule& r : kPassRules) out.push_back(&r);
  return out;
}

}  // namespace rules
}  // namespace pagewick_core::analyzer
