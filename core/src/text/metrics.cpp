#include "pagewick_core/text/metrics.h"

#include <openssl/evp.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <vector>

#include "pagewick_core/text/chars.h"

namespace pagewick_core::text {

namespace {

using chars::CodePoint;
using chars::decode;

// Helvetica advance widths, in thousandths of an em, of the code points 32 to 126.
constexpr std::array<std::uint16_t, 95> kAsciiAdvanceWidths = {
    278, 278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278,   // 32-47
    556, 556, 556, 556, 556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556,   // 48-63
    1015, 667, 667, 722, 722, 667, 611, 778, 722, 278, 500, 667, 556, 833, 722, 778,  // 64-79
    667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 278, 278, 278, 469, 556,   // 80-95
    333, 556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833, 556, 556,   // 96-111
    556, 556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584,        // 112-126
};

constexpr std::uint16_t kWideWidth = 1000;
constexpr std::uint16_t kOtherWidth = 556;

bool is_wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE6F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF);
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_isUAlphabetic(static_cast<UChar32>(c)) != 0;
}

// Calls f(run) for every maximal run of non-whitespace characters.
template <class F>
void for_each_run(std::string_view text, F&& f) {
  chars::for_each_token(text, chars::AsciiSet{}, f);
}

bool has_alphanumeric(std::string_view run) {
  for (std::size_t i = 0; i < run.size();) {
    CodePoint cp = decode(run, i);
    if (chars::is_alphanumeric(cp.value)) return true;
    i += cp.size;
  }
  return false;
}

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

bool is_vowel(char32_t c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u' || c == 'y'; }

// Vowel groups over a word's letters, ASCII lower-cased: a silent final "e"
// (not after "l") drops one group, and every word has at least one.
class SyllableCount {
 public:
  void letter(char32_t c) {
    ++letters_;
    bool vowel = is_vowel(c);
    if (vowel && !in_vowels_) ++groups_;
    in_vowels_ = vowel;
    before_last_ = last_;
    last_ = c;
  }
  std::uint32_t letters() const { return letters_; }
  std::uint32_t result() const {
    std::uint32_t groups = groups_;
    if (letters_ > 2 && last_ == 'e' && before_last_ != 'l' && groups > 0) --groups;
    return std::max<std::uint32_t>(groups, 1);
  }

 private:
  std::uint32_t letters_ = 0;
  std::uint32_t groups_ = 0;
  bool in_vowels_ = false;
  char32_t last_ = 0;
  char32_t before_last_ = 0;
};

}  // namespace

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  append_collapsed(out, text);
  return out;
}

void append_collapsed(std::string& out, std::string_view text) {
  // Written in place: the result is never longer than out and the text with
  // a separating space. Runs are copied byte for byte, ill-formed ones too.
  const std::size_t start = out.size();
  out.resize(start + text.size() + 1);
  char* const begin = out.data();
  char* w = begin + start;
  bool space = start > 0;  // a space goes before the next run
  const char* p = text.data();
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const auto b = static_cast<unsigned char>(p[i]);
    if (b < 0x80) {
      if (b == ' ' || (b >= '\t' && b <= '\r')) {
        space = w != begin;
      } else {
        if (space) *w++ = ' ';
        space = false;
        *w++ = static_cast<char>(b);
      }
      ++i;
      continue;
    }
    const CodePoint cp = chars::decode_multibyte(text, i);
    if (chars::is_whitespace_slow(cp.value)) {
      space = w != begin;
    } else {
      if (space) *w++ = ' ';
      space = false;
      for (std::size_t k = 0; k < cp.size; ++k) *w++ = p[i + k];
    }
    i += cp.size;
  }
  out.resize(static_cast<std::size_t>(w - begin));
}

