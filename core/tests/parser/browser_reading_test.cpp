// Pages as page analysis reads them, beside what headless Chromium (with
// JavaScript on) makes of the same markup: the tree (a scripting browser's
// noscript), the texts (line breaks and blocks), word counts, and the
// elements CSS selectors match. One browser and one tab serve every case.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pagewick_core/config.h"
#include "pagewick_core/crawler/devtools.h"
#include "pagewick_core/crawler/render.h"
#include "pagewick_core/parser/custom.h"
#include "pagewick_core/parser/html.h"
#include "pagewick_core/parser/page.h"
#include "pagewick_core/text/metrics.h"

namespace pagewick_core::parser {
namespace {

using namespace std::chrono_literals;
using crawler::devtools::Browser;
using crawler::devtools::Json;

// Holds the shared browser, tab and frame. Setup failures leave the state null, and each test then
// fails in SetUp.
class BrowserReadingTest : public testing::Test {
 protected:
  // Each step that fails simply returns and leaves the state unset. The state is assigned last, so
  // it is either complete or null.
  static void SetUpTestSuite() {
    auto exe = crawler::render::imp::locate_browser(std::nullopt);
    if (!exe.has_value()) return;
    auto b = Browser::launch({.executable = *exe, .extra_args = {"--disable-gpu"}, .request_timeout = 30s});
    if (!b.has_value()) return;
    auto page = (*b)->open_page("about:blank");
    if (!page.has_value()) return;
    // Replacing a document's content needs the id of the frame, which opening the page does not
    // hand over here.
    auto tree = (*b)->call("Page.getFrameTree", Json::object(), page->session_id);
    if (!tree.has_value()) return;
    state_ = new State{std::move(b).value(), page->session_id, (*tree)["frameTree"]["frame"]["id"].get<std::string>()};
  }
  static void TearDownTestSuite() {
    // This runs even when the browser never started, hence the null check.
    if (state_ != nullptr) state_->browser->close();
    delete state_;
    state_ = nullptr;
  }
  // A missing browser is a failure and not a skip, so these comparisons cannot drop out of a run
  // unnoticed.
  void SetUp() override { ASSERT_NE(state_, nullptr) << "the browser did not start"; }

  // Loads the markup into the tab (parsed as a page is, scripts on) and
  // gives the value of the expression there.
  static Json in_chromium(const std::string& html, const std::string& expression) {
    auto set = state_->browser->call("Page.setDocumentContent", {{"frameId", state_->frame}, {"html", html}},
                                     state_->session);
    // The error is read only when the expectation fails, because a streamed message is evaluated
    // only then.
    EXPECT_TRUE(set.has_value()) << set.error().chain();
    // Asking for the result by value returns plain JSON; an object would otherwise come back as a
    // handle.
    auto r = state_->browser->call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}},
                                   state_->session);
    EXPECT_TRUE(r.has_value()) << r.error().chain();
    // A script that throws still gets a successful reply, with the exception described inside it,
    // so both signs of failure are checked.
    if (!r.has_value() || r->contains("exceptionDetails")) {
      ADD_FAILURE() << "evaluating " << expression << ": " << (r.has_value() ? r->dump() : "");
      return Json();
    }
    return (*r)["result"]["value"];
  }

  struct State {
    std::shared_ptr<Browser> browser;
    std::string session;
    std::string frame;
  };
  // Static because the suite's setup and teardown are static, and because every test uses the same
  // tab.
  static State* state_;
};

BrowserReadingTest::State* BrowserReadingTest::state_ = nullptr;

