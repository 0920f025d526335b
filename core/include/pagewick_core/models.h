#pragma once
// Records shared across the core: the resource type of a URL and the rows
// the crawl file's writer stores.
//
// Plain values; every function here is pure and callable from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pagewick_core/analyzer/severity.h"

namespace pagewick_core::models {

// The kind of a URL: provisional from its path extension when discovered,
// final from the Content-Type of its response. Stored in the crawl file as
// its text ("html", "image", …); the integer form is the order below.
class ResourceType {
 public:
  enum Value : std::uint8_t { Html, Image, Css, Js, Pdf, Font, Media, Xml, Other, Unknown };

  constexpr ResourceType() = default;
  constexpr ResourceType(Value v) : value_(v) {}  // NOLINT: implicit by design
  constexpr operator Value() const { return value_; }  // NOLINT: switch and == on the value

  // From a Content-Type header value (parameters ignored); Other when no rule
  // matches or the value is blank.
  static ResourceType from_content_type(std::string_view content_type);
  // From the extension of the last segment of a URL path: Html when the
  // segment has no ".", Unknown for an empty or unlisted extension.
  static ResourceType from_path(std::string_view path);
  // From the stored text; any other text (upper case, blanks) is Unknown.
  static ResourceType from_str(std::string_view text);

  // The stored text: "html", "image", "css", "js", "pdf", "font", "media",
  // "xml", "other" or "unknown".
  std::string_view as_str() const;

 private:
  Value value_ = Unknown;
};

// ---- Rows of the crawl file's writer ----
//
// Plain records that the crawl engine fills and the writer stores, one field
// per column (pagewick_core::storage::writer). Enumerations are stored by
// their lower-case text (to_string).

enum class UrlStatus : std::uint8_t { Queued, Fetching, Done, Error, Skipped };
// How a URL was first found.
enum class DiscoveredVia : std::uint8_t { Start, Link, Sitemap, Canonical, Redirect, Hreflang };
enum class LinkKind : std::uint8_t {
  Anchor, Image, Script, Stylesheet, Canonical, Hreflang, Iframe, Pagination, Amphtml
};
// Where on the page a link sits.
enum class LinkPosition : std::uint8_t { Head, Nav, Content, Footer };

// The stored texts, in declaration order.
inline std::string_view to_string(UrlStatus status) {
  constexpr std::string_view kNames[] = {"queued", "fetching", "done", "error", "skipped"};
  return kNames[static_cast<std::size_t>(status)];
}
inline std::string_view to_string(DiscoveredVia via) {
  constexpr std::string_view kNames[] = {"start",    "link",     "sitemap",
                                         "canonical", "redirect", "hreflang"};
  return kNames[static_cast<std::size_t>(via)];
}
inline std::string_view to_string(LinkKind kind) {
  constexpr std::string_view kNames[] = {"anchor",    "image",  "script",
                                         "stylesheet", "canonical", "hreflang",
                                         "iframe",    "pagination", "amphtml"};
  return kNames[static_cast<std::size_t>(kind)];
}
inline std::string_view to_string(LinkPosition position) {
  constexpr std::string_view kNames[] = {"head", "nav", "content", "footer"};
  return kNames[static_cast<std::size_t>(position)];
}

// One URL to insert, or to merge into its stored row (only the depth can
// change then: it takes the smaller one).
struct NewUrl {
  std::string url;  // normalised
  std::string host;
  bool is_internal = false;
  ResourceType type;
  std::optional<std::uint32_t> depth;
  std::optional<std::int64_t> discovered_from;
  DiscoveredVia discovered_via = DiscoveredVia::Link;
  bool queue = true;  // stored "queued" when true, "skipped" when false
};

// One URL taken from the frontier.
struct FrontierItem {
  std::int64_t id = 0;
  std::string url;
  std::optional<std::uint32_t> depth;
  ResourceType type;
  bool is_internal = false;

