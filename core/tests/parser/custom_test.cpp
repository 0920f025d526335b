/*
 * Runs user-defined extractors (CSS, XPath and regular expressions) over HTML and checks the
 * values they return. The compile helper takes them through a complete crawl configuration, and
 * run then applies one extractor twice, to the raw text and to a document parsed beforehand, and
 * requires equal values. The table test covers meaning on a fixture page, while later tests cover
 * result order, the caps on number and length, and inputs large enough to expose recursion or more
 * than linear work. The last test exercises for_each_match, the match walker, by itself.
 */
#include "pagewick_core/parser/custom.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pagewick_core/parser/html.h"
#include "support/fixtures.h"

namespace pagewick_core::parser::custom {
namespace {

using config::ExtractorKind;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Values = std::vector<std::string>;

// Extractors compiled the way a crawl compiles them.
std::vector<config::CompiledExtractor> compile(std::vector<config::Extractor> extractors) {
  // Extractors are compiled as part of a configuration, so one start URL is filled in beside them.
  config::CrawlConfig c;
  c.start_urls = {"https://shop.test/"};
  c.extractors = std::move(extractors);
  auto compiled = c.compile();
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // successful result. A failed EXPECT does not leave the function, hence the empty fallback on
  // the next line.
  EXPECT_TRUE(compiled.has_value()) << compiled.error().chain();
  return compiled.has_value() ? compiled->extractors : std::vector<config::CompiledExtractor>{};
}

// The values of one extractor; the text form and the form over a parse the
// caller holds must agree.
Values run(std::string_view html, config::Extractor extractor) {
  // Overwrites the name, which is why the callers below can pass an empty string as the first
  // field.
  extractor.name = "x";
  const auto extractors = compile({extractor});
  const auto results = extract_custom(html, extractors);
  // Returns a marker instead of indexing an empty vector. The caller's matcher then fails with
  // readable output, also after a failed compile.
  if (results.size() != 1) return {"(no result)"};
  EXPECT_EQ(results[0].name, "x");
  // Here the parse is made by the caller and the HTML is passed along with it. The size is tested
  // again before indexing, so a missing entry is reported as a difference.
  const auto from_parse = extract_custom(html::Document::parse(html), html, extractors);
  EXPECT_EQ(from_parse.size() == 1 ? from_parse[0].values : Values{"(no result)"}, results[0].values)
      << "over the caller's parse";
  return results[0].values;
}

// One extractor and the values expected from it. The rows fill the fields by position, so their
// order matters. Without all, at most one value is expected.
struct Case {
  ExtractorKind kind;
  std::string expression;
  std::optional<std::string> attribute;
  bool all = false;
  Values values;
};

std::string describe(const Case& c) {
  // Indexed by the enumerator's value, so the names must stay in the order of ExtractorKind.
  const char* kinds[] = {"css", "xpath", "regex"};
  return std::string(kinds[static_cast<int>(c.kind)]) + " " + c.expression + (c.attribute ? " @" + *c.attribute : "") +
         (c.all ? " (all)" : "");
}

constexpr auto Css = ExtractorKind::Css;
constexpr auto XPath = ExtractorKind::XPath;
constexpr auto Regex = ExtractorKind::Regex;
const std::optional<std::string> kText;  // no attribute: the element's text

TEST(ExtractCustomTest, ExtractorsAgainstTheFixturePage) {
  const std::string page = pagewick_test::read_fixture(PW_TEST_DATA_DIR, "parser/custom.html");
  // The fixture has five li elements but only four SKU values, and sku-103 is absent. This lets
  // the same list check that elements without the attribute are left out instead of giving empty
  // values.
  const Values skus = {"sku-101", "sku-102", "sku-104", "sku-105"};
  // Without all, the value is the first non-empty one and not simply the first match, as the
  // .maybe and "(x)?sku-105" rows show. The latter also shows that a group which took no part
  // falls back to the whole match. Regular expressions read the raw HTML, so they find sku-999
  // inside the script as well. An XPath that yields a number, string or boolean gives one value in
  // text form, such as "5" for count(//li).
  const std::vector<Case> cases = {
      // CSS: type, id, class, attribute operators, combinators, pseudo-classes.
      {Css, "h1", kText, false, {"Catalogue"}},
      {Css, "#top", "class", false, {"hero big"}},
      {Css, "p.price", kText, true, {"€ 12.50", "€ 8.00"}},
      {Css, ".price.sale", kText, true, {"€ 8.00"}},
      {Css, "[data-sku]", "data-sku", true, skus},
      {Css, "li", "data-sku", true, skus},  // only the items that carry it
      {Css, "a[href^=https]", "href", false, {"https://shop.test/guide.pdf"}},
      {Css, "a[href$='.pdf']", kText, false, {"Guide"}},
      {Css, "[title*=sale]", kText, false, {"€ 8.00"}},
      {Css, "a[rel~=nofollow]", kText, false, {"Guide"}},
      {Css, "p[lang|=en]", kText, false, {"Shipping worldwide"}},
      {Css, "[data-kind=shop] > h2", kText, false, {"Lamps"}},
      {Css, "h2 + p", kText, true, {"€ 12.50"}},
      {Css, "h2 ~ ul > li.sold", kText, true, {"Desk lamp", "Clip lamp"}},
      {Css, "li:first-child", kText, false, {"Arc lamp"}},
      {Css, "li:last-child", kText, false, {"Clip lamp"}},
      {Css, "li:nth-child(2n+1)", kText, true, {"Arc lamp", "Floor lamp", "Clip lamp"}},
      {Css, "li:nth-child(even)", kText, true, {"Desk lamp", "Wall lamp"}},
      {Css, "li:not(.sold)", kText, true, {"Arc lamp", "Floor lamp", "Wall lamp"}},
      {Css, "a, h1", kText, true, {"Catalogue", "Guide", "Contact"}},  // document order
      {Css, ".maybe", kText, false, {"Desk lamp"}},  // the empty first match does not count
      {Css, "#main", kText, false,
       {"Lamps € 12.50 € 8.00 Arc lamp Desk lamp Floor lamp Wall lamp Clip lamp"}},  // no comment text
      {Css, "svg circle", "r", false, {"4"}},
      {Css, "script", kText, false, {"var sku = \"sku-999\";"}},
      {Css, "nosuch", kText, true, {}},
      // XPath: nodes, attributes, texts, atomic values, evaluation errors.
      {XPath, "//h1/text()", kText, false, {"Catalogue"}},
      {XPath, "//a/@href", kText, true, {"https://shop.test/guide.pdf", "/contact"}},
      {XPath, "//li", "data-sku", true, skus},
      {XPath, "//li[contains(., 'Desk')]", kText, true, {"Desk lamp"}},
      {XPath, "//ul/li[last()]/text()", kText, false, {"Clip lamp"}},
      {XPath, "//p[@class='price']", kText, true, {"€ 12.50"}},
      {XPath, "/html/@lang", kText, false, {"en-GB"}},
      {XPath, "//meta/@content", kText, false, {"Desk lamps"}},
      {XPath, "//comment()", kText, false, {"stock checked daily"}},
      {XPath, "count(//li)", kText, false, {"5"}},
      {XPath, "sum(//nosuch)", kText, false, {"0"}},
      {XPath, "string(//title)", kText, false, {"Lamp catalogue"}},
      {XPath, "boolean(//h1)", kText, false, {"true"}},
      {XPath, "//LI", kText, true, {}},          // names are the parser's, lower case
      {XPath, "//li[$missing]", kText, true, {}},  // an evaluation error yields nothing
      // Regular expressions over the HTML text.
      {Regex, "sku-(\\d+)", kText, true, {"101", "102", "104", "105", "999"}},
      {Regex, "sku-\\d+", "href", false, {"sku-101"}},  // the attribute is not read
      {Regex, "(x)?sku-105", kText, false, {"sku-105"}},  // the group took no part
      {Regex, "€\\s*([\\d.]+)", kText, true, {"12.50", "8.00"}},
      {Regex, "<title>(.*?)</title>", kText, false, {"Lamp catalogue"}},
      {Regex, "\\b", kText, true, {}},  // empty matches are no values
      {Regex, "nothing-like-this", kText, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c));
    // The braces build the extractor by position: name, kind, expression, attribute, all.
    EXPECT_THAT(run(page, {"", c.kind, c.expression, c.attribute, c.all}), ElementsAreArray(c.values));
  }
}

TEST(ExtractCustomTest, EveryExtractorGetsItsEntryInOrder) {
  // The middle extractor matches nothing. It must still keep its place with an empty list, so that
  // callers can pair results with extractors by index.
  const auto extractors = compile({{"title", Css, "title", kText, false},
                                   {"none", XPath, "//nosuch", kText, true},
                                   {"skus", Regex, "sku-\\d+", kText, true}});
  const auto results = extract_custom("<title>T</title><p>sku-1 sku-2</p>", extractors);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].name, "title");
  EXPECT_THAT(results[0].values, ElementsAre("T"));
  EXPECT_EQ(results[1].name, "none");
  EXPECT_THAT(results[1].values, IsEmpty());
  EXPECT_THAT(results[2].values, ElementsAre("sku-1", "sku-2"));
  // With no extractors there are no entries at all, in contrast to an extractor without values,
  // which has one.
  EXPECT_THAT(extract_custom("<p>x</p>", {}), IsEmpty());
}

