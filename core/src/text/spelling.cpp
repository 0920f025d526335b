/*
 * Counts words in English text that look misspelled and collects a few of them as a sample.
 * check() cuts the text into tokens, keeps plain lower-case ASCII words and asks is_known() about
 * each one. is_known() first looks the word up as it stands, then tries compounds, suffixes and
 * British or American variants, which all end in lookups of derived words. The Dictionary behind
 * it is a hash table over a single text pool, filled from the embedded gzip list plus two small
 * tables, and the built-in one is made once, on first use.
 */
#include "pagewick_core/text/spelling.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include <zlib.h>

#include "pagewick_core/text/chars.h"
#include "word_list_data.h"

namespace pagewick_core::text::spelling {

namespace {

using namespace std::string_view_literals;

// Accepted as they stand, although a general word list may lack them.
constexpr std::array kWebWords = {
    "email"sv, "emails"sv, "online"sv, "website"sv, "websites"sv, "login"sv, "logout"sv,
    "signup"sv, "blog"sv, "blogs"sv, "faq"sv, "faqs"sv, "seo"sv, "url"sv, "urls"sv, "html"sv,
    "https"sv, "http"sv, "www"sv, "app"sv, "apps"sv, "smartphone"sv, "smartphones"sv,
    "ecommerce"sv, "checkout"sv, "wishlist"sv, "newsletter"sv, "podcast"sv, "podcasts"sv,
    "webinar"sv, "webinars"sv, "startup"sv, "startups"sv, "download"sv, "downloads"sv,
    "upload"sv, "uploads"sv, "username"sv, "usernames"sv, "password"sv, "passwords"sv,
    "subscribe"sv, "unsubscribe"sv, "cookie"sv, "cookies"sv, "javascript"sv, "api"sv, "apis"sv,
    "saas"sv, "cloud"sv, "backup"sv, "backups"sv, "dashboard"sv, "dashboards"sv, "toolbar"sv,
    "sitemap"sv, "sitemaps"sv, "metadata"sv, "wifi"sv, "bluetooth"sv, "laptop"sv, "laptops"sv,
    "desktop"sv, "desktops"sv, "ipad"sv, "iphone"sv, "android"sv, "google"sv, "microsoft"sv,
    "instagram"sv, "facebook"sv, "twitter"sv, "linkedin"sv, "youtube"sv, "tiktok"sv,
    "whatsapp"sv, "pdf"sv, "pdfs"sv, "gif"sv, "gifs"sv, "jpeg"sv, "png"sv, "svg"sv, "css"sv,
    "webp"sv, "cta"sv, "roi"sv, "kpi"sv, "kpis"sv, "analytics"sv, "workflow"sv, "workflows"sv,
    "onboarding"sv, "roadmap"sv, "scalable"sv, "scalability"sv, "customizable"sv,
    "customize"sv, "customized"sv, "optimize"sv, "optimized"sv, "optimization"sv,
    "realtime"sv, "multitasking"sv, "playlist"sv, "playlists"sv, "livestream"sv, "hashtag"sv,
    "hashtags"sv, "selfie"sv, "crowdfunding"sv, "fintech"sv, "biotech"sv, "cybersecurity"sv,
    "blockchain"sv, "crypto"sv, "bitcoin"sv, "freelancer"sv, "freelancers"sv, "influencer"sv,
    "influencers"sv, "microservices"sv, "devops"sv, "kubernetes"sv, "docker"sv, "github"sv,
    "gitlab"sv, "linux"sv, "ubuntu"sv, "macos"sv, "windows"sv, "chatbot"sv, "chatbots"sv,
};

// Irregular forms and function words the suffix rules cannot reach.
constexpr std::array kCommonWords = {
    "were"sv, "been"sv, "being"sv, "does"sv, "done"sv, "went"sv, "gone"sv, "goes"sv,
    "having"sv, "became"sv, "become"sv, "began"sv, "begun"sv, "broke"sv, "broken"sv,
    "brought"sv, "bought"sv, "built"sv, "came"sv, "chose"sv, "chosen"sv, "drew"sv, "drawn"sv,
    "drove"sv, "driven"sv, "fell"sv, "fallen"sv, "felt"sv, "found"sv, "flew"sv, "flown"sv,
    "forgot"sv, "forgotten"sv, "gave"sv, "given"sv, "grew"sv, "grown"sv, "heard"sv, "held"sv,
    "kept"sv, "knew"sv, "known"sv, "left"sv, "lost"sv, "made"sv, "meant"sv, "paid"sv,
    "rang"sv, "rose"sv, "risen"sv, "said"sv, "sang"sv, "seen"sv, "sent"sv, "shook"sv,
    "shaken"sv, "shone"sv, "shot"sv, "shown"sv, "shut"sv, "slept"sv, "sold"sv, "spoke"sv,
    "spoken"sv, "spent"sv, "stood"sv, "stole"sv, "stolen"sv, "stuck"sv, "struck"sv, "swam"sv,
    "swum"sv, "taken"sv, "taught"sv, "told"sv, "thought"sv, "threw"sv, "thrown"sv,
    "understood"sv, "woke"sv, "woken"sv, "wore"sv, "worn"sv, "written"sv, "wrote"sv,
    "children"sv, "people"sv, "women"sv, "feet"sv, "teeth"sv, "mice"sv, "geese"sv, "these"sv,
    "those"sv, "their"sv, "there"sv, "than"sv, "then"sv, "them"sv, "they"sv, "this"sv,
    "that"sv, "what"sv, "when"sv, "where"sv, "which"sv, "while"sv, "with"sv, "will"sv,
    "would"sv, "could"sv, "should"sv, "might"sv, "must"sv, "also"sv, "into"sv, "onto"sv,
    "upon"sv, "about"sv, "above"sv, "below"sv, "between"sv, "during"sv, "without"sv,
    "within"sv, "because"sv, "before"sv, "after"sv, "again"sv, "against"sv, "along"sv,
    "among"sv, "around"sv, "every"sv, "other"sv, "another"sv, "some"sv, "such"sv, "very"sv,
    "more"sv, "most"sv, "less"sv, "least"sv, "many"sv, "much"sv, "only"sv, "over"sv,
    "same"sv, "both"sv, "each"sv, "either"sv, "neither"sv, "here"sv, "just"sv, "like"sv,
    "still"sv, "well"sv, "even"sv, "ever"sv, "never"sv, "often"sv, "once"sv, "soon"sv,
    "today"sv, "tomorrow"sv, "yesterday"sv, "always"sv, "already"sv, "almost"sv, "yours"sv,
    "ours"sv, "theirs"sv, "hers"sv, "itself"sv, "myself"sv, "yourself"sv, "himself"sv,
    "herself"sv, "ourselves"sv, "themselves"sv, "anyone"sv, "everyone"sv, "someone"sv,
    "nothing"sv, "anything"sv, "everything"sv, "something"sv, "cannot"sv, "doesn"sv,
    "aren"sv, "wasn"sv, "weren"sv, "hasn"sv, "haven"sv, "hadn"sv, "didn"sv, "wouldn"sv,
    "couldn"sv, "shouldn"sv,
};

// Short prefixes that compound() accepts in front of a known word without asking the word list.
constexpr std::array kCompoundPrefixes = {
    "in"sv, "re"sv, "un"sv, "de"sv, "pre"sv, "sub"sv, "non"sv, "out"sv, "over"sv,
    "under"sv, "multi"sv, "auto"sv, "micro"sv, "cyber"sv, "inter"sv, "anti"sv, "semi"sv,
    "super"sv, "mis"sv, "co"sv, "e"sv, "bi"sv, "tri"sv, "meta"sv, "hyper"sv,
};
// The length of the longest entry above, such as "under" or "hyper". It must grow with the table:
// is_compound_prefix() refuses anything longer before searching, and from_word_list() uses it as
// the least value of its length limit.
constexpr std::size_t kLongestCompoundPrefix = 5;

// Tried in this order by known_by_suffix(), which goes on to the next ending when a stem fails.
// For "boxes", "s" leaves "boxe", which is no word, and then "es" leaves "box".
constexpr std::array kSuffixes = {"s"sv, "es"sv, "ed"sv, "ing"sv, "ly"sv, "er"sv, "est"sv};

// One spelling difference: a single occurrence of from is replaced by to, at whatever place in the
// word it stands.
struct Variant {
  std::string_view from;
  std::string_view to;
};
// With these "colour" is looked up as "color", "centre" as "center", "defence" as "defense" and
// "travelled" as "traveled".
constexpr std::array kVariants = {
    Variant{"ise", "ize"}, Variant{"isation", "ization"}, Variant{"our", "or"},
    Variant{"re", "er"},   Variant{"ll", "l"},            Variant{"ce", "se"},
    Variant{"yse", "yze"},
};
// Taken off after a replacement, for inflected forms the list lacks: "colours" becomes "colors",
// and without its "s" that is "color".
constexpr std::array kVariantEndings = {"s"sv, "ed"sv, "ing"sv, "d"sv};

// The most distinct words a result lists. The error count goes on past it.
constexpr std::size_t kSampleSize = 10;
// Words shorter than this are skipped by check() and never count as errors.
constexpr std::size_t kMinCheckedBytes = 4;
// The shortest word, or stem left by a suffix, that is_known() and known_by_suffix() hand to
// compound().
constexpr std::size_t kMinCompoundLength = 6;

// Besides whitespace, these end a token: quotes, brackets and the punctuation
// that never sits inside a word.
constexpr chars::AsciiSet kTokenSplits = chars::make_ascii_set("\"()[]{}<>,;:!?/\\|");

// A candidate spelling built on the stack: the rules only ever join a piece
// of the word with a few letters.
constexpr std::size_t kCandidateCapacity = 2 * Dictionary::kMaxEntryBytes + 32;
// is_known() stops above max_known_length(), and a candidate is at most one
// letter longer than the word it comes from.
static_assert(kCandidateCapacity >= 2 * Dictionary::kMaxEntryBytes + 8 + 1);

// Holds its text inside the object, so a lookup needs no heap allocation. A view from it is valid
// only while the object lives: a temporary lasts to the end of the full expression, long enough
// for one lookup.
class Candidate {
 public:
  // The pieces together must fit kCandidateCapacity, as append() does not check. The length limit
  // in is_known() ensures this for the suffix and variant rules.
  Candidate(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    append(a), append(b), append(c);
  }
  std::string_view view() const { return {data_, size_}; }

