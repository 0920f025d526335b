/*
 * Looks for common English slips in two stages: a walk over neighbouring whitespace-separated
 * tokens for doubled words and a/an, then four regular expression searches over the whole text.
 * Every finding goes through one Issues object into the result, which keeps a full count and a
 * short sample. The sample therefore fills in the order of the stages, and many pair findings can
 * leave no room for later kinds. A language the spelling code does not check ends the work before
 * either stage.
 */
#include "pagewick_core/text/grammar.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <re2/re2.h>

#include "pagewick_core/text/chars.h"
#include "pagewick_core/text/spelling.h"

namespace pagewick_core::text::grammar {

namespace {

using namespace std::string_view_literals;

constexpr std::size_t kSampleSize = 10;

// Words that take "a" although they begin with a vowel letter.
constexpr std::array kAWords = {
    "one"sv,     "once"sv,     "european"sv, "euro"sv,    "eulogy"sv,     "unicorn"sv,
    "uniform"sv, "union"sv,    "unique"sv,   "unit"sv,    "united"sv,     "universal"sv,
    "universe"sv, "university"sv, "user"sv,  "users"sv,   "usual"sv,      "usually"sv,
    "useful"sv,  "utility"sv,  "utensil"sv,  "ubiquitous"sv, "ukulele"sv, "uranium"sv,
    "url"sv,     "usb"sv,      "ufo"sv,      "eu"sv,      "ui"sv,         "ux"sv,
    "uk"sv,      "us"sv,
};

// Words that take "an" although they begin with a consonant letter.
constexpr std::array kAnWords = {
    "hour"sv,   "heir"sv,    "herb"sv,     "hours"sv,    "honor"sv,
    "hourly"sv, "honest"sv,  "honour"sv,   "herbal"sv,   "homage"sv,
    "honestly"sv, "honorary"sv, "heirloom"sv, "historic"sv, "historical"sv,
};

// Doubled in correct English often enough ("had had", "that that").
constexpr std::array kNeverDoubled = {
    "is"sv, "so"sv,   "no"sv,   "ha"sv,   "la"sv,   "do"sv,   "had"sv,
    "bye"sv, "can"sv, "yes"sv,  "far"sv,  "that"sv, "very"sv, "will"sv,
    "well"sv, "long"sv, "many"sv, "much"sv, "more"sv, "hear"sv, "there"sv,
};

// The spaces are literal, so a phrase broken over two lines does not match.
constexpr const char* kWrongWordPattern =
    R"re((?i)\b(?:(?:could|should|would|must|might) of|your welcome|alot|irregardless|for all intensive purposes|(?:more|less|rather|other) then|should of|supposably|expresso|on accident|nip it in the butt|case and point|peaked my interest|piece of mind)\b)re";
// Two letters are needed on each side, which leaves "1,000" and "a,b" alone. In "word,next" the
// match, and so the reported text, is just "rd,ne".
constexpr const char* kMissingSpacePattern = R"re([a-z]{2},[a-zA-Z]{2})re";
// Full stops are left out, so an ellipsis is not an issue.
constexpr const char* kRepeatedPunctuationPattern = R"re([!?]{2,}|,,+|;;+)re";
// Exactly three letters come before the punctuation: "done. then" matches as "one. then". The gap
// must be spaces, so a new line does not count.
constexpr const char* kLowercaseStartPattern = R"re([a-z]{3}[.!?]+ +[a-z]{3,})re";

// Compares case exactly; check_pair passes only words already known to be lower-case.
template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

bool is_ascii_letters(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

bool is_vowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

struct Expressions {
  static RE2::Options options() {
    RE2::Options o;  // UTF-8 in and out
    // The constructor reports a bad pattern itself.
    o.set_log_errors(false);
    return o;
  }
  // RE2's \b is ASCII-only; matches are re-checked against Unicode
  // boundaries (word_matches below).
  RE2 wrong_word{kWrongWordPattern, options()};
  RE2 missing_space{kMissingSpacePattern, options()};
  RE2 repeated_punctuation{kRepeatedPunctuationPattern, options()};
  RE2 lowercase_start{kLowercaseStartPattern, options()};

  // RE2 does not throw on a bad pattern, and a search with one simply finds nothing. Stopping here
  // keeps a mistyped pattern from silently turning a check off.
  Expressions() {
    for (const RE2* re : {&wrong_word, &missing_space, &repeated_punctuation, &lowercase_start}) {
      if (!re->ok()) {
        std::fprintf(stderr, "pagewick: built-in grammar expression does not compile: %s: %s\n",
                     re->pattern().c_str(), re->error().c_str());
        std::abort();
      }
    }
  }
};

const Expressions& expressions() {
  // Compiled on the first call and shared afterwards; initialization of a local static is
  // thread-safe, and a const RE2 can be used from several threads at once.
  static const Expressions e;
  return e;
}

// Every issue counts; the first ten are written out.
class Issues {
 public:
  // Keeps a reference, so the result must outlive this object.
  explicit Issues(GrammarResult& result) : result_(result) {}

  void add(std::string_view kind, std::string_view text) { add(kind, text, {}, {}); }
  void add(std::string_view kind, std::string_view a, std::string_view separator, std::string_view b) {
    // Counted before the sample limit is tested, and held at the maximum instead of wrapping to
    // zero.
    if (result_.errors < std::numeric_limits<std::uint32_t>::max()) ++result_.errors;
    if (result_.sample.size() >= kSampleSize) return;
    std::string joined;
    joined.reserve(a.size() + separator.size() + b.size());
    joined.append(a).append(separator).append(b);
    std::string entry;
    entry.append(kind).append(": \u201C").append(chars::trim_whitespace(joined)).append("\u201D");
    result_.sample.push_back(std::move(entry));
  }

 private:
  GrammarResult& result_;
};

// Both views point into the checked text, word lying inside text, so a token is cheap to copy but
// must not outlive that text.
struct Token {
  std::string_view text;
  std::string_view word;  // the token trimmed of non-alphanumerics
};

// Judges two neighbouring tokens. One without letters or digits has an empty word and breaks the
// chain, so "the - the" is not a doubled word.
void check_pair(const Token& first, const Token& second, Issues& issues) {
  if (first.word.empty() || second.word.empty()) return;
  // A period or comma after the first word ends a clause: "saw the. The cat".
  bool first_ends_token = first.word.data() + first.word.size() == first.text.data() + first.text.size();
  // The first word must reach the end of its token: in "the." it stops one byte short. Single
  // letters are passed over.
  if (first_ends_token && first.word.size() > 1 && is_ascii_letters(first.word) &&
      chars::equals_ascii_ci(first.word, second.word)) {
    bool may_double = std::any_of(kNeverDoubled.begin(), kNeverDoubled.end(),
                               [&](std::string_view w) { return chars::equals_ascii_ci(w, first.word); });
    if (!may_double) issues.add("doubled word", first.text, " ", second.text);
  }

  // Only a plain lower-case next word is judged: not names, numbers or
  // hyphenated forms ("a one-time offer").
  std::string_view next = second.word;
  if (!chars::is_lower_ascii_word(next)) return;
  if (chars::equals_ascii_ci(first.word, "a")) {
    // Words in "u" are never judged after "a", since spelling does not settle their sound: neither
    // "a user" nor "a umbrella" is reported, while "a apple" is.
    if (next[0] != 'u' && is_vowel(next[0]) && !is_one_of(kAWords, next)) issues.add("a/an", "a", " ", next);
  } else if (chars::equals_ascii_ci(first.word, "an") && next.size() > 2) {
    // A vowel is wrong only for listed words ("an user"), a consonant unless listed: "an car" is
    // reported, "an hour" is not.
    bool wrong = is_vowel(next[0]) ? is_one_of(kAWords, next) : !is_one_of(kAnWords, next);
    if (wrong) issues.add("a/an", "an", " ", next);
  }
}

// Calls accept(start, end) for each leftmost-first match, left to right; an
// accepted match is skipped whole, a refused one only by its first character.
template <class F>
void for_each_match(const RE2& re, std::string_view text, F&& accept) {
  // The whole text is passed with a start offset, not a cut-off rest, so that \b still sees the
  // character before pos.
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  std::size_t pos = 0;
  // An offset equal to the size is allowed, as an empty match can lie at the very end.
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    auto start = static_cast<std::size_t>(match.data() - text.data());
    std::size_t end = start + match.size();
    if (accept(start, end) && end > start) {
      pos = end;
    } else {
      // Refused and empty matches move on by a whole character, so the search cannot stall or
      // restart inside a sequence. At the end of the text the added 1 ends the loop.
      pos = start + (start < text.size() ? chars::decode(text, start).size : 1);
    }
  }
}

}  // namespace

GrammarResult check(std::string_view text, std::optional<std::string_view> language) {
  GrammarResult result;
  if (!spelling::checks_language(language)) return result;
  Issues issues(result);

  Token previous;
  bool has_previous = false;
  chars::for_each_token(text, chars::AsciiSet{}, [&](std::string_view token) {
    Token current{token, chars::trim_non_alphanumeric(token)};
    if (has_previous) check_pair(previous, current, issues);
    // Replaced even when its word is empty, so that only direct neighbours are compared.
    previous = current;
    has_previous = true;
  });

  const Expressions& ex = expressions();
  for_each_match(ex.wrong_word, text, [&](std::size_t start, std::size_t end) {
    // In "éalot" RE2 sees a boundary before "a" because "é" is not ASCII; the Unicode test refuses
    // it. Returning false lets the search resume one character later.
    if (!chars::is_word_boundary(text, start) || !chars::is_word_boundary(text, end)) return false;
    issues.add("wrong word", text.substr(start, end - start));
    return true;
  });
  // Accepted matches do not overlap: "aa,bb,cc" counts once, since "bb" is already used up.
  for_each_match(ex.missing_space, text, [&](std::size_t start, std::size_t end) {
    issues.add("missing space", text.substr(start, end - start));
    return true;
  });
  // The pattern takes the longest run, so "!!!" is one issue.
  for_each_match(ex.repeated_punctuation, text, [&](std::size_t start, std::size_t end) {
    issues.add("repeated punctuation", text.substr(start, end - start));
    return true;
  });
  for_each_match(ex.lowercase_start, text, [&](std::size_t start, std::size_t end) {
    // The match is lower-case letters, punctuation and spaces already.
    std::string_view m = text.substr(start, end - start);
    // With just three letters ahead of the punctuation, "etc. and" begins the match with "etc"
    // itself.
    if (!m.starts_with("etc") && m.find("vs.") == std::string_view::npos) {
      issues.add("lowercase sentence start", m);
    }
    return true;  // an abbreviation's match is consumed all the same
  });
  return result;
}

}  // namespace pagewick_core::text::grammar
