/*
 * Turns configured regexes, replacement templates and XPath expressions into compiled, shareable
 * objects, and runs the regex ones. A bad regex or XPath expression comes back as an error Result
 * with a readable reason. A template is parsed against one regex, which fixes its group references
 * to numbers, and replace_all later uses those numbers as indexes into its match array, so a
 * Replacement belongs with the regex it was parsed for. A pattern list prefers one combined
 * automaton and falls back to trying its patterns in turn.
 */
#include "pagewick_core/config/matchers.h"

#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <charconv>
#include <mutex>

namespace pagewick_core::config {

namespace {

// Single regexes and pattern sets both take their options from here, so the two ways of matching a
// list agree. RE2's own logging is off because compile hands the error text to its caller.
RE2::Options regex_options(bool case_insensitive) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_case_sensitive(!case_insensitive);
  options.set_log_errors(false);
  options.set_max_mem(Regex::kMaxMemBytes);
  return options;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The group a reference names: a number when it is all digits, else a name
// looked up in the pattern; -1 when the pattern has no such group.
int group_of(std::string_view ref, const re2::RE2& re) {
  // An empty reference, as in "${}", does not count as digits and goes to the name lookup.
  bool digits = !ref.empty();
  for (char c : ref) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    int n = 0;
    auto [end, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), n);
    // A number too large for int fails here: "99999999999" gives -1 instead of a wrapped index.
    if (ec != std::errc{} || end != ref.data() + ref.size()) return -1;
    // Group 0, the whole match, is accepted too. With two groups in the pattern, "2" gives 2 and
    // "3" gives -1.
    return n <= re.NumberOfCapturingGroups() ? n : -1;
  }
  const auto& names = re.NamedCapturingGroups();
  auto it = names.find(std::string(ref));
  return it == names.end() ? -1 : it->second;
}