TEST(ExtractCustomTest, ValuesAreCappedInNumberAndLength) {
  std::string many = "<ul>";
  // 150 items exceed the cap of 100 values, so v100 to v149 must be dropped and the first hundred
  // kept in page order. The three kinds of extractor share this cap.
  for (int i = 0; i < 150; ++i) many += "<li data-n=\"" + std::to_string(i) + "\">v" + std::to_string(i) + "</li>";
  many += "</ul>";
  Values first_hundred;
  for (int i = 0; i < 100; ++i) first_hundred.push_back("v" + std::to_string(i));
  for (const auto& [kind, expression] : std::vector<std::pair<ExtractorKind, std::string>>{
           {Css, "li"}, {XPath, "//li"}, {Regex, "v\\d+"}}) {
    SCOPED_TRACE(expression);
    EXPECT_THAT(run(many, {"", kind, expression, kText, true}), ElementsAreArray(first_hundred));
    EXPECT_THAT(run(many, {"", kind, expression, kText, false}), ElementsAre("v0"));
  }

  // The length cap counts characters, not bytes: é takes two bytes in UTF-8, so 5000 of them are
  // 10000 bytes and the 4000 kept are 8000 bytes. A cap of 4000 bytes would leave just 2000.
  // Element text, attribute values and regex matches are each checked.
  std::string long_text;
  for (int i = 0; i < 5000; ++i) long_text += "é";
  std::string kept;
  for (int i = 0; i < 4000; ++i) kept += "é";
  const std::string page = "<p title=\"" + long_text + "\">" + long_text + "</p>";
  EXPECT_THAT(run(page, {"", Css, "p", kText, false}), ElementsAre(kept));
  EXPECT_THAT(run(page, {"", XPath, "//p/@title", kText, false}), ElementsAre(kept));
  EXPECT_THAT(run(page, {"", Regex, "é+", kText, false}), ElementsAre(kept));
}

