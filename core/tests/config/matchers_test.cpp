/*
 * Checks compiled regexes, replacement templates, pattern lists and XPath expressions. Compiling
 * gives either a usable value or an error, and the error's chain text is compared, so wording and
 * offsets are part of what is pinned. A template is parsed against the regex it will serve, and a
 * pattern list must agree with trying its patterns one by one.
 */
#include "pagewick_core/config/matchers.h"

#include <gtest/gtest.h>

namespace pagewick_core::config {
namespace {

TEST(ReplacementTest, DollarReferencesInsertGroups) {
  struct Case {
    std::string pattern, replacement, input, output;
  };
  // An unbraced name takes the longest run of word characters, so $1a asks for a group called 1a
  // and inserts nothing, while ${1}a is group 1 and then a letter. A dollar sign that starts no
  // reference stays as text.
  const std::vector<Case> cases = {
      {"(a)(b)", "$2$1", "xaby", "xbay"},
      {"(a)", "$1a", "a", ""},           // the group named "1a" does not exist
      {"(a)", "${1}a", "a", "aa"},
      {"(?P<word>[a-z]+)", "<$word>", "ab cd", "<ab> <cd>"},
      {"(?P<word>[a-z]+)", "${word}_", "ab", "ab_"},
      {"a(x)?", "[$1]", "a", "[]"},      // a group that took no part
      {"a", "$$1", "a", "$1"},
      {"a", "cost: $", "a", "cost: $"},
      {"a", "${open", "a", "${open"},
      {"a", "$-", "a", "$-"},
      {"a", "$0$0", "ba", "baa"},
      {"(a)", "$9", "a", ""},
      {"(a)", "$99999999999999999999", "a", ""},
      {"a*", "x", "baaac", "xbxcx"},      // no empty match right after a match
      {"", "-", "é€", "-é-€-"},           // empty matches step over whole characters
      {"z", "y", "abc", "abc"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.pattern + " -> " + tc.replacement);
    auto re = Regex::compile(tc.pattern);
    ASSERT_TRUE(re.has_value()) << re.error().chain();
    EXPECT_EQ(re->replace_all(tc.input, Replacement::parse(tc.replacement, *re)), tc.output);
  }
}

TEST(RegexTest, SearchesAnywhereAndHonoursCase) {
  auto re = Regex::compile("/Blog/");
  ASSERT_TRUE(re.has_value());
  EXPECT_TRUE(re->matches("https://x/Blog/a"));
  EXPECT_FALSE(re->matches("https://x/blog/a"));
  auto ci = Regex::compile("/Blog/", true);
  ASSERT_TRUE(ci.has_value());
  EXPECT_TRUE(ci->matches("https://x/BLOG/a"));
  auto unicode = Regex::compile("^\\p{Greek}+$");
  ASSERT_TRUE(unicode.has_value());
  EXPECT_TRUE(unicode->matches("αβγ"));

  // Lookahead is refused when compiling, so a bad pattern never reaches matching.
  auto bad = Regex::compile("(?=look)");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().chain(), "invalid perl operator: (?=");
}

TEST(PatternListTest, AnswersLikeTestingEachPattern) {
  std::vector<std::string> texts;
  std::vector<Regex> patterns;
  for (int i = 0; i < 60; ++i) {
    patterns.push_back(*Regex::compile("/section-" + std::to_string(i) + "/(page|item)-\\d+$"));
  }
  patterns.push_back(*Regex::compile("\\?(.*&)?sessionid="));
  const PatternList list(patterns);
  // Section numbers stop at 59, so section-61 must miss; the trailing slash misses because the
  // section patterns end in $.
  for (std::string url : {"https://x/section-7/page-12", "https://x/section-7/page-12/", "https://x/a?b=1&sessionid=2",
                          "https://x/section-61/item-1", "", "https://x/section-59/item-0"}) {
    bool expected = false;
    for (const auto& p : patterns) expected = expected || p.matches(url);
    EXPECT_EQ(list.any_match(url), expected) << url;
  }
  EXPECT_FALSE(PatternList().any_match("x"));
}

TEST(XPathExprTest, ChecksSyntaxQuietlyWithAReason) {
  EXPECT_TRUE(XPathExpr::compile("//div[@class='x']/a/@href").has_value());
  EXPECT_TRUE(XPathExpr::compile("count(//a) > 2").has_value());
  struct Case {
    std::string expression, reason;  // reason: the start of the message
  };
  // The text //a[ has four characters, so offset 4 is its end. The NUL case passes its length, 5,
  // because the literal alone would stop at the NUL. 65 brackets is one above the limit.
  const std::vector<Case> cases = {
      {"//a[", "Invalid expression at offset 4"},
      {"//a[@x='1]", "Unfinished literal at offset 10"},
      {"//a[@x = $v", "Invalid predicate at offset"},
      {"", "Invalid expression at offset 0"},
      {std::string("//a\0b", 5), "the expression holds a NUL character"},
      {std::string(65, '(') + "1" + std::string(65, ')'), "the expression nests deeper than 64 brackets"},
  };
  // The reason must travel only in the error value; anything the parser prints while compiling
  // would land in this capture.
  testing::internal::CaptureStderr();
  for (const auto& tc : cases) {
    auto x = XPathExpr::compile(tc.expression);
    ASSERT_FALSE(x.has_value()) << tc.expression;
    EXPECT_TRUE(x.error().chain().starts_with(tc.reason)) << x.error().chain();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace pagewick_core::config
