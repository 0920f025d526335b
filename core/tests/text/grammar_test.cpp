/*
 * Runs check() on short texts, comparing the error count and the quoted samples, then on a text
 * with more issues than the sample holds and on very large ones. Expected samples are built by
 * issue(), so a change to the checker's wording or quoting has to be made there too.
 */
#include "pagewick_core/text/grammar.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pagewick_core::text::grammar {
namespace {

struct GrammarCase {
  const char* name;
  std::string text;
  // nullopt means that no language is given, and the text is checked; an empty tag is a given
  // language that is not English, and the text is skipped.
  std::optional<std::string_view> language;
  std::uint32_t errors;
  // Lists every expected issue in the checker's order; no case in the table exceeds the limit of
  // ten.
  std::vector<std::string> sample;
};

// Builds an entry as check() writes it: the kind, a colon and the matched text in curly quotes.
std::string issue(std::string_view kind, std::string_view text) {
  return std::string(kind) + ": \u201C" + std::string(text) + "\u201D";
}

TEST(GrammarCheck, FindsEachKindOfIssue) {
  // Samples quote the match, not whole words: "red,green" gives "ed,gr", two letters on either
  // side, and "test. another" gives "est. another".
  const std::vector<GrammarCase> cases = {
      {"empty text", "", std::nullopt, 0, {}},
      {"clean prose", "We saw the cat. It was fine, and an hour later a unicorn appeared.", std::nullopt, 0, {}},

      {"doubled word", "We saw the the cat.", std::nullopt, 1, {issue("doubled word", "the the")}},
      {"doubled word in any case, tokens as written", "(The the) cat", std::nullopt, 1,
       {issue("doubled word", "(The the)")}},
      {"a period between is a sentence boundary", "We saw the. The cat", std::nullopt, 0, {}},
      {"a comma between too", "far, far away; then, then again", std::nullopt, 0, {}},
      {"words that double correctly", "It is is fine; that that had had", std::nullopt, 0, {}},
      {"single letters and numbers do not double", "x x 42 42", std::nullopt, 0, {}},

      {"a/an", "an user and a apple and an hour and an house", std::nullopt, 3,
       {issue("a/an", "an user"), issue("a/an", "a apple"), issue("a/an", "an house")}},
      {"a/an exceptions and words not judged",
       "a unicorn, a one, an umbrella, a umbrella, a one-time offer, a Apple, an ox, a 8", std::nullopt, 0, {}},
      {"the article is written in lower case", "A apple and AN user", std::nullopt, 2,
       {issue("a/an", "a apple"), issue("a/an", "an user")}},
      {"a/an after a doubled word", "an an user", std::nullopt, 2,
       {issue("doubled word", "an an"), issue("a/an", "an user")}},
      {"punctuation after the noun is trimmed", "It was a idea.", std::nullopt, 1, {issue("a/an", "a idea")}},

      {"wrong words", "I could of done it, alot of people", std::nullopt, 2,
       {issue("wrong word", "could of"), issue("wrong word", "alot")}},
      {"wrong words ignore case", "Could Of", std::nullopt, 1, {issue("wrong word", "Could Of")}},
      {"no wrong word inside a longer word", "alotment kalot", std::nullopt, 0, {}},
      // Word boundaries count letters beyond ASCII as word characters.
      {"no boundary next to a non-ASCII letter", "éalot alotë alot_", std::nullopt, 0, {}},
      {"a boundary next to Unicode punctuation", "\u2014alot\u2014", std::nullopt, 1, {issue("wrong word", "alot")}},

      {"missing space", "red,green", std::nullopt, 1, {issue("missing space", "ed,gr")}},
      {"missing space before a capital", "Red,Green", std::nullopt, 1, {issue("missing space", "ed,Gr")}},
      {"numbers keep their commas", "1,000 and 2,5", std::nullopt, 0, {}},

      {"repeated punctuation", "What?! Really!! ,, ;;", std::nullopt, 4,
       {issue("repeated punctuation", "?!"), issue("repeated punctuation", "!!"),
        issue("repeated punctuation", ",,"), issue("repeated punctuation", ";;")}},

      {"lowercase sentence start", "This is a test. another one", std::nullopt, 1,
       {issue("lowercase sentence start", "est. another")}},
      {"abbreviations are no sentence end, and their match is used up", "apples, pears etc. and. more; this vs. that; bvs. cat",
       std::nullopt, 0, {}},

      {"kinds in their fixed order, not text order", "This is a test. another;; red,green alot the the",
       std::nullopt, 5,
       {issue("doubled word", "the the"), issue("wrong word", "alot"), issue("missing space", "ed,gr"),
        issue("repeated punctuation", ";;"), issue("lowercase sentence start", "est. another")}},

      {"English in any case", "the the", "EN-gb", 1, {issue("doubled word", "the the")}},
      {"French skipped", "the the alot", "fr", 0, {}},
      {"empty language skips", "the the", "", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrammarResult r = check(c.text, c.language);
    EXPECT_EQ(r.errors, c.errors);
    EXPECT_EQ(r.sample, c.sample);
  }
}

TEST(GrammarCheck, SampleKeepsTheFirstTenOfAllIssues) {
  // Eleven double commas and one "!!" make 12 errors, while the single comma in "a,b" adds none.
  // The ten places go to double commas, so the eleventh and the "!!" are counted but not quoted.
  GrammarResult r = check("a,b,,c,,d,,e,,f,,g,,h,,i,,j,,k,,l,,m!!", std::nullopt);
  EXPECT_EQ(r.errors, 12u);
  ASSERT_EQ(r.sample.size(), 10u);
  for (const auto& s : r.sample) EXPECT_EQ(s, issue("repeated punctuation", ",,"));
}

// Nothing here measures time: a checker that goes quadratic shows up as a test that hardly ends.
TEST(GrammarCheck, LargeAndPathologicalPagesStayLinear) {
  std::string doubled;
  // Pairs overlap, the second word of one being the first of the next, so 100000 words give 99999
  // errors.
  for (int i = 0; i < 100000; ++i) doubled += "the ";
  GrammarResult r = check(doubled, "en");
  EXPECT_EQ(r.errors, 99999u);
  EXPECT_EQ(r.sample.size(), 10u);

  // Runs of about a million characters, and a quarter of that for the commas. A search that starts
  // over at each character of a run would be quadratic here.
  std::string runs = std::string(1 << 20, '!') + " " + std::string(1 << 20, 'a') + ". " +
                     std::string(1 << 20, 'b') + " " + std::string(1 << 18, ',');
  r = check(runs, std::nullopt);
  // One run of "!", one lowercase start ("aaa. bbb…"), one run of commas.
  EXPECT_EQ(r.errors, 3u);

  std::string sentences;
  // Each "end. next" is one error. From "next" to the following "end" there is no period, so those
  // joins add none.
  for (int i = 0; i < 50000; ++i) sentences += "end. next ";
  r = check(sentences, std::nullopt);
  EXPECT_EQ(r.errors, 50000u);
}

}  // namespace
}  // namespace pagewick_core::text::grammar
