/*
 * Tests a spelling checker from its single-word rules up to whole texts. The rule table runs
 * is_known against a small hand-made list, so an accepted form has to be traced back to a listed
 * base word or a built-in table. Further tests pin what the built-in list holds and how check
 * splits a text, decides which tokens to judge, and reports a total with a short sample. Very long
 * input is tried at both levels.
 */
#include "pagewick_core/text/spelling.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pagewick_core::text::spelling {
namespace {

// A small list holding the base forms only, so each rule has to do its part.
const Dictionary& small_dictionary() {
  // Built on the first call and kept for the rest of the run, so the returned reference stays
  // valid for every case.
  static const Dictionary d = Dictionary::from_word_list(
      "attack\ncat\ncenter\ncolor\ncry\ndate\njump\norganization\r\nplan\nrealize\nshare\n"
      "study\ntall\ntraveling\nup\nuser\nwalk\nbake\n");
  return d;
}

// One word put to is_known; a case with known false marks where a rule must stop.
struct RuleCase {
  const char* word;
  // True asks about the word as one part of a compound, where splitting is off but the tables
  // still apply.
  bool nested;
  bool known;
  const char* why;
};

TEST(SpellingRules, EachRuleAcceptsItsFormsAndNoMore) {
  // Several pairs fix a limit from both sides. "planning" loses "ing" to give "plann", then the
  // doubled n, to reach "plan". "sharing" leaves the four-letter "shar", which may take an e to
  // become "share", while "baking" leaves only "bak" and is refused although "bake" is listed.
  // "update" is refused although "up" and "date" are both listed.
  const std::vector<RuleCase> cases = {
      {"cat", false, true, "listed"},
      {"organization", false, true, "a line ending in CR LF loses both"},
      {"cats", false, true, "suffix s"},
      {"walked", false, true, "suffix ed"},
      {"jumping", false, true, "suffix ing"},
      {"tallest", false, true, "suffix est"},
      {"planning", false, true, "doubled last letter dropped"},
      {"plann", false, false, "a stem is no word"},
      {"sharing", false, true, "e added to the stem"},
      {"shar", false, false, "a stem is no word"},
      {"studies", false, true, "i becomes y"},
      {"cried", false, true, "i becomes y even after a three-letter stem"},
      {"baking", false, false, "a three-letter stem gets no e added"},
      {"colour", false, true, "variant our/or"},
      {"colours", false, true, "variant, then suffix"},
      {"centre", false, true, "variant re/er"},
      {"organisation", false, true, "variant isation/ization"},
      {"travelling", false, true, "variant ll/l"},
      {"realised", false, true, "variant realized, less ed, plus e"},
      {"cyberattack", false, true, "compound prefix cyber"},
      {"multiuser", false, true, "compound prefix multi"},
      {"multiusers", false, true, "compound, then suffix"},
      {"catwalk", false, true, "compound of two listed words"},
      {"cyberattack", true, false, "nested words are not split again"},
      {"update", false, false, "a two-letter listed prefix does not split"},
      {"recat", false, false, "too short to split"},
      {"cyber", false, false, "a prefix alone is no word"},
      {"website", false, true, "web word"},
      {"tiktok", false, true, "web word"},
      {"women", false, true, "common word"},
      {"websites", true, true, "tables apply when nested too"},
      {"recieve", false, false, "misspelling"},
      {"definately", false, false, "misspelling"},
      {"seperate", false, false, "misspelling"},
      {"wierd", false, false, "misspelling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " (" + c.why + ")");
    // The dictionary is passed in explicitly, so a change to the built-in list cannot change these
    // results.
    EXPECT_EQ(is_known(small_dictionary(), c.word, c.nested), c.known);
  }
}

TEST(SpellingRules, BuiltInListHoldsTheEnglishCore) {
  for (const char* w : {"cat", "walk", "plan", "share", "study", "color", "center", "realize",
                        "attack", "user", "making", "using", "people", "the", "cryptographic",
                        "interoperability"}) {
    EXPECT_TRUE(Dictionary::builtin().in_word_list(w)) << w;
  }
  // Absence matters here: a listed misspelling would be accepted at the first lookup, and "colour"
  // is left to the our/or variant of "color".
  for (const char* w : {"colour", "recieve", "definately", "seperate", "wierd", "cyber"}) {
    EXPECT_FALSE(Dictionary::builtin().in_word_list(w)) << w;
  }
  // Web words are accepted but are not list words the rules may build on.
  EXPECT_TRUE(Dictionary::builtin().contains("tiktok"));
  EXPECT_FALSE(Dictionary::builtin().in_word_list("tiktok"));
}

TEST(SpellingRules, OverlongRunsOfLettersAreRejectedCheaply) {
  // Every position would be a compound split and every "ll" a variant; the
  // length bound keeps this a single lookup.
  for (char c : {'l', 'e', 's'}) {
    // With 200,000 letters, trying each split and reading both halves would cost about 200,000 ×
    // 200,000 = 4 × 10^10 letter reads.
    std::string word(200000, c);
    EXPECT_FALSE(is_known(word, false));
  }
  EXPECT_FALSE(is_known(std::string(5000, 'l') + "ise", false));
}

// One text with the result expected from check.
struct CheckCase {
  const char* name;
  std::string text;
  // No value and an empty string differ: nullopt has the text checked as English, while "" or
  // blanks skip it and give zero errors.
  std::optional<std::string_view> language;
  // Counts every occurrence, whereas sample holds distinct words in order of first appearance, ten
  // at most. Sixteen misspellings with "recieve" twice give 16 errors, 15 distinct words and a
  // sample of 10.
  std::uint32_t errors;
  std::vector<std::string> sample;
};

// Adds no separator, so the piece decides the tokens: "recieve " gives separate words, "ise" one
// unbroken run.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out.append(piece);
  return out;
}

TEST(SpellingCheck, CountsAndSamplesMisspellings) {
  const std::vector<CheckCase> cases = {
      {"empty text", "", std::nullopt, 0, {}},
      {"correct prose", "The children were walking to the center, sharing their studies.", std::nullopt, 0, {}},
      {"one misspelling", "Please recieve the parcel.", std::nullopt, 1, {"recieve"}},
      {"British and inflected forms", "colours centres realised travelling organisations cyberattacks",
       std::nullopt, 0, {}},
      {"built-in tables", "our website on tiktok for women", std::nullopt, 0, {}},
      {"never judged: capitals, hyphens, apostrophes, digits, three letters",
       "Recieve RECIEVE reCieve re-cieve recieve's don't covid19 teh", std::nullopt, 0, {}},
      {"four letters are judged", "wrds", std::nullopt, 1, {"wrds"}},
      {"punctuation around a word is trimmed", "(recieve) “seperate” «wierd»... definately—",
       std::nullopt, 4, {"recieve", "seperate", "wierd", "definately"}},
      {"split at slashes, colons and brackets", "and/recieve key:seperate [wierd]", std::nullopt, 3,
       {"recieve", "seperate", "wierd"}},
      {"split at Unicode whitespace", "the\u00A0recieve\u2003parcel", std::nullopt, 1, {"recieve"}},
      {"non-English letters are not judged", "naïve café façade recieve", std::nullopt, 1, {"recieve"}},
      {"numbers", "1,000 items at 3.5 percent, 2nd place, 10x faster", std::nullopt, 0, {}},
      // Host names and addresses keep their dots and @ and are skipped; a
      // path segment between slashes is a word like any other.
      {"URLs and e-mail addresses", "Visit https://www.exampel.com/recieve or write to jane.doe@exampel.com",
       std::nullopt, 1, {"recieve"}},
      {"dotted and hyphenated forms", "exampel.com wierd-ish seperate.it", std::nullopt, 0, {}},
      {"repeated word counted each time", repeat("recieve ", 30), std::nullopt, 30, {"recieve"}},
      {"sample of the first ten distinct",
       "recieve definately seperate wierd recieve acheive tommorow buisness concious becuase "
       "foriegn gaurd harrass knowlege liason millenium",
       std::nullopt, 16,
       {"recieve", "definately", "seperate", "wierd", "acheive", "tommorow", "buisness", "concious",
        "becuase", "foriegn"}},
      {"English checked in any case", "recieve", "EN-us", 1, {"recieve"}},
      {"language trimmed", "recieve", " en-GB ", 1, {"recieve"}},
      {"other language skipped", "recieve", "de", 0, {}},
      {"French Canada skipped", "recieve", "fr-CA", 0, {}},
      {"a bare e is no English", "recieve", "e", 0, {}},
      {"empty language skips", "recieve", "", 0, {}},
      {"blank language skips", "recieve", "  ", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpellingResult r = check(c.text, c.language);
    EXPECT_EQ(r.errors, c.errors);
    // Vector equality also checks the order of the sample.
    EXPECT_EQ(r.sample, c.sample);
  }
}

TEST(SpellingCheck, LargeAndPathologicalPagesStayLinear) {
  std::string page;
  for (int i = 0; i < 20000; ++i) page += "The quick brown fox recieve jumps over ";
  SpellingResult r = check(page, "en");
  // Each of the 20,000 sentences adds one error, yet the sample keeps a single entry.
  EXPECT_EQ(r.errors, 20000u);
  EXPECT_EQ(r.sample, std::vector<std::string>{"recieve"});

  // One enormous token, punctuation runs, and long letter runs.
  std::string garbage = std::string(1 << 20, '-') + "x" + std::string(1 << 20, '.') + " " +
                        std::string(1 << 18, 'l') + " " + repeat("ise", 100000) + " " +
                        std::string(1 << 16, '\xE2');
  r = check(garbage, std::nullopt);
  // Only the run of l and the run of "ise" count. The first token trims down to "x", too short to
  // be judged, and the \xE2 bytes hold no letter.
  EXPECT_EQ(r.errors, 2u);
  // Stops the test here on a mismatch, since sample[0] must exist for the next line.
  ASSERT_EQ(r.sample.size(), 2u);
  // The l run comes first and is kept whole, all 262,144 letters.
  EXPECT_EQ(r.sample[0].size(), std::size_t{1} << 18);
}

}  // namespace
}  // namespace pagewick_core::text::spelling
