#include "pagewick_core/text/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pagewick_core/text/chars.h"

namespace pagewick_core::text {
namespace {

std::string words(int n, std::string_view word = "cat") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += word;
  }
  return out;
}

TEST(TextMetricsTest, CollapseWhitespace) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"  a \t\n b  ", "a b"},
      {"\u00a0", ""},
      {"", ""},
      {"one\u2003two\u3000\u3000three", "one two three"},
      {"x\u200by", "x\u200by"},  // a zero-width space is not White_Space
      {"\xff \xfe", "\xff \xfe"},  // ill-formed bytes pass through
      {"\xe2\x80 x\xe3\x80\x80", "\xe2\x80 x"},  // a truncated sequence is no space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(collapse_whitespace(c.in), c.out);
  }
}

// Texts appended one by one read as the texts joined by spaces, collapsed.
TEST(TextMetricsTest, AppendCollapsedJoinsPiecesWithOneSpace) {
  struct Case {
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {{"a", "b"}},
      {{"  ", "a ", "", " \u3000", "b\tc  "}},
      {{"", "", "x"}},
      {{" ", "\u00a0"}},
      {{"one\xe2\x80", "\x80two"}},  // a sequence does not run on into the next piece
  };
  for (const Case& c : cases) {
    std::string joined, appended;
    for (const std::string& p : c.pieces) {
      joined += p + " ";
      append_collapsed(appended, p);
    }
    SCOPED_TRACE(joined);
    EXPECT_EQ(appended, collapse_whitespace(joined));
  }
}

TEST(TextMetricsTest, WordCount) {
  struct Case {
    std::string in;
    std::uint32_t count;
  };
  const std::vector<Case> cases = {
      {"\u2014 Hello,  world 42 !", 3},
      {"", 0},
      {"| & -- ...", 0},
      {"caf\u00e9 \u65e5\u672c \u0661\u0662", 3},  // letters and digits beyond ASCII
      {"a\u00a0b", 2},
      // Word-break rules, not white space alone.
      {"don't e.g. foo-bar 3,000 snake_case a/b (x)", 9},
      {"__ -_- \U0001F600", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(word_count(c.in), c.count);
  }
}

TEST(TextMetricsTest, PixelWidth) {
  struct Case {
    std::string in;
    std::uint32_t px;
    std::uint64_t width;
  };
  const std::vector<Case> cases = {
      {"", 20, 0},
      {"Home", 20, 53},
      {"W", 14, 13},
      {"\u65e5\u672c", 20, 40},
      {"\t", 20, 0},
      {"\u00e9", 1000, 556},
      {"\U0001F600", 1000, 1000},  // emoji are wide
      {"~", 1000, 584},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(pixel_width(c.in, c.px), c.width);
  }
}

TEST(TextMetricsTest, CharCountCountsScalarValues) {
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("caf\u00e9"), 4u);
  EXPECT_EQ(char_count("\U0001F600x"), 2u);
  EXPECT_EQ(char_count("\xff\xfe"), 2u);
}

