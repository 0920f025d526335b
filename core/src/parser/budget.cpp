#include "pagewick_core/parser/budget.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "pagewick_core/text/chars.h"

// The replay follows the tree-construction rules of the HTML standard as
// gumbo implements them, with one guiding principle: wherever it does not
// model a rule exactly, it errs towards a deeper stack and more nodes, never
// fewer, so the estimate stays an upper bound of what gumbo builds. Pages the
// replay overrates are merely cut earlier; pages it underrated could stall.

namespace pagewick_core::parser::budget {
namespace {

enum Flag : std::uint16_t {
  kVoid = 1 << 0,           // never pushed on the stack
  kRawText = 1 << 1,        // content up to the matching end tag is text
  kFormatting = 1 << 2,     // enters the list of active formatting elements
  kSpecial = 1 << 3,        // stops the walk of an unmatched end tag
  kScope = 1 << 4,          // bounds "has an element in scope"
  kClosesP = 1 << 5,        // a start tag that closes an open p first
  kMarker = 1 << 6,         // pushes a marker on the formatting list
  kBlockEnd = 1 << 7,       // end tag pops to the element when in scope
  kReconstructs = 1 << 8,   // start tag re-opens closed formatting elements
};

using TagFlags = std::array<std::uint16_t, GUMBO_TAG_LAST + 1>;

constexpr void mark(TagFlags& f, std::uint16_t flag, std::initializer_list<GumboTag> tags) {
  for (GumboTag t : tags) f[t] |= flag;
}

constexpr TagFlags make_flags() {
  TagFlags f{};
  mark(f, kVoid, {GUMBO_TAG_AREA, GUMBO_TAG_BASE, GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND,
                  GUMBO_TAG_BR, GUMBO_TAG_COL, GUMBO_TAG_EMBED, GUMBO_TAG_FRAME, GUMBO_TAG_HR,
                  GUMBO_TAG_IMG, GUMBO_TAG_IMAGE, GUMBO_TAG_INPUT, GUMBO_TAG_KEYGEN,
                  GUMBO_TAG_LINK, GUMBO_TAG_META, GUMBO_TAG_PARAM, GUMBO_TAG_SOURCE,
                  GUMBO_TAG_TRACK, GUMBO_TAG_WBR, GUMBO_TAG_ISINDEX, GUMBO_TAG_MENUITEM});
  mark(f, kRawText, {GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE, GUMBO_TAG_TITLE, GUMBO_TAG_TEXTAREA,
                     GUMBO_TAG_XMP, GUMBO_TAG_IFRAME, GUMBO_TAG_NOEMBED, GUMBO_TAG_NOFRAMES});
  mark(f, kFormatting, {GUMBO_TAG_A, GUMBO_TAG_B, GUMBO_TAG_BIG, GUMBO_TAG_CODE, GUMBO_TAG_EM,
                        GUMBO_TAG_FONT, GUMBO_TAG_I, GUMBO_TAG_NOBR, GUMBO_TAG_S,
                        GUMBO_TAG_SMALL, GUMBO_TAG_STRIKE, GUMBO_TAG_STRONG, GUMBO_TAG_TT,
                        GUMBO_TAG_U});
  mark(f, kSpecial,
       {GUMBO_TAG_ADDRESS, GUMBO_TAG_APPLET, GUMBO_TAG_AREA, GUMBO_TAG_ARTICLE,
        GUMBO_TAG_ASIDE, GUMBO_TAG_BASE, GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND,
        GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BODY, GUMBO_TAG_BR, GUMBO_TAG_BUTTON,
        GUMBO_TAG_CAPTION, GUMBO_TAG_CENTER, GUMBO_TAG_COL, GUMBO_TAG_COLGROUP,
        GUMBO_TAG_MENUITEM, GUMBO_TAG_DD, GUMBO_TAG_DETAILS, GUMBO_TAG_DIR, GUMBO_TAG_DIV,
        GUMBO_TAG_DL, GUMBO_TAG_DT, GUMBO_TAG_EMBED, GUMBO_TAG_FIELDSET,
        GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE, GUMBO_TAG_FOOTER, GUMBO_TAG_FORM,
        GUMBO_TAG_FRAME, GUMBO_TAG_FRAMESET, GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3,
        GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6, GUMBO_TAG_HEAD, GUMBO_TAG_HEADER,
        GUMBO_TAG_HGROUP, GUMBO_TAG_HR, GUMBO_TAG_HTML, GUMBO_TAG_IFRAME, GUMBO_TAG_IMG,
        GUMBO_TAG_INPUT, GUMBO_TAG_ISINDEX, GUMBO_TAG_LI, GUMBO_TAG_LINK, GUMBO_TAG_LISTING,
        GUMBO_TAG_MAIN, GUMBO_TAG_MARQUEE, GUMBO_TAG_MENU, GUMBO_TAG_META, GUMBO_TAG_NAV,
        GUMBO_TAG_NOEMBED, GUMBO_TAG_NOFRAMES, GUMBO_TAG_NOSCRIPT, GUMBO_TAG_OBJECT,
        GUMBO_TAG_OL, GUMBO_TAG_P, GUMBO_TAG_PARAM, GUMBO_TAG_PLAINTEXT, GUMBO_TAG_PRE,
        GUMBO_TAG_SCRIPT, GUMBO_TAG_SECTION, GUMBO_TAG_SELECT, GUMBO_TAG_SOURCE,
        GUMBO_TAG_STYLE, GUMBO_TAG_SUMMARY, GUMBO_TAG_TABLE, GUMBO_TAG_TBODY, GUMBO_TAG_TD,
        GUMBO_TAG_TEMPLATE, GUMBO_TAG_TEXTAREA, GUMBO_TAG_TFOOT, GUMBO_TAG_TH,
        GUMBO_TAG_THEAD, GUMBO_TAG_TITLE, GUMBO_TAG_TR, GUMBO_TAG_TRACK, GUMBO_TAG_UL,
        GUMBO_TAG_WBR, GUMBO_TAG_XMP, GUMBO_TAG_KEYGEN});
  mark(f, kScope, {GUMBO_TAG_APPLET, GUMBO_TAG_CAPTION, GUMBO_TAG_HTML, GUMBO_TAG_TABLE,
                   GUMBO_TAG_TD, GUMBO_TAG_TH, GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT,
                   GUMBO_TAG_TEMPLATE});
  mark(f, kClosesP,
       {GUMBO_TAG_ADDRESS, GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE, GUMBO_TAG_BLOCKQUOTE,
        GUMBO_TAG_CENTER, GUMBO_TAG_DETAILS, GUMBO_TAG_DIR, GUMBO_TAG_DIV, GUMBO_TAG_DL,
        GUMBO_TAG_FIELDSET, GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE, GUMBO_TAG_FOOTER,
        GUMBO_TAG_HEADER, GUMBO_TAG_HGROUP, GUMBO_TAG_MAIN, GUMBO_TAG_MENU, GUMBO_TAG_NAV,
        GUMBO_TAG_OL, GUMBO_TAG_P, GUMBO_TAG_SECTION, GUMBO_TAG_SUMMARY, GUMBO_TAG_UL,
        GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6,
        GUMBO_TAG_PRE, GUMBO_TAG_LISTING, GUMBO_TAG_FORM, GUMBO_TAG_LI, GUMBO_TAG_DD,
        GUMBO_TAG_DT, GUMBO_TAG_PLAINTEXT, GUMBO_TAG_TABLE, GUMBO_TAG_HR, GUMBO_TAG_XMP});
  mark(f, kMarker, {GUMBO_TAG_TD, GUMBO_TAG_TH, GUMBO_TAG_CAPTION, GUMBO_TAG_APPLET,
                    GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT, GUMBO_TAG_TEMPLATE});
  mark(f, kBlockEnd,
       {GUMBO_TAG_ADDRESS, GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE, GUMBO_TAG_BLOCKQUOTE,
        GUMBO_TAG_BUTTON, GUMBO_TAG_CENTER, GUMBO_TAG_DETAILS, GUMBO_TAG_DIR, GUMBO_TAG_DIV,
        GUMBO_TAG_DL, GUMBO_TAG_FIELDSET, GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE,
        GUMBO_TAG_FOOTER, GUMBO_TAG_HEADER, GUMBO_TAG_HGROUP, GUMBO_TAG_LISTING,
        GUMBO_TAG_MAIN, GUMBO_TAG_MENU, GUMBO_TAG_NAV, GUMBO_TAG_OL, GUMBO_TAG_PRE,
        GUMBO_TAG_SECTION, GUMBO_TAG_SUMMARY, GUMBO_TAG_UL, GUMBO_TAG_FORM, GUMBO_TAG_DD,
        GUMBO_TAG_DT, GUMBO_TAG_APPLET, GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT,
        GUMBO_TAG_TABLE, GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT, GUMBO_TAG_TR,
        GUMBO_TAG_TD, GUMBO_TAG_TH, GUMBO_TAG_CAPTION, GUMBO_TAG_COLGROUP,
        GUMBO_TAG_SELECT, GUMBO_TAG_TEMPLATE, GUMBO_TAG_LI});
  // Every start tag that is not one of the block or table tags above runs
  // "reconstruct the active formatting elements" first; marking too many only
  // overrates.
  for (int t = 0; t <= GUMBO_TAG_LAST; ++t) {
    if (!(f[t] & (kClosesP | kRawText))) f[t] |= kReconstructs;
  }
  for (GumboTag t : {GUMBO_TAG_HTML, GUMBO_TAG_HEAD, GUMBO_TAG_BODY, GUMBO_TAG_TBODY,
                     GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT, GUMBO_TAG_TR, GUMBO_TAG_TD, GUMBO_TAG_TH,
                     GUMBO_TAG_CAPTION, GUMBO_TAG_COLGROUP, GUMBO_TAG_COL, GUMBO_TAG_FRAMESET,
                     GUMBO_TAG_FRAME, GUMBO_TAG_TEMPLATE, GUMBO_TAG_META, GUMBO_TAG_LINK,
                     GUMBO_TAG_BASE}) {
    f[t] &= static_cast<std::uint16_t>(~kReconstructs);
  }
  return f;
}

constexpr TagFlags kFlags = make_flags();

bool has(GumboTag t, std::uint16_t flag) { return (kFlags[t] & flag) != 0; }

bool is_heading(GumboTag t) { return t >= GUMBO_TAG_H1 && t <= GUMBO_TAG_H6; }

using text::chars::equals_ascii_ci;

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

GumboTag tag_of(std::string_view name) {
  if (name.size() > 32) return GUMBO_TAG_UNKNOWN;
  return gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size()));
}

