#pragma once
// The machinery under the configuration readers: one reader walks either a
// parsed JSON tree or JSON text read with positions, and gives the fixed
// error texts of the configuration ("missing field `x`", "invalid type: null,
// expected a sequence", ...), followed in text by " at line L column C".
//
// Text is read in one pass (nlohmann's SAX parser) into nodes that keep
// repeated keys and where each value stands. When the text breaks off (a
// syntax error or nesting deeper than kMaxDepth) the nodes read so far stay,
// the unfinished ones marked, so a reader reports a fault of its own that
// stands earlier in the text before the syntax error, as a reader working
// straight from the text would.
//
// Pure functions and values; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pagewick_core/error.h"

namespace pagewick_core::config::json_read {

enum class Kind : std::uint8_t {
  missing,  // text only: the text broke off before this value
  null,
  boolean,
  unsigned_int,  // also a non-negative integer of a tree built in code
  signed_int,    // a negative integer
  floating,
  string,
  array,
  object,
};

struct TextMember;

// One value of JSON text; offsets are bytes into the text, end exclusive.
struct TextNode {
  Kind kind = Kind::missing;
  bool complete = false;  // false: the text broke off inside this value
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string text;
  std::vector<TextNode> elements;
  std::vector<TextMember> members;  // in text order, repeated keys kept
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct TextMember {
  std::string key;
  std::size_t key_end = 0;  // just after the key's closing quote
  TextNode value;
};

struct TextDocument {
  static constexpr int kMaxDepth = 128;

  // Never fails: a syntax error is kept in syntax_error.
  static TextDocument parse(std::string_view text);

  std::string_view text;
  TextNode root;
  struct SyntaxError {
    std::string message;
    std::size_t offset;  // of the byte where reading stopped
  };
  std::optional<SyntaxError> syntax_error;
};

// A borrowed JSON value of a tree or of a TextDocument.
class View {
 public:
  explicit View(const nlohmann::json& tree) : tree_(&tree) {}
  explicit View(const TextNode& node) : node_(&node) {}

  Kind kind() const;
  bool complete() const;  // always true in a tree
  bool boolean() const;
  std::uint64_t unsigned_value() const;
  std::int64_t signed_value() const;
  double float_value() const;
  std::string_view string() const;

  std::size_t size() const;  // elements of an array, members of an object
  View element(std::size_t i) const;
  // In text order for text, in byte order of the keys for a tree.
  std::vector<struct ViewMember> members() const;

  std::size_t begin() const { return node_ ? node_->begin : 0; }
  std::size_t end() const { return node_ ? node_->end : 0; }

 private:
  const nlohmann::json* tree_ = nullptr;
  const TextNode* node_ = nullptr;
};

struct ViewMember {
  std::string_view key;
  std::size_t key_end;  // 0 in a tree
  View value;
};

// The value as the error texts name it: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string describe(View v);
// text in double quotes with backslash escapes.
std::string quoted(std::string_view text);

// Reads values, giving every error the position of the value in text mode.
class Reader {
 public:
  static Reader tree() { return Reader(nullptr); }
  static Reader text(const TextDocument& doc) { return Reader(&doc); }

  bool text_mode() const { return doc_ != nullptr; }

  // An error at a byte of the text; the position is added in text mode.
  Error at_byte(std::size_t offset, std::string message) const;
  // At a scalar's last byte or a container's opening bracket.
  Error at_value(View v, std::string message) const;
  // At a container's closing bracket.
  Error at_close(View v, std::string message) const;
  // The syntax error that ended the text.
  Error syntax() const;

  Error invalid_type(View v, std::string_view expected) const;
  Error invalid_length(View v, std::size_t n, std::string_view expected) const;
  Error unknown_variant(View at, std::string_view value, std::span<const std::string_view> names) const;
  // An array with more than max elements.
  Error too_long(View array, std::size_t max) const;

  // The syntax error when the text broke off inside v.
  Status require_complete(View v) const;
  // An unknown member's value: nothing to read, but it must be whole.
  Status skip(View v) const { return require_complete(v); }

