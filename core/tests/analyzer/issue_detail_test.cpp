/*
 * Checks how the JSON detail stored with an issue becomes a short English phrase, and how numbers
 * are written. A table of cases drives one parameterized test: each row pairs a detail with the
 * exact phrase wanted and runs as a test of its own, named after the row. The number formatter is
 * then called directly for grouping, signs and rounding.
 */
#include "pagewick_core/analyzer/issue_detail.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

namespace pagewick_core::analyzer::issue_detail {
namespace {

struct PhraseCase {
  // Becomes the test's name once characters other than letters and digits are replaced by
  // underscores, so two names must still differ after that: GoogleTest rejects duplicates.
  std::string_view name;
  std::optional<std::string_view> detail;
  // No value means there is nothing to say about the issue, which is a different result from an
  // empty string.
  std::optional<std::string_view> phrase;
};

class IssueDetailPhrase : public testing::TestWithParam<PhraseCase> {};

TEST_P(IssueDetailPhrase, ReadsAsTheGridShowsIt) {
  const auto& [name, detail, expected] = GetParam();
  const auto got = phrase(detail);
  EXPECT_EQ(got, expected ? std::optional<std::string>(*expected) : std::nullopt) << name;
}

// Sizes step by 1024: 12345 / 1024 is 12.06, shown as 12.1 KB, and 5242880 is exactly 5 MB, shown
// without a decimal. A ratio is a fraction and is scaled (0.123 gives 12.3%), while small_text_pct
// is a percentage already (42.46 gives 42.5%). The order of the parts does not follow the JSON:
// pixels comes first in the input and last in the phrase.
INSTANTIATE_TEST_SUITE_P(
    Details, IssueDetailPhrase,
    testing::Values(
        PhraseCase{"characters", R"({"chars":13})", "13 characters"},
        PhraseCase{"one character", R"({"chars":1})", "1 character"},
        PhraseCase{"pixels and characters in reading order", R"({"pixels":480,"chars":60})",
                   "60 characters, 480 pixels"},
        PhraseCase{"duplicate title", R"({"title":"Twin","matches":1})",
                   "title \u201cTwin\u201d, same as 1 other page"},
        PhraseCase{"empty title", R"({"title":""})", "title empty"},
        PhraseCase{"redirect target", R"({"target":"https://a.test/x","status":404})",
                   "status 404, to https://a.test/x"},
        PhraseCase{"broken images", R"({"images":1})", "1 image"},
        PhraseCase{"broken links", R"({"broken_links":3})", "3 broken links"},
        PhraseCase{"grouped thousands", R"({"words":1500})", "1,500 words"},
        PhraseCase{"a large page", R"({"bytes":5242880})", "5 MB"},
        PhraseCase{"bytes in tenths", R"({"bytes":12345})", "12.1 KB"},
        PhraseCase{"a share of text", R"({"ratio":0.123})", "12.3% text"},
        PhraseCase{"a percentage", R"({"small_text_pct":42.46})", "42.5% of text too small"},
        PhraseCase{"fractions to two places", R"({"flesch":45.678})", "reading ease 45.68"},
        PhraseCase{"slow response", R"({"response_ms":2340})", "2,340 ms"},
        PhraseCase{"in sitemaps", R"({"sitemaps":2})", "in 2 sitemaps"},
        PhraseCase{"unknown key", R"({"mystery_key":3})", "mystery key: 3"},
        PhraseCase{"unknown key holding an object", R"({"extra":{"a":1}})", R"(extra: {"a":1})"},
        PhraseCase{"machine keys are not said", R"({"errors":2,"items":[{"type":"Article"}]})", "2 errors"},
        PhraseCase{"hidden key only", R"({"content_hash":"ab"})", std::nullopt},
        PhraseCase{"null values are not said", R"({"status":null,"target":"https://a.test/"})",
                   "to https://a.test/"},
        PhraseCase{"not JSON", "plain words", "plain words"},
        PhraseCase{"JSON but not an object", "[1,2]", "[1,2]"},
        PhraseCase{"blank", "  ", std::nullopt},
        PhraseCase{"none", std::nullopt, std::nullopt}),
    [](const testing::TestParamInfo<PhraseCase>& info) {
      std::string name;
      // The cast is needed because isalnum is undefined for negative values, which a plain char
      // can hold.
      for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// At most two decimals are kept and trailing zeros go, so 2.999 rounds to 3.00 and reads "3",
// while the inner zero of 1,234.05 stays.
TEST(IssueDetailNumbers, GroupAndRoundAsEnglishReads) {
  EXPECT_EQ(format_number(0), "0");
  EXPECT_EQ(format_number(999), "999");
  EXPECT_EQ(format_number(1000), "1,000");
  EXPECT_EQ(format_number(-1234567), "-1,234,567");
  EXPECT_EQ(format_number(2.5), "2.5");
  EXPECT_EQ(format_number(2.999), "3");
  EXPECT_EQ(format_number(1234.05), "1,234.05");
}

}  // namespace
}  // namespace pagewick_core::analyzer::issue_detail
