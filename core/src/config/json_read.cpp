/*
 * Turns JSON text into a tree of nodes that know their byte offsets, then reads typed values from
 * it, or from an already parsed nlohmann tree, through the same View interface. During a parse the
 * iterator and the Builder share one read pointer, so each parser event can be given its place in
 * the text. A syntax error keeps the nodes built so far. Reader functions report it when they meet
 * a missing or incomplete node, so a wrong type or name earlier in the text is reported first.
 * Errors gain a line and column when the Reader has a document and carry the bare message when it
 * has none.
 */
#include "pagewick_core/config/json_read.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

#include <nlohmann/json.hpp>

namespace pagewick_core::config::json_read {

namespace {

// Hands the parser the text byte by byte and records how far it has read,
// which is where each parser event stands in the text.
struct TrackingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p;
  // Points to a variable outside the iterator, because the parser works on its own copies and all
  // of them must advance the same position.
  const char** furthest;

  reference operator*() const { return *p; }
  TrackingIterator& operator++() {
    *furthest = ++p;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) { return a.p == b.p; }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Receives the parser's events and fills doc_ in place. A callback that returns false stops the
// parse. Offsets rely on doc_.text viewing the same buffer the iterator walks.
class Builder {
 public:
  using json = nlohmann::json;

  Builder(TextDocument& doc, const char** read_to) : doc_(doc), read_to_(read_to) {}

