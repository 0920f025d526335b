#pragma once
// The grammar check of a page's main text: simple, high-confidence writing
// errors (doubled words, "a"/"an", common misusages, missing spaces after
// commas, repeated punctuation, sentences starting in lower case), counted
// with a sample. Pure function; safe from any thread. Linear in the text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pagewick_core::text::grammar {

struct GrammarResult {
  std::uint32_t errors = 0;  // every issue found
  // The first 10 issues, each "<kind>: “<text>”", kinds "doubled word", "a/an",
  // "wrong word", "missing space", "repeated punctuation",
  // "lowercase sentence start".
  std::vector<std::string> sample;
};

// Checks the main text of a page in the given language (absent when the page
// declares none); the language gate is the spelling check's.
GrammarResult check(std::string_view text, std::optional<std::string_view> language);

}  // namespace pagewick_core::text::grammar