  friend bool operator==(const FrontierItem&, const FrontierItem&) = default;
};

// One responses row; every column is rewritten when the row is written again.
struct ResponseRow {
  std::int64_t url_id = 0;
  // The URL's own answer: a redirect's 3xx, not the status where it leads.
  std::optional<std::uint16_t> status_code;
  std::optional<std::int64_t> final_url_id;
  // The answer at the end of the chain, when the URL redirected and a final
  // response came back (none after a loop, a cut chain or a failed hop).
  std::optional<std::uint16_t> final_status_code;
  std::uint32_t redirect_count = 0;
  std::optional<std::string> content_type;
  std::optional<std::int64_t> content_length;
  std::optional<std::uint32_t> response_ms;
  std::optional<std::uint32_t> ttfb_ms;
  std::optional<std::string> x_robots_tag;
  std::optional<std::string> x_content_type_options;
  std::optional<std::string> x_frame_options;
  std::optional<std::string> content_security_policy;
  std::optional<std::string> referrer_policy;
  std::optional<std::string> last_modified;
  std::optional<std::string> error;
  std::optional<std::string> html_gz;  // bytes, already gzip-compressed
  // What of a page that answered was not kept ("body cut at 5 MiB", "page
  // cut by the parse budget"): a fact about the record, never a failure.
  std::optional<std::string> cut;
};

// The 78 pages columns the crawl writes; link_score, segment and the audit's
// four link counts are not among them.
struct PageRow {
  std::int64_t url_id = 0;
  std::optional<std::string> title;
  std::optional<std::uint32_t> title_len;
  std::optional<std::uint32_t> title_px;
  std::uint32_t title_count = 0;
  std::optional<std::string> meta_description;
  std::optional<std::uint32_t> meta_desc_len;
  std::optional<std::uint32_t> meta_desc_px;
  std::uint32_t meta_desc_count = 0;
  std::optional<std::string> meta_keywords;
  std::optional<std::string> h1_1;
  std::optional<std::string> h1_2;
  std::uint32_t h1_count = 0;
  std::optional<std::string> h2_1;
  std::optional<std::string> h2_2;
  std::uint32_t h2_count = 0;
  std::optional<std::string> meta_robots;
  std::optional<std::string> canonical;
  std::optional<std::int64_t> canonical_url_id;
  std::uint32_t canonical_count = 0;
  bool indexable = true;
  std::optional<std::string> non_indexable_reason;
  std::optional<std::string> lang;
  std::uint32_t word_count = 0;
  double text_ratio = 0;
  std::int64_t simhash = 0;  // the 64-bit fingerprint's bits
  std::string content_hash;
  bool has_viewport = false;
  bool has_jsonld = false;
  bool jsonld_invalid = false;
  std::optional<std::string> schema_types;
  std::optional<std::string> og_title;
  std::optional<std::string> og_desc;
  std::optional<std::string> og_image;
  std::optional<std::string> twitter_card;
  std::uint32_t images_missing_alt = 0;
  std::optional<std::string> meta_refresh;
  std::optional<std::string> head_tags_in_body;
  std::uint32_t insecure_forms = 0;
  std::uint32_t unsafe_cross_origin_links = 0;
  std::optional<double> flesch_score;
  bool has_lorem_ipsum = false;
  bool headings_skip_level = false;
  bool canonical_conflicting = false;
  std::uint32_t images_empty_alt = 0;
  std::uint32_t images_alt_too_long = 0;
  std::uint32_t images_missing_size = 0;
  bool rendered = false;
  std::optional<std::string> raw_title;
  std::optional<std::string> raw_h1;
  std::optional<std::string> raw_canonical;
  std::optional<std::uint32_t> raw_word_count;
  std::optional<std::uint32_t> raw_outlinks;
  std::uint32_t js_errors = 0;
  std::optional<std::string> js_error_sample;
  std::optional<std::string> js_redirect;
  std::optional<std::string> render_error;
  bool has_microdata = false;
  bool has_rdfa = false;
  std::uint32_t schema_errors = 0;
  std::uint32_t schema_warnings = 0;
  std::optional<std::string> rich_result_types;
  std::optional<std::string> pagination_next;
  std::optional<std::string> pagination_prev;
  std::uint32_t pagination_next_count = 0;
  bool is_amp = false;
  std::optional<std::string> amphtml;
  std::uint32_t spelling_errors = 0;
  std::optional<std::string> spelling_sample;
  std::uint32_t grammar_errors = 0;
  std::optional<std::string> grammar_sample;
  bool mobile_audited = false;
  bool mobile_overflow = false;
  std::uint32_t mobile_small_text_pct = 0;
  std::uint32_t mobile_tap_targets = 0;
  std::uint32_t a11y_violations = 0;
  std::uint32_t a11y_critical = 0;
  std::uint32_t a11y_serious = 0;
};

struct LinkRecord {
  std::int64_t from_url_id = 0;
  std::int64_t to_url_id = 0;
  LinkKind kind = LinkKind::Anchor;
  std::optional<std::string> anchor_text;
  std::optional<std::string> alt_text;
  std::optional<std::string> rel;
  bool nofollow = false;
  LinkPosition position = LinkPosition::Content;
};

// One hop of a redirect chain that started at from_url_id.
struct RedirectRow {
  std::int64_t from_url_id = 0;
  std::int64_t to_url_id = 0;
  std::uint32_t hop = 0;
  std::uint16_t status_code = 0;
};

struct HreflangRow {
  std::int64_t url_id = 0;
  std::string lang;
  std::string href;
  std::optional<std::int64_t> href_url_id;
  std::string source;  // "html" for the page's own markup
};

// One value of a custom extractor ("js:" and "ai:" names for page scripts
// and AI prompts); position counts from 0 within the extractor.
struct ExtractionRow {
  std::int64_t url_id = 0;
  std::string extractor;
  std::uint32_t position = 0;
  std::string value;
};

struct StructuredDataRow {
  std::int64_t url_id = 0;
  std::uint32_t position = 0;
  std::string format;
  std::string type;
  std::vector<std::string> errors;  // stored as a compact JSON array, NULL when empty
  std::vector<std::string> warnings;
  bool rich_result = false;
};

struct SourceSearchRow {
  std::int64_t url_id = 0;
  std::string search;
  std::uint32_t matches = 0;
};

struct AccessibilityRow {
  std::int64_t url_id = 0;
  std::string rule;
  std::optional<std::string> impact;
  std::optional<std::string> help;
  std::uint32_t nodes = 0;
  std::optional<std::string> tags;
};

// ---- Audit results ----

// One rule that found something, with its texts (copies of the catalogue's)
// and its number of issue rows, one per URL.
struct IssueSummary {
  std::string rule;
  std::string name;
  analyzer::Severity severity = analyzer::Severity::error;
  std::string description;
  std::string how_to_fix;
  std::int64_t count = 0;

  friend bool operator==(const IssueSummary&, const IssueSummary&) = default;
};

}  // namespace pagewick_core::models
