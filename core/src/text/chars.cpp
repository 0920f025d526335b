#include "pagewick_core/text/chars.h"

#include <unicode/uchar.h>

namespace pagewick_core::text::chars {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

CodePoint decode_multibyte(std::string_view text, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  unsigned char lead = at(0);
  std::size_t size;
  char32_t value;
  // The smallest value each length may encode, against overlong forms.
  char32_t minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (i + size > text.size()) return {kReplacement, 1};
  for (std::size_t k = 1; k < size; ++k) {
    if (!is_continuation(at(k))) return {kReplacement, 1};
    value = (value << 6) | (at(k) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return {kReplacement, 1};
  }
  return {value, size};
}

CodePoint decode_before(std::string_view text, std::size_t end) {
  auto b = static_cast<unsigned char>(text[end - 1]);
  if (b < 0x80) return {b, 1};
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) {
    --start;
  }
  CodePoint cp = decode(text, start);
  if (start + cp.size == end) return cp;
  return {kReplacement, 1};
}

bool is_whitespace_slow(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool is_alphanumeric_slow(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  if (u_isUAlphabetic(cp)) return true;
  auto mask = U_GET_GC_MASK(cp);
  return (mask & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

bool is_word_char_slow(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  if (u_isUAlphabetic(cp) || u_hasBinaryProperty(cp, UCHAR_JOIN_CONTROL)) return true;
  auto mask = U_GET_GC_MASK(cp);
  return (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

bool is_word_boundary(std::string_view text, std::size_t pos) {
  bool before = pos > 0 && is_word_char(decode_before(text, pos).value);
  bool after = pos < text.size() && is_word_char(decode(text, pos).value);
  return before != after;
}

std::string_view trim_whitespace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    CodePoint cp = decode(s, start);
    if (!is_whitespace(cp.value)) break;
    start += cp.size;
  }
  std::size_t end = s.size();
  while (end > start) {
    CodePoint cp = decode_before(s, end);
    if (cp.size > end - start || !is_whitespace(cp.value)) break;
    end -= cp.size;
  }
  return s.substr(start, end - start);
}

std::string_view trim_non_alphanumeric(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    CodePoint cp = decode(s, start);
    if (is_alphanumeric(cp.value)) break;
    start += cp.size;
  }
  std::size_t end = s.size();
  while (end > start) {
    CodePoint cp = decode_before(s, end);
    if (cp.size > end - start || is_alphanumeric(cp.value)) break;
    end -= cp.size;
  }
  return s.substr(start, end - start);
}

}  // namespace pagewick_core::text::chars