namespace {

struct BreakIteratorClose {
  void operator()(UBreakIterator* b) const { ubrk_close(b); }
};
struct UTextClose {
  void operator()(UText* t) const { utext_close(t); }
};

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The words of `text` by ICU's word-break rules: the segments that hold a
// letter, a number, kana or ideographs.
std::uint32_t icu_word_count(std::string_view text) {
  // Opening an iterator loads its rules; each thread keeps one.
  thread_local std::unique_ptr<UBreakIterator, BreakIteratorClose> words = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBreakIterator, BreakIteratorClose> b(ubrk_open(UBRK_WORD, "", nullptr, 0, &status));
    if (U_FAILURE(status)) b.reset();
    return b;
  }();
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, UTextClose> ut(
      utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
  if (words == nullptr || U_FAILURE(status)) {
    std::uint32_t n = 0;
    for_each_run(text, [&](std::string_view run) { n += has_alphanumeric(run); });
    return n;
  }
  ubrk_setUText(words.get(), ut.get(), &status);
  std::uint32_t n = 0;
  for (std::int32_t end = ubrk_next(words.get()); end != UBRK_DONE; end = ubrk_next(words.get())) {
    if (ubrk_getRuleStatus(words.get()) >= UBRK_WORD_NONE_LIMIT) ++n;
  }
  // The iterator must not outlive the text it points into.
  ubrk_setText(words.get(), nullptr, 0, &status);
  return n;
}

}  // namespace

namespace {

// The measures below take the text's runs of non-whitespace one by one, so
// that one pass over a page's text gives them all (measure_text).

// Whitespace always ends a word, so runs of non-whitespace count apart. A
// run of ASCII letters and digits with ASCII punctuation only at its ends
// ("word,", "(42)") is one word under the rules, and most runs are such;
// the others go to ICU together.
class WordTally {
 public:
  void run(std::string_view run) {
    std::size_t first = 0;
    std::size_t last = run.size();
    bool ascii = true;
    for (char c : run) ascii = ascii && static_cast<unsigned char>(c) < 0x80 && c != '_';
    if (ascii) {
      while (first < last && !is_ascii_alnum(run[first])) ++first;
      while (last > first && !is_ascii_alnum(run[last - 1])) --last;
      bool simple = true;
      for (std::size_t i = first; i < last && simple; ++i) simple = is_ascii_alnum(run[i]);
      if (simple) {
        n_ += first < last;
        return;
      }
    }
    others_.append(run);
    others_.push_back(' ');
  }
  std::uint32_t result() const { return others_.empty() ? n_ : n_ + icu_word_count(others_); }

 private:
  std::uint32_t n_ = 0;
  std::string others_;
};

}  // namespace

std::uint32_t word_count(std::string_view text) {
  WordTally tally;
  for_each_run(text, [&](std::string_view run) { tally.run(run); });
  return tally.result();
}

std::uint32_t char_count(std::string_view text) {
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += decode(text, i).size;
  return n;
}

std::uint64_t pixel_width(std::string_view text, std::uint32_t px) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < text.size();) {
    CodePoint cp = decode(text, i);
    i += cp.size;
    char32_t c = cp.value;
    if (c >= 0x20 && c <= 0x7E) {
      sum += kAsciiAdvanceWidths[c - 0x20];
    } else if (c < 0x20) {
      // control characters take no room
    } else if (is_wide(c)) {
      sum += kWideWidth;
    } else {
      sum += kOtherWidth;
    }
  }
  return std::uint64_t{px} * sum / 1000;
}