 private:
  // A defaulted piece has a null data pointer, which memcpy must not be given even for zero bytes.
  void append(std::string_view s) {
    if (s.empty()) return;
    std::memcpy(data_ + size_, s.data(), s.size());
    size_ += s.size();
  }
  // Left uninitialised on purpose of speed is not needed to read it: only the first size_ bytes
  // have been written, and view() shows no more than those.
  char data_[kCandidateCapacity];
  std::size_t size_ = 0;
};

// Mixes eight bytes at a time, then a tail padded with zeros. The length goes into the seed, so
// words that differ only by trailing zero bytes start from different states. Values depend on the
// machine's byte order and so suit only tables in memory.
std::uint64_t hash_word(std::string_view w) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ w.size();
  std::size_t i = 0;
  for (; i + 8 <= w.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, w.data() + i, 8);
    h = (h ^ v) * 0xFF51AFD7ED558CCDull;
    // Multiplying carries changes upwards only. The shift brings the high bits back down to the
    // low ones, which choose the slot.
    h ^= h >> 32;
  }
  std::uint64_t tail = 0;
  if (i < w.size()) std::memcpy(&tail, w.data() + i, w.size() - i);
  h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 29;
  h *= 0xFF51AFD7ED558CCDull;
  return h ^ (h >> 32);
}

