#pragma once
// Compiled matchers of a crawl configuration: regular expressions (RE2),
// lists of them tested as one set, "$1" / "${name}" replacements, and XPath
// expressions compiled by libxml2.
//
// Each matcher is immutable once built and holds its compiled program by
// reference count, so copies are cheap and nothing is compiled twice.
// Thread-safe: every match may run on any thread at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pagewick_core/error.h"

namespace re2 {
class RE2;
}  // namespace re2
struct _xmlXPathCompExpr;

namespace pagewick_core::config {

class Replacement;

// A regular expression in RE2 syntax: UTF-8, Unicode-aware, no look-around or
// back-references; a match anywhere in the text counts.
class Regex {
 public:
  // The compiled program may use at most this much memory; a larger pattern
  // is refused ("pattern too large - compile failed").
  static constexpr std::int64_t kMaxMemBytes = 8 << 20;

  // Fails with Error::invalid carrying the engine's reason.
  static Result<Regex> compile(std::string_view pattern, bool case_insensitive = false);

  bool matches(std::string_view text) const;
  // Every non-overlapping match, scanned left to right, replaced; an empty
  // match right after the previous match is skipped.
  std::string replace_all(std::string_view text, const Replacement& replacement) const;

  const std::string& pattern() const;
  bool case_insensitive() const;
  const re2::RE2& re2() const { return *re_; }

 private:
  explicit Regex(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
  std::shared_ptr<const re2::RE2> re_;
};

// A replacement text. "$" followed by a group number or name inserts that
// capture group: the name is the longest run of ASCII letters, digits and
// underscores after the "$", or whatever stands between "${" and "}"; a name
// of digits only is a group number. "$$" inserts one "$". A group that does not
// exist or took no part in the match inserts nothing; any other "$" is literal.
class Replacement {
 public:
  // Group names are looked up in regex once, here.
  static Replacement parse(std::string_view text, const Regex& regex);

  const std::string& text() const { return text_; }

 private:
  friend class Regex;
  struct Piece {
    std::string literal;  // used when group < 0
    int group = -1;
  };
  std::string text_;
  std::vector<Piece> pieces_;
  int max_group_ = 0;
};

// Regular expressions tested together: any_match answers whether one of them
// matches, in one pass over the text where the set engine has the memory.
class PatternList {
 public:
  PatternList() = default;
  explicit PatternList(std::vector<Regex> patterns);

  bool any_match(std::string_view text) const;

  bool empty() const { return patterns_.empty(); }
  std::size_t size() const { return patterns_.size(); }
  const Regex& operator[](std::size_t i) const { return patterns_[i]; }
  auto begin() const { return patterns_.begin(); }
  auto end() const { return patterns_.end(); }

 private:
  struct Set;
  std::vector<Regex> patterns_;
  std::shared_ptr<const Set> set_;  // null: test one by one
};

// An XPath 1.0 expression checked and compiled by libxml2. Evaluate it with
// xmlXPathCompiledEval on a context of your own.
class XPathExpr {
 public:
  // Deeper nesting of parentheses and brackets is refused before libxml2's
  // recursive compiler sees it.
  static constexpr int kMaxNesting = 64;

  // Fails with Error::invalid and libxml2's reason with the offset where it
  // stopped ("Invalid expression at offset 3"). libxml2 prints nothing.
  static Result<XPathExpr> compile(std::string_view expression);

  const std::string& expression() const { return expression_; }
  _xmlXPathCompExpr* compiled() const { return compiled_.get(); }

 private:
  XPathExpr(std::string expression, std::shared_ptr<_xmlXPathCompExpr> compiled)
      : expression_(std::move(expression)), compiled_(std::move(compiled)) {}
  std::string expression_;
  std::shared_ptr<_xmlXPathCompExpr> compiled_;
};

}  // namespace pagewick_core::config
