// The grid tab catalogue: static data only. Every SQL text here is pasted into
// queries by build(); none of it depends on a request.

#include <algorithm>

#include "pagewick_core/storage/migrations.h"
#include "pagewick_core/storage/queries.h"

namespace pagewick_core::storage::queries {
namespace {

// Describes the grid's tabs as SQL fragments and hands them out by Tab value. Macros paste shared
// string pieces into column and filter tables at compile time, and each kTabs row joins one column
// list and one filter list with its row source, base condition, search text and order. The
// accessors at the end go through tab_def(), which indexes kTabs by the enumeration's value, so
// two static_asserts check the table's length and order before anything can run. The fragments of
// a row only work together: the aliases used in its columns, filters, search and order must be
// bound by its own from text. tab_search_index() reads the search text back as a string, so the
// exact spelling of that text matters as well.
constexpr ColumnType kText = ColumnType::text;
constexpr ColumnType kNumber = ColumnType::number;
constexpr ColumnType kBool = ColumnType::boolean;

// Robots-blocked URLs carry this as their error; they were never requested,
// so they are not broken.
#define PW_BLOCKED "'Blocked by robots.txt'"

// Directive words may stand in the meta robots tag or the X-Robots-Tag header.
#define PW_DIRECTIVES "lower(COALESCE(p.meta_robots,'') || ',' || COALESCE(r.x_robots_tag,''))"

// axe tags are stored joined with ","; matching whole tags keeps "wcag2a"
// from catching "wcag2aa" and "wcag2aa" from catching "wcag2aaa".
#define PW_A11Y_TAG(tag) "(',' || replace(a.tags, ' ', '') || ',') LIKE '%," tag ",%'"

// Image, script and stylesheet links over plain HTTP from an HTTPS page.
#define PW_MIXED_KINDS "l.kind IN ('image','script','stylesheet') AND d.url LIKE 'http://%'"
// Begins at FROM, so the user supplies the SELECT list, as in "(SELECT COUNT(*) " PW_MIXED_CONTENT
// ")". It is correlated with the outer row through u.id and u.url and binds l and d itself, the
// two aliases PW_MIXED_KINDS expects. Used in a count, a page on plain HTTP gives 0 and not NULL,
// because its address fails the first condition and no link is counted.
#define PW_MIXED_CONTENT                                                              \
  "FROM links l JOIN urls d ON d.id = l.to_url_id WHERE u.url LIKE 'https://%' AND " \
  "l.from_url_id = u.id AND " PW_MIXED_KINDS

// Why a URL without a response was not fetched, as a person reads it. One
// the crawl's settings left out says which; one left in the queue waits
// while the crawl runs, and was cut off by the stop or a failure once it
// ended: a crawl that completes with URLs still queued ended at its limit.
#define PW_CRAWL_STATE "(SELECT m.value FROM crawl_meta m WHERE m.key = 'status')"
// The tests run from the most specific reason down, so an external URL that also lies too deep
// reads 'external'. With a max_depth of 3, a skipped internal URL at depth 4 is 'beyond the depth
// limit' and one at depth 3 is 'excluded by the crawl settings'. json_valid() keeps json_extract()
// from raising an error on malformed text. A missing or invalid limit gives NULL, the comparison
// is then not true, and the settings wording is used. A crawl without a status row falls to the
// plain 'Not crawled'.
#define PW_NOT_CRAWLED                                                                            \
  "CASE WHEN u.status = 'skipped' THEN 'Not crawled: ' || CASE WHEN u.is_internal = 0 THEN "      \
  "'external' WHEN u.depth > (SELECT CASE WHEN json_valid(m.value) THEN json_extract(m.value, "  \
  "'$.max_depth') END FROM crawl_meta m WHERE m.key = 'config_json') THEN 'beyond the depth "     \
  "limit' ELSE 'excluded by the crawl "                                                           \
  "settings' END ELSE CASE " PW_CRAWL_STATE " WHEN 'running' THEN 'Queued' WHEN 'stopped' THEN "  \
  "'Not crawled: crawl stopped' WHEN 'failed' THEN 'Not crawled: crawl failed' WHEN 'completed' " \
  "THEN 'Not crawled: limit reached' ELSE 'Not crawled' END END"
// A URL's response as a word, or why there is none.
#define PW_STATUS_TEXT                                                                             \
  "CASE WHEN r.url_id IS NULL THEN " PW_NOT_CRAWLED " WHEN r.error IS NOT NULL THEN 'Error' WHEN " \
  "r.status_code BETWEEN 200 AND 299 THEN 'Success' WHEN r.status_code BETWEEN 300 AND 399 THEN "  \
  "'Redirection' WHEN r.status_code BETWEEN 400 AND 499 THEN 'Client Error' WHEN r.status_code "   \
  "BETWEEN 500 AND 599 THEN 'Server Error' ELSE 'Unknown' END"
// The filter of URLs never fetched.
#define PW_NOT_CRAWLED_FILTER {"not_crawled", "Not Crawled", "r.url_id IS NULL"}
// Where a redirecting URL's chain ended (its own status is r.status_code).
#define PW_FINAL_URL "(SELECT f.url FROM urls f WHERE f.id = r.final_url_id)"

// Takes the answer from the rows of the issues table instead of working the rule out again, so the
// filter lists what was recorded there under that rule. Both arguments must be string literals,
// since they are joined by the compiler, and the alias must name a table of the tab's from text
// that has a url_id. A rule id that matches no stored one raises no error; the filter is just
// empty.
#define PW_ISSUE(alias, rule) alias ".url_id IN (SELECT url_id FROM issues WHERE rule = '" rule "')"

// ---- internal ----

constexpr ColumnDef kInternalColumns[] = {
    {"id", "ID", "u.id", kNumber, false},
    {"url", "Address", "u.url", kText, true},
    {"content_type_group", "Type", "u.type", kText, true},
    {"status_code", "Status Code", "r.status_code", kNumber, true},
    {"status", "Status", PW_STATUS_TEXT, kText, true},
    {"final_url", "Final Address", PW_FINAL_URL, kText, true},
    {"final_status_code", "Final Status Code", "r.final_status_code", kNumber, true},
    {"type", "Content Type", "r.content_type", kText, true},
    {"indexable", "Indexability", "p.indexable", kBool, true},
    {"non_indexable_reason", "Indexability Status", "p.non_indexable_reason", kText, true},
    {"title", "Title 1", "p.title", kText, true},
    {"title_len", "Title 1 Length", "p.title_len", kNumber, false},
    {"title_px", "Title 1 Pixel Width", "p.title_px", kNumber, false},
    {"meta_description", "Meta Description 1", "p.meta_description", kText, true},
    {"meta_desc_len", "Meta Description 1 Length", "p.meta_desc_len", kNumber, false},
    {"h1_1", "H1-1", "p.h1_1", kText, true},
    {"h2_1", "H2-1", "p.h2_1", kText, false},
    {"word_count", "Word Count", "p.word_count", kNumber, true},
    {"text_ratio", "Text Ratio", "p.text_ratio", kNumber, false},
    {"canonical", "Canonical Link Element 1", "p.canonical", kText, false},
    {"meta_robots", "Meta Robots 1", "p.meta_robots", kText, false},
    {"x_robots_tag", "X-Robots-Tag 1", "r.x_robots_tag", kText, false},
    {"depth", "Crawl Depth", "u.depth", kNumber, true},
    {"unique_inlinks", "Unique Inlinks", "p.unique_inlinks", kNumber, true},
    {"inlinks_count", "Inlinks", "p.inlinks_count", kNumber, false},
    {"outlinks_count", "Outlinks", "p.outlinks_count", kNumber, false},
    {"external_outlinks", "External Outlinks", "p.external_outlinks", kNumber, false},
    {"response_ms", "Response Time (ms)", "r.response_ms", kNumber, true},
    {"content_length", "Size (bytes)", "r.content_length", kNumber, false},
    {"redirect_count", "Redirects", "r.redirect_count", kNumber, false},
    {"last_modified", "Last Modified", "r.last_modified", kText, false},
    {"error", "Error", "r.error", kText, false},
    // Shown: a page cut short holds fewer links and words than it has.
    {"cut", "Cut", "r.cut", kText, true},
    {"x_content_type_options", "X-Content-Type-Options", "r.x_content_type_options", kText, false},
    {"x_frame_options", "X-Frame-Options", "r.x_frame_options", kText, false},
    {"content_security_policy", "Content-Security-Policy", "r.content_security_policy", kText,
     false},
    {"referrer_policy", "Referrer-Policy", "r.referrer_policy", kText, false},
};

// The status filters rest on NULL comparing as not true: a URL without a status code falls in none
// of the four ranges. In the same way a URL whose p.indexable is NULL is neither indexable nor
// non-indexable. No Response means a recorded error, which includes the robots-blocked URLs, while
// Not Crawled means no response row at all, so one URL cannot match both. The "1=1" of the first
// entry keeps the condition valid SQL where nothing is to be filtered.
constexpr FilterDef kInternalFilters[] = {
    {"all", "All", "1=1"},
    {"html", "HTML", "u.type = 'html'"},
    {"indexable", "Indexable", "p.indexable = 1"},
    {"non_indexable", "Non-Indexable", "p.indexable = 0"},
    {"success", "Success (2xx)", "r.status_code BETWEEN 200 AND 299"},
    {"redirection", "Redirection (3xx)", "r.status_code BETWEEN 300 AND 399"},
    {"client_error", "Client Error (4xx)", "r.status_code BETWEEN 400 AND 499"},
    {"server_error", "Server Error (5xx)", "r.status_code BETWEEN 500 AND 599"},
    {"no_response", "No Response", "r.error IS NOT NULL"},
    {"images", "Images", "u.type = 'image'"},
    {"css_js", "CSS & JavaScript", "u.type IN ('css','js')"},
    {"pdf", "PDF", "u.type = 'pdf'"},
    {"fonts", "Fonts", "u.type = 'font'"},
    {"media", "Media", "u.type = 'media'"},
    {"xml", "XML", "u.type = 'xml'"},
    {"other", "Other", "u.type IN ('other','unknown')"},
    PW_NOT_CRAWLED_FILTER,
};

// ---- external and responseCodes ----

constexpr ColumnDef kResponseColumns[] = {
    {"url", "Address", "u.url", kText, true},
    {"status_code", "Status Code", "r.status_code", kNumber, true},
    {"status_group", "Status", PW_STATUS_TEXT, kText, true},
    {"final_url", "Final Address", PW_FINAL_URL, kText, true},
    {"final_status_code", "Final Status Code", "r.final_status_code", kNumber, true},
    {"type", "Content Type", "r.content_type", kText, true},
    {"redirect_count", "Redirects", "r.redirect_count", kNumber, true},
    {"response_ms", "Response Time (ms)", "r.response_ms", kNumber, true},
    {"ttfb_ms", "TTFB (ms)", "r.ttfb_ms", kNumber, false},
    {"error", "Error", "r.error", kText, true},
    {"cut", "Cut", "r.cut", kText, false},
    {"inlinks", "Inlinks", "p.inlinks_count", kNumber, false},
};

// Works on the same columns as the responseCodes tab; what sets the two tabs apart is the base
// condition in kTabs, u.is_internal = 0 here and no restriction there. A redirecting URL has no
// filter of its own here and is found under All, with Redirection as its status word.
constexpr FilterDef kExternalFilters[] = {
    {"all", "All", "1=1"},
    {"success", "Success (2xx)", "r.status_code BETWEEN 200 AND 299"},
    {"client_error", "Client Error (4xx)", "r.status_code BETWEEN 400 AND 499"},
    {"server_error", "Server Error (5xx)", "r.status_code BETWEEN 500 AND 599"},
    {"no_response", "No Response", "r.error IS NOT NULL"},
    PW_NOT_CRAWLED_FILTER,
};

// Blocked by robots.txt is a subset of No Response, since the block is stored as the row's error.
// Such a URL therefore matches both filters, and its status word is 'Error', because
// PW_STATUS_TEXT tests the error before it looks at the code.
constexpr FilterDef kResponseCodesFilters[] = {
    {"all", "All", "1=1"},
    {"no_response", "No Response", "r.error IS NOT NULL"},
    {"success", "Success (2xx)", "r.status_code BETWEEN 200 AND 299"},
    {"redirection", "Redirection (3xx)", "r.status_code BETWEEN 300 AND 399"},
    {"client_error", "Client Error (4xx)", "r.status_code BETWEEN 400 AND 499"},
    {"server_error", "Server Error (5xx)", "r.status_code BETWEEN 500 AND 599"},
    {"blocked_robots", "Blocked by robots.txt", "r.error = " PW_BLOCKED},
    PW_NOT_CRAWLED_FILTER,
};

// ---- pageTitles ----

constexpr ColumnDef kPageTitlesColumns[] = {
    {"url", "Address", "u.url", kText, true},
    {"title", "Title 1", "p.title", kText, true},
    {"title_len", "Title 1 Length", "p.title_len", kNumber, true},
    {"title_px", "Title 1 Pixel Width", "p.title_px", kNumber, true},
    {"title_count", "Title Count", "p.title_count", kNumber, false},
    {"h1_1", "H1-1", "p.h1_1", kText, false},
    {"indexable", "Indexability", "p.indexable", kBool, true},
};

// A title that is NULL or empty belongs to Missing alone, which is why Below 30 rules both out: a
// title of 25 characters is listed there, an empty one of length 0 is not. The limits are strict,
// so exactly 30 or exactly 60 characters match neither length filter. Same as H1 compares the
// texts as stored, and a NULL on either side is no match. Missing holds a bare OR, so a query that
// joins it to other conditions with AND has to put it in parentheses.
constexpr FilterDef kPageTitlesFilters[] = {
    {"all", "All", "1=1"},
    {"missing", "Missing", "p.title IS NULL OR p.title = ''"},
    {"duplicate", "Duplicate", PW_ISSUE("p", "title.duplicate")},
    {"over_60", "Over 60 Characters", "p.title_len > 60"},
    {"below_30", "Below 30 Characters",
     "p.title_len < 30 AND p.title IS NOT NULL AND p.title <> ''"},
    {"over_580px", "Over 580 Pixels", "p.title_px > 580"},
    {"multiple", "Multiple", "p.title_count > 1"},
    {"same_as_h1", "Same as H1", "p.title = p.h1_1"},
    {"outside_head", "Outside <head>", "p.head_tags_in_body LIKE '%title%'"},
};

// ---- metaDescription ----

constexpr ColumnDef kMetaDescriptionColumns[] = {
    {"url", "Address", "u.url", kText, true},
    {"meta_description", "Meta Description 1", "p.meta_description", kText, true},
    {"meta_desc_len", "Meta Description 1 Length", "p.meta_desc_len", kNumber, true},
    {"meta_desc_px", "Meta Description 1 Pixel Width", "p.meta_desc_px", kNumber, true},
    {"meta_desc_count", "Meta Description Count", "p.meta_desc_count", kNumber, false},
    {"indexable", "Indexability", "p.indexable", kBool, true},
};

// Follows the title filters with its own limits: 155 characters pass, 156 are over, and 69 are
// below 70. An absent or empty description is kept out of the short ones, so it is reported once,
// as Missing. The outside-head pattern spells out 'meta description' because the same column also
// lists other tags, such as the 'meta robots' that the directives tab looks for.
constexpr FilterDef kMetaDescriptionFilters[] = {
    {"all", "All", "1=1"},
    {"missing", "Missing", "p.meta_description IS NULL OR p.meta_description = ''"},
    {"duplicate", "Duplicate", PW_ISSUE("p", "meta_desc.duplicate")},
    {"over_155", "Over 155 Characters", "p.meta_desc_len > 155"},
    {"below_70", "Below 70 Characters",
     "p.meta_desc_len < 70 AND p.meta_description IS NOT NULL AND p.meta_description <> ''"},
    {"over_990px", "Over 990 Pixels", "p.meta_desc_px > 990"},
    {"multiple", "Multiple", "p.meta_desc_count > 1"},
    {"outside_head", "Outside <head>", "p.head_tags_in_body LIKE '%meta description%'"},
};

// ---- h1 and h2 ----

constexpr ColumnDef kH1Columns[] = {
    {"url", "Address", "u.url", kText, true},
    {"h1_1", "H1-1", "p.h1_1", kText, true},
    {"h1_1_len", "H1-1 Length", "length(p.h1_1)", kNumber, true},
    {"h1_2", "H1-2", "p.h1_2", kText, true},
    {"h1_count", "H1 Count", "p.h1_count", kNumber, true},
};

// Missing goes by the number of headings and not by the text of the first one, so a page with a
// counted but empty H1 is not listed. A count of 1 matches neither Missing nor Multiple. Duplicate
// relies on the issues rows and shows nothing until the rule has been recorded.
constexpr FilterDef kH1Filters[] = {
    {"all", "All", "1=1"},
    {"missing", "Missing", "p.h1_count = 0"},
    {"duplicate", "Duplicate", PW_ISSUE("p", "h1.duplicate")},
    {"multiple", "Multiple", "p.h1_count > 1"},
};

// Shows the first two headings, with the count telling how many there were in all. length() of
// NULL is NULL, so a page without an H2 text has a blank length and not 0, and the sort and
// display of that column have to cope with NULL.
constexpr ColumnDef kH2Columns[] = {
    {"url", "Address", "u.url", kText, true},
    {"h2_1", "H2-1", "p.h2_1", kText, true},
    {"h2_1_len", "H2-1 Length", "length(p.h2_1)", kNumber, true},
    {"h2_2", "H2-2", "p.h2_2", kText, true},
    {"h2_count", "H2 Count", "p.h2_count", kNumber, true},
};

// Reads p.h2_count alone: 0 is Missing, 1 matches only All, and 2 or more is Multiple. A NULL
// count matches neither of the two named filters.
constexpr FilterDef kH2Filters[] = {
    {"all", "All", "1=1"},
    {"missing", "Missing", "p.h2_count = 0"},
    {"multiple", "Multiple", "p.h2_count > 1"},
};

// ---- images ----

#define PW_IMAGE_LINKS "FROM links l WHERE l.to_url_id = u.id AND l.kind = 'image'"

// Both counts prefer the stored row of image_link_counts and count the links only when the look-up
// yields NULL. A stored 0 is kept, because COALESCE skips NULL and not zero, and SQLite does not
// evaluate the second argument once the first has a value, which spares the walk over a much-used
// image's links. For an image with three links, one with no alt text and one with an empty one,
// the live counts are 3 and 2. PW_IMAGE_LINKS ends inside its WHERE, so further conditions are
// appended with AND.
constexpr ColumnDef kImagesColumns[] = {
    {"url", "Address", "u.url", kText, true},
    {"status_code", "Status Code", "r.status_code", kNumber, true},
    {"type", "Content Type", "r.content_type", kText, true},
    {"content_length", "Size (bytes)", "r.content_length", kNumber, true},
    // Counted after the audit (image_link_counts), else here.
    {"inlinks", "Inlinks",
     "COALESCE((SELECT c.inlinks FROM image_link_counts c WHERE c.url_id = u.id),"
     " (SELECT COUNT(*) " PW_IMAGE_LINKS "))",
     kNumber, true},
    {"missing_alt", "Missing Alt Text",
     "COALESCE((SELECT c.missing_alt FROM image_link_counts c WHERE c.url_id = u.id),"
     " (SELECT COUNT(*) " PW_IMAGE_LINKS " AND (l.alt_text IS NULL OR l.alt_text = '')))",
     kNumber, true},
};

// The alt-text filters are written so that SQLite answers each from
// idx_links_image alone: an image on every page has millions of links, and
// with "IS NULL OR = ''" (or a bare length) the planner walked the links by
// idx_links_to and read each link's row. Split, each half is a look-up of
// one key; "> ''" (true of every alt text longer than 100) bounds a range.
constexpr FilterDef kImagesFilters[] = {
    {"all", "All", "1=1"},
    {"missing_alt", "Missing Alt Text",
     "EXISTS (SELECT 1 " PW_IMAGE_LINKS " AND l.alt_text IS NULL) OR"
     " EXISTS (SELECT 1 " PW_IMAGE_LINKS " AND l.alt_text = '')"},
    {"broken", "Broken",
     "r.status_code >= 400 OR (r.error IS NOT NULL AND r.error <> " PW_BLOCKED ")"},
    {"large", "Over 300 KB", "r.content_length > 307200"},
    {"empty_alt", "Empty Alt Text", "EXISTS (SELECT 1 " PW_IMAGE_LINKS " AND l.alt_text = '')"},
    {"missing_alt_attr", "Missing Alt Attribute",
     "EXISTS (SELECT 1 " PW_IMAGE_LINKS " AND l.alt_text IS NULL)"},
    {"alt_too_long", "Alt Text Over 100 Characters",
     "EXISTS (SELECT 1 " PW_IMAGE_LINKS " AND l.alt_text > '' AND length(l.alt_text) > 100)"},
};

// ---- canonicals ----

constexpr ColumnDef kCanonicalsColumns[] = {
    {"url", "Address", "u.url", kText, true},
    {"canonical", "Canonical Link Element 1", "p.canonical", kText, true},
    {"canonical_count", "Canonical Count", "p.canonical_count", kNumber, true},
    {"canonical_target", "Canonical Resolves To",
     "(SELECT t.url FROM urls t WHERE t.id = p.canonical_url_id)", kText, true},
    {"self_referencing", "Self Referencing",
     "CASE WHEN p.canonical_url_id = p.url_id THEN 1 WHEN p.canonical_url_id IS NULL THEN NULL "
     "ELSE 0 END",
     kBool, true},
    {"indexable", "Indexability", "p.indexable", kBool, true},
};

constexpr FilterDef kCanonicalsFilters[] = {
    {"all", "All", "1=1"},
    {"missing", "Missing", "p.canonical IS NULL OR p.canonical = ''"},
    {"self", "Self Referencing", "p.canonical_url_id = p.url_id"},
    {"canonicalised", "Canonicalised",
     "p.canonical_url_id IS NOT NULL AND p.canonical_url_id <> p.url_id"},
    {"multiple", "Multiple", "p.canonical_count > 1"},
    {"relative", "Relative",
     "p.canonical IS NOT NULL AND p.canonical NOT LIKE 'http://%' AND p.canonical NOT LIKE "
     "'https://%'"},
    {"outside_head", "Outside <head>", "p.head_tags_in_body LIKE '%canonical%'"},
    {"conflicting", "Multiple Conflicting", "p.canonical_conflicting = 1"},
    {"fragment", "Contains Fragment URL", "p.canonical LIKE '%#%'"},
    {"non_indexable_target", "Non-Indexable Canonical",
     PW_ISSUE("p", "canonical.non_indexable_target")},
    {"unlinked", "Unlinked",
     "p.canonical_url_id IS NOT NULL AND p.canonical_url_id <> p.url_id AND NOT EXISTS (SELECT 1 "
     "FROM links l WHERE l.to_url_id = p.canonical_url_id AND l.kind = 'anchor')"},
};

// ---- directives ----

constexpr ColumnDef kDirectivesColumns[] = {
    {"url", "Address", "u.url", kText, true},
    {"meta_robots", "Meta Robots 1", "p.meta_robots", kText, true},
    {"x_robots_tag", "X-Robots-Tag 1", "r.x_robots_tag", kText, true},
    {"indexable", "Indexability", "p.indexable", kBool, true},
    {"non_indexable_reason", "Indexability Status", "p.non_indexable_reason", kText, true},
};

// PW_DIRECTIVES turns each NULL into an empty text, since one NULL would make the whole joined
// text NULL and hide the directive found in the other source. The patterns match inside words, so
// Index and Follow must also reject the negated form. With 'noindex, follow' in the tag and no
// header, the text is 'noindex, follow,': Noindex and Follow match, Index and Nofollow do not. No
// Directives tests for NULL, so a tag that is present but empty is not listed under it.
constexpr FilterDef kDirectivesFilters[] = {
    {"all", "All", "1=1"},
    {"noindex", "Noindex",
     "lower(p.meta_robots) LIKE '%noindex%' OR lower(r.x_robots_tag) LIKE '%noindex%'"},
    {"nofollow", "Nofollow",
     "lower(p.meta_robots) LIKE '%nofollow%' OR lower(r.x_robots_tag) LIKE '%nofollow%'"},
    {"noarchive", "Noarchive", "lower(p.meta_robots) LIKE '%noarchive%'"},
    {"index", "Index",
     PW_DIRECTIVES " LIKE '%index%' AND " PW_DIRECTIVES " NOT LIKE '%noindex%'"},
    {"follow", "Follow",
     PW_DIRECTIVES " LIKE '%follow%' AND " PW_DIRECTIVES " NOT LIKE '%nofollow%'"},
    {"nosnippet", "NoSnippet", PW_DIRECTIVES " LIKE '%nosnippet%'"},
    {"max_snippet", "Max-Snippet", PW_DIRECTIVES " LIKE '%max-snippet%'"},
    {"max_image_preview", "Max-Image-Preview", PW_DIRECTIVES " LIKE '%max-image-preview%'"},
    {"max_video_preview", "Max-Video-Preview", PW_DIRECTIVES " LIKE '%max-video-preview%'"},
    {"noimageindex", "NoImageIndex", PW_DIRECTIVES " LIKE '%noimageindex%'"},
    {"notranslate", "NoTranslate", PW_DIRECTIVES " LIKE '%notranslate%'"},
    {"unavailable_after", "Unavailable_After", PW_DIRECTIVES " LIKE '%unavailable_after%'"},
    {"refresh", "Refresh", "p.meta_refresh IS NOT NULL"},
    {"outside_head", "Outside <head>", "p.head_tags_in_body LIKE '%meta robots%'"},
    {"none", "No Directives", "p.meta_robots IS NULL AND r.x_robots_tag IS NULL"},
};

// ---- hreflang ----

constexpr ColumnDef kHreflangColumns[] = {
    {"url", "Address", "u.url", kText, true},
    {"lang", "hreflang", "h.lang", kText, true},
    {"href", "Declared URL", "h.href", kText, true},
    {"target", "Resolves To", "(SELECT t.url FROM urls t WHERE t.id = h.href_url_id)", kText,
     true},
    {"source", "Source", "h.source", kText, true},
    {"valid", "Valid Value", "is_valid_hreflang(h.lang)", kBool, true},
};

// A row here is one declared entry, not one page. Filters that judge the page, such as Missing
// Self Reference and those taken from the issues, therefore list all of that page's entries.
// Missing Return Link judges the single entry: if page 1 declares page 2 and page 2 declares
// nothing back, the row from 1 to 2 is listed. Entries with an unresolved target or pointing at
// their own page are left out. The tab's from text binds no p, hence the separate look-up in
// pages. is_valid_hreflang() is not built into SQLite and must be registered on the connection.
constexpr FilterDef kHreflangFilters[] = {
    {"all", "All", "1=1"},
    {"invalid", "Invalid Value", "is_valid_hreflang(h.lang) = 0"},
    {"missing_self", "Missing Self Reference",
     "NOT EXISTS (SELECT 1 FROM hreflang s WHERE s.url_id = h.url_id AND s.href_url_id = "
     "h.url_id)"},
    {"missing_return", "Missing Return Link",
     "h.href_url_id IS NOT NULL AND h.href_url_id <> h.url_id AND NOT EXISTS (SELECT 1 FROM "
     "hreflang b WHERE b.url_id = h.href_url_id AND b.href_url_id = h.url_id)"},
    {"from_sitemap", "From Sitemap", "h.source = 'sitemap'"},
    {"outside_head", "Outside <head>",
     "EXISTS (SELECT 1 FROM pages p WHERE p.url_id = h.url_id AND p.head_tags_in_body LIKE "
     "'%hreflang%')"},
    {"non_200", "Non-200 hreflang URLs", PW_ISSUE("h", "hreflang.non_200_target")},
    {"unlinked", "Unlinked hreflang URLs", PW_ISSUE("h", "hreflang.unlinked_target")},
    {"inconsistent", "Inconsistent Language & Region Return Links",
     PW_ISSUE("h", "hreflang.inconsistent_return")},
    // The audit's rule for hreflang targets that are noindex or canonicalised
    // elsewhere ("hreflang to Non-Indexable URL"); its id is older than its name.
    {"noindex_return", "Noindex Return Links", PW_ISSUE("h", "hreflang.non_canonical_target")},
    {"multiple", "Multiple Entries", PW_ISSUE("h", "hreflang.multiple_entries")},
    {"missing_xdefault", "Missing X-Default", PW_ISSUE("h", "hreflang.missing_xdefault")},
};

// ---- sitemaps ----

constexpr ColumnDef kSitemapsColumns[] = {
    {"url", "Sitemap", "s.url", kText, true},
    {"status_code", "Status Code", "s.status_code", kNumber, true},
    {"url_count", "URLs", "s.url_count", kNumber, true},
    {"is_index", "Sitemap Index", "s.is_index", kBool, true},
    {"error", "Error", "s.error", kText, true},
};

// Reads the sitemap's own row, so the status is s.status_code and not that of a response row.
// Errors needs both halves: a sitemap with a recorded error is listed even where its status is
// NULL, and one that answered 404 is listed even without an error text.
constexpr FilterDef kSitemapsFilters[] = {
    {"all", "All", "1=1"},
    {"index", "Sitemap Index", "s.is_index = 1"},
    {"errors", "Errors", "s.error IS NOT NULL OR s.status_code >= 400"},
};

// ---- structuredData ----

constexpr ColumnDef kStructuredDataColumns[] = {
    {"url", "Address", "u.url", kText, true},
    {"has_jsonld", "JSON-LD", "p.has_jsonld", kBool, true},
    {"has_microdata", "Microdata", "p.has_microdata", kBool, true},
    {"has_rdfa", "RDFa", "p.has_rdfa", kBool, false},
    {"schema_types", "Types", "p.schema_types", kText, true},
    {"rich_result_types", "Rich Result Types", "p.rich_result_types", kText, true},
    {"schema_errors", "Validation Errors", "p.schema_errors", kNumber, true},
    {"schema_warnings", "Validation Warnings", "p.schema_warnings", kNumber, true},
    {"jsonld_invalid", "Parse Error", "p.jsonld_invalid", kBool, true},
    {"indexable", "Indexability", "p.indexable", kBool, true},
};

// With Structured Data accepts either JSON-LD or a non-empty type list, so a page whose types come
// without any JSON-LD is still counted as having some. Missing is its exact opposite as long as
// has_jsonld is 0 or 1; with a NULL flag and no types a page is in neither. The two validation
// filters compare counts with 0, so a page whose count is NULL is not listed.
constexpr FilterDef kStructuredDataFilters[] = {
    {"all", "All", "1=1"},
    {"present", "With Structured Data",
     "p.has_jsonld = 1 OR (p.schema_types IS NOT NULL AND p.schema_types <> '')"},
    {"missing", "Missing",
     "p.has_jsonld = 0 AND (p.schema_types IS NULL OR p.schema_types = '')"},
    {"invalid", "Parse Errors", "p.jsonld_invalid = 1"},
    {"validation_errors", "Validation Errors", "p.schema_errors > 0"},
    {"validation_warnings", "Validation Warnings", "p.schema_warnings > 0"},
    {"rich_result", "Rich Result Feature Detected", "p.rich_result_types IS NOT NULL"},
    {"jsonld", "JSON-LD URLs", "p.has_jsonld = 1"},
    {"microdata", "Microdata URLs", "p.has_microdata = 1"},
    {"rdfa", "RDFa URLs", "p.has_rdfa = 1"},
};

// ---- links ----

#define PW_DESTINATION "(SELECT d.url FROM urls d WHERE d.id = l.to_url_id)"

// The tab's from text is the links table alone, so the addresses and the status are fetched by
// one-row sub-selects. A link whose destination has no response row thus keeps its place in the
// list with an empty status, where an inner join would drop it. The tab's search text in kTabs
// repeats the PW_DESTINATION expression in full because the macro is already undefined there; a
// change to one belongs in the other.
constexpr ColumnDef kLinksColumns[] = {
    {"source", "Source", "(SELECT s.url FROM urls s WHERE s.id = l.from_url_id)", kText, true},
    {"destination", "Destination", PW_DESTINATION, kText, true},
    {"kind", "Type", "l.kind", kText, true},
    {"anchor_text", "Anchor Text", "l.anchor_text", kText, true},
    {"alt_text", "Alt Text", "l.alt_text", kText, false},
    {"rel", "Rel", "l.rel", kText, false},
    {"nofollow", "Nofollow", "l.nofollow", kBool, true},
    {"position", "Link Position", "l.position", kText, false},
    {"status_code", "Status Code",
     "(SELECT r.status_code FROM responses r WHERE r.url_id = l.to_url_id)", kNumber, true},
};

constexpr FilterDef kLinksFilters[] = {
    {"all", "All", "1=1"},
    {"anchor", "Hyperlinks", "l.kind = 'anchor'"},
    {"nofollow", "Nofollow", "l.nofollow = 1"},
    // A destination whose fetch failed is as broken as one answering 4xx or
    // 5xx; one never fetched (no response row) is not. The conditions on the
    // destination are written as a set of target ids, which SQLite looks up
    // through idx_links_to instead of testing every link row.
    {"broken", "Broken",
     "l.to_url_id IN (SELECT r.url_id FROM responses r WHERE r.status_code >= 400 OR (r.error IS "
     "NOT NULL AND r.error <> " PW_BLOCKED "))"},
    // This condition and the generic one below are those of two partial
    // indexes of the schema, which SQLite uses only for the same text; the
    // generic anchors are marked on their rows when written.
    {"empty_anchor", "Empty Anchor Text",
     "l.kind = 'anchor' AND (l.anchor_text IS NULL OR l.anchor_text = '')"},
    {"external", "External", "l.to_url_id IN (SELECT d.id FROM urls d WHERE d.is_internal = 0)"},
    {"localhost", "Outlinks To Localhost",
     "l.to_url_id IN (SELECT d.id FROM urls d WHERE d.host IN ('localhost','127.0.0.1','[::1]'))"},
    {"generic_anchor", "Non-Descriptive Anchor Text",
     "l.generic_anchor = 1"},
};

// ---- security ----

constexpr ColumnDef kSecurityColumns[] = {
    {"url", "Address", "u.url", kText, true},
    {"status_code", "Status Code", "r.status_code", kNumber, true},
    {"hsts", "Strict-Transport-Security",
     "(SELECT hm.value FROM host_meta hm WHERE hm.host = u.host AND hm.key = 'hsts')", kText, true},
    {"x_content_type_options", "X-Content-Type-Options", "r.x_content_type_options", kText, true},
    {"x_frame_options", "X-Frame-Options", "r.x_frame_options", kText, true},
    {"content_security_policy", "Content-Security-Policy", "r.content_security_policy", kText,
     true},
    {"referrer_policy", "Referrer-Policy", "r.referrer_policy", kText, true},
    {"insecure_forms", "Insecure Forms", "p.insecure_forms", kNumber, true},
    {"unsafe_cross_origin_links", "Unsafe Cross-Origin Links", "p.unsafe_cross_origin_links",
     kNumber, true},
    {"mixed_content", "Mixed Content Resources", "(SELECT COUNT(*) " PW_MIXED_CONTENT ")", kNumber,
     true},
};

// Mixed Content shares PW_MIXED_KINDS with the column of the same subject, so both agree on which
// links count; a new kind belongs in the macro, not in one of them. Missing X-Frame-Options also
// accepts a policy with frame-ancestors, which browsers that support it apply in place of the
// older header. A page with only "Frame-Ancestors 'self'" is therefore not listed, the text being
// lowered first. HSTS is looked up by host, so one host_meta row decides for all HTTPS pages of
// that host.
constexpr FilterDef kSecurityFilters[] = {
    {"all", "All", "1=1"},
    {"http_urls", "HTTP URLs", "u.url LIKE 'http://%'"},
    {"https_urls", "HTTPS URLs", "u.url LIKE 'https://%'"},
    // The pages with such a link, as a set SQLite builds once from the few
    // plain-HTTP targets rather than by following every page's links.
    {"mixed_content", "Mixed Content",
     "u.url LIKE 'https://%' AND u.id IN (SELECT l.from_url_id FROM links l JOIN urls d ON d.id "
     "= l.to_url_id WHERE " PW_MIXED_KINDS ")"},
    {"insecure_forms", "Form URL Insecure", "p.insecure_forms > 0"},
    {"unsafe_cross_origin", "Unsafe Cross-Origin Links", "p.unsafe_cross_origin_links > 0"},
    {"missing_hsts", "Missing HSTS Header",
     "u.url LIKE 'https://%' AND NOT EXISTS (SELECT 1 FROM host_meta hm WHERE hm.host = u.host "
     "AND hm.key = 'hsts')"},
    {"missing_xcto", "Missing X-Content-Type-Options", "r.x_content_type_options IS NULL"},
    {"missing_xfo", "Missing X-Frame-Options",
     "r.x_frame_options IS NULL AND (r.content_security_policy IS NULL OR "
     "lower(r.content_security_policy) NOT LIKE '%frame-ancestors%')"},
    {"missing_csp", "Missing Content-Security-Policy", "r.content_security_policy IS NULL"},
    {"missing_referrer", "Missing Referrer-Policy", "r.referrer_policy IS NULL"},
};

// ---- url ----

constexpr ColumnDef kUrlColumns[] = {
    {"url", "Address", "u.url", kText, true},
    {"url_length", "URL Length", "length(u.url)", kNumber, true},
    {"path", "Path", "url_path(u.url)", kText, true},
    {"query", "Query String", "url_query(u.url)", kText, true},
    {"status_code", "Status Code", "r.status_code", kNumber, true},
    {"indexable", "Indexability", "p.indexable", kBool, true},
};

constexpr FilterDef kUrlFilters[] = {
    {"all", "All", "1=1"},
    {"non_ascii", "Non ASCII Characters", "url_has_non_ascii(u.url) = 1"},
    {"underscores", "Underscores", "instr(url_path(u.url), '_') > 0"},
    {"uppercase", "Uppercase", "url_path_has_uppercase(u.url) = 1"},
    {"parameters", "Parameters", "url_query(u.url) IS NOT NULL"},
    {"over_115", "Over 115 Characters", "length(u.url) > 115"},
    {"multiple_slashes", "Multiple Slashes", "instr(url_path(u.url), '//') > 0"},
    {"repetitive", "Repetitive Path", "url_path_repetitive(u.url) = 1"},
    {"space", "Contains Space", "instr(url_path(u.url), '%20') > 0"},
    {"internal_search", "Internal Search", PW_ISSUE("p", "url.internal_search")},
    {"tracking", "Tracking Parameters", PW_ISSUE("p", "url.tracking_parameters")},
};

// ---- content ----

constexpr ColumnDef kContentColumns[] = {
    {"url", "Address", "u.url", kText, true},
    {"word_count", "Word Count", "p.word_count", kNumber, true},
    {"text_ratio", "Text Ratio", "round(p.text_ratio, 3)", kNumber, true},
    {"flesch_score", "Flesch Reading Ease", "round(p.flesch_score, 1)", kNumber, true},
    {"readability", "Readability",
     "CASE WHEN p.flesch_score IS NULL THEN NULL WHEN p.flesch_score >= 70 THEN 'Easy' WHEN "
     "p.flesch_score >= 50 THEN 'Fairly Difficult' WHEN p.flesch_score >= 30 THEN 'Difficult' "
     "ELSE 'Very Difficult' END",
     kText, true},
    {"has_lorem_ipsum", "Lorem Ipsum", "p.has_lorem_ipsum", kBool, true},
    {"content_hash", "Content Hash", "substr(p.content_hash, 1, 12)", kText, false},
    {"indexable", "Indexability", "p.indexable", kBool, true},
    {"spelling_errors", "Spelling Errors", "p.spelling_errors", kNumber, true},
    {"spelling_sample", "Spelling Examples", "p.spelling_sample", kText, true},
};

// The two readability filters meet at 30 without overlapping: 30 is Difficult, 29.9 is Very
// Difficult, and a page without a score is in neither. They use the same limits as the Readability
// column, so change both together. Both also read the unrounded score, so a page at 49.96 shows
// 50.0 in the score column and is still Difficult. Low Content Pages looks at indexable pages
// alone, with 199 words listed and 200 not.
constexpr FilterDef kContentFilters[] = {
    {"all", "All", "1=1"},
    {"exact_duplicates", "Exact Duplicates", PW_ISSUE("p", "content.duplicate_exact")},
    {"near_duplicates", "Near Duplicates", PW_ISSUE("p", "content.near_duplicate")},
    {"low_content", "Low Content Pages", "p.indexable = 1 AND p.word_count < 200"},
    {"readability_difficult", "Readability Difficult",
     "p.flesch_score < 50 AND p.flesch_score >= 30"},
    {"readability_very_difficult", "Readability Very Difficult", "p.flesch_score < 30"},
    {"lorem_ipsum", "Lorem Ipsum Placeholder", "p.has_lorem_ipsum = 1"},
    {"soft_404", "Soft 404 Pages", PW_ISSUE("p", "content.soft_404")},
    {"spelling", "Spelling Errors", "p.spelling_errors > 0"},
    {"grammar", "Grammar Issues", "p.grammar_errors > 0"},
};

// ---- metaKeywords ----

constexpr ColumnDef kMetaKeywordsColumns[] = {
    {"url", "Address", "u.url", kText, true},
    {"meta_keywords", "Meta Keywords 1", "p.meta_keywords", kText, true},
    {"meta_keywords_len", "Meta Keywords 1 Length", "length(p.meta_keywords)", kNumber, true},
    {"indexable", "Indexability", "p.indexable", kBool, true},
};

// Duplicate is worked out by the query itself and not taken from the issues. The inner select
// reads the pages table without an alias, so it does not depend on the outer row, and groups equal
// texts. The comparison is of the full stored text: 'a, b' on two pages is a duplicate, 'a, b' and
// 'b, a' are not. Empty texts are ruled out, or all pages with an empty tag would count as copies
// of each other.
constexpr FilterDef kMetaKeywordsFilters[] = {
    {"all", "All", "1=1"},
    {"present", "Contains Meta Keywords", "p.meta_keywords IS NOT NULL AND p.meta_keywords <> ''"},
    {"missing", "Missing", "p.meta_keywords IS NULL OR p.meta_keywords = ''"},
    {"duplicate", "Duplicate",
     "p.meta_keywords IS NOT NULL AND p.meta_keywords <> '' AND p.meta_keywords IN (SELECT "
     "meta_keywords FROM pages WHERE meta_keywords IS NOT NULL AND meta_keywords <> '' GROUP BY "
     "meta_keywords HAVING COUNT(*) > 1)"},
};

// ---- customExtraction and ai ----

constexpr std::string_view kExtractionsFrom = "extractions x JOIN urls u ON u.id = x.url_id";
// Shared by the customExtraction and ai tabs. In SQL, joining NULL to a text makes the whole text
// NULL, so without the COALESCE a row with no value could not be found by its address or extractor
// either. The spaces keep the end of one part from running into the start of the next.
constexpr std::string_view kExtractionsSearch =
    "u.url || ' ' || x.extractor || ' ' || COALESCE(x.value, '')";

// One page can have many rows here, so the id is that of the URL and does not identify a row;
// extractor and position do the rest, as in the tab's default order. Positions are stored from 0
// and shown from 1: the stored 0 appears as match 1.
constexpr ColumnDef kCustomExtractionColumns[] = {
    {"id", "ID", "u.id", kNumber, false},
    {"url", "Address", "u.url", kText, true},
    {"extractor", "Extractor", "x.extractor", kText, true},
    {"position", "Match #", "x.position + 1", kNumber, true},
    {"value", "Value", "x.value", kText, true},
};

// Compares the stored position, not the shown one, so 0 here is the row displayed as match 1. It
// still leaves one row for each extractor that matched on a page, not one row for the page.
constexpr FilterDef kCustomExtractionFilters[] = {
    {"all", "All", "1=1"},
    {"first", "First Match Only", "x.position = 0"},
};

// SQL counts characters from 1, so substr(..., 4) drops the three characters of the 'ai:' prefix:
// 'ai:summary' is shown as 'summary'. This holds because the tab's base condition lets through
// only extractors that begin with that prefix. A different prefix needs a change in both places.
constexpr ColumnDef kAiColumns[] = {
    {"id", "ID", "u.id", kNumber, false},
    {"url", "Address", "u.url", kText, true},
    {"prompt", "Prompt", "substr(x.extractor, 4)", kText, true},
    {"answer", "Answer", "x.value", kText, true},
};

// A failed answer is recognised by its text, which must begin with 'error:'. LIKE ignores the case
// of ASCII letters by default, so 'Error:' matches too, while a NULL answer does not.
constexpr FilterDef kAiFilters[] = {
    {"all", "All", "1=1"},
    {"errors", "Errors", "x.value LIKE 'error:%'"},
};

// ---- javaScript ----

// A page that was not rendered has only its raw HTML: the "Raw" columns read
// the page's own values, the rendered ones stay empty.
#define PW_RAW(raw, own) "CASE WHEN p.rendered = 1 THEN " raw " ELSE " own " END"
// Without an ELSE the CASE yields NULL, which gives the empty cell for a page that was not
// rendered. As with PW_RAW, the arguments are string literals pasted in by the compiler.
#define PW_RENDERED(own) "CASE WHEN p.rendered = 1 THEN " own " END"
// The raw and rendered columns come in pairs. For an unrendered page titled 'A' the raw column
// shows 'A' and the rendered one is empty; for a page that scripts changed from 'A' to 'B' they
// show 'A' and 'B'. A rendered page whose raw value is NULL keeps an empty raw cell, since falling
// back to its own value would hide that the text came from scripts. The error count is wrapped as
// well, so an unrendered page does not show a count.
constexpr ColumnDef kJavaScriptColumns[] = {
    {"url", "Address", "u.url", kText, true},
    {"rendered", "Rendered", "p.rendered", kBool, true},
    {"raw_title", "Title (Raw HTML)", PW_RAW("p.raw_title", "p.title"), kText, true},
    {"title", "Title (Rendered)", PW_RENDERED("p.title"), kText, true},
    {"raw_h1", "H1 (Raw HTML)", PW_RAW("p.raw_h1", "p.h1_1"), kText, false},
    {"h1_1", "H1 (Rendered)", PW_RENDERED("p.h1_1"), kText, false},
    {"raw_canonical", "Canonical (Raw HTML)", PW_RAW("p.raw_canonical", "p.canonical"), kText, true},
    {"canonical", "Canonical (Rendered)", PW_RENDERED("p.canonical"), kText, true},
    {"raw_word_count", "Word Count (Raw)", PW_RAW("p.raw_word_count", "p.word_count"), kNumber, true},
    {"word_count", "Word Count (Rendered)", PW_RENDERED("p.word_count"), kNumber, true},
    {"raw_outlinks", "Links (Raw)", PW_RAW("p.raw_outlinks", "p.outlinks_count"), kNumber, true},
    {"outlinks_count", "Links (Rendered)", PW_RENDERED("p.outlinks_count"), kNumber, true},
    {"js_errors", "JS Errors", PW_RENDERED("p.js_errors"), kNumber, true},
    {"js_error_sample", "First Error", "p.js_error_sample", kText, false},
    {"js_redirect", "JS Redirect", "p.js_redirect", kText, false},
    {"render_error", "Render Error", "p.render_error", kText, false},
};
#undef PW_RAW
#undef PW_RENDERED

// The change filters turn NULL into an empty text on both sides, because <> with a NULL is never
// true and a title added or removed by scripts would be missed. A page with no raw title and a
// rendered one thus matches both Only in Rendered HTML and Updated. JavaScript Content needs under
// 50 raw words and at least 200 rendered: 49 and 200 match, 50 and 200 do not. The last three
// filters do not ask for p.rendered = 1, so a page whose rendering failed can be listed whatever
// that flag holds.
constexpr FilterDef kJavaScriptFilters[] = {
    {"all", "All", "1=1"},
    {"rendered", "Rendered", "p.rendered = 1"},
    {"title_only_rendered", "Page Title Only in Rendered HTML",
     "p.rendered = 1 AND (p.raw_title IS NULL OR p.raw_title = '') AND p.title IS NOT NULL AND "
     "p.title <> ''"},
    {"title_changed", "Page Title Updated by JavaScript",
     "p.rendered = 1 AND COALESCE(p.title,'') <> COALESCE(p.raw_title,'')"},
    {"h1_only_rendered", "H1 Only in Rendered HTML",
     "p.rendered = 1 AND (p.raw_h1 IS NULL OR p.raw_h1 = '') AND p.h1_1 IS NOT NULL"},
    {"h1_changed", "H1 Updated by JavaScript",
     "p.rendered = 1 AND COALESCE(p.h1_1,'') <> COALESCE(p.raw_h1,'')"},
    {"canonical_only_rendered", "Canonical Only in Rendered HTML",
     "p.rendered = 1 AND (p.raw_canonical IS NULL OR p.raw_canonical = '') AND p.canonical IS NOT "
     "NULL"},
    {"canonical_mismatch", "Canonical Mismatch",
     "p.rendered = 1 AND p.raw_canonical IS NOT NULL AND COALESCE(p.canonical,'') <> "
     "COALESCE(p.raw_canonical,'')"},
    {"content_only_rendered", "Contains JavaScript Content",
     "p.rendered = 1 AND p.raw_word_count < 50 AND p.word_count >= 200"},
    {"links_only_rendered", "Contains JavaScript Links",
     "p.rendered = 1 AND p.raw_outlinks IS NOT NULL AND p.outlinks_count > p.raw_outlinks"},
    {"js_errors", "Pages with JavaScript Errors", "p.js_errors > 0"},
    {"js_redirect", "Redirection (JavaScript)", "p.js_redirect IS NOT NULL"},
    {"render_failed", "Rendering Failed", "p.render_error IS NOT NULL"},
};

// ---- pagination ----

constexpr ColumnDef kPaginationColumns[] = {
    {"url", "Address", "u.url", kText, true},
    {"pagination_prev", "rel=prev", "p.pagination_prev", kText, true},
    {"pagination_next", "rel=next", "p.pagination_next", kText, true},
    {"pagination_next_count", "rel=next Count", "p.pagination_next_count", kNumber, false},
    {"indexable", "Indexability", "p.indexable", kBool, true},
    {"non_indexable_reason", "Indexability Status", "p.non_indexable_reason", kText, true},
};

// First Page and Paginated 2+ cannot overlap, since one needs rel=prev to be absent and the other
// present; Contains Pagination is the two together. Non-Indexable covers pages with a rel=prev
// only, so a first page is not listed there. Loop compares the declared text with the page's own
// address, which finds a page that names itself as its neighbour and only if both are written
// alike.
constexpr FilterDef kPaginationFilters[] = {
    {"all", "All", "1=1"},
    {"contains", "Contains Pagination",
     "p.pagination_next IS NOT NULL OR p.pagination_prev IS NOT NULL"},
    {"first", "First Page", "p.pagination_next IS NOT NULL AND p.pagination_prev IS NULL"},
    {"paginated", "Paginated 2+ Pages", "p.pagination_prev IS NOT NULL"},
    {"non_200", "Non-200 Pagination URLs", PW_ISSUE("p", "pagination.non_200_target")},
    {"unlinked", "Unlinked Pagination URLs", PW_ISSUE("p", "pagination.unlinked")},
    {"non_indexable", "Non-Indexable", "p.pagination_prev IS NOT NULL AND p.indexable = 0"},
    {"multiple", "Multiple Pagination URLs", "p.pagination_next_count > 1"},
    {"loop", "Pagination Loop", "p.pagination_next = u.url OR p.pagination_prev = u.url"},
};

// ---- customSearch ----

constexpr ColumnDef kCustomSearchColumns[] = {
    {"id", "ID", "u.id", kNumber, false},
    {"url", "Address", "u.url", kText, true},
    {"search", "Search", "q.search", kText, true},
    {"matches", "Matches", "q.matches", kNumber, true},
};

// Does Not Contain needs a stored row with a count of 0. A URL that has no source_search row for a
// search appears under neither filter, nor under All, because the tab lists rows of that table.
constexpr FilterDef kCustomSearchFilters[] = {
    {"all", "All", "1=1"},
    {"found", "Contains", "q.matches > 0"},
    {"missing", "Does Not Contain", "q.matches = 0"},
};

// ---- amp ----

constexpr ColumnDef kAmpColumns[] = {
    {"url", "Address", "u.url", kText, true},
    {"is_amp", "AMP Page", "p.is_amp", kBool, true},
    {"amphtml", "rel=amphtml", "p.amphtml", kText, true},
    {"canonical", "Canonical", "p.canonical", kText, true},
    {"indexable", "Indexability", "p.indexable", kBool, true},
};

// The base condition in kTabs admits a page that is AMP or that declares rel=amphtml, so each row
// of the tab matches at least one of the first two named filters, and both when an AMP page also
// carries the link. The remaining filters depend on the rules recorded in the issues.
constexpr FilterDef kAmpFilters[] = {
    {"all", "All", "1=1"},
    {"amp_pages", "AMP Pages", "p.is_amp = 1"},
    {"with_amphtml", "Pages With rel=amphtml", "p.amphtml IS NOT NULL"},
    {"non_200", "Non-200 AMP URL", PW_ISSUE("p", "amp.non_200_target")},
    {"missing_canonical", "Missing Canonical to Non-AMP", PW_ISSUE("p", "amp.missing_canonical")},
    {"missing_return", "Missing Non-AMP Return Link", PW_ISSUE("p", "amp.missing_return_link")},
    {"non_indexable_canonical", "Non-Indexable Canonical",
     PW_ISSUE("p", "amp.non_indexable_canonical")},
};

// ---- accessibility ----

constexpr ColumnDef kAccessibilityColumns[] = {
    {"id", "ID", "u.id", kNumber, false},
    {"url", "Address", "u.url", kText, true},
    {"rule", "Rule", "a.rule", kText, true},
    {"impact", "Impact", "a.impact", kText, true},
    {"nodes", "Elements", "a.nodes", kNumber, true},
    {"help", "Help", "a.help", kText, true},
    {"tags", "WCAG Tags", "a.tags", kText, false},
};

// A row has one impact, so those four filters exclude each other, while the tag filters may
// overlap. Tags 'wcag2aa, cat.color' become ',wcag2aa,cat.color,', which contains ',wcag2aa,' but
// not ',wcag2a,'. The tag is pasted into a LIKE pattern, so one with % or _ in it would act as a
// wildcard. Tag names are matched whole, which means the A filter does not include the AA rows.
constexpr FilterDef kAccessibilityFilters[] = {
    {"all", "All", "1=1"},
    {"critical", "Critical", "a.impact = 'critical'"},
    {"serious", "Serious", "a.impact = 'serious'"},
    {"moderate", "Moderate", "a.impact = 'moderate'"},
    {"minor", "Minor", "a.impact = 'minor'"},
    {"wcag2a", "WCAG 2.0 A", PW_A11Y_TAG("wcag2a")},
    {"wcag2aa", "WCAG 2.0 AA", PW_A11Y_TAG("wcag2aa")},
    {"wcag21aa", "WCAG 2.1 AA", PW_A11Y_TAG("wcag21aa")},
    {"wcag22aa", "WCAG 2.2 AA", PW_A11Y_TAG("wcag22aa")},
    {"best_practice", "Best Practice", PW_A11Y_TAG("best-practice")},
};

// ---- mobile ----

constexpr ColumnDef kMobileColumns[] = {
    {"id", "ID", "u.id", kNumber, false},
    {"url", "Address", "u.url", kText, true},
    {"has_viewport", "Viewport Meta", "p.has_viewport", kBool, true},
    {"mobile_audited", "Audited", "p.mobile_audited", kBool, true},
    // Empty for a page the mobile audit never saw, not its columns' defaults.
    {"mobile_overflow", "Content Wider Than Screen", "CASE WHEN p.mobile_audited = 1 THEN p.mobile_overflow END",
     kBool, true},
    {"mobile_small_text_pct", "Small Text %", "CASE WHEN p.mobile_audited = 1 THEN p.mobile_small_text_pct END",
     kNumber, true},
    {"mobile_tap_targets", "Tap Target Issues", "CASE WHEN p.mobile_audited = 1 THEN p.mobile_tap_targets END",
     kNumber, true},
};

// The columns hide the audit values of an unaudited page, but these filters read them directly.
// The stored values of such a page must therefore stay outside the limits: overflow not 1, small
// text under 40 and no tap targets. The viewport filter does not depend on the audit. For small
// text, 40 is listed and 39 is not.
constexpr FilterDef kMobileFilters[] = {
    {"all", "All", "1=1"},
    {"missing_viewport", "Missing Viewport Meta", "p.has_viewport = 0"},
    {"overflow", "Content Wider Than Screen", "p.mobile_overflow = 1"},
    {"small_text", "Text Too Small", "p.mobile_small_text_pct >= 40"},
    {"tap_targets", "Tap Target Issues", "p.mobile_tap_targets > 0"},
    {"not_audited", "Not Audited", "p.mobile_audited = 0"},
};

#undef PW_BLOCKED
#undef PW_CRAWL_STATE
#undef PW_NOT_CRAWLED
#undef PW_STATUS_TEXT
#undef PW_NOT_CRAWLED_FILTER
#undef PW_DIRECTIVES
#undef PW_A11Y_TAG
#undef PW_MIXED_CONTENT
#undef PW_MIXED_KINDS
#undef PW_ISSUE
#undef PW_IMAGE_LINKS
#undef PW_DESTINATION

// The URL most rows are about: the URL of the row itself.
constexpr RowUrlSql kUrlOfRow{"u.id", "u.url"};

// One row of the catalogue, filled by position in kTabs, so the order of the fields is part of its
// contract. The spans and string views own nothing; they point at the constexpr arrays and string
// literals of this program, which live as long as it runs, so copies of them may be handed out
// freely.
struct TabDef {
  // Repeats the row's place in kTabs, which lets tabs_in_order() prove that indexing by the
  // enumeration reaches the right row.
  Tab tab;
  // The spelling that to_string() writes and tab_from_string() reads. It can differ from the
  // enumerator, as with "javascript" for Tab::javaScript, and a changed name needs the old one
  // accepted in tab_from_string() if it may be stored somewhere.
  std::string_view name;
  // May be shared between tabs, as external and responseCodes do; a column added to a shared list
  // must use aliases that both from texts bind.
  std::span<const ColumnDef> columns;
  // The row source without the FROM keyword. It fixes the aliases that the columns, conditions,
  // search and order may use, and tab_search_index() compares it as text, so even a change of
  // spacing has an effect there.
  std::string_view from;
  // The condition that belongs to the tab itself, whichever filter is chosen. A tab without one
  // uses "1=1", so the text can be joined with AND without a special case.
  std::string_view base_where;
  // Must begin with the entry whose id is "all"; tabs_in_order() refuses to compile an empty list
  // or another first entry.
  std::span<const FilterDef> filters;
  // One SQL text expression to search in. Parts that can be NULL are wrapped in COALESCE, and
  // tab_search_index() recognises only certain spellings of it.
  std::string_view search;
  // Sort terms without the ORDER BY keywords. Tabs with several rows for one URL add more terms
  // after the id, such as "u.id, x.extractor, x.position", so that the rows of one page keep a
  // steady order.
  std::string_view default_order;
  // SQL for the id and the address of the URL that a row stands for. Rows that do not bind u give
  // their own: a link stands for its source page, and a sitemap looks its id up by address, which
  // yields NULL when no urls row has that address.
  RowUrlSql row_url = kUrlOfRow;
};

// tab_search_index() compares against this whole text, so the tabs that use it share one constant
// and keep the same spelling. A page without a title contributes an empty text, which keeps it
// findable by its address.
constexpr std::string_view kUrlTitleSearch = "u.url || ' ' || COALESCE(p.title, '')";

// In Tab order: tab_def() indexes it by the enumeration's value.
constexpr TabDef kTabs[] = {
    {Tab::internal, "internal", kInternalColumns, kUrlJoin, "u.is_internal = 1", kInternalFilters,
     kUrlTitleSearch, "u.id"},
    {Tab::external, "external", kResponseColumns, kUrlJoin, "u.is_internal = 0", kExternalFilters,
     "u.url", "u.id"},
    {Tab::responseCodes, "responseCodes", kResponseColumns, kUrlJoin, "1=1",
     kResponseCodesFilters, "u.url", "u.id"},
    {Tab::pageTitles, "pageTitles", kPageTitlesColumns, kUrlJoin, kHasPage, kPageTitlesFilters,
     kUrlTitleSearch, "u.id"},
    {Tab::metaDescription, "metaDescription", kMetaDescriptionColumns, kUrlJoin, kHasPage,
     kMetaDescriptionFilters, "u.url || ' ' || COALESCE(p.meta_description, '')", "u.id"},
    {Tab::h1, "h1", kH1Columns, kUrlJoin, kHasPage, kH1Filters,
     "u.url || ' ' || COALESCE(p.h1_1, '')", "u.id"},
    {Tab::h2, "h2", kH2Columns, kUrlJoin, kHasPage, kH2Filters,
     "u.url || ' ' || COALESCE(p.h2_1, '')", "u.id"},
    {Tab::images, "images", kImagesColumns, kUrlJoin, "u.type = 'image'", kImagesFilters, "u.url",
     "u.id"},
    {Tab::canonicals, "canonicals", kCanonicalsColumns, kUrlJoin, kHasPage, kCanonicalsFilters,
     "u.url || ' ' || COALESCE(p.canonical, '')", "u.id"},
    {Tab::directives, "directives", kDirectivesColumns, kUrlJoin, kHasPage, kDirectivesFilters,
     "u.url || ' ' || COALESCE(p.meta_robots, '')", "u.id"},
    {Tab::hreflang, "hreflang", kHreflangColumns, "hreflang h JOIN urls u ON u.id = h.url_id",
     "1=1", kHreflangFilters, "u.url || ' ' || h.lang || ' ' || h.href", "h.url_id, h.lang"},
    // A sitemap is among the crawl's URLs only when something linked to it.
    {Tab::sitemaps, "sitemaps", kSitemapsColumns, "sitemaps s", "1=1", kSitemapsFilters, "s.url",
     "s.url", {"(SELECT x.id FROM urls x WHERE x.url = s.url)", "s.url"}},
    {Tab::structuredData, "structuredData", kStructuredDataColumns, kUrlJoin, kHasPage,
     kStructuredDataFilters, "u.url || ' ' || COALESCE(p.schema_types, '')", "u.id"},
    {Tab::links, "links", kLinksColumns, "links l", "1=1", kLinksFilters,
     "COALESCE(l.anchor_text, '') || ' ' || (SELECT d.url FROM urls d WHERE d.id = l.to_url_id)",
     "l.id", {"l.from_url_id", "(SELECT s.url FROM urls s WHERE s.id = l.from_url_id)"}},
    {Tab::security, "security", kSecurityColumns, kUrlJoin, kInternalPage, kSecurityFilters,
     "u.url", "u.id"},
    {Tab::url, "url", kUrlColumns, kUrlJoin, kInternalPage, kUrlFilters, "u.url", "u.id"},
    {Tab::content, "content", kContentColumns, kUrlJoin, kHasPage, kContentFilters,
     kUrlTitleSearch, "u.id"},
    {Tab::metaKeywords, "metaKeywords", kMetaKeywordsColumns, kUrlJoin, kHasPage,
     kMetaKeywordsFilters, "u.url || ' ' || COALESCE(p.meta_keywords, '')", "u.id"},
    {Tab::customExtraction, "customExtraction", kCustomExtractionColumns, kExtractionsFrom, "1=1",
     kCustomExtractionFilters, kExtractionsSearch, "u.id, x.extractor, x.position"},
    {Tab::javaScript, "javascript", kJavaScriptColumns, kUrlJoin, kHasPage, kJavaScriptFilters,
     "u.url || ' ' || COALESCE(p.title, '') || ' ' || COALESCE(p.raw_title, '')", "u.id"},
    {Tab::pagination, "pagination", kPaginationColumns, kUrlJoin, kHasPage, kPaginationFilters,
     "u.url", "u.id"},
    {Tab::customSearch, "customSearch", kCustomSearchColumns,
     "source_search q JOIN urls u ON u.id = q.url_id", "1=1", kCustomSearchFilters,
     "u.url || ' ' || q.search", "u.id, q.search"},
    {Tab::amp, "amp", kAmpColumns, kUrlJoin,
     "p.url_id IS NOT NULL AND (p.is_amp = 1 OR p.amphtml IS NOT NULL)", kAmpFilters, "u.url",
     "u.id"},
    {Tab::accessibility, "accessibility", kAccessibilityColumns,
     "accessibility a JOIN urls u ON u.id = a.url_id", "1=1", kAccessibilityFilters,
     "u.url || ' ' || a.rule || ' ' || COALESCE(a.help, '')", "u.id, a.rule"},
    {Tab::ai, "ai", kAiColumns, kExtractionsFrom, "x.extractor LIKE 'ai:%'", kAiFilters,
     kExtractionsSearch, "u.id, x.extractor"},
    {Tab::mobile, "mobile", kMobileColumns, "pages p JOIN urls u ON u.id = p.url_id",
     "u.is_internal = 1", kMobileFilters, "u.url", "u.id"},
};
// The array takes its length from its initialisers, so a Tab added without a row here would make
// tab_def() read past the end. This stops the build instead.
static_assert(std::size(kTabs) == kTabCount);

// Evaluated by the compiler only, for the static_assert below. It stops at the first row that
// breaks a rule and so costs nothing at run time.
constexpr bool tabs_in_order() {
  for (std::size_t i = 0; i < kTabCount; ++i) {
    // If the h1 and h2 rows were swapped, the place of Tab::h1 would hold Tab::h2 and this would
    // fail. Without the test, tab_def(Tab::h1) would quietly serve the H2 columns and filters.
    if (static_cast<std::size_t>(kTabs[i].tab) != i) return false;
    // The empty() test has to come first, since reading element 0 of an empty span is undefined.
    if (kTabs[i].filters.empty() || kTabs[i].filters[0].id != "all") return false;
  }
  return true;
}
static_assert(tabs_in_order(), "kTabs must follow the Tab enumeration, each starting with 'all'");

// The one way from a Tab to its row, used by the accessors below. The index is not tested here, so
// the value must be a real enumerator; a number cast to Tab has to be checked by the caller. The
// reference stays valid for the whole run.
const TabDef& tab_def(Tab tab) { return kTabs[static_cast<std::size_t>(tab)]; }

// Copies the tabs out of kTabs in table order, so the list needs no upkeep of its own when a tab
// is added.
constexpr std::array<Tab, kTabCount> make_all_tabs() {
  std::array<Tab, kTabCount> out{};
  for (std::size_t i = 0; i < kTabCount; ++i) out[i] = kTabs[i].tab;
  return out;
}
// Being constexpr, the list exists before any run-time initialisation, so all_tabs() can be called
// even while other static objects are being built.
constexpr std::array<Tab, kTabCount> kAllTabs = make_all_tabs();

}  // namespace

// Returns a reference to the shared constant, in enumeration order; position i here goes with
// position i of tab_names().
const std::array<Tab, kTabCount>& all_tabs() { return kAllTabs; }

std::string_view to_string(Tab tab) { return tab_def(tab).name; }

// The reverse of to_string(): an exact, case-sensitive comparison with each name in turn.
// "javascript" is found in the table and "javaScript" by the extra test after it, both giving
// Tab::javaScript, while "JavaScript", an empty text or any unknown name gives nullopt. Callers
// must handle that empty result before using a tab.
std::optional<Tab> tab_from_string(std::string_view text) {
  for (const TabDef& def : kTabs) {
    if (def.name == text) return def.tab;
  }
  // The tab's earlier spelling, still read from older job files and callers.
  if (text == "javaScript") return Tab::javaScript;
  return std::nullopt;
}

// Gives the current names only; the older "javaScript" spelling that tab_from_string() accepts is
// not among them.
const std::array<std::string_view, kTabCount>& tab_names() {
  // Built on the first call and kept. The language guarantees that this happens once even with
  // several threads calling, and the views point at string literals, so returning a reference is
  // enough.
  static const std::array<std::string_view, kTabCount> names = [] {
    std::array<std::string_view, kTabCount> out{};
    for (std::size_t i = 0; i < kTabCount; ++i) out[i] = kTabs[i].name;
    return out;
  }();
  return names;
}

// This and the accessors below hand out views of static data, so nothing is copied or freed and
// results may be kept. The texts for one query must all be taken for the same tab, as they share
// its aliases.
std::span<const ColumnDef> tab_columns(Tab tab) { return tab_def(tab).columns; }
std::string_view tab_from(Tab tab) { return tab_def(tab).from; }
std::string_view tab_base_where(Tab tab) { return tab_def(tab).base_where; }
// The first entry is the one with the id "all", which the compile-time check guarantees, so a
// caller may rely on the list not being empty.
std::span<const FilterDef> tab_filters(Tab tab) { return tab_def(tab).filters; }
std::string_view tab_search(Tab tab) { return tab_def(tab).search; }
std::string_view tab_default_order(Tab tab) { return tab_def(tab).default_order; }
// Returned by value, as a small copy; a tab that sets none gets kUrlOfRow, which needs the alias u
// in its from text.
RowUrlSql tab_row_url(Tab tab) { return tab_def(tab).row_url; }

// Finds the search index that covers a tab's search text, or returns nullptr if none does. It
// works from the row source and the search text of the catalogue instead of a list of tabs, so a
// new tab is classified by how its texts are written. External with "u.url" gets the title index,
// metaDescription goes through the loop below, and links is refused by its row source. The nullptr
// case must be handled by the caller.
const migrations::SearchIndex* tab_search_index(Tab tab) {
  const TabDef& def = tab_def(tab);
  // The second text is the row source of the mobile tab and must be spelled exactly as in kTabs,
  // because these are plain text comparisons. If the two drift apart, the tab loses its index
  // without any error.
  const bool url_rows = def.from == kUrlJoin || def.from == "pages p JOIN urls u ON u.id = p.url_id";
  // Tabs such as hreflang, links or customExtraction have rows of another table, and their search
  // text reads columns of that table, so they are turned away before the text is parsed.
  if (!url_rows) return nullptr;
  // Has to come before the parsing. A bare "u.url" would leave nothing for the loop to look at and
  // end up with the text index at the bottom.
  if (def.search == "u.url" || def.search == kUrlTitleSearch) return &migrations::kTitleSearchIndex;
  // "u.url", then any of " || ' ' || COALESCE(p.<indexed text>, '')".
  std::string_view rest = def.search;
  // The address must be the first part of the text; a search that starts with anything else is not
  // of the form taken apart here.
  if (!rest.starts_with("u.url")) return nullptr;
  // 5 is the length of "u.url", which the line above has just found at the front.
  rest.remove_prefix(5);
  // The fixed text before and after a column name. The spaces and quotes must match the search
  // texts in kTabs character for character.
  constexpr std::string_view kJoin = " || ' ' || COALESCE(p.", kEnd = ", '')";
  // Takes off one joined column per round. For the javaScript tab the first round reads title and
  // the second raw_title, and the text is then used up. Any part that does not fit ends the search
  // with nullptr, since an index covering only some of the parts would miss matches in the others.
  while (!rest.empty()) {
    if (!rest.starts_with(kJoin)) return nullptr;
    rest.remove_prefix(kJoin.size());
    // Everything up to the closing text is taken as the column name. For "title, '')" the end is
    // found at 5, so the name is "title".
    const std::size_t end = rest.find(kEnd);
    if (end == std::string_view::npos) return nullptr;
    // The name must be one of the page texts that the index holds. A single column outside that
    // list rules the index out for the whole tab, even if the others are covered.
    if (std::find(std::begin(migrations::kSearchIndexPageTexts), std::end(migrations::kSearchIndexPageTexts),
                  rest.substr(0, end)) == std::end(migrations::kSearchIndexPageTexts)) {
      return nullptr;
    }
    // Drops the name together with its closing text, 5 + 5 characters for "title". The rest gets
    // shorter in each round, so the loop ends.
    rest.remove_prefix(end + kEnd.size());
  }
  // Reached only when the whole search text was taken apart and each column in it was found in the
  // index's list.
  return &migrations::kTextSearchIndex;
}

}  // namespace pagewick_core::storage::queries