namespace {

struct MdFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

// The digest fetched once: handing EVP_Digest the built-in EVP_sha256()
// makes it look the implementation up again on every call.
const EVP_MD* sha256() {
  static const std::unique_ptr<EVP_MD, MdFree> fetched(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  return fetched != nullptr ? fetched.get() : EVP_sha256();
}

}  // namespace

std::string content_hash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The one-shot digest owns no handle; it fails only when the library cannot
  // allocate, and then the hash is that of nothing at all.
  if (EVP_Digest(text.data(), text.size(), digest, &size, sha256(), nullptr) != 1) size = 0;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

namespace {

// The simhash's counts: one per bit of the features' hashes. Counting the
// set bits of every feature hash gives each counter as
// ones - (features - ones). The counts are kept eight to a word, one byte
// lane per bit, added a hash byte at a time, and moved out before a lane
// can overflow.
//
// The features are the word triples (the words themselves when fewer than
// three), taken as the words go by: a list of every word of a big page
// would hold sixteen bytes a word while the page is analysed. Each word's
// bytes go once through three hashes at a time: the triple it ends, the
// one it is the middle of and the one it starts. Hashed one triple after
// another, every byte went three times through one chain of
// multiplications, each waiting for the last.
class ShingleHash {
 public:
  void run(std::string_view word) {
    std::uint64_t ends = after_two_;
    std::uint64_t middle = after_one_;
    std::uint64_t starts = kFnvOffset;
    bool alphanumeric = false;
    bool ascii = true;
    for (char ch : word) {
      const auto b = static_cast<unsigned char>(chars::ascii_lower(ch));
      ends = (ends ^ b) * kFnvPrime;
      middle = (middle ^ b) * kFnvPrime;
      starts = (starts ^ b) * kFnvPrime;
      alphanumeric = alphanumeric || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9');
      ascii = ascii && b < 0x80;
    }
    if (!alphanumeric && (ascii || !has_alphanumeric(word))) return;
    if (words_ >= 2) add(ends);
    after_two_ = (middle ^ kSpaceByte) * kFnvPrime;
    after_one_ = (starts ^ kSpaceByte) * kFnvPrime;
    before_last_alone_ = last_alone_;
    last_alone_ = starts;
    ++words_;
  }

  std::uint64_t result() {
    if (words_ == 0) return 0;
    if (words_ == 2) add(before_last_alone_);
    if (words_ <= 2) add(last_alone_);
    flush();
    std::uint64_t out = 0;
    for (int bit = 0; bit < 64; ++bit) {
      // counter > 0 exactly when more features have the bit set than not
      if (2 * std::uint64_t{ones_[bit]} > features_) out |= std::uint64_t{1} << bit;
    }
    return out;
  }

 private:
  static constexpr std::uint64_t kSpaceByte = ' ';
  static constexpr std::array<std::uint64_t, 256> kSpread = [] {
    std::array<std::uint64_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
      for (unsigned i = 0; i < 8; ++i) t[b] |= std::uint64_t{(b >> i) & 1} << (8 * i);
    }
    return t;
  }();

  void flush() {
    for (int byte = 0; byte < 8; ++byte) {
      for (int i = 0; i < 8; ++i) ones_[8 * byte + i] += (lanes_[byte] >> (8 * i)) & 0xFF;
      lanes_[byte] = 0;
    }
  }
  void add(std::uint64_t h) {
    for (int byte = 0; byte < 8; ++byte) lanes_[byte] += kSpread[(h >> (8 * byte)) & 0xFF];
    if (++features_ % 255 == 0) flush();
  }

  std::array<std::uint32_t, 64> ones_{};
  std::array<std::uint64_t, 8> lanes_{};
  std::uint32_t features_ = 0;
  std::uint64_t after_two_ = kFnvOffset;  // the last two words and their spaces
  std::uint64_t after_one_ = kFnvOffset;  // the last word and its space
  std::uint64_t last_alone_ = kFnvOffset;  // the last word
  std::uint64_t before_last_alone_ = kFnvOffset;
  std::size_t words_ = 0;
};

}  // namespace

std::uint64_t simhash(std::string_view text) {
  ShingleHash hash;
  for_each_run(text, [&](std::string_view run) { hash.run(run); });
  return hash.result();
}

