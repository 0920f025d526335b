/*
 * Checks a translator from CSS selectors to XPath by running its output on one small page instead
 * of comparing XPath text. matched_ids carries the whole path: it translates the selector,
 * evaluates the XPath with libxml2 and joins the ids found into one string. Refusals come back
 * through the same string with an "error: " prefix, so the table tests for matches and for
 * messages compare plain strings alike. The last test calls to_xpath directly and looks at whether
 * it returns and with what, without evaluating anything. The parsed page is shared between calls
 * and must stay unmodified.
 */
#include "pagewick_core/parser/css.h"

#include <gtest/gtest.h>
#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>

#include <memory>

namespace pagewick_core::parser::css {
namespace {

// The expected id lists depend on details here. The class of main holds two spaces, so class
// matching has to cope with repeated whitespace. The value xyzabc ends in abc, which separates the
// equality, prefix and suffix operators. The id 123 can be written in a selector only with an
// escape for its first digit. The html and body elements have no id and therefore show up as "?"
// in results. Changing an element or its place among its siblings shifts the nth-child and of-type
// cases.
constexpr std::string_view kPage = R"(<html><body>
<div id="main" class="content  wide">
  <p id="p1" class="intro">One</p>
  <p id="p2" lang="en-US" data-x="abc">Two</p>
  <span id="s1" title="a b">S</span>
  <p id="p3" data-x="xyzabc" class="intro-x">Three</p>
  <ul id="list"><li id="l1">1</li><li id="l2">2</li><li id="l3">3</li><li id="l4">4</li><li id="l5">5</li></ul>
</div>
<a id="a1" href="https://example.com/x.pdf" rel="nofollow noopener">A</a>
<b id="b1" title="it's &quot;q&quot;">B</b>
<i id="123" class="é">I</i>
</body></html>)";

// This and the next two deleters hand libxml2 objects to unique_ptr, so the early returns in
// matched_ids release them too.
struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct ContextFree {
  void operator()(xmlXPathContext* c) const { xmlXPathFreeContext(c); }
};
struct ObjectFree {
  void operator()(xmlXPathObject* o) const { xmlXPathFreeObject(o); }
};

// The ids of the elements the selector matches in the page, in document order.
std::string matched_ids(std::string_view selector) {
  // Parsed on the first call and reused by later ones, which is why evaluation may only read the
  // tree. NOERROR and NOWARNING keep parser messages out of the test output, and NONET forbids
  // network access.
  static std::unique_ptr<xmlDoc, DocFree> doc(htmlReadMemory(
      kPage.data(), static_cast<int>(kPage.size()), nullptr, "utf-8",
      HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET));
  auto xpath = to_xpath(selector);
  // The full error chain is returned, so a table row pins the message and its position together.
  if (!xpath.has_value()) return "error: " + xpath.error().chain();
  // Declared after the document and before the result, so destruction runs in the reverse order:
  // result, context, and the static document at program exit.
  std::unique_ptr<xmlXPathContext, ContextFree> ctx(xmlXPathNewContext(doc.get()));
  std::unique_ptr<xmlXPathObject, ObjectFree> result(
      xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath->c_str()), ctx.get()));
  // A null result means that libxml2 could not compile or evaluate the translation. The prefix
  // matches no expected value, so the case fails and prints the XPath.
  if (!result) return "bad xpath: " + *xpath;
  std::string ids;
  const xmlNodeSet* nodes = result->nodesetval;
  // libxml2 may represent an empty set by a null nodesetval, hence the test inside the loop
  // condition; the function then returns an empty string.
  for (int i = 0; nodes != nullptr && i < nodes->nodeNr; ++i) {
    // xmlGetProp returns a copy that the caller must free, or null when the element has no id.
    // Null becomes "?", which is how the :root case shows its match.
    xmlChar* id = xmlGetProp(nodes->nodeTab[i], reinterpret_cast<const xmlChar*>("id"));
    if (!ids.empty()) ids += ' ';
    ids += id ? reinterpret_cast<const char*>(id) : "?";
    xmlFree(id);
  }
  return ids;
}