TEST_F(BrowserReadingTest, PagesReadAsChromiumReadsThem) {
  struct Case {
    const char* name;
    std::string html;
    std::optional<std::string> main_text;  // when it is not the body's visible text
  };
  // With scripts on, a noscript in the head is read as raw text. Parsed as markup, its image or
  // iframe would end the head early and push the title, canonical link and robots tag into the
  // body. The first two cases guard against that; the others try noscript in the body, in a table,
  // in SVG and left unclosed.
  const std::vector<Case> cases = {
      {"a pixel in the head's noscript",
       "<!doctype html><html><head><meta charset=utf-8><noscript><img src=/px.gif></noscript>"
       "<title>Shop</title><meta name=description content=d><link rel=canonical href=/c></head>"
       "<body><h1>Welcome</h1><p>Text here.</p></body></html>"},
      {"a tag manager's iframe in the head's noscript",
       "<!doctype html><html><head><noscript><iframe src=https://tm.test/ns height=0 width=0></iframe></noscript>"
       "<title>Tagged</title><meta name=robots content=noindex></head><body><h1>Hi</h1></body></html>"},
      {"a body noscript holding an article",
       "<!doctype html><body><noscript><article><h1>Enable JS</h1><p>Please turn scripts on.</p>"
       "</article></noscript><p>Loaded by script later.</p></body>"},
      {"a noscript in a table and one in SVG",
       "<!doctype html><body><table><tr><td>cell</td></tr><noscript><p>no</p></noscript></table>"
       "<svg><noscript><text>svg text</text></noscript></svg><p>after</p></body>"},
      {"a noscript without its end tag", "<!doctype html><title>T</title><p>before<noscript><b>never</b>"},
      {"line breaks in headings and paragraphs",
       "<!doctype html><h1>Foo<br>Bar</h1><p>one<br>two<br/>three</p>"
       "<div><h1><div>Block</div><div>Parts</div></h1></div><h1>A <script>x()</script><style>s{}</style> B</h1>"},
      {"a table of words", "<!doctype html><table><tr><td>alpha</td><td>beta</td></tr><tr><th>gamma</th></tr></table>"},
      // Inline elements join their texts in a heading, as in the browser;
      // the main text keeps every text node a word of its own.
      {"inline parts of a heading", "<!doctype html><h1>Big<span>Sale</span></h1>", "Big Sale"},
  };
  // The page is summed up as one JSON string, so a single evaluation serves all comparisons. Runs
  // of white space shrink to one blank and empty headings are dropped, to match the parser's
  // texts. An image counts as lacking alt only when the attribute is absent, so alt="" does not
  // count.
  const std::string expression = R"(JSON.stringify({
      title: document.title,
      head: [...document.head.children].map(e => e.localName),
      h1: [...document.querySelectorAll('h1')].map(e => e.innerText.replace(/\s+/g, ' ').trim())
              .filter(t => t.length > 0),
      noAlt: [...document.images].filter(i => !i.hasAttribute('alt')).length,
      text: document.body.innerText.replace(/\s+/g, ' ').trim()}))";
  const url::Url url = url::parse("https://shop.test/p").value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The value is a string that itself holds JSON, so it is taken out as text and parsed again.
    const Json chromium = Json::parse(in_chromium(c.html, expression).get<std::string>());
    const html::Document doc = html::Document::parse(c.html);
    const ParsedPage page = html::parse_document(doc, c.html, url);

    // The browser gives an empty string for a page without a title, where the parser gives no
    // value.
    EXPECT_EQ(page.row.title.value_or(""), chromium["title"].get<std::string>());
    std::vector<std::string> head;
    for (const GumboNode* n : html::children(doc.root())) {
      if (html::is_tag(n, GUMBO_TAG_HEAD)) {
        for (const GumboNode* k : html::children(n)) {
          // The browser's list holds elements only, so text and comments between the tags are
          // skipped here.
          if (html::is_element(k)) head.push_back(html::local_name(k));
        }
      }
    }
    EXPECT_EQ(head, chromium["head"].get<std::vector<std::string>>());
    EXPECT_EQ(html::select_texts(doc, GUMBO_TAG_H1), chromium["h1"].get<std::vector<std::string>>());
    EXPECT_EQ(page.row.images_missing_alt, chromium["noAlt"].get<std::uint32_t>());
    // These pages mark no main content and have no inline neighbours, so the
    // main text is the body's visible text.
    EXPECT_EQ(html::extract_main_text(doc), c.main_text.value_or(chromium["text"].get<std::string>()));
    // No case may report head tags in the body, which is what would happen if a noscript closed
    // the head too early.
    EXPECT_FALSE(page.row.head_tags_in_body.has_value()) << *page.row.head_tags_in_body;
  }
}

