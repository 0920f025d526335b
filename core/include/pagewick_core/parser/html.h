#pragma once
// HTML documents: one gumbo parse per page, and the tree walks that page
// analysis, structured data and custom extraction share.
//
// Document::parse never fails: gumbo repairs any markup, and the parse
// budget (parser/budget.h) cuts what would cost more than a page may. The
// tree is read-only; a Document may be read from several threads at once but
// is used by one at a time in practice (one page, one worker).
//
// Names follow the HTML parser: element tags are GumboTag values, compared
// without regard to namespace unless a function says otherwise (as CSS type
// selectors do); attributes are looked up by name in no namespace, so an
// SVG "xlink:href" is not an "href".

#include <gumbo.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pagewick_core/parser/budget.h"

namespace pagewick_core::parser::html {

struct ParseLimits {
  budget::Limits budget;  // nodes and tree-building steps, estimated before parsing
  // Memory the tree may hold and processor time the tree builder may take,
  // enforced while parsing: backstops for what the estimate misses. Past
  // either, the tree is built again from half as much text.
  std::size_t max_tree_bytes = 128 * 1024 * 1024;
  std::uint32_t max_parse_cpu_ms = 2000;
};

class Document {
 public:
  // Parses an HTML text (UTF-8; invalid bytes and NULs are repaired) within
  // the limits, building the tree from a prefix of the text where the whole
  // would exceed them. The document keeps its own copy of what it parsed.
  static Document parse(std::string_view html, const ParseLimits& limits = {});
  // The same, without the copy where the text needs no change (a big page's
  // body is megabytes): the document may point into `html`, which must
  // outlive it.
  static Document parse_in_place(std::string_view html, const ParseLimits& limits = {});
  // The same, also without a copy where the text does need one (noscript
  // content, which is read as text): `html` may be changed while this runs,
  // and holds what it held again when it returns. No other thread may read
  // it meanwhile.
  static Document parse_in_place_writable(std::string& html, const ParseLimits& limits = {});

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  // The document node; its element children hold the html element.
  const GumboNode* node() const;
  // The html element (always present).
  const GumboNode* root() const;
  // True when the parse budget cut the text: the tree holds only what the
  // first parsed_bytes() bytes build.
  bool truncated() const;
  std::size_t parsed_bytes() const;
  // Memory the parsed tree holds, in bytes.
  std::size_t memory_bytes() const;

