#include "pagewick_core/parser/css.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

namespace pagewick_core::parser::css {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_start(char c) { return is_alpha(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c) || c == '-'; }

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// An XPath 1.0 string literal of text; XPath has no escapes, so a text with
// both quote kinds is assembled with concat().
std::string literal(std::string_view text) {
  if (text.find('\'') == std::string_view::npos) return "'" + std::string(text) + "'";
  if (text.find('"') == std::string_view::npos) return "\"" + std::string(text) + "\"";
  // Both kinds occur, so there are at least two pieces for concat().
  std::string out = "concat(";
  bool first = true;
  auto add = [&](std::string piece) {
    if (!first) out += ", ";
    first = false;
    out += piece;
  };
  std::size_t start = 0;
  while (true) {
    std::size_t quote = text.find('\'', start);
    std::string_view part = text.substr(start, quote == std::string_view::npos ? std::string_view::npos : quote - start);
    if (!part.empty()) add("'" + std::string(part) + "'");
    if (quote == std::string_view::npos) break;
    add("\"'\"");
    start = quote + 1;
  }
  return out + ")";
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Where the selector holds something no XPath text can: a byte sequence
// that is not UTF-8, a control character other than white space, or a
// noncharacter (U+FFFE, U+FFFF). nullopt when it holds none.
std::optional<Error> unusable_text(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(c));
        return Error::invalid("the selector holds the control character U+" + std::string(hex) + " at position " +
                              std::to_string(i + 1));
      }
      ++i;
      continue;
    }
    const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    bool ok = n > 0 && c <= 0xF4 && i + n <= s.size();
    std::uint32_t cp = ok ? (c & (0xFF >> (n + 1))) : 0;
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      ok = (d & 0xC0) == 0x80;
      cp = (cp << 6) | (d & 0x3F);
    }
    const std::uint32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    ok = ok && cp >= least && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) return Error::invalid("the selector is not valid UTF-8 at position " + std::to_string(i + 1));
    if (cp == 0xFFFE || cp == 0xFFFF) {
      return Error::invalid("the selector holds the noncharacter U+" + std::string(cp == 0xFFFE ? "FFFE" : "FFFF") +
                            " at position " + std::to_string(i + 1));
    }
    i += n;
  }
  return std::nullopt;
}

// A name usable as an XPath name test (an XML NCName, as far as ASCII goes).
bool is_xml_name(std::string_view name) {
  if (name.empty() || !(is_name_start(name[0]))) return false;
  for (char c : name) {
    if (!(is_name_char(c) || c == '.')) return false;
  }
  return true;
}

// The predicate "the element is number a*k+b for some k >= 0" when `count`
// (an XPath number: the siblings before or after it, of its type or any)
// says how many elements come before it in that order.
std::string nth(const std::string& count, long a, long b) {
  const long k = b - 1;  // elements before number b
  auto offset = [&](long v) {
    if (v == 0) return count;
    return "(" + count + (v > 0 ? " - " : " + ") + std::to_string(v > 0 ? v : -v) + ")";
  };
  if (a == 0) return k < 0 ? "false()" : count + " = " + std::to_string(k);
  if (a > 0) {
    std::string cond = offset(k) + " mod " + std::to_string(a) + " = 0";
    if (k > 0) cond = count + " >= " + std::to_string(k) + " and " + cond;
    return cond;
  }
  if (k < 0) return "false()";
  return count + " <= " + std::to_string(k) + " and (" + std::to_string(k) + " - " + count + ") mod " +
         std::to_string(-a) + " = 0";
}

constexpr std::string_view kAsciiUpper = "'ABCDEFGHIJKLMNOPQRSTUVWXYZ'";
constexpr std::string_view kAsciiLower = "'abcdefghijklmnopqrstuvwxyz'";

