#pragma once
// Measures of page text: whitespace collapsing, word count, display width,
// content hash, simhash, reading ease and placeholder detection.
//
// Text is UTF-8; "character" means a Unicode scalar value and an ill-formed
// byte reads as U+FFFD. "Whitespace" is the Unicode White_Space set. A word
// token is a run of non-whitespace characters holding at least one
// alphanumeric character.
//
// Pure functions without shared state: callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pagewick_core::text {

// Runs of whitespace become one space; none leads or trails.
std::string collapse_whitespace(std::string_view text);
// Appends the collapsed text to out, after a space when out is not empty and
// the text has a run: texts appended one by one give what collapsing them
// joined by spaces gives.
void append_collapsed(std::string& out, std::string_view text);

// The number of words by the Unicode word-break rules (ICU's, whose
// dictionaries also split Chinese, Japanese and Thai text into words): the
// segments that hold a letter, a number, kana or ideographs.
std::uint32_t word_count(std::string_view text);

// The number of characters.
std::uint32_t char_count(std::string_view text);

// Width in pixels of the text in Helvetica at font size px (per character:
// its standard advance width for printable ASCII, a full em for wide East
// Asian and emoji ranges, nothing for control characters, 0.556 em for the
// rest), rounded down.
std::uint64_t pixel_width(std::string_view text, std::uint32_t px);

// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
std::string content_hash(std::string_view text);

// 64-bit simhash over FNV-1a hashes of three-word shingles (single words when
// the text has fewer than three), ASCII case ignored; 0 for a text without
// word tokens.
std::uint64_t simhash(std::string_view text);

// Flesch reading ease, clamped to [-100, 121]; nothing under 100 words.
std::optional<double> flesch_reading_ease(std::string_view text);

// word_count, simhash and flesch_reading_ease of one text, in one pass over
// it (a big page's text is megabytes).
struct TextMeasures {
  std::uint32_t words = 0;
  std::uint64_t simhash = 0;
  std::optional<double> reading_ease;
};
TextMeasures measure_text(std::string_view text);

// Whether the text holds placeholder ("lorem ipsum") text.
bool contains_lorem_ipsum(std::string_view text);

}  // namespace pagewick_core::text