bool is_compound_prefix(std::string_view prefix) {
  if (prefix.size() > kLongestCompoundPrefix) return false;
  return std::find(kCompoundPrefixes.begin(), kCompoundPrefixes.end(), prefix) !=
         kCompoundPrefixes.end();
}

// Tries each split into a prefix of at least two letters and a rest of at least three. "homepage"
// passes at i = 4 if the list holds "home" and "page". The rest is checked with nested set, so it
// is never split again and the recursion stays one level deep.
bool compound(const Dictionary& d, std::string_view w) {
  for (std::size_t i = 2; i + 3 <= w.size(); ++i) {
    std::string_view prefix = w.substr(0, i);
    std::string_view rest = w.substr(i);
    // A word-list prefix decides this position alone; the prefix table is
    // for the short ones the list would not split at.
    if (i > 2 && d.in_word_list(prefix)) {
      if (is_known(d, rest, true)) return true;
      // The prefix table would lead to the same is_known() call on the same rest, so skipping it
      // here loses nothing and saves repeating a failed search.
      continue;
    }
    if (is_compound_prefix(prefix) && is_known(d, rest, true)) return true;
  }
  return false;
}

// Takes off one ending and tests the stem as it is, as a compound, with a doubled last letter
// undone, with "e" added, and with a final "i" turned into "y". Words are never stripped of two
// endings in a row.
bool known_by_suffix(const Dictionary& d, std::string_view w, bool nested) {
  for (std::string_view suffix : kSuffixes) {
    if (!w.ends_with(suffix)) continue;
    std::string_view stem = w.substr(0, w.size() - suffix.size());
    // Zero when the word is nothing but the suffix, hence the test of n before stem.back() below.
    std::size_t n = stem.size();
    // A stem of one or two letters is too weak a sign, except through the "i" to "y" rule below. A
    // stem of three letters must itself be listed.
    if (n > 2) {
      if (d.in_word_list(stem)) return true;
      if (n != 3) {
        // Lets an ending follow a compound: "homepages" leaves "homepage", which splits into
        // "home" and "page". Within a compound's rest this is off, or splits could nest.
        if (!nested && n >= kMinCompoundLength && compound(d, stem)) return true;
        // planning: plann, to plan
        if (stem[n - 1] == stem[n - 2] && d.in_word_list(stem.substr(0, n - 1))) return true;
        // sharing: shar, to share
        if (d.in_word_list(Candidate(stem, "e").view())) return true;
      }
    }
    // studies: studi, to study
    if (n >= 1 && stem.back() == 'i' && d.in_word_list(Candidate(stem.substr(0, n - 1), "y").view())) {
      return true;
    }
  }
  return false;
}