struct Compound {
  std::string test = "*";          // element name test
  std::vector<std::string> preds;  // predicates, all of which hold
};

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}
  // The first escape that stands for a character no XPath text can hold.
  std::optional<Error>& bad_escape() { return bad_; }

  // Every selector becomes one scan of the document's elements, each tested
  // right to left against its compound and then its combinators (parent,
  // ancestor, preceding sibling): a path step per combinator would gather a
  // node set per context node, and libxml2 merges those sets in quadratic
  // time, which deep or wide pages turn into minutes.
  Result<std::string> selector_list() {
    skip_ws();
    if (at_end()) return Error::invalid("the selector is empty");
    std::vector<Complex> list;
    while (true) {
      auto complex_selector = complex();
      if (!complex_selector.has_value()) return complex_selector.error();
      list.push_back(std::move(complex_selector).value());
      skip_ws();
      if (at_end()) break;
      if (peek() != ',') return unexpected();
      ++pos_;
      skip_ws();
      if (at_end()) return Error::invalid("the selector list ends with ','");
    }
    if (list.size() == 1) {
      const std::string context = left_context(list[0], list[0].compounds.size() - 1);
      return "/descendant::" + step(list[0].compounds.back()) + (context.empty() ? "" : "[" + context + "]");
    }
    // Absolute, so the expression does not depend on the context node.
    std::string any;
    for (const Complex& c : list) {
      if (!any.empty()) any += " or ";
      std::string cond = condition(c.compounds.back());
      const std::string context = left_context(c, c.compounds.size() - 1);
      if (!context.empty()) cond = "(" + cond + ") and " + context;
      any += "(" + cond + ")";
    }
    return "/descendant::*[" + any + "]";
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
  }
  bool skip_ws() {
    std::size_t start = pos_;
    while (!at_end() && is_ws(peek())) ++pos_;
    return pos_ > start;
  }
  std::string where() const { return " at position " + std::to_string(pos_ + 1); }
  Error unexpected() const {
    if (at_end()) return Error::invalid("the selector ends too early");
    std::size_t n = 1;
    while (pos_ + n < s_.size() && (static_cast<unsigned char>(s_[pos_ + n]) & 0xC0) == 0x80) ++n;
    return Error::invalid("unexpected '" + std::string(s_.substr(pos_, n)) + "'" + where());
  }

  bool valid_escape(std::size_t at) const {
    return at + 1 < s_.size() && s_[at] == '\\' && s_[at + 1] != '\n' && s_[at + 1] != '\r' &&
           s_[at + 1] != '\f';
  }
  bool ident_starts_here() const {
    char c = peek();
    if (c == '-') {
      char d = peek(1);
      return is_name_start(d) || d == '-' || valid_escape(pos_ + 1);
    }
    return is_name_start(c) || valid_escape(pos_);
  }

  // Reads an escape at a backslash that valid_escape() accepted.
  void escape(std::string& out) {
    const std::size_t start = pos_;
    ++pos_;
    if (is_hex(peek())) {
      std::uint32_t cp = 0;
      for (int i = 0; i < 6 && is_hex(peek()); ++i, ++pos_) {
        char c = peek();
        cp = cp * 16 + static_cast<std::uint32_t>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
      }
      if (peek() == '\r' && peek(1) == '\n') {
        pos_ += 2;
      } else if (is_ws(peek())) {
        ++pos_;
      }
      // XPath text can hold only XML characters: an escape of a control
      // character or a noncharacter could never match and would make
      // libxml2 refuse the whole expression.
      if (!bad_ && ((cp != 0 && cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE ||
                    cp == 0xFFFF)) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(cp));
        bad_ = Error::invalid("the escape at position " + std::to_string(start + 1) + " stands for U+" + hex +
                              ", which no page text can hold");
      }
      append_utf8(out, cp);
      return;
    }
    out += s_[pos_++];
  }

  // Name characters (and escapes) from here on; an identifier when
  // ident_starts_here() held, a hash name otherwise.
  std::string name() {
    std::string out;
    while (!at_end()) {
      if (is_name_char(peek())) {
        out += s_[pos_++];
      } else if (valid_escape(pos_)) {
        escape(out);
      } else {
        break;
      }
    }
    return out;
  }

  Result<std::string> quoted_string() {
    const char quote = s_[pos_++];
    std::string out;
    while (true) {
      if (at_end()) return Error::invalid("a string is not closed");
      char c = peek();
      if (c == quote) {
        ++pos_;
        return out;
      }
      if (c == '\n' || c == '\r' || c == '\f') return Error::invalid("a string breaks across lines" + where());
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) {
          ++pos_;
          continue;
        }
        char next = s_[pos_ + 1];
        if (next == '\n' || next == '\f') {
          pos_ += 2;  // a line continuation
        } else if (next == '\r') {
          pos_ += peek(2) == '\n' ? 3 : 2;
        } else {
          escape(out);
        }
        continue;
      }
      out += c;
      ++pos_;
    }
  }

  Result<std::string> element_name(std::string_view what) {
    std::string name = ascii_lower(this->name());
    if (peek() == '|' && peek(1) != '=') return Error::invalid("namespace prefixes are not supported" + where());
    if (bad_) return *bad_;  // says more than that the name cannot be matched
    if (!is_xml_name(name)) {
      return Error::invalid("the " + std::string(what) + " name '" + name + "' cannot be matched");
    }
    return name;
  }

  // Compounds left to right; combinators[i] joins compounds[i] to compounds[i + 1].
  struct Complex {
    std::vector<Compound> compounds;
    std::vector<char> combinators;
  };

  Result<Complex> complex() {
    Complex out;
    auto first = compound();
    if (!first.has_value()) return first.error();
    out.compounds.push_back(std::move(first).value());
    while (true) {
      bool had_ws = skip_ws();
      if (at_end() || peek() == ',' || (nesting_ > 0 && peek() == ')')) return out;
      char combinator = ' ';
      if (peek() == '>' || peek() == '+' || peek() == '~') {
        combinator = s_[pos_++];
        skip_ws();
      } else if (!had_ws) {
        return unexpected();
      }
      if (at_end()) return Error::invalid("the selector ends with a combinator");
      auto next = compound();
      if (!next.has_value()) return next.error();
      out.combinators.push_back(combinator);
      out.compounds.push_back(std::move(next).value());
    }
  }

  // The condition that the compounds left of compound i hold around the
  // element matching compound i; empty for the first.
  static std::string left_context(const Complex& c, std::size_t i) {
    if (i == 0) return "";
    const Compound& left = c.compounds[i - 1];
    std::string rel;
    switch (c.combinators[i - 1]) {
      case '>': rel = "parent::" + step(left); break;
      case '~': rel = "preceding-sibling::" + step(left); break;
      // [1] as the step's only predicate lets libxml2 stop at the nearest sibling.
      case '+': rel = "preceding-sibling::*[1]/self::" + step(left); break;
      default: rel = "ancestor::" + step(left); break;
    }
    const std::string further = left_context(c, i - 1);
    return further.empty() ? rel : rel + "[" + further + "]";
  }

  static std::string step(const Compound& c) {
    std::string out = c.test;
    for (const auto& p : c.preds) out += "[" + p + "]";
    return out;
  }

  // The compound as one condition on the context element.
  static std::string condition(const Compound& c) {
    std::string out;
    if (c.test != "*") out = "self::" + c.test;
    for (const auto& p : c.preds) {
      if (!out.empty()) out += " and ";
      out += "(" + p + ")";
    }
    return out.empty() ? "true()" : out;
  }

  Result<Compound> compound() {
    Compound c;
    const std::size_t start = pos_;
    if (peek() == '*') {
      ++pos_;
      if (peek() == '|') return Error::invalid("namespace prefixes are not supported" + where());
    } else if (ident_starts_here()) {
      auto name = element_name("element");
      if (!name.has_value()) return name.error();
      if (is_ascii(*name)) {
        c.test = *name;
      } else {
        // Not every non-ASCII letter may stand in an XPath name test; a
        // comparison with the name as text holds any of them.
        c.preds.push_back("local-name() = " + literal(*name));
      }
    } else if (peek() == '|') {
      return Error::invalid("namespace prefixes are not supported" + where());
    }
    while (!at_end()) {
      char ch = peek();
      if (ch == '#') {
        ++pos_;
        std::string id = name();
        if (id.empty()) return Error::invalid("a name must follow '#'" + where());
        c.preds.push_back("@id = " + literal(id));
      } else if (ch == '.') {
        ++pos_;
        if (!ident_starts_here()) return Error::invalid("a class name must follow '.'" + where());
        std::string cls = name();
        bool blank_inside = cls.find_first_of(" \t\n\r\f") != std::string::npos;
        c.preds.push_back(blank_inside ? "false()"
                                       : "contains(concat(' ', normalize-space(@class), ' '), " +
                                             literal(" " + cls + " ") + ")");
      } else if (ch == '[') {
        auto pred = attribute();
        if (!pred.has_value()) return pred.error();
        c.preds.push_back(*pred);
      } else if (ch == ':') {
        auto pred = pseudo(c.test);
        if (!pred.has_value()) return pred.error();
        c.preds.push_back(*pred);
      } else {
        break;
      }
    }
    if (pos_ == start) {
      if (at_end()) return Error::invalid("the selector ends too early");
      return unexpected();
    }
    return c;
  }

  Result<std::string> attribute() {
    ++pos_;  // [
    skip_ws();
    if (peek() == '*' || peek() == '|') return Error::invalid("namespace prefixes are not supported" + where());
    if (!ident_starts_here()) return Error::invalid("an attribute name must follow '['" + where());
    auto name = element_name("attribute");
    if (!name.has_value()) return name;
    const std::string attr = is_ascii(*name) ? "@" + *name : "@*[local-name() = " + literal(*name) + "]";
    skip_ws();
    if (at_end()) return Error::invalid("an attribute selector is not closed with ']'");
    if (peek() == ']') {
      ++pos_;
      return attr;
    }
    char op = peek();
    if (op == '=') {
      ++pos_;
    } else if ((op == '~' || op == '|' || op == '^' || op == '$' || op == '*') && peek(1) == '=') {
      pos_ += 2;
    } else {
      return unexpected();
    }
    skip_ws();
    std::string value;
    if (peek() == '"' || peek() == '\'') {
      auto v = quoted_string();
      if (!v.has_value()) return v;
      value = *v;
    } else if (ident_starts_here()) {
      value = this->name();
    } else {
      return Error::invalid("an attribute value must be an identifier or a quoted string" + where());
    }
    skip_ws();
    bool ignore_case = false;
    if (ident_starts_here()) {
      const std::size_t flag_at = pos_;
      const std::string flag = ascii_lower(this->name());
      if (flag != "i" && flag != "s") {
        pos_ = flag_at;
        return Error::invalid("unknown attribute selector flag '" + flag + "'" + where());
      }
      ignore_case = flag == "i";
      skip_ws();
    }
    if (peek() != ']') {
      if (at_end()) return Error::invalid("an attribute selector is not closed with ']'");
      return unexpected();
    }
    ++pos_;
    if (ignore_case) {
      // ASCII letters compare without case, as the flag says.
      value = ascii_lower(value);
      return compare(op, "translate(" + attr + ", " + std::string(kAsciiUpper) + ", " + std::string(kAsciiLower) + ")",
                     value, attr);
    }
    return compare(op, attr, value, attr);
  }

  // `value` compared with `operand` (the attribute, or its lower-cased
  // text) by the operator; `attr` tests the attribute's presence.
  static std::string compare(char op, const std::string& operand, const std::string& value, const std::string& attr) {
    const std::string lit = literal(value);
    const std::string& a = operand;
    switch (op) {
      case '=': return attr == a ? a + " = " + lit : attr + " and " + a + " = " + lit;
      case '~':
        if (value.empty() || value.find_first_of(" \t\n\r\f") != std::string::npos) return std::string("false()");
        return "contains(concat(' ', normalize-space(" + a + "), ' '), " + literal(" " + value + " ") + ")";
      case '|':
        return (attr == a ? "" : attr + " and (") + a + " = " + lit + " or starts-with(" + a + ", " +
               literal(value + "-") + ")" + (attr == a ? "" : ")");
      case '^': return value.empty() ? std::string("false()") : "starts-with(" + a + ", " + lit + ")";
      case '$':
        if (value.empty()) return std::string("false()");
        return "substring(" + a + ", string-length(" + a + ") - string-length(" + lit + ") + 1) = " + lit;
      default: return value.empty() ? std::string("false()") : "contains(" + a + ", " + lit + ")";
    }
  }

  // A pseudo-class of a compound whose element name test is `test` ("*"
  // when it has none).
  Result<std::string> pseudo(const std::string& test) {
    const std::size_t start = pos_;
    ++pos_;  // :
    if (peek() == ':') {
      ++pos_;
      return Error::invalid("pseudo-elements such as '::" + name() + "' select no elements");
    }
    if (!ident_starts_here()) return Error::invalid("a pseudo-class name must follow ':'" + where());
    const std::string pc = ascii_lower(name());
    // The -of-type classes count the siblings of the element's own type,
    // which XPath 1.0 can name only when the selector does.
    const bool of_type = pc.size() > 8 && pc.ends_with("-of-type");
    if (of_type && test == "*") {
      pos_ = start;
      return Error::invalid("':" + pc + "' needs an element name in front of it (as in 'p:" + pc + "')" + where());
    }
    const std::string same = of_type ? test : "*";
    if (peek() != '(') {
      if (pc == "first-child" || pc == "first-of-type") return "not(preceding-sibling::" + same + ")";
      if (pc == "last-child" || pc == "last-of-type") return "not(following-sibling::" + same + ")";
      if (pc == "only-child" || pc == "only-of-type") {
        return "not(preceding-sibling::" + same + " or following-sibling::" + same + ")";
      }
      if (pc == "empty") return std::string("not(* or text())");
      if (pc == "root") return std::string("not(parent::*)");
      return Error::invalid("unsupported pseudo-class ':" + pc + "'");
    }
    ++pos_;  // (
    if (pc == "nth-child" || pc == "nth-of-type") return nth_argument(pc, "count(preceding-sibling::" + same + ")");
    if (pc == "nth-last-child" || pc == "nth-last-of-type") {
      return nth_argument(pc, "count(following-sibling::" + same + ")");
    }
    if (pc == "not" || pc == "is" || pc == "where" || pc == "matches" || pc == "-webkit-any") {
      auto any = inner_list(pc);
      if (!any.has_value()) return any;
      return pc == "not" ? "not(" + *any + ")" : *any;
    }
    if (pc == "has") {
      if (in_has_) return Error::invalid("':has()' cannot hold another ':has()'" + where());
      in_has_ = true;
      auto has = relative_list();
      in_has_ = false;
      return has;
    }
    return Error::invalid("unsupported pseudo-class ':" + pc + "()'");
  }

  // After one selector of the list inside ':<pc>(': true when a ',' (taken)
  // brings another, false at the closing ')' (taken), else the error.
  Result<bool> list_goes_on(const std::string& pc) {
    skip_ws();
    if (peek() == ',') {
      ++pos_;
      return true;
    }
    if (peek() == ')') {
      ++pos_;
      --nesting_;
      return false;
    }
    if (at_end()) return Error::invalid("':" + pc + "(' is not closed with ')'");
    return unexpected();
  }

  // The selector list inside :not(), :is() or :where(), up to its ')', as
  // one condition on the element.
  Result<std::string> inner_list(const std::string& pc) {
    std::string out;
    ++nesting_;
    while (true) {
      skip_ws();
      if (at_end()) return Error::invalid("':" + pc + "(' is not closed with ')'");
      auto c = complex();
      if (!c.has_value()) return c.error();
      std::string cond = condition(c->compounds.back());
      const std::string context = left_context(*c, c->compounds.size() - 1);
      if (!context.empty()) cond = "(" + cond + ") and " + context;
      if (!out.empty()) out += " or ";
      out += "(" + cond + ")";
      auto more = list_goes_on(pc);
      if (!more.has_value()) return more.error();
      if (!*more) return out;
    }
  }

  // The relative selectors of :has() ("> p", "+ .x", "a b"), each a path
  // from the element that must reach some element.
  Result<std::string> relative_list() {
    std::string out;
    ++nesting_;
    while (true) {
      skip_ws();
      char first = ' ';
      if (peek() == '>' || peek() == '+' || peek() == '~') {
        first = s_[pos_++];
        skip_ws();
      }
      if (at_end()) return Error::invalid("':has(' is not closed with ')'");
      auto c = complex();
      if (!c.has_value()) return c.error();
      std::string path;
      for (std::size_t i = 0; i < c->compounds.size(); ++i) {
        if (i > 0) path += "/";
        const char combinator = i == 0 ? first : c->combinators[i - 1];
        const std::string target = step(c->compounds[i]);
        switch (combinator) {
          case '>': path += "child::" + target; break;
          case '+': path += "following-sibling::*[1]/self::" + target; break;
          case '~': path += "following-sibling::" + target; break;
          default: path += "descendant::" + target; break;
        }
      }
      if (!out.empty()) out += " or ";
      out += path;
      auto more = list_goes_on("has");
      if (!more.has_value()) return more.error();
      if (!*more) return out;
    }
  }

  // The an+b argument of an :nth-…() class, read up to its ')'; `count`
  // says how many elements come before the element in the class's order.
  Result<std::string> nth_argument(const std::string& pc, const std::string& count) {
    const std::size_t close = s_.find(')', pos_);
    if (close == std::string_view::npos) return Error::invalid("':" + pc + "(' is not closed with ')'");
    std::string arg = ascii_lower(std::string(s_.substr(pos_, close - pos_)));
    pos_ = close + 1;
    while (!arg.empty() && is_ws(arg.back())) arg.pop_back();
    std::size_t i = 0;
    while (i < arg.size() && is_ws(arg[i])) ++i;
    arg.erase(0, i);
    const Error bad = Error::invalid("':" + pc + "(" + arg + ")' needs an argument of the form an+b, odd or even");
    if (arg == "odd") return nth(count, 2, 1);
    if (arg == "even") return nth(count, 2, 0);
    i = 0;
    auto number = [&](long& value) {
      std::size_t start = i;
      value = 0;
      while (i < arg.size() && is_digit(arg[i]) && i - start < 9) value = value * 10 + (arg[i++] - '0');
      return i > start && !(i < arg.size() && is_digit(arg[i]));
    };
    long sign = 1;
    if (i < arg.size() && (arg[i] == '+' || arg[i] == '-')) sign = arg[i++] == '-' ? -1 : 1;
    long a = 0, b = 0;
    bool has_digits = i < arg.size() && is_digit(arg[i]);
    if (has_digits && !number(a)) return bad;
    if (i < arg.size() && arg[i] == 'n') {
      ++i;
      a = has_digits ? sign * a : sign;
      while (i < arg.size() && is_ws(arg[i])) ++i;
      if (i < arg.size()) {
        if (arg[i] != '+' && arg[i] != '-') return bad;
        long b_sign = arg[i++] == '-' ? -1 : 1;
        while (i < arg.size() && is_ws(arg[i])) ++i;
        if (!number(b)) return bad;
        b *= b_sign;
      }
    } else {
      if (!has_digits) return bad;
      b = sign * a;
      a = 0;
    }
    if (i != arg.size()) return bad;
    return nth(count, a, b);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::optional<Error> bad_;
  int nesting_ = 0;      // open pseudo-class parentheses holding selectors
  bool in_has_ = false;  // inside :has()
};

}  // namespace

Result<std::string> to_xpath(std::string_view selector) {
  if (std::optional<Error> bad = unusable_text(selector)) return std::move(*bad);
  Parser parser(selector);
  Result<std::string> xpath = parser.selector_list();
  if (xpath.has_value() && parser.bad_escape()) return std::move(*parser.bad_escape());
  return xpath;
}

}  // namespace pagewick_core::parser::css
