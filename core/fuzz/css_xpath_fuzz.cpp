// CSS selectors to XPath. Property: every translation is an XPath 1.0
// expression libxml2 compiles, and it evaluates over a small document.
#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>

#include <memory>

#include "fuzz_target.h"
#include "pagewick_core/parser/css.h"

namespace {

// These deleters let unique_ptr free libxml2 objects; it skips them for a null pointer.
struct DocFree { void operator()(xmlDoc* d) const { xmlFreeDoc(d); } };
struct CompFree { void operator()(xmlXPathCompExpr* c) const { xmlXPathFreeCompExpr(c); } };
struct CtxFree { void operator()(xmlXPathContext* c) const { xmlXPathFreeContext(c); } };
struct ObjFree { void operator()(xmlXPathObject* o) const { xmlXPathFreeObject(o); } };

void quiet(void*, const char*, ...) {}

// The document is parsed on the first call and reused for every later input. The static keeps
// ownership, so callers must not free it.
xmlDoc* sample() {
  static const char kHtml[] =
      "<html><body><div id=a class='x y'><p lang=en-GB>1</p><p>2</p><a href=/q>3</a></div>"
      "<ul><li>a<li class=x>b<li>c</ul></body></html>";
  // The size leaves out the literal's closing NUL.
  static std::unique_ptr<xmlDoc, DocFree> doc(
      htmlReadMemory(kHtml, sizeof kHtml - 1, "x.html", "utf-8", HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET));
  return doc.get();
}

}  // namespace

PW_FUZZ_TARGET(css_xpath) {
  xmlSetGenericErrorFunc(nullptr, quiet);
  auto xpath = pagewick_core::parser::css::to_xpath(pagewick_fuzz::as_text(data, size));
  // A rejected selector is a valid outcome; only accepted ones are checked.
  if (!xpath.has_value()) return 0;
  std::unique_ptr<xmlXPathCompExpr, CompFree> comp(xmlXPathCompile(reinterpret_cast<const xmlChar*>(xpath->c_str())));
  PW_FUZZ_CHECK(comp != nullptr, "a translation compiles as XPath");
  // Freeing the context leaves the shared document alone.
  std::unique_ptr<xmlXPathContext, CtxFree> ctx(xmlXPathNewContext(sample()));
  std::unique_ptr<xmlXPathObject, ObjFree> result(xmlXPathCompiledEval(comp.get(), ctx.get()));
  PW_FUZZ_CHECK(result != nullptr, "a translation evaluates");
  // XPath can also yield a number, string or boolean. An empty node set passes.
  PW_FUZZ_CHECK(result->type == XPATH_NODESET, "a translation selects nodes");
  return 0;
}
