#pragma once
// Custom extraction: the values the configured extractors (CSS, XPath,
// regular expression) take from one page.

#include <string>
#include <string_view>
#include <vector>

#include "pagewick_core/config.h"

namespace pagewick_core::parser::custom {

struct ExtractedValues {
  std::string name;                 // the extractor's name
  std::vector<std::string> values;  // document order: at most 100, or 1 without all_matches
};

// One entry per extractor, in configuration order. Pure; callable from any
// thread. Extraction itself is not done yet: every extractor finds nothing.
std::vector<ExtractedValues> extract_custom(std::string_view html,
                                            const std::vector<config::CompiledExtractor>& extractors);

}  // namespace pagewick_core::parser::custom
