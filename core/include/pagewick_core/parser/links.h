#pragma once
// The outgoing references of a parsed page: anchors, images, scripts, style
// sheets, frames and the head's link elements, with the page's hreflang
// annotations, its canonical, pagination and AMP links and image counters.
//
// Pure functions of the document and its base URL; callable from any thread.
// References that do not resolve to an http(s) URL are skipped, nothing fails.

#include <gumbo.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pagewick_core/models.h"
#include "pagewick_core/parser/html.h"
#include "pagewick_core/url/url.h"

namespace pagewick_core::parser {

inline constexpr std::size_t kMaxLinkTextChars = 512;

// One reference of the page.
struct ParsedLink {
  url::Url url;                            // absolute, normalised
  std::optional<std::string> anchor_text;  // anchors only; at most 512 characters
  std::optional<std::string> alt_text;     // images and anchors; at most 512 characters
  std::optional<std::string> rel;          // as written; anchors and link elements
  bool nofollow = false;                   // anchors whose rel holds "nofollow"
  models::LinkPosition position = models::LinkPosition::Content;
  models::LinkKind kind = models::LinkKind::Anchor;
};

// One hreflang annotation of a link element.
struct ParsedHreflang {
  std::string lang;              // the hreflang attribute, trimmed
  std::string href;              // the href attribute, trimmed, as written
  std::optional<url::Url> url;   // the href resolved; nullopt when it does not resolve
};

}  // namespace pagewick_core::parser

namespace pagewick_core::parser::links {

// Everything the link scan finds on a page; owns all its texts and URLs.
struct LinkScan {
  std::vector<ParsedLink> links;  // in document order of their elements
  std::vector<ParsedHreflang> hreflang;
  std::vector<url::Url> canonicals;       // distinct resolved canonicals, first appearance first
  std::optional<std::string> canonical;   // trimmed href of the first canonical link element
  std::optional<url::Url> canonical_url;  // its resolution
  std::uint32_t canonical_count = 0;      // link elements whose rel has "canonical"
  std::vector<url::Url> pagination_next;
  std::vector<url::Url> pagination_prev;
  std::optional<url::Url> amphtml;  // the first that resolves
  std::uint32_t images_missing_alt = 0;
  std::uint32_t images_empty_alt = 0;
  std::uint32_t images_alt_too_long = 0;  // alt of more than 100 characters
  std::uint32_t images_missing_size = 0;  // no width or no height
};

// Scans the document; relative references resolve against `base` (the page
// URL or the document's base URL). `expected_links`, the elements that may
// make a link, sizes the list once: a page of tens of thousands of links
// would otherwise move every link each time the list grows.
LinkScan extract(const html::Document& doc, const url::Url& base, std::size_t expected_links = 0);

// Whether an element is one extract() may take a link from: a kind it reads
// links from, with the attribute it reads the link from. What a page counts
// of these is the `expected_links` it passes.
bool may_make_link(const GumboNode* element);

// Whether a rel text holds the token "nofollow" (split at whitespace, ASCII
// case ignored).
bool has_nofollow(std::string_view rel);

// The page region of an element, from its nearest ancestor that tells:
// head; nav or header elements and role "navigation" are nav; main and
// article elements and role "main" are content; footer elements and role
// "contentinfo" are footer. Content when no ancestor tells.
models::LinkPosition link_position(const GumboNode* element);

}  // namespace pagewick_core::parser::links