// Steps over one attribute (name, and value if any) starting at html[i],
// which is neither whitespace, '/' nor '>'. Returns the index after it, or
// npos when the text ends inside a quoted value; `name` gets the name.
std::size_t skip_attribute(std::string_view html, std::size_t i, std::string_view& name) {
  std::size_t n = html.size();
  std::size_t start = i++;  // the first character may be '='
  while (i < n && !is_space(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=') ++i;
  name = html.substr(start, i - start);
  std::size_t after_name = i;
  while (i < n && is_space(html[i])) ++i;
  if (i >= n || html[i] != '=') return after_name;
  ++i;
  while (i < n && is_space(html[i])) ++i;
  if (i < n && (html[i] == '"' || html[i] == '\'')) {
    const void* q = std::memchr(html.data() + i + 1, html[i], n - i - 1);
    if (q == nullptr) return std::string_view::npos;
    return static_cast<std::size_t>(static_cast<const char*>(q) - html.data()) + 1;
  }
  while (i < n && !is_space(html[i]) && html[i] != '>') ++i;
  return i;
}

// Whether a tag's attribute text names one of the attributes.
bool has_attribute(std::string_view attrs, std::initializer_list<std::string_view> names) {
  std::size_t i = 0;
  while (i < attrs.size()) {
    if (is_space(attrs[i]) || attrs[i] == '/') {
      ++i;
      continue;
    }
    std::string_view name;
    i = skip_attribute(attrs, i, name);
    for (std::string_view want : names) {
      if (equals_ascii_ci(name, want)) return true;
    }
  }
  return false;
}

struct Open {
  GumboTag tag;
  bool foreign;            // SVG or MathML
  bool math = false;       // MathML
  std::int32_t fmt;        // index in the formatting list, or -1
  std::string_view name;   // as written; compared for unknown tags
  std::size_t level = 0;   // depth in the tree, html being 1
  bool form_pointer = false;  // the form the form element pointer holds
};

struct Formatting {
  GumboTag tag = GUMBO_TAG_UNKNOWN;
  std::string_view attrs;  // raw attribute text: equal texts mean equal attributes
  bool marker = false;
  bool on_stack = false;
  bool removed = false;
};

// The replayed tree builder: one call per token; the caller checks the totals
// after each.
class Replay {
 public:
  std::size_t nodes = 3;  // html, head and body are always created
  std::uint64_t work = 0;
  std::size_t max_depth = 2;
  // Set at a token gumbo 0.10.1 cannot survive. Its tree builder picks the
  // insertion mode from tag names without looking at namespaces, so an SVG
  // or MathML element named like a table part, select or template can make
  // it pop the stack of open elements empty and abort the process
  // ("<table><math><select><mi><select><tr>",
  // "<svg><tr><foreignObject><select></select><td><caption>…</body>").
  // No real SVG or MathML uses these names; the text is cut before the tag.
  bool hazard = false;

  // The length of the scans a token may cost: the stack, or the tree path to
  // the current node where elements left the stack but not the tree.
  std::size_t depth() const { return std::max(stack_.size() + 2, level()); }
  bool top_foreign() const { return foreign_ > 0 && !stack_.empty() && stack_.back().foreign; }
  // Start tags and text follow the foreign rules unless the current node is
  // an integration point, whose children are HTML again.
  bool in_foreign() const { return top_foreign() && !is_integration_point(stack_.back()); }

  void text() {
    ++nodes;
    work += 1 + depth();
    reconstruct();
    leaf();
  }

  void comment() {
    ++nodes;
    work += 1 + depth();
    leaf();
  }

  enum class After { markup, raw_text, plaintext };

  // Replays a start tag; says how the tokenizer reads on after it.
  After start_tag(GumboTag t, std::string_view name, std::string_view attrs, bool self_closing) {
    ++nodes;  // also for tags the builder ignores: an overrating
    work += 1 + depth();
    if (in_foreign()) {
      bool font_breakout = t == GUMBO_TAG_FONT && has_attribute(attrs, {"color", "face", "size"});
      if (!breaks_out(t) && !font_breakout) {
        if (confuses_modes(t)) {
          hazard = true;
          return After::markup;
        }
        if (self_closing) {
          leaf();
        } else {
          push(t, name, true, stack_.back().math);
        }
        return After::markup;
      }
      pop_foreign();
    }
    if (in_select()) {
      switch (t) {
        case GUMBO_TAG_OPTION: case GUMBO_TAG_OPTGROUP: case GUMBO_TAG_SCRIPT:
        case GUMBO_TAG_TEMPLATE:
          break;
        case GUMBO_TAG_SELECT:
          pop_select();
          return After::markup;
        case GUMBO_TAG_INPUT: case GUMBO_TAG_KEYGEN: case GUMBO_TAG_TEXTAREA:
          pop_select();
          break;
        case GUMBO_TAG_CAPTION: case GUMBO_TAG_TABLE: case GUMBO_TAG_TBODY: case GUMBO_TAG_TFOOT:
        case GUMBO_TAG_THEAD: case GUMBO_TAG_TR: case GUMBO_TAG_TD: case GUMBO_TAG_TH:
          if (!select_in_table()) return After::markup;
          pop_select();
          break;
        default:
          return After::markup;  // ignored inside a select
      }
    }
    switch (t) {
      case GUMBO_TAG_FRAMESET:
        // Either ignored or the start of a frameset page, where gumbo ignores
        // nearly everything; reading all that follows as markup overrates both.
        no_raw_text_ = true;
        push(GUMBO_TAG_UNKNOWN, name, false);
        return After::markup;
      case GUMBO_TAG_FORM:
        if (form_open_ && templates_ == 0) return After::markup;  // ignored
        if (templates_ == 0) form_open_ = true;
        if (in_table_context()) {
          leaf();  // inserted and at once popped again; the pointer stays set
          return After::markup;
        }
        close_p();
        push(t, name, false);
        stack_.back().form_pointer = templates_ == 0;
        return After::markup;
      case GUMBO_TAG_HTML:
      case GUMBO_TAG_HEAD:
      case GUMBO_TAG_BODY:
        return After::markup;  // merged into the element that exists
      case GUMBO_TAG_ISINDEX:
        nodes += 6;  // expands into a form holding rules and a label with an input
        leaf(3);
        return After::markup;
      case GUMBO_TAG_TABLE:
        // A table closes an open p only in no-quirks documents; leaving the p
        // open is right for the others and overrates the rest.
        if (in_table_context()) pop_to_nearest({GUMBO_TAG_TABLE}, /*inclusive=*/true);
        push(t, name, false);
        return After::markup;
      case GUMBO_TAG_TBODY:
      case GUMBO_TAG_THEAD:
      case GUMBO_TAG_TFOOT:
      case GUMBO_TAG_CAPTION:
      case GUMBO_TAG_COLGROUP:
      case GUMBO_TAG_TR:
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TH:
        table_part(t, name);
        return After::markup;
      case GUMBO_TAG_LI:
      case GUMBO_TAG_DD:
      case GUMBO_TAG_DT:
        close_list_item(t);
        close_p();
        push(t, name, false);
        return After::markup;
      case GUMBO_TAG_A:
        // An open a is closed first, and taken off the stack and the list
        // even where the adoption agency leaves it.
        if (std::int32_t i = active_formatting(GUMBO_TAG_A); i >= 0) {
          formatting_end(i);
          remove_from_stack(i);
          if (static_cast<std::size_t>(i) < fmts_.size()) remove_formatting(static_cast<std::size_t>(i));
        }
        break;
      case GUMBO_TAG_NOBR:
        reconstruct();
        if (std::int32_t i = active_formatting(GUMBO_TAG_NOBR); i >= 0) formatting_end(i);
        break;
      case GUMBO_TAG_BUTTON:
        if (std::int32_t i = find_in_scope(GUMBO_TAG_BUTTON, 0); i >= 0) pop_from(i);
        break;
      case GUMBO_TAG_OPTION:
        if (!stack_.empty() && stack_.back().tag == GUMBO_TAG_OPTION) pop_from(stack_.size() - 1);
        break;
      case GUMBO_TAG_OPTGROUP:
        if (!stack_.empty() && stack_.back().tag == GUMBO_TAG_OPTION) pop_from(stack_.size() - 1);
        if (!stack_.empty() && stack_.back().tag == GUMBO_TAG_OPTGROUP) pop_from(stack_.size() - 1);
        break;
      default:
        break;
    }
    if (has(t, kClosesP)) {
      close_p();
      if (is_heading(t) && !stack_.empty() && is_heading(stack_.back().tag) &&
          !stack_.back().foreign) {
        pop_from(stack_.size() - 1);
      }
    }
    if (has(t, kReconstructs)) reconstruct();
    // With scripting on, a noscript element's content is text too (gumbo,
    // which parses as if it were off, gets it emptied: see html.cpp).
    if ((has(t, kRawText) || t == GUMBO_TAG_NOSCRIPT) && !no_raw_text_) {
      // Closed by the end tag that ends its text; the tokenizer consumes both.
      ++nodes;  // the text
      leaf(2);
      return After::raw_text;
    }
    if (has(t, kVoid)) {
      leaf();
      return After::markup;
    }
    if ((t == GUMBO_TAG_SVG || t == GUMBO_TAG_MATH) && self_closing) {
      leaf();
      return After::markup;
    }
    push(t, name, t == GUMBO_TAG_SVG || t == GUMBO_TAG_MATH, t == GUMBO_TAG_MATH);
    if (has(t, kFormatting)) add_formatting(t, attrs);
    if (t == GUMBO_TAG_PLAINTEXT && !no_raw_text_) return After::plaintext;
    return After::markup;
  }

  void end_tag(GumboTag t, std::string_view name) {
    work += 1 + depth();
    if (top_foreign()) {
      // Foreign elements close by name, down to the first HTML element.
      for (std::size_t i = stack_.size(); i-- > 0;) {
        ++work;
        const Open& e = stack_[i];
        if (!e.foreign) break;
        if (same_element(e, t, name)) {
          pop_from(i);
          return;
        }
      }
    }
    if (in_select()) {
      switch (t) {
        case GUMBO_TAG_SELECT:
          pop_select();
          return;
        case GUMBO_TAG_OPTION: case GUMBO_TAG_OPTGROUP: case GUMBO_TAG_TEMPLATE:
          break;
        case GUMBO_TAG_CAPTION: case GUMBO_TAG_TABLE: case GUMBO_TAG_TBODY: case GUMBO_TAG_TFOOT:
        case GUMBO_TAG_THEAD: case GUMBO_TAG_TR: case GUMBO_TAG_TD: case GUMBO_TAG_TH:
          if (!select_in_table()) return;
          pop_select();
          break;
        default:
          return;  // ignored inside a select
      }
    }
    switch (t) {
      case GUMBO_TAG_HTML:
      case GUMBO_TAG_HEAD:
      case GUMBO_TAG_BODY:
        return;
      case GUMBO_TAG_BR:
        ++nodes;
        leaf();
        return;
      case GUMBO_TAG_P:
        if (std::int32_t i = find_in_scope(GUMBO_TAG_P, kButtonScope); i >= 0) {
          pop_from(static_cast<std::size_t>(i));
        } else {
          ++nodes;  // an empty p is inserted
          leaf();
        }
        return;
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6:
        if (std::int32_t i = find_heading_in_scope(); i >= 0) pop_from(static_cast<std::size_t>(i));
        return;
      case GUMBO_TAG_OPTION:
      case GUMBO_TAG_OPTGROUP:
        if (!stack_.empty() && stack_.back().tag == t) pop_from(stack_.size() - 1);
        return;
      case GUMBO_TAG_TEMPLATE:
        // Closes the nearest template, whatever lies above it.
        for (std::size_t i = stack_.size(); i-- > 0;) {
          ++work;
          if (stack_[i].tag == GUMBO_TAG_TEMPLATE && !stack_[i].foreign) {
            pop_from(i);
            clear_to_marker();
            break;
          }
        }
        return;
      case GUMBO_TAG_FORM:
        // Acts only on the form the form element pointer holds (none is
        // set inside templates), and takes only the form off the stack:
        // what is open inside it stays open.
        if (!form_open_) return;
        form_open_ = false;
        for (std::size_t i = stack_.size(); i-- > 0;) {
          ++work;
          if (stack_[i].form_pointer) {
            // In scope: the elements with optional end tags above it close,
            // then the form alone leaves the stack.
            generate_implied_end_tags();
            for (std::size_t k = stack_.size(); k-- > 0;) {
              if (stack_[k].form_pointer) {
                erase_at(k);
                break;
              }
            }
            break;
          }
          if (bounds_scope(stack_[i], 0)) break;
        }
        return;
      default:
        break;
    }
    if (has(t, kFormatting)) {
      if (std::int32_t i = active_formatting(t); i >= 0) {
        formatting_end(i);
        return;
      }
    } else if (has(t, kBlockEnd)) {
      std::uint16_t scope = t == GUMBO_TAG_LI ? kListScope : 0;
      if (t == GUMBO_TAG_TABLE || t == GUMBO_TAG_TBODY || t == GUMBO_TAG_THEAD ||
          t == GUMBO_TAG_TFOOT || t == GUMBO_TAG_TR || t == GUMBO_TAG_TD || t == GUMBO_TAG_TH ||
          t == GUMBO_TAG_CAPTION || t == GUMBO_TAG_TEMPLATE || t == GUMBO_TAG_SELECT) {
        scope = kTableScope;
      }
      if (std::int32_t i = find_in_scope(t, scope); i >= 0) {
        // Closing a cell, a caption, an applet, marquee, object or template
        // clears the formatting list back to its marker.
        if (pop_from(static_cast<std::size_t>(i)) || has(t, kMarker)) clear_to_marker();
      }
      return;
    }
    any_other_end(t, name);
  }

 private:
  static constexpr std::uint16_t kButtonScope = 1;
  static constexpr std::uint16_t kListScope = 2;
  static constexpr std::uint16_t kTableScope = 4;

  std::vector<Open> stack_;  // below it, implied: html and body
  std::vector<Formatting> fmts_;
  std::size_t foreign_ = 0;    // foreign elements on the stack
  std::size_t templates_ = 0;  // template elements on the stack
  bool form_open_ = false;     // the form element pointer is set
  bool no_raw_text_ = false;   // after a frameset: everything is read as markup

  // The names by which gumbo resets its insertion mode.
  static bool confuses_modes(GumboTag t) {
    switch (t) {
      case GUMBO_TAG_SELECT: case GUMBO_TAG_TD: case GUMBO_TAG_TH: case GUMBO_TAG_TR:
      case GUMBO_TAG_TBODY: case GUMBO_TAG_THEAD: case GUMBO_TAG_TFOOT: case GUMBO_TAG_CAPTION:
      case GUMBO_TAG_COLGROUP: case GUMBO_TAG_TABLE: case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_HEAD:
      case GUMBO_TAG_BODY: case GUMBO_TAG_FRAMESET: case GUMBO_TAG_HTML:
        return true;
      default:
        return false;
    }
  }

  // Breakout: foreign elements close down to an HTML element or an
  // integration point, as gumbo does before handling the tag as HTML.
  void pop_foreign() {
    while (in_foreign()) pop_from(stack_.size() - 1);
  }

  // Inside a select, only option and optgroup elements are ever pushed.
  bool in_select() const {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      const Open& e = stack_[i];
      if (e.foreign) return false;
      if (e.tag == GUMBO_TAG_OPTION || e.tag == GUMBO_TAG_OPTGROUP) continue;
      return e.tag == GUMBO_TAG_SELECT;
    }
    return false;
  }

  std::size_t select_index() const {
    std::size_t i = stack_.size();
    while (i-- > 0 && stack_[i].tag != GUMBO_TAG_SELECT) {
    }
    return i;
  }

  void pop_select() { pop_from(select_index()); }

  // The tag of the nearest table part or template below stack index `end`
  // (HTML elements only); GUMBO_TAG_UNKNOWN when there is none.
  GumboTag nearest_table_part(std::size_t end) {
    for (std::size_t i = end; i-- > 0;) {
      ++work;
      const Open& e = stack_[i];
      if (e.foreign) continue;
      switch (e.tag) {
        case GUMBO_TAG_TABLE: case GUMBO_TAG_TBODY: case GUMBO_TAG_THEAD: case GUMBO_TAG_TFOOT:
        case GUMBO_TAG_TR: case GUMBO_TAG_TD: case GUMBO_TAG_TH: case GUMBO_TAG_CAPTION:
        case GUMBO_TAG_TEMPLATE:
          return e.tag;
        default:
          break;
      }
    }
    return GUMBO_TAG_UNKNOWN;
  }

  // A select opened inside a table, a cell or a caption.
  bool select_in_table() {
    GumboTag t = nearest_table_part(select_index());
    return t != GUMBO_TAG_UNKNOWN && t != GUMBO_TAG_TEMPLATE;
  }

  enum class TableContext { none, table, template_ };

  // Whether table parts would be inserted: inside a table (at any depth
  // below a cell or caption) or a template; elsewhere gumbo ignores them.
  TableContext table_context() {
    switch (nearest_table_part(stack_.size())) {
      case GUMBO_TAG_UNKNOWN:
        return TableContext::none;
      case GUMBO_TAG_TEMPLATE:
        return TableContext::template_;
      default:
        return TableContext::table;
    }
  }

  void table_part(GumboTag t, std::string_view name) {
    switch (table_context()) {
      case TableContext::none:
        return;  // ignored outside tables
      case TableContext::template_: {
        // Inserted or ignored depending on the template's first element.
        // Kept as plain elements, with the row group and row a cell would
        // get, without the scope and marker effects of real ones: that
        // only overrates.
        int wrappers = (t == GUMBO_TAG_TD || t == GUMBO_TAG_TH) ? 2 : t == GUMBO_TAG_TR ? 1 : 0;
        for (int k = 0; k < wrappers; ++k) push_implied(GUMBO_TAG_UNKNOWN);
        push(GUMBO_TAG_UNKNOWN, name, false);
        return;
      }
      case TableContext::table:
        break;
    }
    switch (t) {
      case GUMBO_TAG_TR:
        if (pop_to_nearest({GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT, GUMBO_TAG_TABLE},
                           false) &&
            stack_.back().tag == GUMBO_TAG_TABLE) {
          push_implied(GUMBO_TAG_TBODY);
        }
        break;
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TH:
        if (pop_to_nearest({GUMBO_TAG_TR, GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT,
                            GUMBO_TAG_TABLE},
                           false)) {
          if (stack_.back().tag == GUMBO_TAG_TABLE) push_implied(GUMBO_TAG_TBODY);
          if (stack_.back().tag != GUMBO_TAG_TR) push_implied(GUMBO_TAG_TR);
        }
        break;
      default:
        pop_to_nearest({GUMBO_TAG_TABLE}, false);
        break;
    }
    push(t, name, false);
  }

  // Start tags that end foreign content (and font with a color, face or size).
  static bool breaks_out(GumboTag t) {
    switch (t) {
      case GUMBO_TAG_B: case GUMBO_TAG_BIG: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_BODY:
      case GUMBO_TAG_BR: case GUMBO_TAG_CENTER: case GUMBO_TAG_CODE: case GUMBO_TAG_DD:
      case GUMBO_TAG_DIV: case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_EM:
      case GUMBO_TAG_EMBED: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
      case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_HEAD:
      case GUMBO_TAG_HR: case GUMBO_TAG_I: case GUMBO_TAG_IMG: case GUMBO_TAG_LI:
      case GUMBO_TAG_LISTING: case GUMBO_TAG_MENU: case GUMBO_TAG_META: case GUMBO_TAG_NOBR:
      case GUMBO_TAG_OL: case GUMBO_TAG_P: case GUMBO_TAG_PRE: case GUMBO_TAG_RUBY:
      case GUMBO_TAG_S: case GUMBO_TAG_SMALL: case GUMBO_TAG_SPAN: case GUMBO_TAG_STRONG:
      case GUMBO_TAG_STRIKE: case GUMBO_TAG_SUB: case GUMBO_TAG_SUP: case GUMBO_TAG_TABLE:
      case GUMBO_TAG_TT: case GUMBO_TAG_U: case GUMBO_TAG_UL: case GUMBO_TAG_VAR:
        return true;
      default:
        return false;
    }
  }

  // Where HTML rules apply again inside foreign content. annotation-xml is
  // one only with an HTML encoding; treating it as foreign keeps raw-text
  // elements below it replayed as markup, which only overrates.
  static bool is_integration_point(const Open& e) {
    if (!e.foreign) return false;
    switch (e.tag) {
      case GUMBO_TAG_MI: case GUMBO_TAG_MO: case GUMBO_TAG_MN: case GUMBO_TAG_MS:
      case GUMBO_TAG_MTEXT:
        return e.math;
      case GUMBO_TAG_FOREIGNOBJECT: case GUMBO_TAG_DESC: case GUMBO_TAG_TITLE:
        return !e.math;
      default:
        return false;
    }
  }

  // Scope boundaries: the HTML ones, and the foreign ones.
  static bool bounds_scope(const Open& e, std::uint16_t scope) {
    if (e.foreign) {
      return (is_integration_point(e) || (e.math && e.tag == GUMBO_TAG_ANNOTATION_XML)) &&
             (scope & kTableScope) == 0;
    }
    if (scope & kTableScope) return e.tag == GUMBO_TAG_TABLE || e.tag == GUMBO_TAG_TEMPLATE;
    if (has(e.tag, kScope)) return true;
    if ((scope & kButtonScope) && e.tag == GUMBO_TAG_BUTTON) return true;
    if ((scope & kListScope) && (e.tag == GUMBO_TAG_OL || e.tag == GUMBO_TAG_UL)) return true;
    return false;
  }

  static bool is_special(const Open& e) {
    if (e.foreign) return bounds_scope(e, 0);
    return has(e.tag, kSpecial);
  }

  static bool same_element(const Open& e, GumboTag t, std::string_view name) {
    if (e.tag != t) return false;
    return t != GUMBO_TAG_UNKNOWN || equals_ascii_ci(e.name, name);
  }

  // The "in table" insertion mode: the nearest table part is the table, a
  // row group or a row, not a cell or caption. Elements foster-parented out
  // of the table sit above it on the stack without changing the mode.
  bool in_table_context() {
    switch (nearest_table_part(stack_.size())) {
      case GUMBO_TAG_TABLE: case GUMBO_TAG_TBODY: case GUMBO_TAG_THEAD: case GUMBO_TAG_TFOOT:
      case GUMBO_TAG_TR:
        return true;
      default:
        return false;
    }
  }

  std::size_t level() const { return stack_.empty() ? 2 : stack_.back().level; }

  // An element or text that is created below the current node but not pushed;
  // `height` counts it and what it holds.
  void leaf(std::size_t height = 1) { max_depth = std::max(max_depth, level() + height); }

  void push(GumboTag t, std::string_view name, bool foreign, bool math = false) {
    stack_.push_back({t, foreign, math, -1, name, level() + 1});
    if (foreign) ++foreign_;
    if (t == GUMBO_TAG_TEMPLATE && !foreign) ++templates_;
    if (has(t, kMarker) && !foreign) {
      fmts_.push_back({t, {}, true, false, false});
    }
    max_depth = std::max(max_depth, stack_.back().level);
  }

  void push_implied(GumboTag t) {
    ++nodes;
    push(t, {}, false);
  }

  // Pops the entries at index i and above; says whether a table cell or
  // caption was among them. Markers stay on the formatting list: only the
  // closes that the tree builder names clear them (close_marked).
  bool pop_from(std::size_t i) {
    bool cell = false;
    while (stack_.size() > i) {
      ++work;
      const Open& e = stack_.back();
      unlink(e);
      if (e.foreign) --foreign_;
      if (!e.foreign) {
        if (e.tag == GUMBO_TAG_TEMPLATE) --templates_;
        cell = cell || e.tag == GUMBO_TAG_TD || e.tag == GUMBO_TAG_TH || e.tag == GUMBO_TAG_CAPTION;
      }
      stack_.pop_back();
    }
    return cell;
  }

  void unlink(const Open& e) {
    if (e.fmt >= 0 && static_cast<std::size_t>(e.fmt) < fmts_.size()) {
      fmts_[static_cast<std::size_t>(e.fmt)].on_stack = false;
    }
  }

  // Marks an entry gone; gone entries at the end of the list are dropped, so
  // that the list stays as short as the open formatting elements.
  void remove_formatting(std::size_t i) {
    fmts_[i].removed = true;
    while (!fmts_.empty() && fmts_.back().removed) fmts_.pop_back();
  }

  void clear_to_marker() {
    while (!fmts_.empty()) {
      ++work;
      bool marker = fmts_.back().marker;
      fmts_.pop_back();
      if (marker) break;
    }
  }

  // Pops everything above the nearest entry with one of the tags (and that
  // entry too when inclusive), not looking past a template; false when none.
  bool pop_to_nearest(std::initializer_list<GumboTag> tags, bool inclusive) {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      ++work;
      const Open& e = stack_[i];
      if (e.foreign) continue;
      for (GumboTag t : tags) {
        if (e.tag == t) {
          if (pop_from(inclusive ? i : i + 1)) clear_to_marker();  // a cell was closed
          return true;
        }
      }
      if (e.tag == GUMBO_TAG_TEMPLATE) return false;
    }
    return false;
  }

  std::int32_t find_in_scope(GumboTag t, std::uint16_t scope) {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      ++work;
      const Open& e = stack_[i];
      if (e.tag == t && !e.foreign) return static_cast<std::int32_t>(i);
      if (bounds_scope(e, scope)) return -1;
    }
    return -1;
  }

  std::int32_t find_heading_in_scope() {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      ++work;
      const Open& e = stack_[i];
      if (is_heading(e.tag) && !e.foreign) return static_cast<std::int32_t>(i);
      if (bounds_scope(e, 0)) return -1;
    }
    return -1;
  }

  // Pops the elements whose end tags may be left out (p, li, dd, dt, option…).
  void generate_implied_end_tags() {
    while (!stack_.empty() && !stack_.back().foreign) {
      switch (stack_.back().tag) {
        case GUMBO_TAG_DD: case GUMBO_TAG_DT: case GUMBO_TAG_LI: case GUMBO_TAG_OPTION:
        case GUMBO_TAG_OPTGROUP: case GUMBO_TAG_P: case GUMBO_TAG_RB: case GUMBO_TAG_RP:
        case GUMBO_TAG_RT: case GUMBO_TAG_RTC:
          pop_from(stack_.size() - 1);
          continue;
        default:
          return;
      }
    }
  }

  void close_p() {
    if (std::int32_t i = find_in_scope(GUMBO_TAG_P, kButtonScope); i >= 0) {
      pop_from(static_cast<std::size_t>(i));
    }
  }

  // li closes an open li, dd and dt close an open dd or dt, looking down to
  // the first special element other than address, div and p.
  void close_list_item(GumboTag t) {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      ++work;
      const Open& e = stack_[i];
      bool match = !e.foreign && (t == GUMBO_TAG_LI ? e.tag == GUMBO_TAG_LI
                                                    : (e.tag == GUMBO_TAG_DD || e.tag == GUMBO_TAG_DT));
      if (match) {
        pop_from(i);
        return;
      }
      if (is_special(e) && e.tag != GUMBO_TAG_ADDRESS && e.tag != GUMBO_TAG_DIV &&
          e.tag != GUMBO_TAG_P) {
        return;
      }
    }
  }

  void any_other_end(GumboTag t, std::string_view name) {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      ++work;
      const Open& e = stack_[i];
      if (same_element(e, t, name)) {
        pop_from(i);
        return;
      }
      if (is_special(e)) return;
    }
  }

  // The last formatting entry of the tag after the last marker, or -1.
  std::int32_t active_formatting(GumboTag t) {
    for (std::size_t i = fmts_.size(); i-- > 0;) {
      ++work;
      const Formatting& f = fmts_[i];
      if (f.marker) return -1;
      if (!f.removed && f.tag == t) return static_cast<std::int32_t>(i);
    }
    return -1;
  }

  std::int32_t stack_index_of(std::int32_t fmt) {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      ++work;
      if (stack_[i].fmt == fmt) return static_cast<std::int32_t>(i);
    }
    return -1;
  }

  // Takes one entry out of the middle of the stack.
  void erase_at(std::size_t i) {
    work += stack_.size() - i;
    const Open& e = stack_[i];
    unlink(e);
    if (e.foreign) --foreign_;
    if (e.tag == GUMBO_TAG_TEMPLATE && !e.foreign) --templates_;
    stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  void remove_from_stack(std::int32_t fmt) {
    std::int32_t s = stack_index_of(fmt);
    if (s >= 0) erase_at(static_cast<std::size_t>(s));
  }

  // The adoption agency for the formatting entry i. It never deepens the
  // stack; it clones at most a few elements per round, for at most eight rounds.
  void formatting_end(std::int32_t i) {
    auto fi = static_cast<std::size_t>(i);
    std::int32_t s = fmts_[fi].on_stack ? stack_index_of(i) : -1;
    if (s < 0) {
      remove_formatting(fi);
      return;
    }
    bool furthest_block = false;
    for (std::size_t k = stack_.size(); k-- > static_cast<std::size_t>(s) + 1;) {
      ++work;
      const Open& e = stack_[k];
      if (bounds_scope(e, 0)) return;  // not in scope: the end tag is ignored
      if (is_special(e)) furthest_block = true;
    }
    if (!furthest_block) {
      pop_from(static_cast<std::size_t>(s));
    } else {
      // The furthest block's content moves one level down, under a clone.
      nodes += 32;
      work += 8 * depth();
      ++max_depth;
      remove_from_stack(i);
    }
    remove_formatting(fi);
  }

  void add_formatting(GumboTag t, std::string_view attrs) {
    // At most three equal entries after the last marker: the earliest goes.
    int equal = 0;
    std::size_t earliest = 0;
    for (std::size_t k = fmts_.size(); k-- > 0;) {
      ++work;
      const Formatting& f = fmts_[k];
      if (f.marker) break;
      if (!f.removed && f.tag == t && f.attrs == attrs) {
        ++equal;
        earliest = k;
      }
    }
    if (equal >= 3) {
      // The earliest leaves the list; its element stays open, unlinked.
      fmts_[earliest].removed = true;
      for (std::size_t k = stack_.size(); k-- > 0;) {
        ++work;
        if (stack_[k].fmt == static_cast<std::int32_t>(earliest)) {
          stack_[k].fmt = -1;
          break;
        }
      }
    }
    fmts_.push_back({t, attrs, false, true, false});
    stack_.back().fmt = static_cast<std::int32_t>(fmts_.size() - 1);
  }

  // Re-opens the formatting elements that were closed without their end tag.
  void reconstruct() {
    std::size_t k = fmts_.size();
    while (k > 0 && fmts_[k - 1].removed) --k;
    if (k == 0 || fmts_[k - 1].marker || fmts_[k - 1].on_stack) return;
    std::size_t first = k - 1;
    while (first > 0) {
      ++work;
      const Formatting& f = fmts_[first - 1];
      if (!f.removed && (f.marker || f.on_stack)) break;
      --first;
    }
    for (std::size_t j = first; j < fmts_.size(); ++j) {
      if (fmts_[j].removed) continue;
      ++nodes;
      work += depth();
      stack_.push_back({fmts_[j].tag, false, false, static_cast<std::int32_t>(j), {}, level() + 1});
      fmts_[j].on_stack = true;
      max_depth = std::max(max_depth, stack_.back().level);
    }
  }
};