// Each row pairs a selector with the ids it must select. Results are in document order whatever
// the order of the list, so "#a1, #p1" still gives "p1 a1". For an+b, n counts up from 0 and
// positions from 1: "3n - 1" gives -1, 2 and 5, hence l2 and l5, while "-n+2" gives 2 and 1, hence
// l1 and l2. An empty expected string means that the selector is valid and matches nothing, as for
// [data-x^=''].
TEST(CssToXPathTest, SelectsWhatTheSelectorMeans) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"p", "p1 p2 p3"},
      {"P", "p1 p2 p3"},
      {"#main > p", "p1 p2 p3"},
      {"body p.intro", "p1"},
      {".content.wide", "main"},
      {".intro", "p1"},
      {"div .intro-x", "p3"},
      {"[data-x]", "p2 p3"},
      {"[data-x=abc]", "p2"},
      {"[data-x=\"abc\"]", "p2"},
      {"[data-x^=xyz]", "p3"},
      {"[data-x$='abc']", "p2 p3"},
      {"[data-x*=za]", "p3"},
      {"[data-x^='']", ""},
      {"[rel~=noopener]", "a1"},
      {"[title~='a b']", ""},
      {"[lang|=en]", "p2"},
      {"[lang|=e]", ""},
      {"[title=\"it's \\\"q\\\"\"]", "b1"},
      {"p + span", "s1"},
      {"#p1 + p", "p2"},
      {"p ~ p", "p2 p3"},
      {"span~p", "p3"},
      {"#list > *", "l1 l2 l3 l4 l5"},
      {"li:first-child", "l1"},
      {"li:last-child", "l5"},
      {"li:nth-child(2n+1)", "l1 l3 l5"},
      {"li:nth-child(odd)", "l1 l3 l5"},
      {"li:NTH-CHILD( even )", "l2 l4"},
      {"li:nth-child(3)", "l3"},
      {"li:nth-child(-n+2)", "l1 l2"},
      {"li:nth-child(n+4)", "l4 l5"},
      {"li:nth-child(3n - 1)", "l2 l5"},
      {"li:nth-child(0)", ""},
      {"li:not(:first-child):not(#l5)", "l2 l3 l4"},
      {"p:not(.intro)", "p2 p3"},
      {"#main > :not(p, ul)", "s1"},
      {"#p1, #a1", "p1 a1"},
      {"#a1, #p1", "p1 a1"},
      {"#\\31 23", "123"},
      {".\\E9", "123"},
      {".é", "123"},
      {"div p:first-child", "p1"},
      {"p:first-of-type", "p1"},
      {"p:last-of-type", "p3"},
      {"span:only-of-type", "s1"},
      {"p:nth-of-type(2)", "p2"},
      {"li:nth-last-child(2)", "l4"},
      {"li:nth-last-child(-n+2)", "l4 l5"},
      {"p:nth-last-of-type(1)", "p3"},
      {"li:only-child", ""},
      {":root", "?"},
      {"ul:empty, li:empty", ""},
      {"#main > :is(span, ul)", "s1 list"},
      {":where(#p1, #p3)", "p1 p3"},
      {":is(div p):not(.intro)", "p2 p3"},
      {"li:not(:first-child, :last-child)", "l2 l3 l4"},
      {"li:not(ul > :nth-child(-n+3))", "l4 l5"},
      {":not(:not(#s1))", "s1"},
      {"div:has(> ul)", "main"},
      {"p:has(+ span)", "p2"},
      {"span:has(~ p)", "s1"},
      {"body:has(ul li#l3)", "?"},
      {"ul:has(li, nav)", "list"},
      {"[data-x=ABC i]", "p2"},
      {"[data-x=ABC s]", ""},
      {"[lang|=EN i]", "p2"},
      {"[class~=INTRO i]", "p1"},
  };
  for (const auto& [selector, ids] : cases) EXPECT_EQ(matched_ids(selector), ids) << selector;
}