// Replaces one occurrence at a time, always starting from the original word. "organised" becomes
// "organized"; if that is not listed, removing "ed" leaves "organiz", and adding "e" gives
// "organize".
bool known_by_variant(const Dictionary& d, std::string_view w) {
  for (const Variant& v : kVariants) {
    for (std::size_t at = w.find(v.from); at != std::string_view::npos;
         at = w.find(v.from, at + v.from.size())) {
      // Kept in a named object because variant and base below are views into its buffer throughout
      // the inner loop.
      Candidate candidate(w.substr(0, at), v.to, w.substr(at + v.from.size()));
      std::string_view variant = candidate.view();
      if (d.in_word_list(variant)) return true;
      for (std::string_view ending : kVariantEndings) {
        if (!variant.ends_with(ending)) continue;
        std::string_view base = variant.substr(0, variant.size() - ending.size());
        if (d.in_word_list(base) || d.in_word_list(Candidate(base, "e").view())) return true;
      }
    }
  }
  return false;
}

// The list is part of the program, so a failure here cannot be repaired at run time. As this never
// returns, the caller may go on as if its checks had passed.
[[noreturn]] void built_in_list_is_broken(const char* what) {
  std::fprintf(stderr, "pagewick: the built-in dictionary is expected to be valid gzip (%s)\n", what);
  std::abort();
}

// Frees what zlib allocated for the stream. The z_stream itself lives on the caller's stack and is
// not deleted.
struct InflateEnd {
  void operator()(z_stream* zs) const { inflateEnd(zs); }
};

