#include "pagewick_core/parser/budget.h"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/page_gen.h"

namespace pagewick_core::parser::budget {
namespace {

constexpr Limits kUnlimited{std::numeric_limits<std::size_t>::max(),
                            std::numeric_limits<std::uint64_t>::max()};

struct TreeSize {
  std::size_t nodes = 0;
  std::size_t depth = 0;  // elements on the deepest path, html included
};

// What gumbo really builds from the text.
TreeSize measure(const std::string& html) {
  GumboOutput* out = gumbo_parse(html.c_str());
  TreeSize size;
  std::vector<std::pair<const GumboNode*, std::size_t>> stack{{out->document, 0}};
  while (!stack.empty()) {
    auto [n, d] = stack.back();
    stack.pop_back();
    const GumboVector* kids = nullptr;
    if (n->type == GUMBO_NODE_DOCUMENT) {
      kids = &n->v.document.children;
    } else {
      ++size.nodes;
      if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) {
        size.depth = std::max(size.depth, d + 1);
        kids = &n->v.element.children;
        ++d;
      }
    }
    if (kids == nullptr) continue;
    for (unsigned i = 0; i < kids->length; ++i) {
      stack.push_back({static_cast<const GumboNode*>(kids->data[i]), d});
    }
  }
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return size;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

void expect_bounds(const std::string& html) {
  TreeSize real = measure(html);
  Estimate est = estimate(html, kUnlimited);
  EXPECT_EQ(est.affordable_bytes, html.size());
  EXPECT_GE(est.nodes, real.nodes) << "nodes underrated";
  EXPECT_GE(est.max_depth, real.depth) << "depth underrated";
}

// The estimate must never fall below what gumbo builds, or a page the budget
// lets through could still stall the parser. These are the constructions
// where the tree builder closes, re-opens, moves or ignores elements.
TEST(ParseBudgetTest, EstimateBoundsTheTreeGumboBuilds) {
  const std::vector<std::string> cases = {
      "",
      "plain text only",
      "<p>one<p>two<p>three",
      "<ul><li>a<li>b<li><ul><li>c</ul></ul>",
      "<dl><dt>a<dd>b<dt>c</dl>",
      repeat("<div>", 300),
      repeat("<div></span>", 300),
      repeat("<x-a></x-b>", 300),
      repeat("<form><div></form>", 200),
      repeat("<div><table><td></div>", 200),
      repeat("<b><svg><foreignObject></b>", 100),
      repeat("<ul><form><dt></form><foreignObject><div><foreignObject><dt>", 50),
      repeat("<table><object><table></table><object></table>", 50),
      repeat("<template><caption><td>", 50),
      repeat("<template><table></template><object><li></table><div>", 50),
      repeat("<b><div></b>", 200),
      repeat("<b><i><div><p>x</b></i>", 100),
      repeat("<a href=1>x<div>y<a href=2>z", 100),
      "<p>" + repeat("<b class=x>", 50) + repeat("</p><p>t", 50),
      "<p><b><i><u>" + repeat("</p><p>t", 50),
      "<p>" + repeat("<b>", 50) + repeat("</p><p>t", 50),
      repeat("<table><tr><td>x<table>", 100),
      "<table>a<tr>b<td>c</td>d</tr>e</table>f",
      repeat("<table><caption>c<td>", 50),
      "<select><option>a<option>b<optgroup><option>c<div>d</select>",
      repeat("<select><div>", 100),
      "<svg><g><path/><rect/></g><foreignObject><div><svg><circle/></svg></div></foreignObject></svg>",
      repeat("<svg><desc><p>", 100),
      repeat("<math><mi><b>", 100),
      "<svg><style><b>not raw here</b></style><script><i>x</i></script></svg>",
      "<script><div></script><p>" + repeat("<div>", 20) + "</p>",
      "<style>" + repeat("<div>", 100) + "</style>",
      "<textarea>" + repeat("<div>", 100) + "</textarea><title><b>t</b></title>",
      "<script><!--<script>" + repeat("<div>", 50) + "</script>--></script>",
      "<!--" + repeat("<div>", 50) + "--><!-->" + repeat("<p>", 20) + "<!--->x",
      "<![CDATA[" + repeat("<div>", 20) + "]]>" + "<svg><![CDATA[<g>]]>" + repeat("<g>", 20) + "</svg>",
      repeat("<nobr>x", 100) + repeat("<font color=red>y", 100),
      repeat("<h1><h2><h3>", 100),
      repeat("<button><button><p>", 100),
      "<template>" + repeat("<td><tr>", 100) + "</template>",
      repeat("<object><b>x</object>", 100),
      repeat("<marquee><i>", 100),
      "<frameset><frame><frameset><frame></frameset>",
      repeat("<isindex>", 20),
      "<html><head><title>t</title><meta name=a><link rel=b><body><p>x</body></html>" +
          repeat("<p>after", 20),
      "<a href='x>y'>q</a><img alt=\"a>b\" src=c><br/><hr/>",
      "<div><plaintext><div><div>" + repeat("<p>", 50),
      "<p>" + repeat("<a href=1><b>", 60) + repeat("</p><p>", 60),
      std::string("a\0b<d\0iv>c", 10),
      "<\xff\xfe><di\xc3v>\xc3\x28<p>\xe2\x82",
  };
  for (const std::string& html : cases) {
    SCOPED_TRACE(html.substr(0, 120));
    expect_bounds(html);
  }
}

// Random tag soup from the tree builder's most entangled tags, once and
// repeated (repetition is how a small misjudgement would grow without
// bound). Where the replay cannot follow gumbo exactly it may fall a little
// short; it must stay within a factor of two, which the limits allow for.
// Parsing the affordable prefix also shows that the cuts before the tags
// gumbo cannot survive hold for every soup.
TEST(ParseBudgetTest, EstimateStaysNearTheTreeOfRandomTagSoup) {
  const std::vector<std::string> tokens = {
      "<b>", "</b>", "<i class=q>", "</i>", "<a href=x>", "</a>", "<p>", "</p>", "<div>",
      "</div>", "<table>", "</table>", "<tr>", "<td>", "</td>", "<span>", "</span>", "<li>",
      "<ul>", "</ul>", "<form>", "</form>", "<svg>", "</svg>", "<foreignObject>", "<math>",
      "<mi>", "<select>", "<option>", "</select>", "<h1>", "<h2>", "</h3>", "<nobr>",
      "<button>", "</button>", "<template>", "</template>", "<object>", "</object>", "<x-y>",
      "</x-y>", "<caption>", "<font size=2>", "text ", " ", "<br>", "<img>", "<u>", "</u>",
      "<script>s</script>", "<!--c-->", "<dd>", "<dt>", "</body>", "<body>", "</p>",
  };
  std::uint64_t s = 88172645463325252ULL;
  auto next = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  for (int doc = 0; doc < 200; ++doc) {
    std::string soup;
    std::size_t n = 5 + next() % 60;
    for (std::size_t i = 0; i < n; ++i) soup += tokens[next() % tokens.size()];
    for (int times : {1, 10}) {
      std::string html = repeat(soup, times);
      SCOPED_TRACE(html.substr(0, 400));
      Estimate est = estimate(html, kUnlimited);
      TreeSize real = measure(html.substr(0, est.affordable_bytes));
      EXPECT_LE(real.nodes, 2 * est.nodes);
      EXPECT_LE(real.depth, 2 * est.max_depth);
    }
    if (HasFailure()) return;
  }
}

// gumbo 0.10.1 aborts on SVG or MathML elements named like table parts or
// select (it picks insertion modes by tag name alone); the text is cut
// before such an element.
TEST(ParseBudgetTest, CutsBeforeForeignElementsNamedLikeTableParts) {
  struct Case {
    std::string html;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"<p>a</p><table><math><select><mi><select><tr>", "<p>a</p><table><math>"},
      {"<svg><tr><foreignObject><select></select><td>", "<svg>"},
      {"<math><td>", "<math>"},
      {"<svg><g><template>", "<svg><g>"},
      // HTML elements of those names inside integration points are fine.
      {"<svg><foreignObject><table><tr><td>x</td></tr></table></foreignObject></svg>",
       "<svg><foreignObject><table><tr><td>x</td></tr></table></foreignObject></svg>"},
      // So are breakouts, which leave foreign content first.
      {"<svg><table><tr><td>x", "<svg><table><tr><td>x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    Estimate est = estimate(c.html);
    EXPECT_EQ(c.html.substr(0, est.affordable_bytes), c.kept);
  }
}

TEST(ParseBudgetTest, RealisticPagesFitWhole) {
  for (std::size_t kb : {30, 60, 150, 1000}) {
    SCOPED_TRACE(kb);
    std::string page = pagewick_test::generate_page({.target_bytes = kb * 1024, .seed = kb});
    Estimate est = estimate(page);
    EXPECT_EQ(est.affordable_bytes, page.size());
    EXPECT_LT(est.work, kMaxWork / 10);
    EXPECT_LT(est.nodes, kMaxNodes / 4);
  }
}

// Pages whose tree would be huge or deep are cut at a token boundary, and
// what is left stays within the limits when really parsed.
TEST(ParseBudgetTest, HostilePagesAreCutWithinTheLimits) {
  struct Case {
    const char* name;
    std::string html;
  };
  std::string reopen = "<p>";
  for (int i = 0; i < 1000; ++i) reopen += "<b class=c" + std::to_string(i) + ">";
  reopen += repeat("</p><p>x", 2000);
  const std::vector<Case> cases = {
      {"re-opened formatting", reopen},
      {"nested divs", repeat("<div>", 100000)},
      {"nested formatting", repeat("<b>", 100000)},
      {"forms that leave their content open", repeat("<form><div></form>", 50000)},
      {"unmatched end tags on a deep stack", repeat("<span>", 5000) + repeat("</x>", 100000)},
      {"comments", repeat("<!---->", 300000)},
      // Each attribute's name is checked against the tag's earlier ones.
      {"one tag of 200,000 attributes", [] {
         std::string html = "<p>x</p><div";
         for (int i = 0; i < 200000; ++i) html += " a" + std::to_string(i) + "=v";
         return html + ">y</div>";
       }()},
  };
  const Limits limits{20000, 2'000'000};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Estimate est = estimate(c.html, limits);
    ASSERT_LT(est.affordable_bytes, c.html.size());
    EXPECT_LE(est.nodes, limits.max_nodes);
    EXPECT_LE(est.work, limits.max_work);
    TreeSize real = measure(c.html.substr(0, est.affordable_bytes));
    EXPECT_LE(real.nodes, limits.max_nodes);
    // The cut falls on a token boundary: before a tag or a text.
    char at = c.html[est.affordable_bytes];
    EXPECT_TRUE(at == '<' || c.html[est.affordable_bytes - 1] == '>') << at;
  }
}

TEST(ParseBudgetTest, TagsCutOffByTheEndOfTheTextCostNothing) {
  for (std::string html : {"<p>x<div class=\"never closed", "<p>x<a href='/a", "<p>x</di", "<p>x<!-- open"}) {
    SCOPED_TRACE(html);
    EXPECT_EQ(estimate(html).affordable_bytes, html.size());
  }
}

}  // namespace
}  // namespace pagewick_core::parser::budget
