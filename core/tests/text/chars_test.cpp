#include "pagewick_core/text/chars.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pagewick_core::text::chars {
namespace {

TEST(Chars, DecodesWellFormedAndRefusesIllFormedUtf8) {
  struct Case {
    const char* name;
    std::string bytes;
    char32_t value;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"ASCII", "a", U'a', 1},
      {"two bytes", "\xC3\xA9", U'\u00E9', 2},
      {"three bytes", "\xE2\x80\x94", U'\u2014', 3},
      {"four bytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"overlong", "\xC0\xAF", kReplacement, 1},
      {"overlong three bytes", "\xE0\x80\xAF", kReplacement, 1},
      {"surrogate", "\xED\xA0\x80", kReplacement, 1},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kReplacement, 1},
      {"truncated", "\xE2\x80", kReplacement, 1},
      {"lone continuation", "\x80", kReplacement, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodePoint forward = decode(c.bytes, 0);
    EXPECT_EQ(forward.value, c.value);
    EXPECT_EQ(forward.size, c.size);
    // Read backwards, a well-formed sequence is the same code point; an
    // ill-formed one is its last byte alone.
    CodePoint backward = decode_before(c.bytes, c.bytes.size());
    EXPECT_EQ(backward.value, c.size == c.bytes.size() ? c.value : kReplacement);
    EXPECT_EQ(backward.size, c.size == c.bytes.size() ? c.size : 1u);
  }
}

// One U+FFFD per maximal ill-formed subpart, as the Encoding Standard reads it.
TEST(Chars, MakesTextValidUtf8) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"plain caf\u00e9 \U0001F600", "plain caf\u00e9 \U0001F600"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                  // a truncated sequence is one subpart
      {"\xE2\x82(", r + "("},           // the byte that cannot continue starts anew
      {"\xC0\xAF", r + r},              // overlong: neither byte can start or continue
      {"\xED\xA0\x80", r + r + r},      // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"", ""},
      // ASCII is read eight bytes at a time: faults just past, across and at
      // the end of such a stretch.
      {"12345678\xFF", "12345678" + r},
      {"1234567\xE2\x82\xAC" "1234567", "1234567\xE2\x82\xAC" "1234567"},
      {"1234567\xE2\x82", "1234567" + r},
      {"abcdefghijklmnop\xC0\xAFq", "abcdefghijklmnop" + r + r + "q"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Chars, TokensSplitAtUnicodeWhitespaceAndChosenCharacters) {
  struct Case {
    std::string text;
    std::string_view splits;
    std::vector<std::string_view> tokens;
  };
  const std::vector<Case> cases = {
      {"  one\ttwo\nthree  ", "", {"one", "two", "three"}},
      {"no\u00A0break\u3000ideographic\u2028line", "", {"no", "break", "ideographic", "line"}},
      // U+200B (zero width space) is no White_Space; neither is an ill-formed byte.
      {"zero\u200Bwidth bad\xFFtoken", "", {"zero\u200Bwidth", "bad\xFFtoken"}},
      {"a/b,c d", "/,", {"a", "b", "c", "d"}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string_view> tokens;
    for_each_token(c.text, make_ascii_set(c.splits), [&](std::string_view t) { tokens.push_back(t); });
    EXPECT_EQ(tokens, c.tokens);
  }
}

TEST(Chars, TrimsNonAlphanumericsOfAnyScript) {
  struct Case {
    std::string token;
    std::string_view word;
  };
  const std::vector<Case> cases = {
      {"(word).", "word"},
      {"\u201Cword\u201D", "word"},
      {"\u00ABcaf\u00E9\u00BB", "caf\u00E9"},
      {"x\u0301", "x"},  // a combining mark alone is not alphanumeric
      {"\u0661\u0662", "\u0661\u0662"},  // Arabic-Indic digits are numbers
      {"\u2167.", "\u2167"},  // Roman numeral eight: a letter number
      {"\xFF" "word" "\xE2\x80", "word"},
      {"--", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(trim_non_alphanumeric(c.token), c.word);
  }
  EXPECT_EQ(trim_whitespace("\u00A0 en-GB\u2003"), "en-GB");
}

}  // namespace
}  // namespace pagewick_core::text::chars