// Finds the end of a raw-text element's content: the start of "</name"
// followed by a tag-ending character, or the end of the text.
std::size_t raw_text_end(std::string_view html, std::size_t from, std::string_view name) {
  std::size_t i = from;
  while (true) {
    const void* p = std::memchr(html.data() + i, '<', html.size() - i);
    if (p == nullptr) return html.size();
    i = static_cast<std::size_t>(static_cast<const char*>(p) - html.data());
    std::size_t after = i + 2 + name.size();
    if (after <= html.size() && html[i + 1] == '/' && equals_ascii_ci(html.substr(i + 2, name.size()), name) &&
        (after == html.size() || is_space(html[after]) || html[after] == '/' ||
         html[after] == '>')) {
      return i;
    }
    ++i;
  }
}

struct Tag {
  std::string_view name;
  std::string_view attrs;
  bool self_closing = false;
  std::size_t end = 0;  // just after '>'
  std::uint64_t attributes = 0;
};

// What the tokenizer spends on a tag's attributes: each new name is compared
// with every earlier one to drop duplicates, so a tag of n attributes costs
// about n²/2 steps (200,000 attributes in one tag take gumbo seconds).
std::uint64_t attribute_work(std::uint64_t n) { return n + n * (n - (n > 0 ? 1 : 0)) / 2; }

