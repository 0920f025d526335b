#pragma once
// The page record of one HTML page: its pages row as far as the HTML tells,
// plus the lists that go into the per-page tables.
//
// parse_document is a pure function of the HTML text and the page URL: no
// I/O, no shared state, no failure (markup is repaired by the parser, values
// that cannot be derived stay absent or zero). Workers call it concurrently.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pagewick_core/models.h"
#include "pagewick_core/parser/links.h"
#include "pagewick_core/parser/structured.h"
#include "pagewick_core/url/url.h"

namespace pagewick_core::parser {

// The record owns all its texts and lists; the crawl engine moves it along.
struct ParsedPage {
  // Every column page analysis can fill; url_id, canonical_url_id, the
  // render, mobile, accessibility, spelling and grammar columns keep their
  // defaults for the engine. indexable is false exactly when the robots
  // directives hold noindex or none, and non_indexable_reason is "noindex"
  // then; the engine's indexability step replaces both.
  models::PageRow row;
  std::vector<ParsedLink> links;  // document order
  std::vector<ParsedHreflang> hreflang;
  std::vector<structured::SdItem> structured_items;
  std::vector<url::Url> pagination_next_urls;
  std::vector<url::Url> pagination_prev_urls;
  std::optional<url::Url> meta_refresh_url;  // resolved against the base URL
  std::optional<url::Url> base_href_url;     // the first base element, when it resolves
  bool noindex = false;                      // robots directives hold noindex or none
  bool nofollow = false;                     // robots directives hold nofollow or none
  // Each robots meta element read (names robots, googlebot, bingbot and
  // pagewick): its name, lower-cased, and its content, in document order.
  std::vector<std::pair<std::string, std::string>> robots_metas;
};

}  // namespace pagewick_core::parser

namespace pagewick_core::parser::html {

class Document;

// The page record of the HTML text of a page fetched from `url` (its final
// URL after redirects).
ParsedPage parse_document(std::string_view html, const url::Url& url);
// The same from `doc`, the parse of `html`, for a caller that reads the
// parse further.
ParsedPage parse_document(const Document& doc, std::string_view html, const url::Url& url);

// Takes the canonicals a response's Link header names ("<url>;
// rel=canonical", several values joined with ",") into the record of the
// page fetched from `url`, as canonical link elements after the page's own:
// the page's first canonical stays its canonical when it has one; each adds
// to canonical_count, and one naming another URL than the others makes the
// canonicals conflicting. URLs resolve against `url`.
void add_header_canonicals(ParsedPage& page, std::string_view link_header, const url::Url& url);

}  // namespace pagewick_core::parser::html
