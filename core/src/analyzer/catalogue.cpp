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

const SqlRule kSqlRules[] = {
    // ---- responses, redirects, transport and URLs ----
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
     R"sql(
SELECT l.from_url_id AS url_id, json_object('target', t.url, 'status', r.status_code) AS detail
FROM links l
JOIN urls t ON t.id = l.to_url_id
JOIN responses r ON r.url_id = t.id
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
     R"sql(
SELECT l.from_url_id AS url_id, json_object('target', t.url, 'status', r.status_code) AS detail
FROM links l
JOIN urls t ON t.id = l.to_url_id
JOIN responses r ON r.url_id = t.id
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
