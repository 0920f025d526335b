/*
 * Runs the configured extractors over one page and returns, for each, its name and the values
 * found. CSS and XPath extractors both end up as XPath over a libxml2 copy of the gumbo tree,
 * built at the first one that needs it and shared by the rest of that call; regexes read the raw
 * HTML text. A `Values` object per extractor cleans the candidates and tells the evaluators when
 * to stop. Failures such as an evaluation error or a tree that can't be built give fewer or no
 * values, not an error to the caller.
 */
#include "pagewick_core/parser/custom.h"

#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <variant>

#include "pagewick_core/parser/html.h"
#include "pagewick_core/text/chars.h"
#include "pagewick_core/text/metrics.h"

namespace pagewick_core::parser::custom {
namespace {

struct XmlDocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocFree>;
struct XPathContextFree {
  void operator()(xmlXPathContext* c) const { xmlXPathFreeContext(c); }
};
struct XPathCompFree {
  void operator()(xmlXPathCompExpr* c) const { xmlXPathFreeCompExpr(c); }
};
// Frees the result and its node list; the listed elements and texts still belong to the document.
struct XPathObjectFree {
  void operator()(xmlXPathObject* o) const { xmlXPathFreeObject(o); }
};
struct XmlCharFree {
  void operator()(xmlChar* s) const { xmlFree(s); }
};
using XmlString = std::unique_ptr<xmlChar, XmlCharFree>;

const xmlChar* xml(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// A null string from libxml2 becomes an empty one, which `Values::add` then drops.
std::string take(XmlString s) { return s ? std::string(reinterpret_cast<const char*>(s.get())) : std::string(); }

// The page as an XML tree for XPath: elements and attributes under their HTML
// names in no namespace, texts and comments as they are, at most
// kMaxXPathDepth elements deep. Built without recursion.
XmlDoc to_xml(const html::Document& page) {
  XmlDoc doc(xmlNewDoc(xml("1.0")));
  if (!doc) return doc;
  // The path from the document node to the innermost open element, so its size is one more than
  // the number of open elements. With a depth limit of 3, elements pass at sizes 1, 2 and 3, and a
  // fourth level is left out with all below it.
  std::vector<xmlNode*> open{reinterpret_cast<xmlNode*>(doc.get())};
  bool failed = false;
  html::walk(
      page.node(),
      [&](const GumboNode* n) {
        if (failed) return false;
        xmlNode* made = nullptr;
        if (html::is_element(n)) {
          if (open.size() > kMaxXPathDepth) return false;
          made = xmlNewDocNode(doc.get(), nullptr, xml(html::local_name(n).c_str()), nullptr);
          if (made) {
            const GumboVector& attrs = n->v.element.attributes;
            for (unsigned i = 0; i < attrs.length; ++i) {
              const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
              // An element that loses an attribute is still attached below, so the document owns
              // it and frees it with the rest.
              if (!xmlNewProp(made, xml(a->name), xml(a->value))) failed = true;
            }
          }
        } else if (html::is_text(n)) {
          made = xmlNewDocText(doc.get(), xml(n->v.text.text));
        } else if (n->type == GUMBO_NODE_COMMENT) {
          made = xmlNewDocComment(doc.get(), xml(n->v.text.text));
        } else {
          return false;
        }
        if (!made) {
          failed = true;
          return false;
        }
        // A text next to a text is merged into it, and `made` is gone then.
        xmlNode* added = xmlAddChild(open.back(), made);
        if (!added) {
          // A node that could not be attached has no owner yet, so it is freed by hand.
          xmlFreeNode(made);
          failed = true;
          return false;
        }
        if (!html::is_element(n)) return false;
        open.push_back(added);
        return true;
      },
      [&](const GumboNode*) { open.pop_back(); });
  // A partial tree is dropped whole, so no XPath sees half a page; `extract` puts `empty_page` in
  // its place.
  if (failed) doc.reset();
  if (doc) xmlXPathOrderDocElems(doc.get());  // document order by index, not by walking up
  return doc;
}

// What every XPath runs against when the page gives no tree.
XmlDoc empty_page() {
  XmlDoc doc(xmlNewDoc(xml("1.0")));
  if (doc) {
    // With this root, expressions still evaluate: `count(//p)` gives "0" here.
    xmlNode* root = xmlNewDocNode(doc.get(), nullptr, xml("html"), nullptr);
    if (root) xmlDocSetRootElement(doc.get(), root);
  }
  return doc;
}

void ignore_error(void*, xmlErrorPtr) {}

// Collects candidates into one extractor's values up to its limit.
class Values {
 public:
  explicit Values(bool all_matches) : limit_(all_matches ? kMaxValues : 1) {}

  // False once the limit is reached.
  bool add(std::string_view candidate) {
    std::string value = text::collapse_whitespace(candidate);
    // A candidate that collapses to nothing takes no place, so an extractor limited to one value
    // gets its first non-empty candidate.
    if (!value.empty()) {
      value.resize(text::chars::prefix_chars(value, kMaxValueChars).size());
      values_.push_back(std::move(value));
    }
    return !full();
  }
  bool full() const { return values_.size() >= limit_; }
  std::vector<std::string> take() { return std::move(values_); }

 private:
  std::size_t limit_;
  std::vector<std::string> values_;
};

// Evaluates an expression the configuration compiled. It is compiled again
// here, per page: libxml2 caches function lookups inside a compiled
// expression while evaluating it, so one shared copy would be written by
// several workers at once.
void eval_xpath(xmlDoc* doc, const std::string& expression, const std::optional<std::string>& attribute,
                Values& values) {
  if (!doc) return;
  std::unique_ptr<xmlXPathContext, XPathContextFree> ctx(xmlXPathNewContext(doc));
  if (!ctx) return;
  // Set before compiling, which runs in the same context, so that errors in either stage stay
  // quiet.
  ctx->error = ignore_error;
  ctx->opLimit = kMaxXPathSteps;
  std::unique_ptr<xmlXPathCompExpr, XPathCompFree> comp(xmlXPathCtxtCompile(ctx.get(), xml(expression.c_str())));
  if (!comp) return;
  std::unique_ptr<xmlXPathObject, XPathObjectFree> result(xmlXPathCompiledEval(comp.get(), ctx.get()));
  if (!result) return;  // an evaluation error, the step limit among them
  switch (result->type) {
    case XPATH_NODESET: {
      const xmlNodeSet* nodes = result->nodesetval;
      if (!nodes) return;
      for (int i = 0; i < nodes->nodeNr && !values.full(); ++i) {
        xmlNode* node = nodes->nodeTab[i];
        // The attribute setting applies to elements only, and those lacking the attribute are
        // skipped. Other nodes, such as the attributes `//a/@href` selects, give their own string
        // value.
        if (node->type == XML_ELEMENT_NODE) {
          if (attribute) {
            if (!xmlHasProp(node, xml(attribute->c_str()))) continue;
            values.add(take(XmlString(xmlGetProp(node, xml(attribute->c_str())))));
          } else {
            values.add(take(XmlString(xmlNodeGetContent(node))));
          }
        } else {
          values.add(take(XmlString(xmlXPathCastNodeToString(node))));
        }
      }
      return;
    }
    case XPATH_STRING:
    case XPATH_NUMBER:
    case XPATH_BOOLEAN:
      // An expression with a scalar result gives a single candidate, such as "3" for a count or
      // "true" for a test.
      values.add(take(XmlString(xmlXPathCastToString(result.get()))));
      return;
    default:
      return;
  }
}

void eval_regex(const config::Regex& pattern, std::string_view html, Values& values) {
  const bool with_group = pattern.re2().NumberOfCapturingGroups() > 0;
  std::size_t examined = 0;
  for_each_match(pattern, html, with_group, [&](std::string_view match, std::optional<std::string_view> group) {
    // The first group is the candidate, or the whole match where that group took no part. Matches
    // are counted too, because blank ones never fill `values` and a pattern that matches nothing
    // but blanks would otherwise run through the whole page.
    return values.add(group.value_or(match)) && ++examined < kMaxExaminedMatches;
  });
}

// `page` is null only when no extractor needs a tree.
std::vector<ExtractorResult> extract(const html::Document* page, std::string_view html,
                                     const std::vector<config::CompiledExtractor>& extractors) {
  std::vector<ExtractorResult> out;
  out.reserve(extractors.size());
  XmlDoc doc;
  bool built = false;
  auto tree = [&]() -> xmlDoc* {
    // The flag, not `doc`, records the attempt, so a failed build is not repeated for each
    // extractor.
    if (!built) {
      built = true;
      static std::once_flag once;
      std::call_once(once, [] { xmlInitParser(); });
      doc = to_xml(*page);
      if (!doc) doc = empty_page();
    }
    return doc.get();
  };
  for (const config::CompiledExtractor& e : extractors) {
    Values values(e.all_matches);
    if (const auto* css = std::get_if<config::CssSelector>(&e.matcher)) {
      eval_xpath(tree(), css->xpath.expression(), e.attribute, values);
    } else if (const auto* xpath = std::get_if<config::XPathExpr>(&e.matcher)) {
      eval_xpath(tree(), xpath->expression(), e.attribute, values);
    } else if (const auto* regex = std::get_if<config::Regex>(&e.matcher)) {
      eval_regex(*regex, html, values);
    }
    // Added even without values, so results stay in step with `extractors`.
    out.push_back({e.name, values.take()});
  }
  return out;
}

}  // namespace

// Calls `on_match` for successive non-overlapping matches until it answers false. An empty match
// right where the last one ended is passed over: `a*` on "baa" reports "" at 0, skips the second
// empty match there, reports "aa" from 1 to 3, and stops at the empty match at 3.
void for_each_match(const config::Regex& pattern, std::string_view text, bool with_group,
                    const std::function<bool(std::string_view, std::optional<std::string_view>)>& on_match) {
  const re2::RE2& re = pattern.re2();
  // The whole text is handed over with a start position, not cut at `pos`, so `^` and `\b` still
  // see what comes before.
  const re2::StringPiece input(text.data(), text.size());
  const int groups = with_group && re.NumberOfCapturingGroups() > 0 ? 2 : 1;
  re2::StringPiece found[2];
  std::size_t pos = 0;
  // No match can start at npos, so an empty match at 0 is reported.
  std::size_t last_end = std::string_view::npos;
  while (pos <= text.size() && re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, found, groups)) {
    const auto start = static_cast<std::size_t>(found[0].data() - text.data());
    if (found[0].empty() && start == last_end) {
      if (start == text.size()) break;
      // Steps over a whole character, so the next search does not start inside a multi-byte one.
      pos = start + text::chars::decode(text, start).size;
      continue;
    }
    pos = start + found[0].size();
    last_end = pos;
    std::optional<std::string_view> group;
    // A null pointer means the group took no part in the match; a group that matched empty text is
    // passed on as an empty view.
    if (groups == 2 && found[1].data() != nullptr) group = std::string_view(found[1].data(), found[1].size());
    if (!on_match(std::string_view(found[0].data(), found[0].size()), group)) break;
  }
}

std::vector<ExtractorResult> extract_custom(std::string_view html,
                                            const std::vector<config::CompiledExtractor>& extractors) {
  const bool needs_tree = std::any_of(extractors.begin(), extractors.end(), [](const config::CompiledExtractor& e) {
    return !std::holds_alternative<config::Regex>(e.matcher);
  });
  // Regexes alone, or no extractors, need no tree, which saves parsing the page.
  if (!needs_tree) return extract(nullptr, html, extractors);
  const html::Document page = html::Document::parse(html);
  return extract(&page, html, extractors);
}

// For a page already parsed: CSS and XPath read `page`, regexes read `html`.
std::vector<ExtractorResult> extract_custom(const html::Document& page, std::string_view html,
                                            const std::vector<config::CompiledExtractor>& extractors) {
  return extract(&page, html, extractors);
}

}  // namespace pagewick_core::parser::custom
