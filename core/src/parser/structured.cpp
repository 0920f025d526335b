#include "pagewick_core/parser/structured.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "pagewick_core/parser/schema_rules.h"
#include "pagewick_core/text/chars.h"

namespace pagewick_core::parser::structured {
namespace {

std::string_view trim(std::string_view s) { return text::chars::trim_whitespace(s); }

void add_note(StructuredScan& scan, std::string note) {
  if (scan.notes.size() < kMaxNotes) scan.notes.push_back(std::move(note));
}

void add_type(StructuredScan& scan, std::string_view type) {
  type = trim(type);
  if (type.empty() || scan.types.size() >= kMaxTypes) return;
  if (std::ranges::find(scan.types, type) != scan.types.end()) return;
  scan.types.emplace_back(type);
}

// ---- JSON-LD ---------------------------------------------------------------
//
// A script is read with nlohmann's SAX parser (iterative, so nesting depth
// costs no stack) into a reduced tree that keeps what extraction looks at:
// containers, member names with whether their value is present, and "@type"
// strings. Scalars shrink to that one bit, so memory follows the number of
// containers and members, which kMaxJsonLdEntries caps; the walks over the
// tree use explicit stacks for the same reason. When the cap is reached the
// containers still open are marked incomplete: their members are not all
// known, so they give types but no items.

struct Member {
  std::string key;
  bool present = false;     // a number, a boolean, a non-blank string, a non-empty container
  std::int32_t child = -1;  // the container the value is, or -1
};

struct Container {
  bool is_object = false;
  bool complete = true;
  std::vector<std::string> types;      // objects: the "@type" strings, as written
  std::vector<Member> members;         // objects: by ascending key, one per key
  std::vector<std::int32_t> elements;  // arrays: the elements that are containers
};

class JsonLdReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return scalar(false, nullptr); }
  bool boolean(bool) override { return scalar(true, nullptr); }
  bool number_integer(number_integer_t) override { return scalar(true, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar(true, nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar(true, nullptr); }
  bool string(string_t& s) override { return scalar(!trim(s).empty(), &s); }
  bool binary(binary_t&) override { return scalar(true, nullptr); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override;
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& e) override {
    error_byte_ = position;
    number_overflow_ = e.id == 406;  // out_of_range: a number beyond a double
    return false;
  }

  const std::vector<Container>& tree() const { return nodes_; }
  bool truncated() const { return truncated_; }
  const std::optional<std::string>& duplicate_key() const { return duplicate_key_; }
  std::size_t error_byte() const { return error_byte_; }
  bool number_overflow() const { return number_overflow_; }

 private:
  struct Frame {
    std::int32_t node;                // the container, or -1 for an "@type" array
    std::int32_t owner;               // for an "@type" array: the object it types
    std::int32_t parent_member = -1;  // the member of the enclosing object this is the value of
    std::size_t children = 0;         // elements or keys seen
    std::int32_t pending_member = -1; // objects: the member whose value comes next
    bool pending_type = false;        // objects: the value of "@type" comes next
    int type_keys = 0;
  };

  bool take_entry();
  bool scalar(bool present, string_t* text);
  bool open(bool is_object);
  bool close();
  void settle(Container& object, const Frame& frame);

  std::vector<Container> nodes_;
  std::vector<Frame> stack_;
  std::size_t entries_ = 0;
  bool truncated_ = false;
  // A container that is not kept is still parsed; skip_depth_ counts the
  // containers open inside it, itself included.
  std::size_t skip_depth_ = 0;
  std::optional<std::string> duplicate_key_;
  std::size_t error_byte_ = 0;
  bool number_overflow_ = false;
};

bool JsonLdReader::take_entry() {
  if (entries_ < kMaxJsonLdEntries) {
    ++entries_;
    return true;
  }
  if (!truncated_) {
    truncated_ = true;
    for (const Frame& frame : stack_) nodes_[frame.node < 0 ? frame.owner : frame.node].complete = false;
  }
  return false;
}

bool JsonLdReader::key(string_t& k) {
  if (skip_depth_ > 0) return true;
  Frame& frame = stack_.back();
  ++frame.children;
  frame.pending_member = -1;
  frame.pending_type = k == "@type";
  if (frame.pending_type) {
    // A repeated "@type" replaces the earlier one, as a repeated key does.
    ++frame.type_keys;
    nodes_[frame.node].types.clear();
    return true;
  }
  if (!take_entry()) return true;
  auto& members = nodes_[frame.node].members;
  members.push_back({std::move(k)});
  frame.pending_member = static_cast<std::int32_t>(members.size() - 1);
  return true;
}

bool JsonLdReader::scalar(bool present, string_t* text) {
  if (skip_depth_ > 0 || stack_.empty()) return true;  // stack_ is empty for a lone scalar
  Frame& frame = stack_.back();
  if (frame.node < 0) {  // an element of an "@type" array
    if (text && take_entry()) nodes_[frame.owner].types.push_back(std::move(*text));
    return true;
  }
  Container& c = nodes_[frame.node];
  if (!c.is_object) {
    ++frame.children;
  } else if (frame.pending_type) {
    if (text && take_entry()) c.types.push_back(std::move(*text));
  } else if (frame.pending_member >= 0) {
    c.members[frame.pending_member].present = present;
  }
  return true;
}

bool JsonLdReader::open(bool is_object) {
  if (skip_depth_ > 0) {
    ++skip_depth_;
    return true;
  }
  Frame next{.node = static_cast<std::int32_t>(nodes_.size()), .owner = -1};
  if (!stack_.empty()) {
    Frame& frame = stack_.back();
    if (frame.node < 0) {  // a container inside an "@type" array is ignored
      skip_depth_ = 1;
      return true;
    }
    if (nodes_[frame.node].is_object) {
      if (frame.pending_type) {
        // Only an array of strings types an object; an object as "@type" types nothing.
        if (is_object) {
          skip_depth_ = 1;
        } else {
          stack_.push_back({.node = -1, .owner = frame.node});
        }
        return true;
      }
      if (frame.pending_member < 0 || !take_entry()) {
        skip_depth_ = 1;
        return true;
      }
      nodes_[frame.node].members[frame.pending_member].child = next.node;
      next.parent_member = frame.pending_member;
    } else {
      ++frame.children;
      if (!take_entry()) {
        skip_depth_ = 1;
        return true;
      }
      nodes_[frame.node].elements.push_back(next.node);
    }
  } else if (!take_entry()) {
    skip_depth_ = 1;
    return true;
  }
  nodes_.push_back({.is_object = is_object});
  stack_.push_back(next);
  return true;
}

bool JsonLdReader::close() {
  if (skip_depth_ > 0) {
    --skip_depth_;
    return true;
  }
  Frame frame = stack_.back();
  stack_.pop_back();
  if (frame.node < 0) return true;
  Container& c = nodes_[frame.node];
  if (c.is_object) settle(c, frame);
  if (frame.parent_member >= 0)
    nodes_[stack_.back().node].members[frame.parent_member].present = frame.children > 0;
  return true;
}

// Members by ascending key; of a repeated key the last value counts, as a
// map-based reader would keep it.
void JsonLdReader::settle(Container& object, const Frame& frame) {
  if (frame.type_keys > 1 && !duplicate_key_) duplicate_key_ = "@type";
  auto& m = object.members;
  std::ranges::stable_sort(m, {}, &Member::key);
  auto out = m.begin();
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (std::next(it) != m.end() && std::next(it)->key == it->key) {
      if (!duplicate_key_) duplicate_key_ = it->key;
      continue;
    }
    if (out != it) *out = std::move(*it);
    ++out;
  }
  m.erase(out, m.end());
}

// Visits the tree's objects in pre-order, members in ascending key order, and
// stops when visit returns false. skip_context leaves "@context" values out.
template <typename Visit>
void visit_objects(const std::vector<Container>& tree, bool skip_context, Visit visit) {
  if (tree.empty()) return;
  std::vector<std::int32_t> pending{0};
  while (!pending.empty()) {
    const Container& c = tree[pending.back()];
    pending.pop_back();
    if (c.is_object) {
      if (!visit(c)) return;
      for (auto it = c.members.rbegin(); it != c.members.rend(); ++it)
        if (it->child >= 0 && !(skip_context && it->key == "@context")) pending.push_back(it->child);
    } else {
      pending.insert(pending.end(), c.elements.rbegin(), c.elements.rend());
    }
  }
}

bool is_present(const Container& object, std::string_view property) {
  auto it = std::ranges::lower_bound(object.members, property, {}, &Member::key);
  return it != object.members.end() && it->key == property && it->present;
}

std::string join(std::span<const std::string_view> names) {
  std::string out;
  for (std::string_view name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

SdItem validated_item(const Container& object, const std::string& type) {
  SdItem item{.type = type, .format = kFormatJsonLd};
  const schema_rules::TypeRules* rules = schema_rules::rules_for(type);
  if (!rules) return item;
  for (std::string_view p : rules->required)
    if (!is_present(object, p)) item.errors.push_back("missing required property '" + std::string(p) + "'");
  if (!rules->one_of.empty() &&
      std::ranges::none_of(rules->one_of, [&](std::string_view p) { return is_present(object, p); }))
    item.errors.push_back("needs one of: " + join(rules->one_of));
  for (std::string_view p : rules->recommended)
    if (!is_present(object, p))
      item.warnings.push_back("missing recommended property '" + std::string(p) + "'");
  item.rich_result = item.errors.empty() && schema_rules::is_rich_result_type(type);
  return item;
}

// A key quoted in a note, cut short (at a character boundary) when long.
std::string quoted_key(std::string_view key) {
  constexpr std::size_t kMaxKeyBytes = 40;
  if (key.size() <= kMaxKeyBytes) return "\"" + std::string(key) + "\"";
  std::size_t end = kMaxKeyBytes;
  while (end > 0 && (static_cast<unsigned char>(key[end]) & 0xC0) == 0x80) --end;
  return "\"" + std::string(key.substr(0, end)) + "…\"";
}

// ---- The document ----------------------------------------------------------

bool has_attribute(const GumboElement& element, const char* name) {
  return gumbo_get_attribute(&element.attributes, name) != nullptr;
}

// script[type="application/ld+json"]; the value is compared ASCII
// case-insensitively, as HTML does for a type attribute in selectors.
bool is_jsonld_script(const GumboElement& element) {
  if (element.tag != GUMBO_TAG_SCRIPT) return false;
  const GumboAttribute* type = gumbo_get_attribute(&element.attributes, "type");
  return type && text::chars::equals_ascii_ci(type->value, "application/ld+json");
}

std::string script_text(const GumboElement& element) {
  std::string out;
  for (unsigned i = 0; i < element.children.length; ++i) {
    const auto* child = static_cast<const GumboNode*>(element.children.data[i]);
    if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_CDATA ||
        child->type == GUMBO_NODE_WHITESPACE)
      out += child->v.text.text;
  }
  return out;
}

// One microdata item per token of an "itemtype" value, named by the token's
// last path segment.
void add_microdata(std::string_view itemtype, StructuredScan& scan) {
  scan.has_microdata = true;
  text::chars::for_each_token(itemtype, text::chars::AsciiSet{}, [&](std::string_view token) {
    std::string_view name = token;
    if (auto slash = token.rfind('/'); slash != std::string_view::npos) name = token.substr(slash + 1);
    name = trim(name);
    if (name.empty()) return;
    add_type(scan, name);
    if (scan.items.size() < kMaxItems)
      scan.items.push_back({.type = std::string(name),
                            .format = kFormatMicrodata,
                            .rich_result = schema_rules::is_rich_result_type(name)});
  });
}

}  // namespace

StructuredScan extract(const GumboNode* document) {
  StructuredScan scan;
  // One walk in document order (an explicit stack: gumbo trees can be deep).
  // JSON-LD is read as it is met; microdata waits until every JSON-LD type and
  // item is in, since those come first.
  std::vector<std::string_view> itemtypes;
  std::vector<const GumboNode*> pending;
  if (document) pending.push_back(document);
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    const GumboVector* children = nullptr;
    if (node->type == GUMBO_NODE_DOCUMENT) {
      children = &node->v.document.children;
    } else if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
      const GumboElement& element = node->v.element;
      children = &element.children;
      if (is_jsonld_script(element)) add_jsonld(script_text(element), scan);
      if (const GumboAttribute* itemtype = gumbo_get_attribute(&element.attributes, "itemtype"))
        itemtypes.emplace_back(itemtype->value);
      if (!scan.has_rdfa) {
        scan.has_rdfa = has_attribute(element, "typeof") || has_attribute(element, "vocab") ||
                        has_attribute(element, "property");
      }
    }
    if (!children) continue;
    for (unsigned i = children->length; i-- > 0;)
      pending.push_back(static_cast<const GumboNode*>(children->data[i]));
  }
  for (std::string_view itemtype : itemtypes) add_microdata(itemtype, scan);
  return scan;
}