  bool null() { return scalar(Kind::null); }
  bool boolean(bool b) {
    TextNode* n = scalar_node(Kind::boolean, read());
    n->boolean = b;
    return true;
  }
  // The text -0 arrives here as 0, so the sign of the value and not the minus sign picks the kind.
  // Non-negative values set both number fields.
  bool number_integer(json::number_integer_t v) {
    TextNode* n = scalar_node(v < 0 ? Kind::signed_int : Kind::unsigned_int, number_end());
    n->signed_value = v;
    n->unsigned_value = v < 0 ? 0 : static_cast<std::uint64_t>(v);
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    scalar_node(Kind::unsigned_int, number_end())->unsigned_value = v;
    return true;
  }
  // Integers too large for 64 bits also arrive here, because the parser falls back to a double for
  // them.
  bool number_float(json::number_float_t v, const json::string_t&) {
    scalar_node(Kind::floating, number_end())->float_value = v;
    return true;
  }
  bool string(json::string_t& s) {
    scalar_node(Kind::string, read())->text = std::move(s);
    return true;
  }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return open(Kind::object); }
  bool start_array(std::size_t) { return open(Kind::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // Called before the colon is read, so read() is one past the key's closing quote. The default
  // node pushed here is filled by the next value event, and stays unfilled if the text breaks off
  // first.
  bool key(json::string_t& k) {
    stack_.back()->members.push_back({std::move(k), read(), TextNode{}});
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    // what(): "[json.exception.parse_error.101] parse error at line 1, column 5: <reason>"
    std::string message = e.what();
    // Drops the library's prefix and position up to the first ": ", since Reader::at_byte adds its
    // own position. A message without that separator is kept whole.
    if (auto colon = message.find(": "); colon != std::string::npos) message.erase(0, colon + 2);
    // The parser counts bytes from 1, while offsets here count from 0. If the text ended early the
    // result can lie past the last byte, which position() clamps.
    doc_.syntax_error = TextDocument::SyntaxError{std::move(message), position > 0 ? position - 1 : 0};
    return false;
  }

 private:
  std::size_t read() const { return static_cast<std::size_t>(*read_to_ - doc_.text.data()); }
  // The parser has read one byte past a number unless the text ended there.
  std::size_t number_end() const {
    std::size_t at = read();
    // A JSON number ends in a digit, so a non-digit last byte is the lookahead. For "12," three
    // bytes are read and the end is 2; for "12" at the end of the text two are read and the end is
    // also 2.
    return at > 0 && !is_digit(doc_.text[at - 1]) ? at - 1 : at;
  }

  // Finds where the next value belongs: the root, a new array element, or the value of the member
  // that key() has just pushed. Each call on an array appends, so it must run once per value.
  TextNode* slot() {
    if (stack_.empty()) return &doc_.root;
    TextNode* top = stack_.back();
    if (top->kind == Kind::array) return &top->elements.emplace_back();
    return &top->members.back().value;
  }
  bool scalar(Kind kind) {
    scalar_node(kind, read());
    return true;
  }
  TextNode* scalar_node(Kind kind, std::size_t end) {
    TextNode* n = slot();
    n->kind = kind;
    n->complete = true;
    // For a scalar, begin is its last byte and not its first, since the event comes after the
    // token has been read. Only containers have a begin that marks where they start.
    n->begin = end > 0 ? end - 1 : 0;
    n->end = end;
    return n;
  }
  bool open(Kind kind) {
    TextNode* n = slot();
    const std::size_t bracket = read() - 1;
    // The slot has already been taken but keeps its default kind, so a reader that reaches it
    // reports this error. It is stored here because stopping from a callback does not trigger
    // parse_error.
    if (stack_.size() >= static_cast<std::size_t>(TextDocument::kMaxDepth)) {
      doc_.syntax_error = TextDocument::SyntaxError{"recursion limit exceeded", bracket};
      return false;
    }
    n->kind = kind;
    n->begin = bracket;
    stack_.push_back(n);
    return true;
  }
  bool close() {
    TextNode* n = stack_.back();
    // Containers are marked complete only when their closing bracket arrives. Those still open at
    // a syntax error never get here, which is what require_complete detects.
    n->complete = true;
    n->end = read();
    stack_.pop_back();
    return true;
  }

  TextDocument& doc_;
  const char** read_to_;
  // Open containers. Only the innermost one grows, so pointers to the
  // others (held in their parents' vectors) stay valid.
  std::vector<TextNode*> stack_;
};

std::string position(std::string_view text, std::size_t offset) {
  if (text.empty()) return " at line 1 column 0";
  offset = std::min(offset, text.size() - 1);
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

std::string format_float(double v) {
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (res.ec != std::errc{}) res = std::to_chars(buf, buf + sizeof buf, v);
  std::string out(buf, res.ptr);
  if (std::isfinite(v) && out.find('.') == std::string::npos) out += ".0";
  return out;
}

// One name stands alone, two are joined by "or", and three or more follow "one of" with commas.
std::string names_list(std::span<const std::string_view> names) {
  auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

std::string unknown_variant_message(std::string_view value, std::span<const std::string_view> names) {
  return "unknown variant `" + std::string(value) + "`, expected " + names_list(names);
}

// Returns the index of the first exact, case-sensitive match. Callers hand this index on as the
// result, so the order of names carries meaning.
std::optional<std::size_t> find_name(std::span<const std::string_view> names, std::string_view s) {
  auto it = std::find(names.begin(), names.end(), s);
  if (it == names.end()) return std::nullopt;
  return static_cast<std::size_t>(it - names.begin());
}

}  // namespace

// Never fails outright: the caller gets the partial tree along with syntax_error. Extra text after
// a finished root leaves that root complete, so there only syntax_error shows the problem.
TextDocument TextDocument::parse(std::string_view text) {
  TextDocument doc;
  doc.text = text;
  const char* read_to = text.data();
  Builder builder(doc, &read_to);
  TrackingIterator first{text.data(), &read_to};
  TrackingIterator last{text.data() + text.size(), &read_to};
  try {
    nlohmann::json::sax_parse(first, last, &builder);
  } catch (const std::exception& e) {
    doc.syntax_error = SyntaxError{e.what(), static_cast<std::size_t>(read_to - text.data())};
  }
  return doc;
}

Kind View::kind() const {
  if (node_) return node_->kind;
  switch (tree_->type()) {
    case nlohmann::json::value_t::boolean: return Kind::boolean;
    case nlohmann::json::value_t::number_unsigned: return Kind::unsigned_int;
    case nlohmann::json::value_t::number_integer:
      // A tree may hold a non-negative number as a signed integer. Calling it unsigned_int gives
      // it the same kind as the same number read from text.
      return tree_->get<std::int64_t>() < 0 ? Kind::signed_int : Kind::unsigned_int;
    case nlohmann::json::value_t::number_float: return Kind::floating;
    case nlohmann::json::value_t::string: return Kind::string;
    case nlohmann::json::value_t::array: return Kind::array;
    case nlohmann::json::value_t::object: return Kind::object;
    default: return Kind::null;
  }
}

bool View::complete() const { return node_ ? node_->complete : true; }

bool View::boolean() const { return node_ ? node_->boolean : tree_->get<bool>(); }

std::uint64_t View::unsigned_value() const {
  if (node_) return node_->unsigned_value;
  // is_number_integer() is also true for unsigned numbers. Values above INT64_MAX survive the trip
  // through int64: 18446744073709551615 becomes -1 and converts back to itself.
  if (tree_->is_number_integer()) return static_cast<std::uint64_t>(tree_->get<std::int64_t>());
  return tree_->get<std::uint64_t>();
}

std::int64_t View::signed_value() const { return node_ ? node_->signed_value : tree_->get<std::int64_t>(); }

double View::float_value() const { return node_ ? node_->float_value : tree_->get<double>(); }

// The returned view borrows from the node or tree, which must outlive it.
std::string_view View::string() const {
  if (node_) return node_->text;
  return tree_->get_ref<const std::string&>();
}

std::size_t View::size() const {
  if (node_) return node_->kind == Kind::array ? node_->elements.size() : node_->members.size();
  // The library reports size 1 for a scalar, so only containers are asked.
  return tree_->is_array() || tree_->is_object() ? tree_->size() : 0;
}

// The caller must keep i below size().
View View::element(std::size_t i) const {
  if (node_) return View(node_->elements[i]);
  return View((*tree_)[i]);
}

// Members from text keep their source order and any duplicate keys, which read_tagged relies on to
// report duplicates. A tree holds each key once and has no offsets, so key_end is 0.
std::vector<ViewMember> View::members() const {
  std::vector<ViewMember> out;
  if (node_) {
    out.reserve(node_->members.size());
    for (const auto& m : node_->members) out.push_back({m.key, m.key_end, View(m.value)});
    return out;
  }
  out.reserve(tree_->size());
  for (auto it = tree_->begin(); it != tree_->end(); ++it) {
    out.push_back({it.key(), 0, View(it.value())});
  }
  return out;
}

std::string describe(View v) {
  switch (v.kind()) {
    case Kind::missing:
    case Kind::null: return "null";
    case Kind::boolean: return v.boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_int: return "integer `" + std::to_string(v.unsigned_value()) + "`";
    case Kind::signed_int: return "integer `" + std::to_string(v.signed_value()) + "`";
    case Kind::floating: return "floating point `" + format_float(v.float_value()) + "`";
    case Kind::string: return "string " + quoted(v.string());
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "null";
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char buf[8];
          auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned char>(c), 16);
          out += "\\u{" + std::string(buf, end) + "}";
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

Error Reader::at_byte(std::size_t offset, std::string message) const {
  // Without a document the offset is ignored. Callers may therefore pass key_end - 1 for a tree
  // member, where 0 - 1 wraps around.
  if (doc_) message += position(doc_->text, offset);
  return Error::invalid(std::move(message));
}

// Points at the opening bracket of a container and at the last byte of anything else. In [10,
// "ab"] an error on the string lands on its closing quote, offset 8, which is column 9.
Error Reader::at_value(View v, std::string message) const {
  const bool container = v.kind() == Kind::array || v.kind() == Kind::object;
  return at_byte(container ? v.begin() : (v.end() > 0 ? v.end() - 1 : 0), std::move(message));
}

// Suits errors known only once the whole container has been read, such as a missing field. The
// callers here run require_complete first, so end is set.
Error Reader::at_close(View v, std::string message) const {
  return at_byte(v.end() > 0 ? v.end() - 1 : 0, std::move(message));
}

Error Reader::syntax() const {
  if (!doc_ || !doc_->syntax_error) return Error::invalid("the JSON text ended early");
  return at_byte(doc_->syntax_error->offset, doc_->syntax_error->message);
}

Error Reader::invalid_type(View v, std::string_view expected) const {
  return at_value(v, "invalid type: " + describe(v) + ", expected " + std::string(expected));
}

Error Reader::invalid_length(View v, std::size_t n, std::string_view expected) const {
  return at_close(v, "invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

Error Reader::unknown_variant(View at, std::string_view value,
                              std::span<const std::string_view> names) const {
  return at_value(at, unknown_variant_message(value, names));
}

// Needs more than max elements in the array: in text the error points at element max, the first
// surplus one.
Error Reader::too_long(View array, std::size_t max) const {
  if (text_mode()) return at_value(array.element(max), "trailing characters");
  return Error::invalid("invalid length " + std::to_string(array.size()) +
                        ", expected fewer elements in array");
}

// Must come before any verdict on absent members or on a count, since a container cut off by a
// syntax error may only seem to lack them. Views of a tree always pass.
Status Reader::require_complete(View v) const {
  if (text_mode() && !v.complete()) return syntax();
  return ok();
}

Result<std::string> Reader::string(View v) const {
  // Tested before the type, because describe() words a missing node as null and would hide the
  // syntax error.
  if (v.kind() == Kind::missing) return syntax();
  if (v.kind() != Kind::string) return invalid_type(v, "a string");
  return std::string(v.string());
}

Result<std::optional<std::string>> Reader::optional_string(View v) const {
  if (v.kind() == Kind::null) return std::optional<std::string>{};
  auto s = string(v);
  if (!s.has_value()) return std::move(s).error();
  return std::optional<std::string>(std::move(s).value());
}

Result<bool> Reader::boolean(View v) const {
  if (v.kind() == Kind::missing) return syntax();
  if (v.kind() != Kind::boolean) return invalid_type(v, "a boolean");
  return v.boolean();
}

// Negative numbers and those above max share the "invalid value" message, with type as the
// expected name. With max 255, 300 and -1 are both refused that way, while 1.0 is an invalid type.
Result<std::uint64_t> Reader::unsigned_int(View v, std::uint64_t max, std::string_view type) const {
  switch (v.kind()) {
    case Kind::missing: return syntax();
    case Kind::unsigned_int:
      if (v.unsigned_value() <= max) return v.unsigned_value();
      [[fallthrough]];
    case Kind::signed_int:
      return at_value(v, "invalid value: " + describe(v) + ", expected " + std::string(type));
    default: return invalid_type(v, type);
  }
}

Result<std::int64_t> Reader::signed_int(View v) const {
  switch (v.kind()) {
    case Kind::missing: return syntax();
    case Kind::signed_int: return v.signed_value();
    case Kind::unsigned_int:
      // Non-negative numbers come as unsigned_int, so the upper bound is checked here:
      // 9223372036854775807 passes and 9223372036854775808 does not.
      if (v.unsigned_value() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(v.unsigned_value());
      }
      return at_value(v, "invalid value: " + describe(v) + ", expected i64");
    default: return invalid_type(v, "i64");
  }
}

// Accepts an object with a tag member or an array whose first element is the tag. With cases a and
// b, data case b and tag key t, both {"value":"x","t":"b"} and ["b","x"] give index 1 and value x.
Result<Tagged> read_tagged(const Reader& r, View v, const TaggedEnum& e) {
  const std::string expected_tag = "variant identifier";
  auto read_tag = [&](View tag) -> Result<std::size_t> {
    if (tag.kind() == Kind::missing) return r.syntax();
    if (tag.kind() != Kind::string) return r.invalid_type(tag, expected_tag);
    auto found = find_name(e.cases, tag.string());
    if (!found) return r.unknown_variant(tag, tag.string(), e.cases);
    return *found;
  };
  auto missing = [&](std::string_view key) {
    return r.at_close(v, "missing field `" + std::string(key) + "`");
  };

  if (v.kind() == Kind::missing) return r.syntax();
  if (v.kind() == Kind::object) {
    const auto members = v.members();
    std::optional<std::size_t> index;
    // Walks in member order, so the first bad member decides the error. Members other than the tag
    // still go through skip(), and its error ends the read.
    for (const auto& m : members) {
      if (m.key != e.tag_key) {
        if (auto st = r.skip(m.value); !st.has_value()) return std::move(st).error();
        continue;
      }
      if (index) return r.at_byte(m.key_end - 1, "duplicate field `" + std::string(e.tag_key) + "`");
      auto tag = read_tag(m.value);
      if (!tag.has_value()) return std::move(tag).error();
      index = *tag;
    }
    if (auto st = r.require_complete(v); !st.has_value()) return std::move(st).error();
    if (!index) return missing(e.tag_key);
    Tagged out{*index, {}};
    if (index != e.data_case) return out;
    // The data case reads the other members as a record of one text, "value".
    bool seen = false;
    // Needs a second pass because "value" may stand before the tag, when the case is not yet
    // known. Other members are ignored, and the object is known to be complete, so each member has
    // a value.
    for (const auto& m : members) {
      if (m.key != "value") continue;
      if (seen) return r.at_close(v, "duplicate field `value`");
      seen = true;
      if (m.value.kind() != Kind::string) return r.invalid_type(m.value, "a string");
      out.value = std::string(m.value.string());
    }
    if (!seen) return missing("value");
    return out;
  }
  if (v.kind() == Kind::array) {
    if (v.size() == 0) {
      if (auto st = r.require_complete(v); !st.has_value()) return std::move(st).error();
      return missing(e.tag_key);
    }
    auto tag = read_tag(v.element(0));
    if (!tag.has_value()) return std::move(tag).error();
    if (auto st = r.require_complete(v); !st.has_value()) return std::move(st).error();
    // The tag is not counted, so lengths in the messages refer to what follows it: ["a","x"] for a
    // case without data reports length 1.
    const std::size_t rest = v.size() - 1;
    Tagged out{*tag, {}};
    if (*tag != e.data_case) {
      if (rest > 0) return r.invalid_length(v, rest, "0 elements in sequence");
      return out;
    }
    if (rest == 0) {
      return r.invalid_length(v, 0, "struct variant " + std::string(e.type_name) + "::" +
                                         std::string(e.data_case_name) + " with 1 element");
    }
    if (rest > 1) return r.invalid_length(v, rest, "1 element in sequence");
    auto value = r.string(v.element(1));
    if (!value.has_value()) return std::move(value).error();
    out.value = std::move(value).value();
    return out;
  }
  return r.invalid_type(v, "internally tagged enum " + std::string(e.type_name));
}

// Accepts a plain string or a map with one key whose value is null, so "a" and {"a":null} give the
// same index.
Result<std::size_t> read_name(const Reader& r, View v, std::span<const std::string_view> names) {
  switch (v.kind()) {
    case Kind::missing: return r.syntax();
    case Kind::string: {
      auto found = find_name(names, v.string());
      if (!found) return r.unknown_variant(v, v.string(), names);
      return *found;
    }
    case Kind::object: {
      const auto members = v.members();
      // A tree's member count is final, so it is checked at once. In text, the first key and its
      // value are judged before a second key or a cut-off end, which keeps errors in reading
      // order.
      if (!r.text_mode() && members.size() != 1) {
        return Error::invalid("invalid value: map, expected map with a single key");
      }
      if (members.empty()) {
        if (auto st = r.require_complete(v); !st.has_value()) return std::move(st).error();
        return r.at_close(v, "expected value");
      }
      const auto& m = members.front();
      auto found = find_name(names, m.key);
      if (!found) return r.at_byte(m.key_end - 1, unknown_variant_message(m.key, names));
      if (m.value.kind() == Kind::missing) return r.syntax();
      if (m.value.kind() != Kind::null) {
        return r.invalid_type(m.value, r.text_mode() ? "unit" : "unit variant");
      }
      // Reached only in text mode, and points at the closing quote of the second key.
      if (members.size() > 1) return r.at_byte(members[1].key_end - 1, "expected value");
      if (auto st = r.require_complete(v); !st.has_value()) return std::move(st).error();
      return *found;
    }
    default:
      if (r.text_mode()) return r.at_value(v, "expected value");
      return r.invalid_type(v, "string or map");
  }
}

}  // namespace pagewick_core::config::json_read
