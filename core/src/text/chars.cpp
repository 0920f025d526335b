/*
 * Checks, repairs and reads UTF-8 through byte offsets into string views, then classifies, splits
 * and trims text by code point. Two readers share the work and differ on malformed bytes. The one
 * behind validation and repair swallows a broken prefix whole, while the decoders report a single
 * byte as U+FFFD, so the bytes E2 82 before "A" are one replacement when repaired and two when
 * decoded. Both move forward by at least one byte, which is what ends the loops built on them.
 */
#include "pagewick_core/text/chars.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <cstring>

namespace pagewick_core::text::chars {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The end of the sequence that starts at text[i], and whether it is valid; an
// invalid one ends before the first byte that cannot continue it.
std::size_t next_sequence(std::string_view text, std::size_t i, bool& valid) {
  // Needs i < text.size(); the callers' loops see to that.
  auto b = static_cast<unsigned char>(text[i]);
  valid = true;
  if (b < 0x80) return i + 1;
  int needed = 0;
  // Only the second byte has a narrowed range. For E0 80 80 the lower bound is A0, so 80 fails at
  // once and the sequence ends after E0.
  unsigned char lower = 0x80, upper = 0xBF;
  // C0 and C1 could only encode values below 0x80, so they fall through to the invalid case with
  // stray continuation bytes and F5 upward.
  if (b >= 0xC2 && b <= 0xDF) {
    needed = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    needed = 2;
    if (b == 0xE0) lower = 0xA0;  // overlong
    if (b == 0xED) upper = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    needed = 3;
    if (b == 0xF0) lower = 0x90;  // overlong
    if (b == 0xF4) upper = 0x8F;  // past U+10FFFF
  } else {
    valid = false;
    return i + 1;
  }
  std::size_t j = i + 1;
  for (int seen = 0; seen < needed; ++seen, ++j) {
    if (j >= text.size()) {
      valid = false;
      return j;
    }
    auto c = static_cast<unsigned char>(text[j]);
    if (c < lower || c > upper) {
      valid = false;
      return j;
    }
    lower = 0x80;
    upper = 0xBF;
  }
  return j;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  // Page text is mostly ASCII: eight bytes at a time until a byte above 0x7F.
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    while (i + 8 <= n) {
      std::uint64_t word;
      // memcpy allows any alignment, and byte order does not matter because the mask tests the
      // same bit in each byte.
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    // The ASCII loop may have used up the text, and text[i] would then read past its end.
    if (i == n) break;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    bool valid = true;
    i = next_sequence(text, i, valid);
    if (!valid) return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  bool valid = true;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t j = next_sequence(text, i, valid);
    if (valid) {
      out.append(text.data() + i, j - i);
    } else {
      // One replacement stands for the whole broken sequence. It takes three bytes, so the result
      // can outgrow the reserved size.
      out += "\xEF\xBF\xBD";
    }
    i = j;
  }
  return out;
}

// For leads of 0x80 and up: an ASCII lead would come back as a replacement. E2 82 AC gives 0x2,
// then 0x82, then 0x20AC.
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

// Needs end > 0. Steps back over at most three continuation bytes, then accepts the decoded
// character only if it stops exactly at end. With E2 82 AC 80 and end 4, decoding from 0 stops at
// 3, so the last byte alone is a replacement.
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

// Narrower than alphanumeric for numbers (superscript two is not a word character), wider for
// marks, connector punctuation and joiners.
bool is_word_char_slow(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  if (u_isUAlphabetic(cp) || u_hasBinaryProperty(cp, UCHAR_JOIN_CONTROL)) return true;
  auto mask = U_GET_GC_MASK(cp);
  return (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

// Both ends of the text count as non-word, so a word touching an end has a boundary there.
bool is_word_boundary(std::string_view text, std::size_t pos) {
  bool before = pos > 0 && is_word_char(decode_before(text, pos).value);
  bool after = pos < text.size() && is_word_char(decode(text, pos).value);
  return before != after;
}

std::string_view prefix_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) i += decode(text, i).size;
  return text.substr(0, i);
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
    // decode_before may look at bytes ahead of start; the size check keeps end from passing below
    // it and the length from wrapping.
    if (cp.size > end - start || !is_whitespace(cp.value)) break;
    end -= cp.size;
  }
  return s.substr(start, end - start);
}

// The result still points into s, which check_pair in the grammar code relies on to compare
// positions. Without any alphanumeric it is empty.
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