// Positions in the messages count from 1: in "div{" the brace is at 4. Where something is missing
// at the end, the position is one past the last character, as in "a[" with position 3. Constructs
// that are never closed are reported without a position.
TEST(CssToXPathTest, RefusesWhatItCannotTranslateWithAReason) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "the selector is empty"},
      {"  ", "the selector is empty"},
      {"a:hover", "unsupported pseudo-class ':hover'"},
      {":nth-of-type(2)", "':nth-of-type' needs an element name in front of it (as in 'p:nth-of-type') at position 1"},
      {".x:first-of-type", "':first-of-type' needs an element name in front of it (as in 'p:first-of-type') at position 3"},
      {"a:has(b:has(c))", "':has()' cannot hold another ':has()' at position 13"},
      {"a:is(b", "':is(' is not closed with ')'"},
      {"p::before", "pseudo-elements such as '::before' select no elements"},
      {"a[", "an attribute name must follow '[' at position 3"},
      {"a[href", "an attribute selector is not closed with ']'"},
      {"a[href=]", "an attribute value must be an identifier or a quoted string at position 8"},
      {"a[href=x q]", "unknown attribute selector flag 'q' at position 10"},
      {"a[x='y", "a string is not closed"},
      {"a,", "the selector list ends with ','"},
      {"a >", "the selector ends with a combinator"},
      {"div{", "unexpected '{' at position 4"},
      {"a > > b", "unexpected '>' at position 5"},
      {"#", "a name must follow '#' at position 2"},
      {"p.", "a class name must follow '.' at position 3"},
      {":not(a", "':not(' is not closed with ')'"},
      {"li:nth-child(foo)", "':nth-child(foo)' needs an argument of the form an+b, odd or even"},
      {"li:nth-child(2n+)", "':nth-child(2n+)' needs an argument of the form an+b, odd or even"},
      {"li:nth-child(2", "':nth-child(' is not closed with ')'"},
      {"svg|a", "namespace prefixes are not supported at position 4"},
      {"*|a", "namespace prefixes are not supported at position 2"},
      {"-x", "the element name '-x' cannot be matched"},
  };
  for (const auto& [selector, message] : cases) EXPECT_EQ(matched_ids(selector), "error: " + message) << selector;
}

// Selectors that look valid but name what no XPath text can hold: refused
// with a reason about the selector (not an offset in the hidden XPath), or
// translated into XPath that libxml2 compiles and that matches correctly.
TEST(CssToXPathTest, TextNoXPathCanHoldIsRefusedOrTranslatedSoundly) {
  // The rows tell apart characters written directly from those produced by an escape, since the
  // messages differ. In the row with bytes 7f and 02 the error names position 6, so U+007F at
  // position 5 is accepted and U+0002 is what stops the translation.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[title=\"\\1 \"]", "error: the escape at position 9 stands for U+0001, which no page text can hold"},
      {"a\\1f x", "error: the escape at position 2 stands for U+001F, which no page text can hold"},
      {".\\FFFE", "error: the escape at position 2 stands for U+FFFE, which no page text can hold"},
      {std::string("a\x01"), "error: the selector holds the control character U+0001 at position 2"},
      {std::string("[x='\x7f\x02']"), "error: the selector holds the control character U+0002 at position 6"},
      {"p\xff", "error: the selector is not valid UTF-8 at position 2"},
      {"p.\xc3", "error: the selector is not valid UTF-8 at position 3"},
      {"\xef\xbf\xbe", "error: the selector holds the noncharacter U+FFFE at position 1"},
      // An escape of NUL stands for U+FFFD, as CSS says.
      {"[title=\"\\0\"]", ""},
      // Letters outside ASCII, also those no XML name may hold, are compared as text.
      {"\xc3\x97", ""},
      {"[\xc3\x97]", ""},
      {".\xc3\xa9", "123"},
  };
  for (const auto& [selector, expected] : cases) EXPECT_EQ(matched_ids(selector), expected) << selector;
}

TEST(CssToXPathTest, HostileSelectorsEndInATranslationOrAnError) {
  const std::vector<std::string> selectors = {
      std::string(10000, '['), std::string(10000, ':'), std::string(5000, '\\'), "a" + std::string(2000, ' ') + "b",
      std::string(3000, '.') + "x", "\xff\xfe", "[a=\"\\", "a\\", ":not(" + std::string(500, '(')};
  for (const auto& s : selectors) {
    // Either outcome is accepted here. The rule is that the call returns, and that a success is
    // never an empty expression.
    auto xpath = to_xpath(s);
    if (xpath.has_value()) {
      EXPECT_FALSE(xpath->empty());
    }
  }
  std::string long_list;
  // Builds "div.c0 > a, div.c1 > a" and so on up to c1999. Unlike the inputs above, this list is
  // well formed, so its length alone must not cause a refusal.
  for (int i = 0; i < 2000; ++i) long_list += (i ? ", " : "") + std::string("div.c") + std::to_string(i) + " > a";
  EXPECT_TRUE(to_xpath(long_list).has_value());
}

}  // namespace
}  // namespace pagewick_core::parser::css