  Result<std::string> string(View v) const;
  Result<std::optional<std::string>> optional_string(View v) const;
  Result<bool> boolean(View v) const;
  // An integer from 0 to max; type names it ("u16").
  Result<std::uint64_t> unsigned_int(View v, std::uint64_t max, std::string_view type) const;
  // A signed 64-bit integer ("i64"): no fraction, no exponent, in range.
  Result<std::int64_t> signed_int(View v) const;

  template <typename T, typename F>
  Result<std::vector<T>> list(View v, F&& read_element) const {
    if (v.kind() == Kind::missing) return syntax();
    if (v.kind() != Kind::array) return invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      Result<T> element = read_element(v.element(i));
      if (!element.has_value()) return std::move(element).error();
      out.push_back(std::move(element).value());
    }
    if (auto st = require_complete(v); !st.has_value()) return std::move(st).error();
    return out;
  }

 private:
  explicit Reader(const TextDocument* doc) : doc_(doc) {}
  const TextDocument* doc_;
};

// One field of a record: its key, whether it has no default, and how its
// value is read into the record.
template <typename T>
struct Field {
  std::string_view key;
  bool required;
  Status (*read)(const Reader&, View, T&);
};

// Reads a record from an object (by key, any order, unknown keys skipped, a
// repeated key refused) or an array (fields by position, missing ones at their
// defaults). record holds the defaults. length_expected is the expected text
// of a too-short array of a record with required fields, empty for a record
// whose every field has a default.
template <typename T, std::size_t N>
Result<T> read_record(const Reader& r, View v, const std::array<Field<T>, N>& fields,
                      std::string_view name, std::string_view length_expected, T record) {
  auto fail = [](Status st) { return std::move(st).error(); };
  if (v.kind() == Kind::missing) return r.syntax();
  if (v.kind() == Kind::object) {
    std::array<bool, N> seen{};
    for (const auto& m : v.members()) {
      std::size_t i = 0;
      while (i < N && fields[i].key != m.key) ++i;
      if (i == N) {
        if (auto st = r.skip(m.value); !st.has_value()) return fail(std::move(st));
        continue;
      }
      if (seen[i]) return r.at_byte(m.key_end - 1, "duplicate field `" + std::string(m.key) + "`");
      seen[i] = true;
      if (auto st = fields[i].read(r, m.value, record); !st.has_value()) return fail(std::move(st));
    }
    if (auto st = r.require_complete(v); !st.has_value()) return fail(std::move(st));
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].required && !seen[i]) {
        return r.at_close(v, "missing field `" + std::string(fields[i].key) + "`");
      }
    }
    return record;
  }
  if (v.kind() == Kind::array) {
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < n && i < N; ++i) {
      if (auto st = fields[i].read(r, v.element(i), record); !st.has_value()) return fail(std::move(st));
    }
    if (n > N) return r.too_long(v, N);
    if (auto st = r.require_complete(v); !st.has_value()) return fail(std::move(st));
    // A record with required fields needs every element, optional ones too.
    if (n < N && !length_expected.empty()) return r.invalid_length(v, n, length_expected);
    return record;
  }
  return r.invalid_type(v, "struct " + std::string(name));
}

// An enumeration written as an object tagged by a key ({"kind":"raw"}) or as
// an array whose first element is the tag (["raw"]). At most one case carries
// data: a text under the key "value" (["custom", "text"] in the array form).
struct TaggedEnum {
  std::string_view type_name;  // "UserAgent"
  std::string_view tag_key;    // "preset"
  std::span<const std::string_view> cases;
  std::optional<std::size_t> data_case;
  std::string_view data_case_name;  // "Custom", as error texts name it
};
struct Tagged {
  std::size_t index;
  std::string value;  // the data case's text
};
Result<Tagged> read_tagged(const Reader& r, View v, const TaggedEnum& e);

// An enumeration written as its name ("x_path"), or as an object whose one key
// is the name and whose value is null.
Result<std::size_t> read_name(const Reader& r, View v, std::span<const std::string_view> names);

}  // namespace pagewick_core::config::json_read