// Inflates into a buffer of exactly the recorded size: output beyond it fails
// instead of growing.
std::string inflate_word_list() {
  std::string out(detail::kWordListSize, '\0');
  // Zeroed fields make zlib use its default allocation functions.
  z_stream zs{};
  // Adding 16 to the window bits tells zlib to expect a gzip header and trailer instead of the
  // zlib format.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) built_in_list_is_broken("no inflater");
  // Takes over only after inflateInit2() succeeded, so inflateEnd() is not run on a stream that
  // was never set up.
  std::unique_ptr<z_stream, InflateEnd> owner(&zs);
  zs.next_in = const_cast<Bytef*>(detail::kWordListGz);
  zs.avail_in = static_cast<uInt>(detail::kWordListGzSize);
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // With Z_FINISH the whole list must come out in a single call. A list larger than the buffer
  // does not reach Z_STREAM_END, and a smaller one is caught by total_out.
  if (inflate(&zs, Z_FINISH) != Z_STREAM_END || zs.total_out != out.size()) {
    built_in_list_is_broken("inflating failed or gave another size");
  }
  return out;
}

}  // namespace

// Takes over the text as the pool and stores only offsets into it, so no word gets a string of its
// own. Blank lines are skipped, and a carriage return before the line feed is dropped.
Dictionary Dictionary::from_word_list(std::string lines) {
  Dictionary d;
  d.pool_ = std::move(lines);
  // An upper bound: blank lines and duplicates are counted too, and the 1 is for a last line
  // without a line feed.
  std::size_t entries = std::count(d.pool_.begin(), d.pool_.end(), '\n') + 1 + kWebWords.size() +
                        kCommonWords.size();
  // A power of two, so a mask can replace the division. With 1000 entries it ends at 2048: at
  // least half the slots stay empty, which keeps probes short and is what ends the loops in
  // flags() and insert().
  std::size_t capacity = 16;
  while (capacity < 2 * entries) capacity *= 2;
  d.slots_.assign(capacity, Slot{});

  // Starts at the prefix length so the limit below also covers table prefixes when all listed
  // words are shorter. With a longest word of 28 letters the limit comes to 64.
  std::size_t longest = kLongestCompoundPrefix;
  auto add = [&](std::size_t offset, std::size_t size, std::uint8_t flags) {
    // Slots hold 32-bit offsets: a list past 4 GiB is cut there.
    if (size == 0 || size > kMaxEntryBytes || offset + size > std::numeric_limits<std::uint32_t>::max()) return;
    d.insert(offset, size, flags);
    longest = std::max(longest, size);
  };
  for (std::size_t start = 0; start < d.pool_.size();) {
    std::size_t end = std::min(d.pool_.find('\n', start), d.pool_.size());
    // The test end > start keeps a blank line from looking at the byte before it, which belongs to
    // the previous line.
    std::size_t stop = (end > start && d.pool_[end - 1] == '\r') ? end - 1 : end;
    add(start, stop - start, kInList);
    start = end + 1;
  }
  // Appending may move the pool's memory, which is harmless because slots hold offsets and not
  // pointers.
  auto add_extras = [&](const auto& table) {
    for (std::string_view w : table) {
      std::size_t offset = d.pool_.size();
      d.pool_.append(w);
      add(offset, w.size(), kExtra);
    }
  };
  add_extras(kWebWords);
  add_extras(kCommonWords);
  // An accepted word is a stored word, or a prefix of at most `longest`
  // letters and a nested word of at most longest + 4 (suffix and variant
  // rules), with up to three suffix letters after that.
  d.max_known_length_ = 2 * longest + 8;
  return d;
}

// The first call pays for inflating the list and filling the table. The language makes this
// initialisation safe when several threads arrive at once.
const Dictionary& Dictionary::builtin() {
  static const Dictionary dictionary = from_word_list(inflate_word_list());
  return dictionary;
}