void add_jsonld(std::string_view script_text, StructuredScan& scan) {
  scan.has_jsonld = true;
  const std::string script = "JSON-LD script " + std::to_string(++scan.jsonld_scripts);
  if (trim(script_text).empty()) {
    scan.jsonld_invalid = true;
    add_note(scan, script + " is empty");
    return;
  }
  JsonLdReader reader;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(script_text, &reader);
  } catch (const std::exception&) {
    // Only allocation can fail here (the reader reports parse errors as values).
    scan.jsonld_invalid = true;
    add_note(scan, script + " could not be read");
    return;
  }
  if (!parsed) {
    scan.jsonld_invalid = true;
    add_note(scan, script +
                       (reader.number_overflow() ? " has a number out of range" : " is not valid JSON") +
                       " (at byte " + std::to_string(reader.error_byte()) + ")");
    return;
  }
  if (reader.duplicate_key())
    add_note(scan, script + " repeats the key " + quoted_key(*reader.duplicate_key()) +
                       " in an object; the last value counts");
  if (reader.truncated())
    add_note(scan, script + " holds more than " + std::to_string(kMaxJsonLdEntries) +
                       " values; items come from the objects read in full before that");

  const auto& tree = reader.tree();
  visit_objects(tree, false, [&](const Container& object) {
    for (const auto& type : object.types) add_type(scan, type);
    return scan.types.size() < kMaxTypes;
  });
  visit_objects(tree, true, [&](const Container& object) {
    if (!object.complete) return true;
    for (const auto& type : object.types)
      if (scan.items.size() < kMaxItems) scan.items.push_back(validated_item(object, type));
    return scan.items.size() < kMaxItems;
  });
}

}  // namespace pagewick_core::parser::structured