// Length of the UTF-8 sequence at the start of text, 1 for a stray byte.
std::size_t utf8_char_length(std::string_view text) {
  // Reads the first byte unchecked, so text must not be empty; replace_all leaves its loop at the
  // end of the text before calling this.
  auto b = static_cast<unsigned char>(text[0]);
  // The high bits of the lead byte give the length: 0xC3 >> 5 is 0x6, so two bytes, and 0xE2 >> 4
  // is 0xE, so three.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (n > text.size()) return 1;
  for (std::size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

void init_libxml2() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

struct XPathContextFree {
  void operator()(xmlXPathContext* c) const { xmlXPathFreeContext(c); }
};
struct XPathCompFree {
  void operator()(xmlXPathCompExpr* c) const { xmlXPathFreeCompExpr(c); }
};

void ignore_generic_error(void*, const char*, ...) {}
void ignore_structured_error(void*, xmlErrorPtr) {}

// Routes libxml2's per-thread error output to nowhere while alive.
class QuietLibxml2 {
 public:
  // The current handlers are read in the initializers, before the body replaces them. Since they
  // belong to the thread, a guard must be destroyed on the thread that created it.
  QuietLibxml2()
      : generic_(xmlGenericError), generic_ctx_(xmlGenericErrorContext),
        structured_(xmlStructuredError), structured_ctx_(xmlStructuredErrorContext) {
    xmlSetGenericErrorFunc(nullptr, ignore_generic_error);
    xmlSetStructuredErrorFunc(nullptr, ignore_structured_error);
  }
  ~QuietLibxml2() {
    xmlSetGenericErrorFunc(generic_ctx_, generic_);
    xmlSetStructuredErrorFunc(structured_ctx_, structured_);
  }
  // A copy would restore the saved handlers a second time, perhaps while another guard is still
  // active.
  QuietLibxml2(const QuietLibxml2&) = delete;
  QuietLibxml2& operator=(const QuietLibxml2&) = delete;

 private:
  xmlGenericErrorFunc generic_;
  void* generic_ctx_;
  xmlStructuredErrorFunc structured_;
  void* structured_ctx_;
};

// libxml2 reports XPath faults by code alone; these are its own wordings.
std::string xpath_error_text(int code) {
  static constexpr std::string_view kTexts[] = {
      "Ok",                    "Number encoding",          "Unfinished literal",
      "Start of literal",      "Expected $ for variable reference", "Undefined variable",
      "Invalid predicate",     "Invalid expression",       "Missing closing curly brace",
      "Unregistered function", "Invalid operand",          "Invalid type",
      "Invalid number of arguments", "Invalid context size", "Invalid context position",
      "Memory allocation error", "Syntax error",           "Resource error",
      "Sub resource error",    "Undefined namespace prefix", "Encoding error",
      "Char out of XML range"};
  // The table is indexed by distance from XML_XPATH_EXPRESSION_OK, so its order must follow
  // libxml2's codes: six above gives "Invalid predicate". A code of 0, meaning nothing was
  // captured, makes i negative and takes the general text.
  const int i = code - XML_XPATH_EXPRESSION_OK;
  if (i > 0 && i < static_cast<int>(std::size(kTexts))) return std::string(kTexts[i]);
  return "Invalid expression";
}

// Deepest nesting of brackets outside string literals.
int nesting_depth(std::string_view expression) {
  // Counts without checking that bracket kinds pair up. XPath literals have no escapes, so only
  // the same quote character ends one: a[f('((')] has depth 2.
  int depth = 0, deepest = 0;
  char quote = 0;
  for (char c : expression) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ')' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

Result<Regex> Regex::compile(std::string_view pattern, bool case_insensitive) {
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()),
                                             regex_options(case_insensitive));
  // RE2 reports a bad pattern through ok() instead of throwing, so this test must come before the
  // object is handed out.
  if (!re->ok()) return Error::invalid(re->error());
  return Regex(std::move(re));
}

bool Regex::matches(std::string_view text) const {
  // A match anywhere in the text is enough; a pattern that must cover the whole text needs its own
  // anchors.
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

const std::string& Regex::pattern() const { return re_->pattern(); }

bool Regex::case_insensitive() const { return !re_->options().case_sensitive(); }

std::string Regex::replace_all(std::string_view text, const Replacement& replacement) const {
  // Slot 0 holds the whole match and slot n holds group n. A template whose highest group is 2
  // therefore asks RE2 for three pieces, and every group index in its pieces stays inside found.
  const int groups = 1 + replacement.max_group_;
  std::vector<re2::StringPiece> found(static_cast<std::size_t>(groups));
  re2::StringPiece input(text.data(), text.size());
  std::string out;
  std::size_t pos = 0;
  std::size_t last_end = std::string_view::npos;
  bool replaced = false;
  // The end of the text is a valid position too, so a pattern such as "$" can still match there.
  while (pos <= text.size()) {
    // The full input goes in with a start position, not a shortened view, so that ^ and \b still
    // see the text before pos.
    if (!re_->Match(input, pos, text.size(), re2::RE2::UNANCHORED, found.data(), groups)) break;
    auto start = static_cast<std::size_t>(found[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    // Without this test an empty match would repeat forever at one position. Replacing b* with "-"
    // in "abc" gives "-a-c-": the empty match at 2, where "b" ended, is passed over and "c" is
    // copied.
    if (found[0].empty() && start == last_end) {
      // An empty match where the previous one ended: step over one character.
      if (start == text.size()) break;
      std::size_t n = utf8_char_length(text.substr(start));
      out.append(text.substr(start, n));
      pos = start + n;
      continue;
    }
    for (const auto& piece : replacement.pieces_) {
      if (piece.group < 0) {
        out += piece.literal;
      } else if (const auto& g = found[static_cast<std::size_t>(piece.group)]; g.data() != nullptr) {
        out.append(g.data(), g.size());
      }
    }
    replaced = true;
    pos = start + found[0].size();
    last_end = pos;
  }
  if (!replaced) return std::string(text);
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// Splits the template into literal and group pieces; a group of -1 marks a literal. Recognised
// forms are $$, ${ref} and $ref, and a dollar sign that starts none of them stays as plain text.
Replacement Replacement::parse(std::string_view text, const Regex& regex) {
  Replacement r;
  r.text_ = std::string(text);
  std::string literal;
  auto add_group = [&](int group) {
    if (!literal.empty()) r.pieces_.push_back({std::move(literal), -1});
    // A moved-from string has no specified content, so it is emptied before more text is
    // collected.
    literal.clear();
    // A group that does not exist inserts nothing: it simply leaves no piece.
    if (group < 0) return;
    r.pieces_.push_back({{}, group});
    r.max_group_ = std::max(r.max_group_, group);
  };
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '$' || i + 1 >= text.size()) {
      literal += c;
      ++i;
      continue;
    }
    // "$$1" thus yields the text "$1", since the scan resumes after both dollar signs.
    if (text[i + 1] == '$') {
      literal += '$';
      i += 2;
      continue;
    }
    if (text[i + 1] == '{') {
      auto close = text.find('}', i + 2);
      // With no closing brace only the dollar sign is consumed, and the rest is read as ordinary
      // text.
      if (close == std::string_view::npos) {
        literal += '$';
        ++i;
        continue;
      }
      add_group(group_of(text.substr(i + 2, close - i - 2), regex.re2()));
      i = close + 1;
      continue;
    }
    // The longest run of name characters is taken, so "$1a" looks up a group named "1a"; "${1}a"
    // is group 1 followed by an "a".
    std::size_t end = i + 1;
    while (end < text.size() && is_name_char(text[end])) ++end;
    if (end == i + 1) {
      literal += '$';
      ++i;
      continue;
    }
    add_group(group_of(text.substr(i + 1, end - i - 1), regex.re2()));
    i = end;
  }
  if (!literal.empty()) r.pieces_.push_back({std::move(literal), -1});
  return r;
}

struct PatternList::Set {
  // Unanchored, to agree with the partial matching in Regex::matches.
  explicit Set(bool case_insensitive) : set(regex_options(case_insensitive), re2::RE2::UNANCHORED) {}
  re2::RE2::Set set;
};

// The combined set is only a shortcut: every early return leaves set_ empty, and any_match then
// tries the patterns singly. One set has one case option, so a list of mixed case settings cannot
// use it.
PatternList::PatternList(std::vector<Regex> patterns) : patterns_(std::move(patterns)) {
  if (patterns_.size() < 2) return;
  auto set = std::make_shared<Set>(patterns_.front().case_insensitive());
  for (const auto& p : patterns_) {
    if (p.case_insensitive() != patterns_.front().case_insensitive()) return;
    if (set->set.Add(p.pattern(), nullptr) < 0) return;
  }
  // RE2 requires Compile after the last Add and before the first Match.
  if (!set->set.Compile()) return;
  set_ = std::move(set);
}

bool PatternList::any_match(std::string_view text) const {
  if (set_) {
    re2::RE2::Set::ErrorInfo info{};
    if (set_->set.Match(re2::StringPiece(text.data(), text.size()), nullptr, &info)) return true;
    // Without an error, false is a definite answer for the whole list.
    if (info.kind == re2::RE2::Set::kNoError) return false;
    // The set's automaton ran out of memory: fall back to one at a time.
  }
  for (const auto& p : patterns_) {
    if (p.matches(text)) return true;
  }
  return false;
}

Result<XPathExpr> XPathExpr::compile(std::string_view expression) {
  // libxml2 takes a C string and would silently stop at the NUL, compiling only the part before
  // it.
  if (expression.find('\0') != std::string_view::npos) {
    return Error::invalid("the expression holds a NUL character");
  }
  // Checked before libxml2 sees the text, because its expression compiler recurses into nested
  // brackets.
  if (nesting_depth(expression) > kMaxNesting) {
    return Error::invalid("the expression nests deeper than " + std::to_string(kMaxNesting) +
                          " brackets");
  }
  init_libxml2();
  QuietLibxml2 quiet;
  std::unique_ptr<xmlXPathContext, XPathContextFree> ctx(xmlXPathNewContext(nullptr));
  if (!ctx) return Error::internal("out of memory creating an XPath context");
  struct Capture {
    int code = 0;
    int offset = -1;
  } capture;
  ctx->userData = &capture;
  // Keeps only the first error, with its position from int1; a code of 0 means none has been
  // recorded yet.
  ctx->error = [](void* data, xmlErrorPtr err) {
    auto* c = static_cast<Capture*>(data);
    if (c->code != 0 || err == nullptr) return;
    c->code = err->code;
    c->offset = err->int1;
  };
  std::string text(expression);
  xmlXPathCompExpr* raw =
      xmlXPathCtxtCompile(ctx.get(), reinterpret_cast<const xmlChar*>(text.c_str()));
  if (raw == nullptr) {
    std::string reason = xpath_error_text(capture.code);
    if (capture.offset >= 0) reason += " at offset " + std::to_string(capture.offset);
    return Error::invalid(std::move(reason));
  }
  // Copies of the XPathExpr share one compiled expression, and the last owner frees it.
  return XPathExpr(std::move(text), std::shared_ptr<xmlXPathCompExpr>(raw, XPathCompFree{}));
}

}  // namespace pagewick_core::config