// Reads a tag from its name (at `i`) to its '>'; false when the text ends
// first (the tokenizer then drops the tag).
bool read_tag(std::string_view html, std::size_t i, Tag& tag) {
  std::size_t n = html.size();
  std::size_t start = i;
  while (i < n && !is_space(html[i]) && html[i] != '/' && html[i] != '>') ++i;
  tag.name = html.substr(start, i - start);
  std::size_t attrs_start = i;
  tag.self_closing = false;
  while (i < n) {
    char c = html[i];
    if (c == '>') {
      tag.attrs = html.substr(attrs_start, i - attrs_start);
      tag.end = i + 1;
      return true;
    }
    if (is_space(c)) {
      ++i;
      continue;
    }
    if (c == '/') {
      tag.self_closing = i + 1 < n && html[i + 1] == '>';
      ++i;
      continue;
    }
    tag.self_closing = false;
    std::string_view name;
    i = skip_attribute(html, i, name);
    ++tag.attributes;
    if (i == std::string_view::npos) return false;
  }
  return false;
}

std::size_t find_from(std::string_view html, std::size_t from, std::string_view what) {
  std::size_t p = html.find(what, from);
  return p == std::string_view::npos ? html.size() : p + what.size();
}

// The end of a comment whose text starts at `from`: after "-->" or "--!>".
std::size_t comment_end(std::string_view html, std::size_t from) {
  while (true) {
    std::size_t p = html.find("--", from);
    if (p == std::string_view::npos) return html.size();
    if (p + 2 < html.size() && html[p + 2] == '>') return p + 3;
    if (p + 3 < html.size() && html[p + 2] == '!' && html[p + 3] == '>') return p + 4;
    from = p + 1;
  }
}

}  // namespace