namespace {

// A word is a run holding a letter, a sentence a piece between ".", "!"
// and "?" holding a letter (sentences run on across runs).
class ReadingEase {
 public:
  void run(std::string_view run) {
    SyllableCount word;
    for (std::size_t i = 0; i < run.size();) {
      const CodePoint cp = decode(run, i);
      i += cp.size;
      const char32_t c = cp.value;
      if (c == '.' || c == '!' || c == '?') {
        sentences_ += sentence_has_letter_;
        sentence_has_letter_ = false;
        continue;
      }
      if (!is_alphabetic(c)) continue;
      sentence_has_letter_ = true;
      // Letters other than ASCII count as consonants.
      word.letter(c < 0x80 ? static_cast<char32_t>(chars::ascii_lower(static_cast<char>(c))) : c);
    }
    if (word.letters() == 0) return;
    ++words_;
    total_syllables_ += word.result();
  }

  std::optional<double> result() const {
    const std::uint64_t sentences = std::max<std::uint64_t>(sentences_ + sentence_has_letter_, 1);
    if (words_ < 100) return std::nullopt;
    double w = static_cast<double>(words_);
    double score = 206.835 - 1.015 * (w / static_cast<double>(sentences)) -
                   84.6 * (static_cast<double>(total_syllables_) / w);
    return std::clamp(score, -100.0, 121.0);
  }

 private:
  std::uint64_t words_ = 0;
  std::uint64_t total_syllables_ = 0;
  std::uint64_t sentences_ = 0;
  bool sentence_has_letter_ = false;
};

}  // namespace

std::optional<double> flesch_reading_ease(std::string_view text) {
  ReadingEase ease;
  for_each_run(text, [&](std::string_view run) { ease.run(run); });
  return ease.result();
}

TextMeasures measure_text(std::string_view text) {
  WordTally tally;
  ShingleHash hash;
  ReadingEase ease;
  for_each_run(text, [&](std::string_view run) {
    tally.run(run);
    hash.run(run);
    ease.run(run);
  });
  return {tally.result(), hash.result(), ease.result()};
}

namespace {

// Which of the needles (lower-case ASCII, at most kLongestNeedle bytes) the
// text holds in any ASCII case, bit k for needle k. The text is lower-cased
// a window at a time, the windows overlapping by a needle's length: a copy
// of a big page's whole text cost its pages of memory for one look.
std::uint32_t holds_ascii_ci(std::string_view text, std::span<const std::string_view> needles) {
  constexpr std::size_t kLongestNeedle = 16;
  constexpr std::size_t kWindow = 16 * 1024;
  std::array<char, kWindow> lower;
  std::uint32_t found = 0;
  for (std::size_t at = 0; at < text.size(); at += kWindow - (kLongestNeedle - 1)) {
    const std::size_t n = std::min(kWindow, text.size() - at);
    for (std::size_t i = 0; i < n; ++i) lower[i] = chars::ascii_lower(text[at + i]);
    const std::string_view window(lower.data(), n);
    for (std::size_t k = 0; k < needles.size(); ++k) {
      if (window.find(needles[k]) != std::string_view::npos) found |= std::uint32_t{1} << k;
    }
    if (at + n == text.size()) break;
  }
  return found;
}

}  // namespace

bool contains_lorem_ipsum(std::string_view text) {
  // The words that need a second one are looked for only where the first is
  // there: "elit" and "adipiscing" begin with common letters.
  static constexpr std::string_view kFirst[] = {"lorem ipsum", "consectetur", "dolor sit amet"};
  const std::uint32_t first = holds_ascii_ci(text, kFirst);
  if ((first & 1) != 0) return true;
  if ((first & 2) != 0) {
    static constexpr std::string_view kSecond[] = {"adipiscing"};
    if (holds_ascii_ci(text, kSecond) != 0) return true;
  }
  if ((first & 4) != 0) {
    static constexpr std::string_view kSecond[] = {"elit"};
    if (holds_ascii_ci(text, kSecond) != 0) return true;
  }
  return false;
}

}  // namespace pagewick_core::text