TEST(TextMetricsTest, ContentHashIsSha256Hex) {
  EXPECT_EQ(content_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(content_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// FNV-1a 64 over the ASCII-lower-cased bytes.
std::uint64_t fnv(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

TEST(TextMetricsTest, Simhash) {
  EXPECT_EQ(simhash(""), 0u);
  EXPECT_EQ(simhash("-- | !!"), 0u);
  EXPECT_EQ(simhash("Alpha beta"), simhash("alpha BETA"));
  EXPECT_EQ(simhash("a b c"), fnv("a b c"));
  EXPECT_EQ(simhash("one"), fnv("one"));
  // Shingles join tokens by one space, whatever separated them.
  EXPECT_EQ(simhash("a\t b \n c"), fnv("a b c"));
  // Two features: bits set in both hashes stay, the rest tie and give 0.
  EXPECT_EQ(simhash("x y"), fnv("x") & fnv("y"));
  // Shingles of three words in text order: two tie, three take each bit
  // by majority.
  EXPECT_EQ(simhash("a b c d"), fnv("a b c") & fnv("b c d"));
  const std::uint64_t x = fnv("v w x"), y = fnv("w x y"), z = fnv("x y z");
  EXPECT_EQ(simhash("v w x y z"), (x & y) | (x & z) | (y & z));
  // A small edit keeps most bits.
  std::string base = words(60, "lorem") + " the quick brown fox jumps over the lazy dog";
  std::string edited = base + " again";
  EXPECT_LE(__builtin_popcountll(simhash(base) ^ simhash(edited)), 10);
}

// The simhash of longer texts, each against the majority of its three-word
// shingles computed one by one: words without a letter or digit are left
// out wherever they stand, ASCII letters fold to lower case (others stay),
// and past 255 features the counts still add up.
TEST(TextMetricsTest, SimhashIsTheMajorityOfItsShingles) {
  auto reference = [](std::string_view text) {
    std::vector<std::string> kept;
    std::string word;
    auto end_word = [&] {
      bool alnum = false;
      for (std::size_t i = 0; i < word.size();) {
        const chars::CodePoint cp = chars::decode(word, i);
        alnum = alnum || chars::is_alphanumeric(cp.value);
        i += cp.size;
      }
      if (alnum) kept.push_back(word);
      word.clear();
    };
    for (char c : text) {
      if (c == ' ' || c == '\n') {
        end_word();
      } else {
        word.push_back(c);
      }
    }
    end_word();
    std::vector<std::uint64_t> features;
    for (std::size_t i = 2; i < kept.size(); ++i) features.push_back(fnv(kept[i - 2] + " " + kept[i - 1] + " " + kept[i]));
    if (kept.size() < 3) {
      for (const std::string& w : kept) features.push_back(fnv(w));
    }
    std::uint64_t out = 0;
    for (int bit = 0; bit < 64; ++bit) {
      std::size_t ones = 0;
      for (std::uint64_t f : features) ones += (f >> bit) & 1;
      if (2 * ones > features.size()) out |= std::uint64_t{1} << bit;
    }
    return out;
  };
  std::string long_text;
  for (int i = 0; i < 700; ++i) long_text += "Word" + std::to_string(i % 37) + (i % 5 == 0 ? " -- " : " ");
  for (const std::string& text :
       {std::string("The quick brown fox -- jumps over | the lazy dog"), std::string("caf\u00e9 \u4e2d !! CAF\u00c9 x"),
        std::string("one -- two"), std::string("... alone ..."), std::string("a \xff b\xff c \xff"),
        long_text}) {
    SCOPED_TRACE(text.substr(0, 60));
    EXPECT_EQ(simhash(text), reference(text));
  }
}

// One pass gives each measure's own answer: runs that ICU must split,
// sentences across runs, words without letters, texts under and over the
// reading ease's 100 words.
TEST(TextMetricsTest, OnePassMeasuresAsEachMeasureAlone) {
  std::string mixed;
  for (int i = 0; i < 40; ++i) mixed += "Table (42) don't \u6771\u4eac -- na\u00efve.Next snake_case \xff ";
  for (const std::string& text : {std::string(), std::string("  \t "), words(99), words(100, "table") + ".", mixed,
                                  std::string("one. two! three? \u00a0four")}) {
    SCOPED_TRACE(text.substr(0, 40));
    const TextMeasures m = measure_text(text);
    EXPECT_EQ(m.words, word_count(text));
    EXPECT_EQ(m.simhash, simhash(text));
    EXPECT_EQ(m.reading_ease, flesch_reading_ease(text));
  }
}

TEST(TextMetricsTest, FleschReadingEase) {
  EXPECT_FALSE(flesch_reading_ease(words(99)).has_value());
  // 100 one-syllable words, no sentence end: one sentence.
  ASSERT_TRUE(flesch_reading_ease(words(100)).has_value());
  EXPECT_DOUBLE_EQ(*flesch_reading_ease(words(100)), 206.835 - 1.015 * 100 - 84.6 * 1);
  // Digits are not words.
  EXPECT_FALSE(flesch_reading_ease(words(99) + " 42 7 9").has_value());
  // Syllables: table 2, make 1, the 1, be 1, rhythm 1.
  struct Case {
    std::string_view word;
    double syllables;
  };
  for (Case c : {Case{"table", 2}, {"make", 1}, {"the", 1}, {"be", 1}, {"rhythm", 1}, {"queue", 1}}) {
    SCOPED_TRACE(c.word);
    std::string text = words(100, c.word) + ".";
    double expected = 206.835 - 1.015 * 100 - 84.6 * c.syllables;
    EXPECT_DOUBLE_EQ(flesch_reading_ease(text).value(), std::clamp(expected, -100.0, 121.0));
  }
  // Ten sentences of ten words.
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += words(10) + ". ";
  EXPECT_DOUBLE_EQ(*flesch_reading_ease(ten), 206.835 - 1.015 * 10 - 84.6);
  // Long words hit the floor.
  EXPECT_DOUBLE_EQ(*flesch_reading_ease(words(100, "internationalization")), -100.0);
  // Words end at Unicode whitespace; letters other than ASCII are consonants
  // (caf\u00e9 1, na\u00efve 1: the final e is silent); an ill-formed byte is
  // no letter; a sentence ends inside a word ("x.y" is one word of one
  // syllable and two sentences).
  struct Text {
    std::string text;
    double words, sentences, syllables;
  };
  std::string nbsp;
  for (int i = 0; i < 100; ++i) nbsp += (i ? "\u00a0" : "") + std::string("make");
  for (const Text& t : {Text{words(60, "caf\u00e9") + " " + words(40, "na\u00efve"), 100, 1, 100},
                        Text{nbsp + "\u3000done", 101, 1, 101}, Text{words(100, "the") + "\xff.", 100, 1, 100},
                        Text{words(50) + " x.y " + words(50), 101, 2, 101}}) {
    SCOPED_TRACE(t.text);
    const double expected = 206.835 - 1.015 * (t.words / t.sentences) - 84.6 * (t.syllables / t.words);
    EXPECT_DOUBLE_EQ(flesch_reading_ease(t.text).value(), std::clamp(expected, -100.0, 121.0));
  }
}

TEST(TextMetricsTest, LoremIpsum) {
  struct Case {
    std::string_view in;
    bool found;
  };
  for (Case c : {Case{"LOREM IPSUM dolor", true},
                 {"Dolor sit amet, elite team", true},
                 {"consectetur", false},
                 {"consectetur adipiscing", true},
                 {"lorem  ipsum", false},
                 {"", false}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(contains_lorem_ipsum(c.in), c.found);
  }
  // Long texts are read a part at a time: words across the parts' seams,
  // and pairs of words far apart in either order, are found all the same.
  const std::string filler(16 * 1024 - 5, 'x');
  struct Long {
    std::string in;
    bool found;
  };
  for (const Long& c : {Long{filler + " Lorem Ipsum", true}, {filler + filler + "  lorem ipsuM", true},
                        {"adipiscing " + filler + filler + " CONSECTETUR", true},
                        {"dolor sit " + filler + " amet elit", false},
                        {"elit " + filler + filler + filler + " dolor sit amet", true},
                        {filler + filler + "lorem ipsu", false}}) {
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(contains_lorem_ipsum(c.in), c.found);
  }
}

}  // namespace
}  // namespace pagewick_core::text
