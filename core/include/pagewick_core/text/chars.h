#pragma once
// Unicode character classes and UTF-8 stepping shared by the text checks.
// Ill-formed UTF-8 reads as U+FFFD, one byte at a time: neither whitespace nor
// alphanumeric, so it splits no token and is trimmed like punctuation.
// Everything here is a pure function, safe from any thread.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace pagewick_core::text::chars {

inline constexpr char32_t kReplacement = 0xFFFD;

struct CodePoint {
  char32_t value;
  std::size_t size;  // bytes it takes in the text, 1 to 4
};

CodePoint decode_multibyte(std::string_view text, std::size_t i);

// The code point that starts at byte i (i < text.size()).
inline CodePoint decode(std::string_view text, std::size_t i) {
  auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return {b, 1};
  return decode_multibyte(text, i);
}

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or values
// past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// text with every ill-formed sequence replaced by one U+FFFD per maximal
// invalid subpart, as the Encoding Standard's decoder reads it.
std::string to_valid_utf8(std::string_view text);

// The code point that ends just before byte end (0 < end <= text.size()).
CodePoint decode_before(std::string_view text, std::size_t end);

bool is_whitespace_slow(char32_t c);
bool is_alphanumeric_slow(char32_t c);
bool is_word_char_slow(char32_t c);

// The White_Space property (tab to carriage return, space, no-break spaces…).
inline bool is_whitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return is_whitespace_slow(c);
}

// Alphabetic, or a number of category Nd, Nl or No.
inline bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return is_alphanumeric_slow(c);
}

// \w of Unicode regular expressions: Alphabetic, marks, Nd, Pc, Join_Control.
inline bool is_word_char(char32_t c) {
  if (c < 0x80) return c == '_' || is_alphanumeric(c);
  return is_word_char_slow(c);
}

// Whether a word boundary (\b) lies at byte pos: a word character on exactly
// one side of it.
bool is_word_boundary(std::string_view text, std::size_t pos);

std::string_view trim_whitespace(std::string_view s);
// The first n code points of the text (all of it when it has fewer).
std::string_view prefix_chars(std::string_view text, std::size_t n);
// Drops every leading and trailing code point that is not alphanumeric.
std::string_view trim_non_alphanumeric(std::string_view s);

// Non-empty and only the letters a to z.
inline bool is_lower_ascii_word(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// ASCII characters that end a token besides whitespace.
using AsciiSet = std::array<bool, 128>;

constexpr AsciiSet make_ascii_set(std::string_view members) {
  AsciiSet set{};
  for (char c : members) set[static_cast<unsigned char>(c)] = true;
  return set;
}

// Calls f(token) for every non-empty run of text between separators: Unicode
// whitespace and the ASCII characters in `splits`. One pass, no allocation.
template <class F>
void for_each_token(std::string_view text, const AsciiSet& splits, F&& f) {
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t size = 1;
    bool separator;
    if (b < 0x80) {
      separator = splits[b] || is_whitespace(b);
    } else {
      CodePoint cp = decode_multibyte(text, i);
      size = cp.size;
      separator = is_whitespace_slow(cp.value);
    }
    if (separator) {
      if (i > start) f(text.substr(start, i - start));
      start = i + size;
    }
    i += size;
  }
  if (text.size() > start) f(text.substr(start));
}

}  // namespace pagewick_core::text::chars