// Hostile pages end in bounded work and no crash.
TEST(ExtractCustomTest, DeepTreesAreWalkedWithoutRecursion) {
  // The elements are never closed, so each one nests in the one before.
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "<div class=\"d\">";
  EXPECT_THAT(run(deep, {"", Css, "div div .d", "class", false}), ElementsAre("d"));
  // Compares with 100 instead of 20000, so the check also holds if the parser keeps only part of
  // the nesting.
  EXPECT_THAT(run(deep, {"", XPath, "count(//div) > 100", kText, false}), ElementsAre("true"));
}

TEST(ExtractCustomTest, WideSelectionsAndQuadraticXPathAreBounded) {
  std::string wide = "<body>";
  // The predicate further down counts all paragraphs again for each paragraph, about 50000 times
  // 50000 or 2.5 billion steps if nothing stopped it.
  for (int i = 0; i < 50000; ++i) wide += "<p>" + std::to_string(i) + "</p>";
  EXPECT_THAT(run(wide, {"", XPath, "//p", kText, true}), ::testing::SizeIs(kMaxValues));
  // Quadratic work: stopped by the step limit, so no value rather than minutes.
  EXPECT_THAT(run(wide, {"", XPath, "//p[count(//p) = 50000]", kText, false}), IsEmpty());
}

TEST(ExtractCustomTest, RegexOverTenMegabytesIsLinear) {
  // The text holds no b, so the next pattern can never match, and a backtracking engine would try
  // the many ways of splitting the run into a and aa.
  const std::string ten_mb(10 * 1024 * 1024, 'a');
  // Catastrophic for a backtracking engine, linear here.
  EXPECT_THAT(run(ten_mb, {"", Regex, "(a|aa)+b", kText, false}), IsEmpty());
  EXPECT_THAT(run(ten_mb, {"", Regex, "x*", kText, true}), IsEmpty());  // empty matches everywhere
  // The added "!" makes the pattern match the whole text. The group is then 10 MB long and is cut
  // to 4000 characters.
  EXPECT_THAT(run(ten_mb + "!", {"", Regex, "(a+)!", kText, false}), ElementsAre(std::string(4000, 'a')));
}

TEST(ForEachMatchTest, WalksNonOverlappingMatchesWithTheirGroup) {
  struct Case {
    const char* pattern;
    std::string text;
    bool with_group;
    std::vector<std::string> seen;  // "match" or "match/group" ("-" when the group took no part)
  };
  // For "b*" on "abba" the walk sees an empty match at 0 and "bb" at 1 to 3, skips the empty match
  // at 3 because it touches "bb", and sees a last one at 4. The empty pattern on "éé" matches at
  // bytes 0, 2 and 4; stepping by bytes would give five matches and could split a character. An
  // empty text gives "x" nothing to match.
  const std::vector<Case> cases = {
      {"a(b)?", "ab a ab", true, {"ab/b", "a/-", "ab/b"}},
      {"a(b)?", "ab a", false, {"ab", "a"}},
      {"b*", "abba", false, {"", "bb", ""}},  // the empty match right after "bb" is passed over
      {"", "éé", false, {"", "", ""}},        // steps over whole characters
      {"x", "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto re = config::Regex::compile(c.pattern);
    // Dereferencing a pattern that failed to compile would be invalid, so the test stops here.
    ASSERT_TRUE(re.has_value());
    std::vector<std::string> seen;
    for_each_match(*re, c.text, c.with_group, [&](std::string_view m, std::optional<std::string_view> g) {
      // Copies both views into strings at once, so the list does not depend on how long they stay
      // valid. Returning true keeps the walk going.
      seen.push_back(std::string(m) + (c.with_group ? "/" + (g ? std::string(*g) : std::string("-")) : ""));
      return true;
    });
    EXPECT_THAT(seen, ElementsAreArray(c.seen));
  }
}

}  // namespace
}  // namespace pagewick_core::parser::custom