Estimate estimate(std::string_view html, const Limits& limits) {
  Replay r;
  // The totals before the token being replayed: what the prefix costs when
  // that token is the one that does not fit.
  Estimate before;
  auto checkpoint = [&] {
    before.nodes = r.nodes;
    before.work = r.work;
    before.max_depth = r.max_depth;
  };
  auto over = [&] { return r.hazard || r.nodes > limits.max_nodes || r.work > limits.max_work; };
  auto cut_at = [&](std::size_t cut) {
    before.affordable_bytes = cut;
    // A noscript element cut off is not parsed at all.
    std::erase_if(before.noscript_texts, [&](const TextRange& t) { return t.begin >= cut; });
    return before;
  };

  const std::size_t n = html.size();
  std::size_t i = 0;
  std::size_t text_start = std::string_view::npos;
  // Each token is replayed, then checked: over the limits, the cut falls at
  // its first byte, so the prefix holds only whole tokens that fitted.
  std::size_t text_cut = 0;
  auto flush_text = [&](std::size_t end) {
    if (text_start == std::string_view::npos || end == text_start) return true;
    text_cut = text_start;
    text_start = std::string_view::npos;
    checkpoint();
    r.text();
    return !over();
  };

  while (i < n) {
    const void* p = std::memchr(html.data() + i, '<', n - i);
    std::size_t lt = p == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(p) - html.data());
    if (lt > i && text_start == std::string_view::npos) text_start = i;
    if (lt >= n) break;
    char c = lt + 1 < n ? html[lt + 1] : '\0';
    std::size_t token_end = 0;
    enum { kStart, kEnd, kComment, kNone } kind = kNone;
    Tag tag;
    if (is_ascii_alpha(c)) {
      if (!read_tag(html, lt + 1, tag)) break;
      kind = kStart;
      token_end = tag.end;
    } else if (c == '/') {
      char d = lt + 2 < n ? html[lt + 2] : '\0';
      if (is_ascii_alpha(d)) {
        if (!read_tag(html, lt + 2, tag)) break;
        kind = kEnd;
        token_end = tag.end;
      } else if (d == '>') {
        kind = kComment;  // "</>" is dropped; counting it costs nothing
        token_end = lt + 3;
      } else if (lt + 2 < n) {
        kind = kComment;
        token_end = find_from(html, lt + 2, ">");
      } else {
        break;
      }
    } else if (c == '!') {
      kind = kComment;
      if (html.substr(lt, 4) == "<!--") {
        if (html.substr(lt + 4, 1) == ">") {
          token_end = lt + 5;
        } else if (html.substr(lt + 4, 2) == "->") {
          token_end = lt + 6;
        } else {
          token_end = comment_end(html, lt + 4);
        }
      } else {
        // Doctypes and bogus comments end at the first '>'. So does CDATA
        // here, although gumbo reads it up to "]]>" in foreign content: what
        // lies between is then replayed as markup, which only overrates.
        token_end = find_from(html, lt + 2, ">");
      }
    } else if (c == '?') {
      kind = kComment;
      token_end = find_from(html, lt + 2, ">");
    }
    if (kind == kNone) {
      // A '<' that starts no tag is text.
      if (text_start == std::string_view::npos) text_start = lt;
      i = lt + 1;
      continue;
    }
    if (!flush_text(lt)) return cut_at(text_cut);
    checkpoint();

    r.work += attribute_work(tag.attributes);
    if (kind == kComment) {
      r.comment();
    } else if (kind == kEnd) {
      r.end_tag(tag_of(tag.name), tag.name);
    } else {
      Replay::After after = r.start_tag(tag_of(tag.name), tag.name, tag.attrs, tag.self_closing);
      if (after == Replay::After::plaintext) {
        // Everything after it is text.
        if (token_end < n) r.text();
        if (over()) return cut_at(lt);
        checkpoint();
        return cut_at(n);
      }
      if (after == Replay::After::raw_text) {
        std::size_t content_end = raw_text_end(html, token_end, tag.name);
        if (tag_of(tag.name) == GUMBO_TAG_NOSCRIPT) before.noscript_texts.push_back({token_end, content_end});
        token_end = content_end;
        if (content_end < n) {
          Tag close;
          if (!read_tag(html, content_end + 2, close)) token_end = n;
          else token_end = close.end;
        }
      }
    }
    if (over()) return cut_at(lt);
    i = token_end;
  }
  if (!flush_text(n)) return cut_at(text_cut);
  checkpoint();
  return cut_at(n);
}

}  // namespace pagewick_core::parser::budget