 private:
  struct Tree;
  explicit Document(std::unique_ptr<Tree> tree);
  static Document parse(std::string_view html, const ParseLimits& limits, bool in_place, char* writable = nullptr);
  std::unique_ptr<Tree> tree_;
};

// --- Nodes -----------------------------------------------------------------

inline bool is_element(const GumboNode* n) {
  return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE;
}
// Text, white space and CDATA nodes; comments are not text.
inline bool is_text(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE ||
         n->type == GUMBO_NODE_CDATA;
}
// An element with that tag, in any namespace.
inline bool is_tag(const GumboNode* n, GumboTag tag) {
  return is_element(n) && n->v.element.tag == tag;
}
// An element with that tag in the HTML namespace.
inline bool is_html_tag(const GumboNode* n, GumboTag tag) {
  return is_tag(n, tag) && n->v.element.tag_namespace == GUMBO_NAMESPACE_HTML;
}

// Inline, as the ones below: every walk asks them of every node.
inline std::span<GumboNode* const> children(const GumboNode* n) {
  const GumboVector* v = nullptr;
  if (n->type == GUMBO_NODE_DOCUMENT) {
    v = &n->v.document.children;
  } else if (is_element(n)) {
    v = &n->v.element.children;
  } else {
    return {};
  }
  return {reinterpret_cast<GumboNode* const*>(v->data), v->length};
}

// The value of an attribute in no namespace (names are lower case, as the
// parser stores them); nullopt when absent.
std::optional<std::string_view> attribute(const GumboNode* element, std::string_view name);
bool has_attribute(const GumboNode* element, std::string_view name);

// The element's name: ASCII lower case, except SVG names that the parser
// adjusts ("foreignObject").
std::string local_name(const GumboNode* element);

// Visits the nodes below `root` (not root itself) in document order. `enter`
// is called for every node and returns whether to descend into it; `leave`
// is called after the children of every element descended into. No
// recursion, so any depth is fine.
template <class Enter, class Leave>
void walk(const GumboNode* root, Enter&& enter, Leave&& leave);

// The same, with `enter` alone.
template <class Enter>
void walk(const GumboNode* root, Enter&& enter) {
  walk(root, std::forward<Enter>(enter), [](const GumboNode*) {});
}

namespace detail {

constexpr std::array<bool, GUMBO_TAG_LAST + 1> tag_set(std::initializer_list<GumboTag> tags) {
  std::array<bool, GUMBO_TAG_LAST + 1> set{};
  for (GumboTag t : tags) set[t] = true;
  return set;
}

// Elements a browser's style sheet lays out as blocks, list items, table
// parts or line breaks.
inline constexpr auto kSeparating = tag_set({
    GUMBO_TAG_ADDRESS, GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BODY,
    GUMBO_TAG_BR, GUMBO_TAG_CAPTION, GUMBO_TAG_CENTER, GUMBO_TAG_DD, GUMBO_TAG_DETAILS,
    GUMBO_TAG_DIR, GUMBO_TAG_DIV, GUMBO_TAG_DL, GUMBO_TAG_DT, GUMBO_TAG_FIELDSET,
    GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE, GUMBO_TAG_FOOTER, GUMBO_TAG_FORM, GUMBO_TAG_H1,
    GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6, GUMBO_TAG_HEADER,
    GUMBO_TAG_HGROUP, GUMBO_TAG_HR, GUMBO_TAG_HTML, GUMBO_TAG_LEGEND, GUMBO_TAG_LI,
    GUMBO_TAG_LISTING, GUMBO_TAG_MAIN, GUMBO_TAG_MENU, GUMBO_TAG_NAV, GUMBO_TAG_OL,
    GUMBO_TAG_OPTGROUP, GUMBO_TAG_OPTION, GUMBO_TAG_P, GUMBO_TAG_PLAINTEXT, GUMBO_TAG_PRE,
    GUMBO_TAG_SECTION, GUMBO_TAG_SUMMARY, GUMBO_TAG_TABLE, GUMBO_TAG_TBODY, GUMBO_TAG_TD,
    GUMBO_TAG_TFOOT, GUMBO_TAG_TH, GUMBO_TAG_THEAD, GUMBO_TAG_TR, GUMBO_TAG_UL, GUMBO_TAG_XMP,
});

inline constexpr auto kHiding = tag_set({GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE, GUMBO_TAG_TEMPLATE, GUMBO_TAG_NOSCRIPT});

}  // namespace detail

// Whether a browser lays the text on either side of the element out apart:
// a line break or a block (or table cell) boundary, so the words around it
// are separate words.
inline bool separates_words(const GumboNode* element) {
  return is_element(element) && element->v.element.tag_namespace == GUMBO_NAMESPACE_HTML &&
         detail::kSeparating[element->v.element.tag];
}

// Whether the element's content is never shown as text: script, style,
// template, and noscript (whose content a browser running scripts reads as
// text it does not show).
inline bool hides_content(const GumboNode* element) {
  return is_element(element) && element->v.element.tag_namespace == GUMBO_NAMESPACE_HTML &&
         detail::kHiding[element->v.element.tag];
}

// The text a reader sees in the node, as a browser's innerText gives its
// words: the texts below it in tree order, a space at line breaks and block
// boundaries ("Foo<br>Bar" gives "Foo Bar", "Foo<b>Bar</b>" "FooBar"),
// nothing of hidden content, whitespace collapsed.
std::string element_text(const GumboNode* node);

// --- Page-level readings ---------------------------------------------------

// The non-empty element texts of the elements with that tag, in document order.
std::vector<std::string> select_texts(const Document& doc, GumboTag tag);
// The same for several tags in one walk: the texts of tags[i] at [i].
std::vector<std::vector<std::string>> select_texts(const Document& doc, std::span<const GumboTag> tags);

// The main text of the page: the visible text of its main content, or of the
// whole page without its header, footer, navigation and sidebars.
std::string extract_main_text(const Document& doc);

// Robots directives of a meta robots content or an X-Robots-Tag value: split
// at "," and at whitespace, ASCII lower-cased, empty pieces dropped.
std::vector<std::string> split_directives(std::string_view text);

// --- Template definitions --------------------------------------------------

template <class Enter, class Leave>
void walk(const GumboNode* root, Enter&& enter, Leave&& leave) {
  struct Frame {
    const GumboNode* node;
    std::size_t next;
  };
  std::vector<Frame> stack;
  stack.push_back({root, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    std::span<GumboNode* const> kids = children(top.node);
    if (top.next == kids.size()) {
      if (top.node != root) leave(top.node);
      stack.pop_back();
      continue;
    }
    const GumboNode* child = kids[top.next++];
    if (enter(child) && (is_element(child) || child->type == GUMBO_NODE_DOCUMENT)) {
      stack.push_back({child, 0});
    }
  }
}

}  // namespace pagewick_core::parser::html

namespace pagewick_core::parser {

// The main text of an HTML text (parses it first).
std::string main_text(std::string_view html);

}  // namespace pagewick_core::parser
