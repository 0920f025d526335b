/*
 * Checks the HTML layer over gumbo: parsing text into a Document, reading names, attributes and
 * words from its tree, and choosing a page's main text. Small tables fix the reading rules,
 * including that noscript content is plain text. Larger inputs check the limits on estimated work,
 * tree memory and processor time, where a page may be cut but must still give a usable tree. The
 * remaining tests compare ways of building the same tree (from a copy, in place, in a writable
 * buffer, on several threads), mostly through tree_digest, and check that a Document survives its
 * input and being moved.
 */
#include "pagewick_core/parser/html.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/page_gen.h"

namespace pagewick_core::parser::html {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  // The cast requires n to be zero or more; a negative count would turn into a huge reservation.
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::size_t count_nodes(const Document& doc) {
  std::size_t n = 0;
  walk(doc.node(), [&](const GumboNode*) {
    ++n;
    return true;
  });
  return n;
}

// Matches by tag in any namespace, so it also finds SVG elements such as a or foreignObject. The
// result is null when nothing matches, and it points into the tree, so it must not be used after
// the document is gone.
const GumboNode* first_element(const Document& doc, GumboTag tag) {
  const GumboNode* found = nullptr;
  walk(doc.node(), [&](const GumboNode* n) {
    // The null test keeps the first hit even if walk visits further nodes after the visitor has
    // returned false.
    if (found == nullptr && is_tag(n, tag)) found = n;
    return found == nullptr;
  });
  return found;
}

TEST(HtmlMainTextTest, PicksTheMainContent) {
  struct Case {
    const char* name;
    std::string html;
    std::string text;
  };
  // Candidates are ranked by the number of text nodes, not by length: the article with "two" and
  // "three" has two and beats the one with "one". An equal count goes to the later candidate.
  // Navigation, headers, footers and the like are dropped only when there is no main root, which
  // is why the nav inside main keeps its text. Role values for such furniture ignore case, as
  // role=Navigation shows, while role=main must match exactly.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"adjacent texts are separated", "<p>foo<b>bar</b></p>", "foo bar"},
      {"hidden elements are skipped",
       "<head><title>T</title></head><p>a<script>s()</script><style>x{}</style><noscript>n</noscript>"
       "<template>t</template><svg><text>s</text></svg><canvas>c</canvas><object>o</object>"
       "<iframe>i</iframe>b</p>",
       "a b"},
      {"furniture only, no main", "<nav>menu</nav><footer>foot</footer>", ""},
      {"furniture is dropped without main",
       "<header>h</header><div role=Navigation>n</div><div role=banner>b</div><aside>s</aside>"
       "<div role=complementary>c</div><p>body</p><div role=contentinfo>i</div>",
       "body"},
      {"inside the root only hidden elements are skipped",
       "<nav>outer</nav><main><nav>inner</nav><p>text</p></main>", "inner text"},
      {"the root with most text nodes wins",
       "<article><p>one</p></article><article><p>two</p><p>three</p></article>", "two three"},
      {"on a tie the later candidate wins", "<article>a</article><article>b</article>", "b"},
      {"a main wrapping only an article yields the article",
       "<main><article>x</article></main>", "x"},
      {"role=main is a candidate, compared exactly",
       "<div role=main>m</div><div>other</div>", "m"},
      {"role=Main is not", "<div role=Main>m</div><div>other</div>", "m other"},
      // A browser running scripts reads a noscript element's content as
      // text it does not show: no main element there, no text of it.
      {"a noscript's markup is no content",
       "<body><noscript><main>x</main></noscript><p>y</p>",
       "y"},
      {"a root inside a hidden element gives nothing", "<template><main>x</main></template><p>y</p>", ""},
      {"a root that hides its text itself still gives it", "<iframe role=main>x</iframe><p>y</p>", "x"},
      {"a hidden element inside the root is skipped",
       "<main role=main>a<object role=main>o</object>b</main><nav>c</nav>", "a b"},
      {"texts in the order the parser made them", "<table>a<tr><td>b</td></tr>c</table>", "a b c"},
      {"whitespace collapses", "<p>  one \n\t two\u00a0</p>", "one two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The form that takes a parsed document and the one that takes text must agree on each case.
    EXPECT_EQ(extract_main_text(Document::parse(c.html)), c.text);
    EXPECT_EQ(main_text(c.html), c.text);
  }
}

TEST(HtmlElementTextTest, ReadsWordsAsABrowserLaysThemOut) {
  struct Case {
    std::string html;
    std::string text;
  };
  // A space appears where a browser would break the line, at br and around block elements, but not
  // at an inline span: "Foo" and "Bar" join to "FooBar" unless the source has a space between
  // them.
  const std::vector<Case> cases = {
      {"<h1>Foo<br>Bar</h1>", "Foo Bar"},
      {"<h1>Foo<span>Bar</span></h1>", "FooBar"},
      {"<h1>Foo <span>Bar</span></h1>", "Foo Bar"},
      {"<h1><div>Block</div><div>Parts</div></h1>", "Block Parts"},
      {"<h1><p>a</p>b<li>c</li></h1>", "a b c"},
      {"<h1> A <script>x</script><style>s{}</style><noscript>n</noscript><template>t</template> </h1>", "A"},
      {"<h1></h1>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    Document doc = Document::parse(c.html);
    // The result of first_element is not checked for null here, so each row needs an h1.
    EXPECT_EQ(element_text(first_element(doc, GUMBO_TAG_H1)), c.text);
  }
  // Four entries come from this markup. The h2 holding only a space gives none, and neither does
  // the one inside the template. A heading's start tag closes a heading that is still open, so b
  // and c become siblings and are read separately.
  Document doc = Document::parse(
      "<h2>a</h2><div><h2> </h2><h2>b<h2>c</h2></h2></div><h2>d<br>e</h2><template><h2>t</h2></template>");
  EXPECT_EQ(select_texts(doc, GUMBO_TAG_H2), (std::vector<std::string>{"a", "b", "c", "d e"}));
  // Several tags in one walk read as each tag alone, nested in each other
  // or not.
  for (const char* html : {"<h1>x<h2>y</h2> z</h1><h2>w<span>v</span></h2>",
                           "<h2>a<h1>b<br>c</h1>d</h2><p>e</p><h1> </h1><h2><div>f</div>g</h2>",
                           "<h1><h1>i</h1>o</h1><script><h2>s</h2></script><h2>k</h2>"}) {
    SCOPED_TRACE(html);
    Document mixed = Document::parse(html);
    static constexpr GumboTag kTags[] = {GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_P};
    // The overload for several tags returns one list per tag in the order of kTags, which lets the
    // loop below pair them by index.
    const std::vector<std::vector<std::string>> together = select_texts(mixed, kTags);
    // Ends the test on a wrong size, since the loop indexes three entries.
    ASSERT_EQ(together.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(together[k], select_texts(mixed, kTags[k])) << k;
  }
}

// With scripting on, a noscript element holds its content as one text, for
// raw and rendered pages alike (a browser serialises it back as it was).
TEST(HtmlDocumentTest, NoscriptContentIsTextAsWithScriptingOn) {
  struct Case {
    const char* name;
    std::string html;
    std::string noscript_text;  // of the first noscript element; "-" for none
    std::size_t head_elements;
  };
  // The head count includes the noscript element itself, so a noscript and a title make 2. Line
  // ends are normalised as the HTML standard requires, turning CR LF and a lone CR into LF, and
  // NUL becomes U+FFFD, while entities stay undecoded. The NUL is added as a one-character string
  // because a string built from a literal alone would end at it.
  const std::vector<Case> cases = {
      {"in the head", "<head><noscript><img src=/px.gif></noscript><title>T</title></head>", "<img src=/px.gif>", 2},
      {"upper case, attributes, CRLF and NUL",
       "<head><NOSCRIPT data-x='>'>a\r\nb\rc" + std::string(1, '\0') + "</NoScript ><title>T</title>",
       "a\nb\nc\xEF\xBF\xBD", 2},
      {"entities stay as written", "<body><noscript>&amp;<b>x</b></noscript>", "&amp;<b>x</b>", 0},
      {"no end tag", "<body><noscript><p>open", "<p>open", 0},
      {"empty", "<head><noscript></noscript><title>T</title>", "", 2},
      {"in a select it is dropped, as a browser drops it", "<select><noscript><option>o</option></noscript></select>",
       "-", 0},
      {"in SVG it is an SVG element", "<svg><noscript><text>t</text></noscript></svg>", "", 0},
      {"inside a script it is text", "<script>'<noscript>'</script><title>T</title>", "-", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document doc = Document::parse(c.html);
    const GumboNode* ns = first_element(doc, GUMBO_TAG_NOSCRIPT);
    if (c.noscript_text == "-") {
      EXPECT_EQ(ns, nullptr);
    } else {
      ASSERT_NE(ns, nullptr);
      std::string got;
      for (const GumboNode* k : children(ns)) {
        if (is_text(k)) got += k->v.text.text;
      }
      // In SVG the element is ordinary markup with child elements, so its content is not compared;
      // that row only requires the element to exist.
      if (ns->v.element.tag_namespace == GUMBO_NAMESPACE_HTML) {
        // Content must arrive as exactly one text node and empty content as none. Checking the
        // joined text alone would miss content split over several nodes.
        EXPECT_EQ(children(ns).size(), c.noscript_text.empty() ? 0u : 1u);
        EXPECT_EQ(got, c.noscript_text);
      }
    }
    std::size_t head = 0;
    // is_element counts as 0 or 1, so whitespace and comments in the head do not add to the total.
    for (const GumboNode* k : children(first_element(doc, GUMBO_TAG_HEAD))) head += is_element(k);
    EXPECT_EQ(head, c.head_elements);
    // The count refers to the input as given, so noscript content belongs to the parsed bytes even
    // though it is not parsed as markup.
    EXPECT_EQ(doc.parsed_bytes(), c.html.size());
    EXPECT_FALSE(doc.truncated());
  }
}

TEST(HtmlNodeTest, AttributesAndNames) {
  // HTML attribute and element names are folded to lower case, so ID is found as "id" and
  // my-Widget is named "my-widget", whereas the SVG name foreignObject keeps its capital.
  Document doc = Document::parse(
      "<div ID=x data-A='1'></div><svg><foreignObject></foreignObject>"
      "<a xlink:href='/svg'>s</a></svg><my-Widget></my-Widget>");
  const GumboNode* div = first_element(doc, GUMBO_TAG_DIV);
  EXPECT_EQ(attribute(div, "id"), "x");
  EXPECT_EQ(attribute(div, "data-a"), "1");
  EXPECT_FALSE(attribute(div, "class").has_value());
  EXPECT_EQ(local_name(div), "div");
  EXPECT_EQ(local_name(first_element(doc, GUMBO_TAG_FOREIGNOBJECT)), "foreignObject");
  // The only a element here is the SVG one, so the lookup by tag finds it although is_html_tag
  // rejects it.
  const GumboNode* svg_a = first_element(doc, GUMBO_TAG_A);
  EXPECT_FALSE(has_attribute(svg_a, "href"));  // xlink:href is in its own namespace
  EXPECT_FALSE(is_html_tag(svg_a, GUMBO_TAG_A));
  EXPECT_EQ(local_name(first_element(doc, GUMBO_TAG_UNKNOWN)), "my-widget");
}

TEST(HtmlDirectivesTest, SplitsAtCommasAndWhitespace) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  };
  // Runs of separators leave no empty entries, so " , ,NONE," gives one directive. The no-break
  // space separates like other whitespace. A value after a space becomes an entry of its own,
  // which is why the date falls into three parts besides its name.
  const std::vector<Case> cases = {
      {"noindex, NoFollow", {"noindex", "nofollow"}},
      {"max-snippet:50", {"max-snippet:50"}},
      {"noindex nofollow", {"noindex", "nofollow"}},
      {"unavailable_after: 25 Jun 2010", {"unavailable_after:", "25", "jun", "2010"}},
      {"", {}},
      {" , ,NONE,", {"none"}},
      {"NOINDEX\u00a0\u00c9", {"noindex", "\u00c9"}},  // only ASCII is lower-cased
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(split_directives(c.in), c.out);
  }
}

// Hostile markup must come back as a tree, quickly, without the process
// falling over: sizes are chosen to stall or crash a naive parse.
TEST(HtmlDocumentTest, HostileMarkupParsesWithinTheBudget) {
  std::string reopen = "<p>";
  // The distinct classes matter: HTML keeps at most three identical formatting elements for
  // re-opening, but these 1000 all differ. Each of the 2000 paragraphs that follow would re-open
  // them, giving about two million elements from a short text.
  for (int i = 0; i < 1000; ++i) reopen += "<b class=c" + std::to_string(i) + ">";
  reopen += repeat("</p><p>x", 2000);
  std::string big;
  while (big.size() < 10 * 1024 * 1024) big += "<p>Hello <b>world</b> and <a href=/x>a link</a></p>\n";
  struct Case {
    const char* name;
    std::string html;
    bool truncated;
  };
  // The flag tells whether the page must be cut. A long attribute, broken encoding, NUL bytes and
  // unclosed tags are not reasons for a cut, while size, depth and SVG or MathML elements named
  // like table parts or select are. The NUL row passes its length explicitly, since the string
  // would otherwise end at the first NUL.
  const std::vector<Case> cases = {
      {"misnested formatting re-opened at every paragraph", reopen, true},
      {"100,000 nested elements", repeat("<div>", 100000), true},
      {"10 MB page", big, true},
      {"1 MB attribute", "<div title=\"" + std::string(1 << 20, 'a') + "\">x</div>", false},
      {"invalid UTF-8", "<p>\xff\xfe\xc3\x28 \xe2\x82 \xf0\x9f\x98</p><\xc3\xa9>", false},
      {"NUL bytes", std::string("<p>a\0b<d\0iv x\0=1>c</p>\0", 24), false},
      {"unclosed tags", "<div><p><b><i><table><tr><td><select><option>x", false},
      {"unterminated attribute", "<p>x<a href=\"/never-closed", false},
      {"thousands of links", repeat("<a href=/p>link</a> ", 5000), false},
      {"namespaced select in a table", "<table><math><select><mi><select><tr><td>x", true},
      {"namespaced table row", "<svg><tr><foreignObject><select></select><td><caption><u><select></select></body>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document doc = Document::parse(c.html);
    EXPECT_EQ(doc.truncated(), c.truncated);
    EXPECT_LE(doc.parsed_bytes(), c.html.size());
    // Even a heavily cut page must have a root element, so callers can go on reading the tree.
    EXPECT_NE(doc.root(), nullptr);
    EXPECT_LE(count_nodes(doc), budget::kMaxNodes);
    (void)extract_main_text(doc);
  }
}

TEST(HtmlDocumentTest, MemoryBackstopCutsWhatTheEstimateLetsThrough) {
  // With the estimate switched off, only the arena limit holds the tree back.
  ParseLimits limits;
  // The largest possible values make the estimate accept the whole text.
  limits.budget = {std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::uint64_t>::max()};
  limits.max_tree_bytes = 2 * 1024 * 1024;
  // Each repetition adds three nodes (p, b and the text), so the full tree would have about 60000.
  std::string html = repeat("<p><b>some text</b></p>", 20000);
  Document doc = Document::parse(html, limits);
  EXPECT_TRUE(doc.truncated());
  // The bound allows for the parsed text and 64 KB on top of the limit on the tree itself.
  EXPECT_LE(doc.memory_bytes(), limits.max_tree_bytes + doc.parsed_bytes() + 64 * 1024);
  // A cut must keep what was built before it; an almost empty tree would satisfy the memory bound
  // as well.
  EXPECT_GT(count_nodes(doc), 1000u);
  // The document stays fully usable.
  EXPECT_FALSE(extract_main_text(doc).empty());
}

TEST(HtmlDocumentTest, TimeBackstopCutsWhatTheEstimateLetsThrough) {
  // Deep nesting costs a scan of the open elements per tag. The estimate
  // lets some thousands of levels through; a tiny processor-time limit cuts
  // further.
  ParseLimits limits;
  // Where the clock stops the parse differs from run to run. The checks below therefore give a
  // range: fewer bytes than the default estimate affords, and more than 100 nodes.
  limits.max_parse_cpu_ms = 1;
  std::string html = repeat("<div>", 100000);
  Document doc = Document::parse(html, limits);
  EXPECT_TRUE(doc.truncated());
  EXPECT_LT(doc.parsed_bytes(), budget::estimate(html).affordable_bytes);
  EXPECT_GT(count_nodes(doc), 100u);
}

// What a tree reads, node by node: its names, attributes, texts and comments.
std::string tree_digest(const Document& doc) {
  // Writes the nodes in the order walk visits them, with a different mark for each kind. An
  // element p with id=a gives "p<id=a ", the text x gives "x|", and a comment starts with "<!--".
  // Trees can then be compared as strings, including ones whose documents are already gone.
  std::string out;
  walk(doc.node(), [&](const GumboNode* n) {
    if (is_text(n)) {
      out.append(n->v.text.text).push_back('|');
    } else if (n->type == GUMBO_NODE_COMMENT) {
      out.append("<!--").append(n->v.text.text).push_back('|');
    } else if (is_element(n)) {
      out.append(local_name(n)).push_back('<');
      const GumboVector& attrs = n->v.element.attributes;
      for (unsigned i = 0; i < attrs.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
        out.append(a->name).append("=").append(a->value).push_back(' ');
      }
    }
    return true;
  });
  return out;
}

// Parsed in place or from a copy, a text gives the same tree: whole, with
// noscript content taken out and hung back, and cut by either backstop. A
// text the parse may change holds what it held after it.
TEST(HtmlDocumentTest, InPlaceParsesBuildTheTreesOfCopies) {
  // Rows that leave out cut expect the whole text to be parsed.
  struct Case {
    const char* name;
    std::string html;
    ParseLimits limits;
    bool cut = false;
  };
  // Turns the estimate off, as in the memory test above, so that rows using it are cut by the 2 MB
  // tree limit instead.
  ParseLimits small_tree;
  small_tree.budget = {std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::uint64_t>::max()};
  small_tree.max_tree_bytes = 2 * 1024 * 1024;
  const std::vector<Case> cases = {
      {"whole", "<title>T</title><main><p>a <b>b</b></p></main><p>c", {}},
      {"noscript content", "<head><noscript><img src=/px.gif></noscript></head><main>x<noscript><p>y</noscript></main>",
       {}},
      {"cut by the tree's memory", repeat("<p><b>some text</b></p>", 20000), small_tree, true},
      {"cut by the estimate", repeat("<div>", 100000) + "<p>late</p>", {}, true},
      {"noscripts in head, body and a table, CR LF and NUL",
       "<head><noscript><link rel=stylesheet href=a.css></noscript></head><body><p>a<noscript><b>no script\r\n" +
           std::string(1, '\0') + "</b></noscript>b<table><tr><td>c</td><noscript><i>in the table</i></noscript>"
           "</tr></table><noscript>\n  \n</noscript>",
       {}},
      {"a content too short to stand in for", "<body><p>x<noscript>ab</noscript>y<noscript><img src=p.gif></noscript>",
       {}},
      {"no end tag", "<body><p>x<noscript><p>open to the end", {}},
      {"in a frameset it is dropped", "<frameset><noscript><p>no frames here</p></noscript></frameset>", {}},
      {"end tag out of place", "<body><noscript><div>a</div></noscript></noscript><p>after", {}},
      {"cut by the tree's memory, noscripts on the way",
       repeat("<p><b>some text</b><noscript><img src=/px.gif></noscript></p>", 12000), small_tree, true},
      {"cut by the estimate after a noscript", "<noscript><img src=/px.gif></noscript>" + repeat("<div>", 100000), {},
       true},
  };
  for (const Case& c : cases) {
    const Document copy = Document::parse(c.html, c.limits);
    // The case's string is neither changed nor freed while this document lives, as a parse that
    // works in the caller's own text needs.
    const Document in_place = Document::parse_in_place(c.html, c.limits);
    EXPECT_EQ(copy.truncated(), c.cut) << c.name;
    // Both parses must stop at the same byte, so an in-place parse cannot keep more or less of a
    // page than a copy would.
    EXPECT_EQ(in_place.truncated(), copy.truncated()) << c.name;
    EXPECT_EQ(in_place.parsed_bytes(), copy.parsed_bytes()) << c.name;
    EXPECT_EQ(count_nodes(in_place), count_nodes(copy)) << c.name;
    EXPECT_EQ(extract_main_text(in_place), extract_main_text(copy)) << c.name;
    EXPECT_EQ(element_text(in_place.root()), element_text(copy.root())) << c.name;
    // Lists the element names in walk order, which catches a tree with the right number of nodes
    // but different elements.
    std::vector<std::string> names;
    walk(in_place.node(), [&](const GumboNode* n) {
      if (is_element(n)) names.push_back(local_name(n));
      return true;
    });
    std::vector<std::string> copy_names;
    walk(copy.node(), [&](const GumboNode* n) {
      if (is_element(n)) copy_names.push_back(local_name(n));
      return true;
    });
    EXPECT_EQ(names, copy_names) << c.name;
    // The cases are const, so this parse gets a string of its own.
    std::string writable = c.html;
    const Document rewritten = Document::parse_in_place_writable(writable, c.limits);
    // Compared while the document is still alive, so the text has to be restored by the time the
    // call returns. EXPECT_TRUE on == keeps a mismatch from printing strings of several hundred
    // kilobytes.
    EXPECT_TRUE(writable == c.html) << c.name;
    EXPECT_EQ(rewritten.truncated(), copy.truncated()) << c.name;
    EXPECT_EQ(rewritten.parsed_bytes(), copy.parsed_bytes()) << c.name;
    EXPECT_TRUE(tree_digest(rewritten) == tree_digest(copy)) << c.name;
    EXPECT_EQ(extract_main_text(rewritten), extract_main_text(copy)) << c.name;
  }
}

TEST(HtmlDocumentTest, RealisticPagesParseWhole) {
  std::string page = pagewick_test::generate_page({.target_bytes = 150 * 1024, .seed = 3});
  Document doc = Document::parse(page);
  EXPECT_FALSE(doc.truncated());
  EXPECT_EQ(doc.parsed_bytes(), page.size());
  // Memory stays within a small multiple of the page.
  EXPECT_LT(doc.memory_bytes(), 12 * page.size());
}

// Big pages' trees grow in blocks that, once a tree lets them go, serve the
// next big tree on any thread: trees built side by side, and each after
// others released theirs (on the threads that built them or elsewhere),
// read as the first one did.
TEST(HtmlDocumentTest, BigTreesBuiltSideBySideReadAsOneBuiltAlone) {
  const std::vector<std::string> pages = {
      pagewick_test::generate_page({.target_bytes = 300 * 1024, .seed = 5}),
      pagewick_test::generate_page({.target_bytes = 900 * 1024, .seed = 6}),
      pagewick_test::generate_page({.target_bytes = 60 * 1024, .seed = 7}),
  };
  std::vector<std::string> expected;
  // Each temporary document is released before the next page is parsed. These digests, made on one
  // thread, are the reference for the trees built in parallel.
  for (const std::string& page : pages) expected.push_back(tree_digest(Document::parse(page)));
  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  // Sized before the threads start, so each thread appends to its own inner vector and needs no
  // lock. The mutex further down guards handed_over alone.
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<Document> handed_over;  // released by the main thread, not their builder
  std::mutex lock;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The other captures are
    // references, which stay valid since the threads are joined in this function.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::vector<Document> docs;
        for (std::size_t i = 0; i < pages.size(); ++i) {
          // Rotates the order by thread and round, so that trees of different sizes are built at
          // the same time. Thread 1 in round 1 builds pages 2, 0 and 1.
          docs.push_back(Document::parse_in_place(pages[(i + static_cast<std::size_t>(t + r)) % pages.size()]));
        }
        // Digests are taken only after the three documents exist, so a tree that overwrote
        // another's memory would show up.
        for (std::size_t i = 0; i < docs.size(); ++i) {
          got[static_cast<std::size_t>(t)].push_back(tree_digest(docs[i]));
        }
        // Declared after docs and therefore destroyed first: the lock is released before the
        // remaining documents are freed on this thread.
        std::lock_guard hold(lock);
        handed_over.push_back(std::move(docs.back()));
      }
    });
  }
  // The joins must come before handed_over is cleared and got is read, because both are written by
  // the threads.
  for (std::thread& th : threads) th.join();
  // Frees twelve documents, one per thread and round, on a thread that did not build them.
  handed_over.clear();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[static_cast<std::size_t>(t)].size(), static_cast<std::size_t>(kRounds) * pages.size());
    for (int r = 0; r < kRounds; ++r) {
      for (std::size_t i = 0; i < pages.size(); ++i) {
        // Repeats the rotation used while building, to find which page a digest belongs to. Thread
        // 2 in round 1 started with page 0, and that digest is at index 3 of its list.
        const std::size_t page = (i + static_cast<std::size_t>(t + r)) % pages.size();
        EXPECT_TRUE(got[static_cast<std::size_t>(t)][static_cast<std::size_t>(r) * pages.size() + i] == expected[page])
            << "thread " << t << ", round " << r << ", page " << page;
      }
    }
  }
  // After them, a tree is still built whole.
  EXPECT_EQ(tree_digest(Document::parse(pages[1])), expected[1]);
}

TEST(HtmlDocumentTest, DocumentsOutliveTheirInputAndMove) {
  // Starts from a parsed empty document, so the assignment below replaces a live tree.
  Document doc = Document::parse("");
  {
    // Characters in an inline buffer change address when a string is moved. A document that kept
    // its text in such a string would be left with pointers to the old place.
    std::string html = "<p id=short>x</p>";  // short enough for the string's inline buffer
    doc = Document::parse(html);
    // Overwrites the characters at the same length before the string goes out of scope, so a tree
    // still reading from the input would show "#" instead of "x".
    html.assign(html.size(), '#');
  }
  Document moved = std::move(doc);
  const GumboNode* p = first_element(moved, GUMBO_TAG_P);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(element_text(p), "x");
  EXPECT_EQ(local_name(p), "p");
}

}  // namespace
}  // namespace pagewick_core::parser::html