// Returns the flags stored for the word, or 0 when it is absent. Probing starts at the slot given
// by the low hash bits and steps forward, wrapping at the end.
std::uint8_t Dictionary::flags(std::string_view word) const {
  if (word.empty() || word.size() > kMaxEntryBytes) return 0;
  std::uint64_t h = hash_word(word);
  // The tag comes from the top 16 bits and the slot from the bottom ones, so words that crowd into
  // one area still mostly differ in tag and skip the byte comparison.
  auto tag = static_cast<std::uint16_t>(h >> 48);
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    // Size 0 marks a free slot, which works because add() refuses empty words. Nothing is ever
    // removed, so a free slot proves the word is absent.
    if (s.size == 0) return 0;
    if (s.tag == tag && s.size == word.size() &&
        std::memcmp(pool_.data() + s.offset, word.data(), word.size()) == 0) {
      return s.flags;
    }
  }
}

// Must use the same hash, tag and stepping as flags(), or stored words would not be found again.
void Dictionary::insert(std::size_t offset, std::size_t size, std::uint8_t flags) {
  std::string_view word(pool_.data() + offset, size);
  std::uint64_t h = hash_word(word);
  auto tag = static_cast<std::uint16_t>(h >> 48);
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.size == 0) {
      // The size is narrowed to eight bits, so kMaxEntryBytes must not go above 255.
      s = Slot{static_cast<std::uint32_t>(offset), static_cast<std::uint8_t>(size), flags, tag};
      return;
    }
    if (s.tag == tag && s.size == size && std::memcmp(pool_.data() + s.offset, word.data(), size) == 0) {
      // A word found both in the list and in an extra table keeps one slot that carries both
      // flags.
      s.flags |= flags;
      return;
    }
  }
}

// Goes from the cheapest test to the dearest. nested is true when word is the rest of a compound
// and turns off further splitting.
bool is_known(const Dictionary& d, std::string_view word, bool nested) {
  if (d.contains(word)) return true;
  // Beyond this no rule can succeed; stopping here also keeps a pathological
  // run of letters from costing more than a word's worth of work.
  if (word.size() > d.max_known_length()) return false;
  if (!nested && word.size() >= kMinCompoundLength && compound(d, word)) return true;
  return known_by_suffix(d, word, nested) || known_by_variant(d, word);
}

bool is_known(std::string_view word, bool nested) {
  return is_known(Dictionary::builtin(), word, nested);
}

// Text without a stated language is checked. Otherwise the first two letters decide, in either
// case, so "en", "EN" and "en-GB" pass, while fewer than two bytes after trimming do not.
bool checks_language(std::optional<std::string_view> language) {
  if (!language) return true;
  std::string_view lang = chars::trim_whitespace(*language);
  return lang.size() >= 2 && chars::ascii_lower(lang[0]) == 'e' && chars::ascii_lower(lang[1]) == 'n';
}

// Counts every occurrence of an unknown word but lists each word once, in order of first
// appearance. For another language it returns an empty result before the dictionary is touched.
SpellingResult check(std::string_view text, std::optional<std::string_view> language) {
  SpellingResult result;
  if (!checks_language(language)) return result;
  const Dictionary& d = Dictionary::builtin();
  chars::for_each_token(text, kTokenSplits, [&](std::string_view token) {
    // Sentence starts, names, acronyms, numbers, contractions, hyphenated and
    // dotted forms and non-English letters are never judged.
    std::string_view word = chars::trim_non_alphanumeric(token);
    if (word.size() < kMinCheckedBytes || !chars::is_lower_ascii_word(word)) return;
    if (is_known(d, word, false)) return;
    // Stops at the largest value instead of wrapping round to zero.
    if (result.errors < std::numeric_limits<std::uint32_t>::max()) ++result.errors;
    // The size test comes first, so the search for duplicates never looks at more than ten words.
    if (result.sample.size() < kSampleSize &&
        std::find(result.sample.begin(), result.sample.end(), word) == result.sample.end()) {
      result.sample.emplace_back(word);
    }
  });
  return result;
}

}  // namespace pagewick_core::text::spelling