TEST_F(BrowserReadingTest, WordsCountAsChromiumSegmentsThem) {
  struct Case {
    const char* name;
    const char* lang;
    std::string text;
  };
  // In the English case "Don't" and "3.14" are one word each, "foo-bar" is two and the address
  // three, which makes 16. Japanese and Chinese have no blanks between words and need a
  // dictionary. In the mixed case dashes, punctuation and emoji add nothing, which leaves 7.
  const std::vector<Case> cases = {
      {"English", "en",
       // Chromium's own ICU also splits at a full stop between letters
       // ("e.g."), where the standard rules keep one word.
       "Don't split contractions; 3.14 is one number, foo-bar two words and http://a/x three."},
      {"Japanese", "ja", "日本語のテキストは単語の間に空白を置かずに書かれます。ウェブページを解析します。"},
      {"Chinese", "zh", "中文网页的文字没有空格，但浏览器仍然可以把它分成词语。"},
      {"German", "de", "Die Straßenbahn fährt über die Brücke, und größere Wörter bleiben ganz."},
      {"mixed with emoji and dashes", "en", "— Hello, world 42 ! 🎉 ¿Qué tal? naïve café"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Dumping the text as JSON quotes and escapes it into a valid script literal. Only word-like
    // segments count, which leaves out blanks and punctuation.
    const Json words = in_chromium(
        "<p>x</p>", "[...new Intl.Segmenter('" + std::string(c.lang) + "', {granularity: 'word'}).segment(" +
                        Json(c.text).dump() + ")].filter(s => s.isWordLike).length");
    // The language goes to the browser alone; the counter has to reach the same number from the
    // text itself.
    EXPECT_EQ(text::word_count(c.text), words.get<std::uint32_t>());
  }
}

TEST_F(BrowserReadingTest, SelectorsMatchWhatQuerySelectorAllMatches) {
  // Every element is numbered, so both sides name what they matched.
  const std::string page = R"(<!doctype html><html data-i=html><head data-i=head><title data-i=title>S</title></head>
<body data-i=body>
<div data-i=d1 id=main class="content wide">
  <p data-i=p1 class=intro>One</p>
  <p data-i=p2 lang=en-US data-x=abc>Two</p>
  <span data-i=s1 title="a b">S</span>
  <p data-i=p3 data-x=XYZabc class="intro-x">Three</p>
  <ul data-i=ul><li data-i=l1>1</li><li data-i=l2>2</li><li data-i=l3></li><li data-i=l4>4</li><li data-i=l5>5</li></ul>
  <section data-i=sec><h2 data-i=h2>Only</h2></section>
</div>
<div data-i=d2><em data-i=em1></em><em data-i=em2>x</em><a data-i=a1 href=/x.PDF>A</a></div>
</body></html>)";
  // Traced on the list of five: "li:nth-last-child(-n+2)" gives l4 and l5, "ul >
  // li:nth-child(3n+1)" gives l1 and l4, and "li:not(ul > :nth-child(-n+3))" leaves l4 and l5. An
  // unknown element name inside :has is valid and matches nothing, so "body > :has(em, nope)"
  // still finds d2.
  const std::vector<std::string> selectors = {
      "p:first-of-type", "p:last-of-type", "p:nth-of-type(2)", "em:nth-of-type(odd)", "span:only-of-type",
      "li:nth-last-child(2)", "li:nth-last-child(-n+2)", "p:nth-last-of-type(1)", "h2:only-child",
      ":only-child", "li:empty", "em:empty", ":root", "#main > :is(span, ul)", ":where(.intro, section) h2",
      ":is(div p):not(.intro)", "li:not(:first-child, :last-child)", "li:not(ul > :nth-child(-n+3))",
      ":not(:not(#main))", "div:has(> ul)", "p:has(+ span)", "span:has(~ p)", "div:has(section h2)",
      "body > :has(em, nope)", "[data-x=ABC i]", "[data-x^=xyz i]", "a[href$='.pdf' i]",
      "div:nth-child(2) > em:nth-of-type(2)", "#main > p:nth-child(3)", "ul > li:nth-child(3n+1)",
  };
  std::vector<config::Extractor> extractors;
  // Each selector becomes an extractor that returns the data-i number of every match, so the real
  // extraction path is tested and not just the matcher.
  for (const std::string& s : selectors) {
    extractors.push_back({.name = s, .kind = config::ExtractorKind::Css, .expression = s, .attribute = "data-i",
                          .all_matches = true});
  }
  config::CrawlConfig c;
  c.start_urls = {"https://shop.test/"};
  c.extractors = extractors;
  auto compiled = c.compile();
  ASSERT_TRUE(compiled.has_value()) << compiled.error().chain();
  const auto results = custom::extract_custom(page, compiled->extractors);
  // Results are paired with selectors by index below, so a differing count must stop the test
  // here.
  ASSERT_EQ(results.size(), selectors.size());
  Json list = selectors;
  // The selectors go in as a JSON array, which is also a valid script literal with its quotes
  // escaped. An element without a number shows as "?", so a match on something unnumbered is
  // visible in the comparison.
  const Json chromium = in_chromium(
      page, "(" + list.dump() +
                ").map(s => [...document.querySelectorAll(s)].map(e => e.getAttribute('data-i') || '?'))");
  ASSERT_TRUE(chromium.is_array());
  for (std::size_t i = 0; i < selectors.size(); ++i) {
    // Compares the numbers in sequence, so both sides must list matches in document order, the
    // order querySelectorAll returns.
    EXPECT_EQ(results[i].values, chromium[i].get<std::vector<std::string>>()) << selectors[i];
  }
}

}  // namespace
}  // namespace pagewick_core::parser
