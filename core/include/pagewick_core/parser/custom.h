#pragma once
// Custom extraction: the values the configured extractors (CSS selector,
// XPath 1.0 expression, regular expression) take from one page, and the
// match scan that source searches count with.
//
// CSS selectors arrive translated to XPath; both kinds are evaluated by
// libxml2 over one XML tree copied from the page's HTML5 parse, built at the
// first CSS or XPath extractor and only then. Regular expressions (RE2) run
// over the HTML text itself, in linear time. A caller that holds the page's
// parse already hands it in, and the text is not parsed again.
//
// Hostile pages are bounded: the HTML parse has its budget (parser/budget.h),
// the XPath tree holds kMaxXPathDepth levels of elements, an XPath
// evaluation stops after kMaxXPathSteps steps (yielding nothing), a
// regular expression looks at no more than kMaxExaminedMatches matches, and
// values are capped in number and length.
//
// Pure functions; any thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pagewick_core/config.h"

namespace pagewick_core::parser::html {
class Document;
}

namespace pagewick_core::parser::custom {

inline constexpr std::size_t kMaxValues = 100;         // per extractor with all_matches; 1 without
inline constexpr std::size_t kMaxValueChars = 4000;    // Unicode scalar values per value
inline constexpr std::size_t kMaxExaminedMatches = 10000;  // per regular-expression extractor
inline constexpr unsigned long kMaxXPathSteps = 20'000'000;
// Elements nested deeper are left out of the XPath tree: real pages stay far
// below, and descendant steps over deep chains cost the square of the depth.
inline constexpr std::size_t kMaxXPathDepth = 256;

struct ExtractorResult {
  std::string name;                 // the extractor's name
  std::vector<std::string> values;  // document order; whitespace collapsed, none empty
};

// One entry per extractor, in configuration order (empty for no extractors).
// Never fails: an expression that cannot be evaluated on this page gives no
// values.
std::vector<ExtractorResult> extract_custom(std::string_view html,
                                            const std::vector<config::CompiledExtractor>& extractors);
// The same over `page`, the parse of `html` (regular expressions run on the
// text, the other kinds on the parse).
std::vector<ExtractorResult> extract_custom(const html::Document& page, std::string_view html,
                                            const std::vector<config::CompiledExtractor>& extractors);

// Walks the non-overlapping matches of `pattern` in `text`, left to right.
// An empty match where the previous match ended is passed over, and the scan
// then steps one character on. `on_match` gets each match and, when
// `with_group`, its first capture group (nullopt when the pattern has none or
// the group took no part); returning false ends the walk.
void for_each_match(const config::Regex& pattern, std::string_view text, bool with_group,
                    const std::function<bool(std::string_view match, std::optional<std::string_view> group)>& on_match);

}  // namespace pagewick_core::parser::custom
