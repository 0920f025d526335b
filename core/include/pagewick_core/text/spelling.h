#pragma once
// The spelling check of a page's main text: counts the words that neither the
// built-in English word list nor its suffix, variant and compound rules accept,
// and keeps a sample of them. Pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pagewick_core::text::spelling {

struct SpellingResult {
  std::uint32_t errors = 0;         // misspelled occurrences
  std::vector<std::string> sample;  // at most 10 distinct words, by first occurrence
};

// The words the rules consult. The word list proper is what the suffix,
// variant and compound rules build on; the web and common words are accepted
// only as they stand. Read-only after construction, so one may be shared.
class Dictionary {
 public:
  // Builds from a word list, one word a line ("\r\n" ends a line too), plus
  // the built-in web and common words. Lines longer than kMaxEntryBytes are
  // no words and are skipped.
  static Dictionary from_word_list(std::string lines);

  // The built-in list, inflated once for the process on first use (safe
  // against concurrent first callers). An embedded list that does not inflate
  // is a build defect: the process stops with a message.
  static const Dictionary& builtin();

  bool in_word_list(std::string_view word) const { return (flags(word) & kInList) != 0; }
  // In the word list, the web words or the common words.
  bool contains(std::string_view word) const { return flags(word) != 0; }

  // No accepted word is longer: the rules add at most one word-list entry and
  // a few letters to another.
  std::size_t max_known_length() const { return max_known_length_; }

  static constexpr std::size_t kMaxEntryBytes = 64;

 private:
  static constexpr std::uint8_t kInList = 1;
  static constexpr std::uint8_t kExtra = 2;
  struct Slot {
    std::uint32_t offset;  // into pool_
    std::uint8_t size;     // 0: empty slot
    std::uint8_t flags;
    std::uint16_t tag;     // high hash bits, to skip most byte compares
  };

  std::uint8_t flags(std::string_view word) const;
  void insert(std::size_t offset, std::size_t size, std::uint8_t flags);

  std::string pool_;         // the words' bytes
  std::vector<Slot> slots_;  // open addressing, linear probing, power-of-two size
  std::size_t max_known_length_ = 0;
};

// Whether a lower-case word is accepted; `nested` (false at the top level)
// bars the compound split, so a word is split at most once.
bool is_known(const Dictionary& dictionary, std::string_view word, bool nested);
bool is_known(std::string_view word, bool nested);  // with the built-in dictionary

// Whether a page in this language is checked: without a language, yes; a
// language that trims to nothing, no; else when it begins with "en" in any case.
bool checks_language(std::optional<std::string_view> language);

// Checks the main text of a page in the given language (absent when the page
// declares none).
SpellingResult check(std::string_view text, std::optional<std::string_view> language);

}  // namespace pagewick_core::text::spelling
