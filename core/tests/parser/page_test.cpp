/*
 * Checks the record made from a whole HTML page, from titles and robots directives to text
 * measures and structured data. Most tests hand a table of snippets to one runner, which parses
 * each against its page address and passes the finished page to that case's check; small factories
 * build the checks that differ only in expected values. Later tests parse damaged and very large
 * pages, parse on several threads at once, and add the canonicals of a Link header as a second
 * step after the parse.
 */
#include "pagewick_core/parser/page.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pagewick_core/text/metrics.h"
#include "support/page_gen.h"

namespace pagewick_core::parser {
namespace {

using Check = std::function<void(const ParsedPage&)>;

struct Case {
  const char* name;
  std::string html;
  // Runs on the finished page inside run(), so a lambda that captures a test's locals by reference
  // is fine as long as the run() call sits in that test.
  Check check;
  // Kept last so that most rows can leave it out; a case that depends on the page's own scheme,
  // such as a relative form action on an http page, sets it.
  std::string url = "https://example.com/dir/page";
};

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    url::Url page_url = url::parse(c.url).value();
    c.check(html::parse_document(c.html, page_url));
  }
}

TEST(PageRecordTest, EmptyPage) {
  ParsedPage p = html::parse_document("", url::parse("https://example.com/").value());
  const models::PageRow& r = p.row;
  EXPECT_FALSE(r.title.has_value());
  EXPECT_FALSE(r.meta_description.has_value());
  EXPECT_EQ(r.word_count, 0u);
  // An empty page leaves nothing to divide by, so the ratio has to come out as 0 and not as NaN,
  // which would fail this comparison.
  EXPECT_EQ(r.text_ratio, 0.0);
  EXPECT_EQ(r.simhash, 0);
  // Even no text has a hash, that of the empty string, so the field is filled for an empty page as
  // well.
  EXPECT_EQ(r.content_hash, text::content_hash(""));
  EXPECT_FALSE(r.flesch_score.has_value());
  EXPECT_TRUE(r.indexable);
  EXPECT_FALSE(r.non_indexable_reason.has_value());
  // Adding the counters up checks them together: a single one that starts above zero shows in the
  // sum.
  EXPECT_EQ(r.title_count + r.meta_desc_count + r.h1_count + r.h2_count + r.canonical_count +
                r.images_missing_alt + r.insecure_forms + r.unsafe_cross_origin_links,
            0u);
  EXPECT_TRUE(p.links.empty());
  // The parser is given only the HTML and an address, so the id and the rendered flag keep their
  // starting values.
  EXPECT_EQ(r.url_id, 0);
  EXPECT_FALSE(r.rendered);
}

TEST(PageRecordTest, TitlesAndMetaElements) {
  // Titles and descriptions treat emptiness differently: an empty title is passed over for the
  // next one, while a description with content='' is taken and blocks later ones. A meta without
  // any content attribute is passed over but still counted.
  run({
      {"first non-empty title, all counted",
       "<head><title></title><title>A</title><title>B</title></head>",
       [](const ParsedPage& p) {
         EXPECT_EQ(p.row.title, "A");
         EXPECT_EQ(p.row.title_count, 3u);
         EXPECT_EQ(p.row.title_len, 1u);
         // The exact width is 13.34, and the fraction is dropped.
         EXPECT_EQ(p.row.title_px, 13u);  // 'A' at 20 px: 20 * 667 / 1000
       }},
      {"title widths count characters",
       "<title>Caf\u00e9 Home</title>",
       [](const ParsedPage& p) {
         // Nine characters, although the é makes it ten bytes in UTF-8.
         EXPECT_EQ(p.row.title_len, 9u);
         EXPECT_EQ(p.row.title_px, text::pixel_width("Caf\u00e9 Home", 20));
       }},
      {"descriptions: the first with content, every one counted",
       "<meta name=description><meta name=' Description ' content=' x  y '>"
       "<body><meta name=description content=z></body>",
       [](const ParsedPage& p) {
         // The name is trimmed and matched in any case, and the content's runs of spaces are
         // collapsed before the length and width are taken, so ' x  y ' measures as three
         // characters.
         EXPECT_EQ(p.row.meta_description, "x y");
         EXPECT_EQ(p.row.meta_desc_count, 3u);
         EXPECT_EQ(p.row.meta_desc_len, 3u);
         // Descriptions are measured at 14 px and titles at 20 px, so the two widths cannot be
         // compared directly.
         EXPECT_EQ(p.row.meta_desc_px, text::pixel_width("x y", 14));
       }},
      {"an empty content still counts as content",
       "<meta name=description content=''><meta name=description content=later>",
       [](const ParsedPage& p) { EXPECT_EQ(p.row.meta_description, ""); }},
      {"keywords, viewport, twitter card and Open Graph",
       "<meta name=keywords><meta name=keywords content='a, b'><meta name=VIEWPORT>"
       "<meta name=twitter:card content=summary><meta name=og:title content=no>"
       "<meta property=og:title content=T><meta property=og:description content=D>"
       "<meta property=og:image content=/i.png><meta property=og:image content=/other.png>",
       [](const ParsedPage& p) {
         EXPECT_EQ(p.row.meta_keywords, "a, b");
         // The element alone is enough; this one has no content attribute.
         EXPECT_TRUE(p.row.has_viewport);
         EXPECT_EQ(p.row.twitter_card, "summary");
         // Open Graph values are read from the property attribute, so the earlier name=og:title
         // with "no" is not used.
         EXPECT_EQ(p.row.og_title, "T");
         EXPECT_EQ(p.row.og_desc, "D");
         // The first image wins and is stored as written, without being resolved against the page.
         EXPECT_EQ(p.row.og_image, "/i.png");
       }},
      {"language of the html element only",
       "<html lang=' en-GB '><body lang=fr>x</body></html>",
       [](const ParsedPage& p) { EXPECT_EQ(p.row.lang, "en-GB"); }},
      {"empty language", "<html lang=' '>x</html>",
       [](const ParsedPage& p) { EXPECT_FALSE(p.row.lang.has_value()); }},
      {"AMP by the lightning attribute", "<html \u26a1><body>x</body></html>",
       [](const ParsedPage& p) { EXPECT_TRUE(p.row.is_amp); }},
      {"AMP by name", "<html AMP lang=en>x</html>", [](const ParsedPage& p) { EXPECT_TRUE(p.row.is_amp); }},
  });
}

TEST(PageRecordTest, RobotsDirectives) {
  // Builds a check for one expected outcome. Indexability follows the noindex flag in these cases,
  // so both it and its reason are derived from that one argument.
  auto robots = [](std::optional<std::string> meta, bool noindex, bool nofollow) -> Check {
    // Captures by value, because the returned check runs after this function's parameters are
    // gone.
    return [=](const ParsedPage& p) {
      EXPECT_EQ(p.row.meta_robots, meta);
      EXPECT_EQ(p.noindex, noindex);
      EXPECT_EQ(p.nofollow, nofollow);
      EXPECT_EQ(p.row.indexable, !noindex);
      EXPECT_EQ(p.row.non_indexable_reason, noindex ? std::optional<std::string>("noindex") : std::nullopt);
    };
  };
  // The contents of every robots meta that applies are joined with ", " in page order, and the
  // flags are taken over all of them: noindex in one and nofollow in another set both. The text
  // keeps its case while the directives are matched without it, and "none" stands for both
  // directives.
  run({
      {"trimmed name, collapsed content", "<meta name=' Robots ' content=' NOINDEX,   follow '>",
       robots("NOINDEX, follow", true, false)},
      {"two robots metas join", "<meta name=robots content=noindex><meta name=robots content=nofollow>",
       robots("noindex, nofollow", true, true)},
      {"googlebot none", "<meta name=googlebot content=none>", robots("none", true, true)},
      {"bingbot and our own name count too", "<meta name=bingbot content=noindex><meta name=pagewick content=x>",
       robots("noindex, x", true, false)},
      {"without content nothing", "<meta name=robots>", robots(std::nullopt, false, false)},
      {"other crawlers' names are not ours", "<meta name=slurp content=noindex>",
       robots(std::nullopt, false, false)},
  });
}

TEST(PageRecordTest, BaseUrlAndRefresh) {
  auto refresh = [](std::optional<std::string> target) -> Check {
    return [=](const ParsedPage& p) {
      EXPECT_EQ(p.row.meta_refresh, target);
      // The text in the row and the parsed URL must be present or absent together.
      EXPECT_EQ(p.meta_refresh_url.has_value(), target.has_value());
    };
  };
  // A refresh needs a numeric delay, then a semicolon, comma or space, then the target, with url=
  // and quotes optional. '0; /x' and '3 URL=/w' therefore have targets, while '0x; url=/x' has
  // none. A bare "url" without its equals sign is not taken as a relative address. A refresh with
  // only a delay lets a later one supply the target, but a target that does not resolve ends the
  // search.
  run({
      {"bare delay", "<meta http-equiv=refresh content=5>", refresh(std::nullopt)},
      {"no equals sign", "<meta http-equiv=refresh content='0;url'>", refresh(std::nullopt)},
      {"spaces and quotes", "<meta http-equiv=Refresh content=\"0; URL = '/next'\">",
       refresh("https://example.com/next")},
      {"nothing after the equals sign", "<meta http-equiv=refresh content='0;url='>", refresh(std::nullopt)},
      {"only quotes", "<meta http-equiv=refresh content=\"0;url=''\">", refresh(std::nullopt)},
      {"a bare URL after the delay", "<meta http-equiv=refresh content='0; /x'>", refresh("https://example.com/x")},
      {"a comma after the delay", "<meta http-equiv=refresh content='0, url=/x'>", refresh("https://example.com/x")},
      {"whitespace after the delay", "<meta http-equiv=refresh content='3 URL=/w'>", refresh("https://example.com/w")},
      {"a fractional delay", "<meta http-equiv=refresh content='1.5;url=/f'>", refresh("https://example.com/f")},
      {"the URL ends at its closing quote",
       "<meta http-equiv=refresh content='0; url=\"/q\" extra'>", refresh("https://example.com/q")},
      {"no delay, no refresh", "<meta http-equiv=refresh content='url=/x'>", refresh(std::nullopt)},
      {"a letter after the delay is no refresh", "<meta http-equiv=refresh content='0x; url=/x'>",
       refresh(std::nullopt)},
      {"the first target counts", "<meta http-equiv=refresh content=5><meta http-equiv=refresh content='0;url=/a'>",
       refresh("https://example.com/a")},
      {"an unresolvable target blocks later ones",
       "<meta http-equiv=refresh content='0;url=mailto:a'><meta http-equiv=refresh content='0;url=/a'>",
       refresh(std::nullopt)},
      {"resolved against the base element",
       "<base href='https://cdn.example.org/base/'><meta http-equiv=refresh content='0;url=next'>",
       [](const ParsedPage& p) {
         // The relative target goes through the base element, which gives /base/next on the CDN
         // host instead of /dir/next on the page's own.
         EXPECT_EQ(p.row.meta_refresh, "https://cdn.example.org/base/next");
         EXPECT_EQ(p.base_href_url->href(), "https://cdn.example.org/base/");
       }},
      {"a javascript base is ignored",
       "<base href='javascript:void(0)'><a href=x>x</a>",
       [](const ParsedPage& p) {
         // With the base refused, relative links fall back to the page's address.
         EXPECT_FALSE(p.base_href_url.has_value());
         EXPECT_EQ(p.links.at(0).url.href(), "https://example.com/dir/x");
       }},
      {"only the first base element is looked at",
       "<base href=''><base href='https://other.example/'><a href=x>x</a>",
       [](const ParsedPage& p) {
         // An empty href still settles the choice: the second base is not consulted, and x
         // resolves against the page. A base with no href at all is skipped instead, as the next
         // case shows.
         EXPECT_FALSE(p.base_href_url.has_value());
         EXPECT_EQ(p.links.at(0).url.href(), "https://example.com/dir/x");
       }},
      {"a base element without href does not count",
       "<base target=_top><base href=/b/><a href=x>x</a>",
       [](const ParsedPage& p) { EXPECT_EQ(p.links.at(0).url.href(), "https://example.com/b/x"); }},
  });
}

TEST(PageRecordTest, HeadingsAndLevels) {
  auto levels = [](bool skip) -> Check {
    return [=](const ParsedPage& p) { EXPECT_EQ(p.row.headings_skip_level, skip); };
  };
  // A skip is a step down of more than one level from the heading just before: h1 to h3 counts, h4
  // back to h2 does not. The first heading may have any level, and each pair is looked at, so a
  // skip at the end still counts.
  run({
      {"h1 h3 skips", "<h1>a</h1><h3>b</h3>", levels(true)},
      {"h2 h4 skips", "<h2>a</h2><h4>b</h4>", levels(true)},
      {"h3 h4 starts anywhere", "<h3>a</h3><h4>b</h4>", levels(false)},
      {"h1 h2 h1 h3 skips at the end", "<h1>a</h1><h2>b</h2><h1>c</h1><h3>d</h3>", levels(true)},
      {"h4 h2 h3 may go back up", "<h4>a</h4><h2>b</h2><h3>c</h3>", levels(false)},
      {"an empty h1 counts for levels only",
       "<h1></h1><h1>Main</h1><h3>x</h3>",
       [](const ParsedPage& p) {
         // The empty h1 is not counted and takes no slot, so Main is the first.
         EXPECT_EQ(p.row.h1_count, 1u);
         EXPECT_EQ(p.row.h1_1, "Main");
         EXPECT_FALSE(p.row.h1_2.has_value());
         EXPECT_TRUE(p.row.headings_skip_level);
       }},
      {"a line break separates words, inline elements do not",
       "<h1>Foo<br>Bar<b>s</b></h1><h2>A <span>B</span></h2><h2>C</h2><h2>D</h2>",
       [](const ParsedPage& p) {
         // The br becomes a space, but the b element adds none, so "Bar" and "s" stay one word.
         EXPECT_EQ(p.row.h1_1, "Foo Bars");
         EXPECT_EQ(p.row.h2_1, "A B");
         EXPECT_EQ(p.row.h2_2, "C");
         // All three are counted although the fields checked here hold only the first two texts.
         EXPECT_EQ(p.row.h2_count, 3u);
       }},
  });
}

TEST(PageRecordTest, HeadTagsInTheBody) {
  auto tags = [](std::optional<std::string> labels) -> Check {
    return [=](const ParsedPage& p) { EXPECT_EQ(p.row.head_tags_in_body, labels); };
  };
  // The labels come in order of first appearance, each once, joined by a bare comma. In the first
  // case the div closes the head under HTML's parsing rules, so the tags after it land in the body
  // although they are written inside head; the two canonicals then give one label.
  run({
      {"a stray element ends the head early",
       "<head><div>x</div><link rel=canonical href=/a><meta name=robots content=noindex>"
       "<link rel=canonical href=/b></head>",
       tags("canonical,meta robots")},
      {"alternate with hreflang", "<body><link rel=alternate hreflang=de href=/de>", tags("hreflang")},
      {"rel with canonical among other tokens", "<body><link rel='Alternate Canonical' href=/c>", tags("canonical")},
      {"alternate without hreflang and bingbot are not labelled",
       "<body><link rel=alternate href=/feed><meta name=bingbot content=x>", tags(std::nullopt)},
      {"title, viewport and description",
       "<body><title>t</title><meta name=viewport><meta name=DESCRIPTION content=d><title>u</title>",
       tags("title,viewport,meta description")},
      {"an inline SVG's title is not a page title",
       "<body><svg role=img><title>Close</title><path d='M0 0'/></svg>", tags(std::nullopt)},
      {"nothing in the body", "<head><title>t</title><link rel=canonical href=/c></head><body>x</body>",
       tags(std::nullopt)},
  });
}

TEST(PageRecordTest, FormsAndNewTabLinks) {
  // Takes the expected number of insecure forms first, then of new-tab links to another host.
  auto counts = [](std::uint32_t forms, std::uint32_t blank) -> Check {
    return [=](const ParsedPage& p) {
      EXPECT_EQ(p.row.insecure_forms, forms);
      EXPECT_EQ(p.row.unsafe_cross_origin_links, blank);
    };
  };
  // A form is judged by its resolved action: /login is http on an http page and https on an https
  // one. A new-tab link is excused by noopener or noreferrer, while rel=nofollow does not help.
  // Its host is compared with the base element's, so with a CDN base the link to example.com, the
  // page's own host, is the one that counts.
  run({
      {"an absolute http action counts on an https page", "<form action='http://example.com/post'></form>",
       counts(1, 0)},
      {"a relative action on an http page counts", "<form action=/login></form>", counts(1, 0),
       "http://example.com/"},
      {"fragments, blanks and https do not count",
       "<form action='#'></form><form action=''></form><form action=/s></form><form></form>", counts(0, 0)},
      {"a new tab on another host without noopener counts",
       "<a target=_blank href='https://other.example/'>x</a><a target=_blank rel=nofollow href='//other.example/'>y</a>",
       counts(0, 2)},
      {"noopener in any case, the own host and relative links do not count",
       "<a target=_blank rel=NoOpener href='https://other.example/'>x</a>"
       "<a target=_blank rel=noreferrer href='https://other.example/'>x</a>"
       "<a target=_blank href='https://example.com/x'>x</a><a target=_blank href=/rel>x</a>"
       "<a target=_self href='https://other.example/'>x</a>",
       counts(0, 0)},
      {"hosts are compared against the base element's",
       "<base href='https://cdn.example.org/'><a target=_blank href=/x>x</a>"
       "<a target=_blank href='https://example.com/'>y</a>",
       counts(0, 1)},
  });
}

TEST(PageRecordTest, LinkScanFacts) {
  run({
      {"canonicals, pagination and amphtml",
       "<link rel=canonical href=' /c1 '><link rel=canonical href=/c2><link rel=next href=/p2>"
       "<link rel=next href=/p3><link rel=prev href=/p0><link rel=amphtml href=/amp>",
       [](const ParsedPage& p) {
         EXPECT_EQ(p.row.canonical, "/c1");
         EXPECT_EQ(p.row.canonical_count, 2u);
         EXPECT_TRUE(p.row.canonical_conflicting);
         // The row names only the first next link, resolved; the count and pagination_next_urls
         // keep both.
         EXPECT_EQ(p.row.pagination_next, "https://example.com/p2");
         EXPECT_EQ(p.row.pagination_prev, "https://example.com/p0");
         EXPECT_EQ(p.row.pagination_next_count, 2u);
         EXPECT_EQ(p.pagination_next_urls.size(), 2u);
         EXPECT_EQ(p.pagination_prev_urls.size(), 1u);
         EXPECT_EQ(p.row.amphtml, "https://example.com/amp");
         // Each of the six elements gives a link: two canonicals, two next, one prev and one
         // amphtml.
         EXPECT_EQ(p.links.size(), 6u);
       }},
      {"the same canonical twice does not conflict",
       "<link rel=canonical href=/c><link rel=canonical href='https://example.com/c#x'>",
       [](const ParsedPage& p) { EXPECT_FALSE(p.row.canonical_conflicting); }},
      {"image counters", "<img><img alt=''><img alt=x width=1 height=1>",
       [](const ParsedPage& p) {
         EXPECT_EQ(p.row.images_missing_alt, 1u);
         EXPECT_EQ(p.row.images_empty_alt, 1u);
         // The first two images lack both dimensions, and each image is counted once.
         EXPECT_EQ(p.row.images_missing_size, 2u);
       }},
      // A page of tags that carry no address makes no room for links.
      {"bare link tags", [] {
         // Built by a lambda called on the spot, giving 60,000 elements without one address among
         // them.
         std::string html;
         for (int i = 0; i < 20000; ++i) html += "<a>x</a><img><script></script>";
         return html;
       }(),
       [](const ParsedPage& p) {
         EXPECT_TRUE(p.links.empty());
         // Capacity is checked as well as size: reserving room by the number of tags would leave
         // the list empty but still hold memory for thousands of links.
         EXPECT_LE(p.links.capacity(), 64u);
       }},
      {"hreflang entries", "<link rel=alternate hreflang=de href=/de><link rel=alternate hreflang=x href='#'>",
       [](const ParsedPage& p) {
         ASSERT_EQ(p.hreflang.size(), 2u);
         EXPECT_TRUE(p.hreflang[0].url.has_value());
         // The href '#' gives no URL, but the entry stays, so the declared language is not lost.
         EXPECT_FALSE(p.hreflang[1].url.has_value());
       }},
  });
}

TEST(PageRecordTest, TextMeasures) {
  std::string words;
  // 480 words in all, which gives the measures a text of some length to work on.
  for (int i = 0; i < 120; ++i) words += "lorem ipsum cat sat. ";
  run({
      {"main text measures",
       "<nav>Menu items</nav><main><h1>Title</h1><p>" + words + "</p></main>",
       [&](const ParsedPage& p) {
         // The expected text leaves out the nav and keeps the heading inside main. Collapsing also
         // drops the trailing space of the last repetition, so the hashes are taken over the same
         // bytes.
         std::string main = text::collapse_whitespace("Title " + words);
         EXPECT_EQ(p.row.word_count, text::word_count(main));
         EXPECT_EQ(p.row.content_hash, text::content_hash(main));
         // The row stores the hash as a signed number, so its bits are reinterpreted, not
         // converted, before the comparison.
         EXPECT_EQ(std::bit_cast<std::uint64_t>(p.row.simhash), text::simhash(main));
         // This page declares no language and is still scored; in the cases below a declared de or
         // ja-JP turns the score off, while en-GB keeps it.
         EXPECT_EQ(p.row.flesch_score, text::flesch_reading_ease(main));
         EXPECT_TRUE(p.row.has_lorem_ipsum);
         EXPECT_GT(p.row.text_ratio, 0.9);
         EXPECT_LE(p.row.text_ratio, 1.0);
       }},
      {"reading ease for English pages", "<html lang=en-GB><p>" + words + "</p></html>",
       [](const ParsedPage& p) { EXPECT_TRUE(p.row.flesch_score.has_value()); }},
      // The formula's weights are English ones.
      {"no reading ease for a German page", "<html lang=de><p>" + words + "</p></html>",
       [](const ParsedPage& p) { EXPECT_FALSE(p.row.flesch_score.has_value()); }},
      {"nor for a Japanese one", "<html lang=ja-JP><p>" + words + "</p></html>",
       [](const ParsedPage& p) { EXPECT_FALSE(p.row.flesch_score.has_value()); }},
      {"a page of visible text only has a ratio near one", "plain words only here",
       [](const ParsedPage& p) { EXPECT_GT(p.row.text_ratio, 0.95); }},
      {"the ratio never passes one", "<p>&lt;&gt;&amp;&quot;&#x1F600;&#x1F600;</p>",
       [](const ParsedPage& p) { EXPECT_LE(p.row.text_ratio, 1.0); }},
  });
}

TEST(PageRecordTest, StructuredDataSummary) {
  const std::string product = R"({"@context":"https://schema.org","@type":"Product","name":"x"})";
  run({
      {"types, items and markers",
       "<script type=application/ld+json>" + product + "</script>"
       "<script type='application/ld+json'>{not json</script>"
       "<div itemscope itemtype='https://schema.org/Recipe'></div><p property=name>x</p>",
       [](const ParsedPage& p) {
         EXPECT_TRUE(p.row.has_jsonld);
         // A broken block sets this flag without discarding the good one beside it, which is why
         // both flags are true.
         EXPECT_TRUE(p.row.jsonld_invalid);
         EXPECT_TRUE(p.row.has_microdata);
         EXPECT_TRUE(p.row.has_rdfa);
         EXPECT_EQ(p.row.schema_types, "Product,Recipe");
         // One item from the valid JSON-LD and one from the microdata; the broken script and the
         // RDFa property add none.
         EXPECT_EQ(p.structured_items.size(), 2u);
         std::uint32_t errors = 0, warnings = 0;
         for (const auto& item : p.structured_items) {
           errors += static_cast<std::uint32_t>(item.errors.size());
           warnings += static_cast<std::uint32_t>(item.warnings.size());
         }
         // The row's totals must equal the sums over the items, whatever the validator finds, so
         // this test holds even if its rules change.
         EXPECT_EQ(p.row.schema_errors, errors);
         EXPECT_EQ(p.row.schema_warnings, warnings);
       }},
      {"rich results sorted and distinct",
       "<div itemscope itemtype='https://schema.org/Product'></div>"
       "<div itemscope itemtype='https://schema.org/Product'></div>"
       "<div itemscope itemtype='https://schema.org/Article'></div>"
       "<div itemscope itemtype='https://schema.org/Thing'></div>",
       [](const ParsedPage& p) {
         // Sorted by name and without duplicates. Thing has no rich result and is missing here,
         // while schema_types just below keeps it and lists the types in page order.
         EXPECT_EQ(p.row.rich_result_types, "Article,Product");
         EXPECT_EQ(p.row.schema_types, "Product,Article,Thing");
       }},
      {"no structured data", "<p>x</p>",
       [](const ParsedPage& p) {
         // No types is nullopt, not an empty string.
         EXPECT_FALSE(p.row.schema_types.has_value());
         EXPECT_FALSE(p.row.rich_result_types.has_value());
         EXPECT_TRUE(p.structured_items.empty());
       }},
  });
}

// Zero or a negative count gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Every scan of the record walks the same hostile trees the parser had to
// survive; none may crash or recurse without bound, and what walks each
// element's subtree stays within the budget's bound on the tree.
TEST(PageRecordTest, HostilePagesGiveARecord) {
  // A thousand b elements are left open, and HTML's rules re-open them in each new paragraph. The
  // classes differ because the rules keep only three identical formatting elements; same-looking
  // ones would not pile up. With 2,000 paragraphs that asks for some two million elements.
  std::string reopen = "<p>";
  for (int i = 0; i < 1000; ++i) reopen += "<b class=c" + std::to_string(i) + ">";
  reopen += repeat("</p><p>x", 2000);
  std::string big;
  while (big.size() < 10 * 1024 * 1024) big += "<h2>Hello <a href=/x>world</a></h2><p>text</p>\n";
  struct Hostile {
    const char* name;
    std::string html;
  };
  // Each page strains something different: depth, size, one id shared by nested elements whose
  // text overlaps, attributes of 1,048,576 characters, or broken encoding. The explicit length on
  // the invalid UTF-8 page matters, since otherwise the string would end at the NUL inside its
  // title.
  const std::vector<Hostile> cases = {
      {"re-opened formatting", reopen},
      {"100,000 nested elements", repeat("<div><a href=/d>", 100000)},
      {"10 MB page", big},
      {"nested headings", repeat("<h2><div>x", 5000)},
      {"one id on thousands of nested elements",
       "<a href=/l aria-labelledby=n></a>" + repeat("<div id=n>x", 5000)},
      {"1 MB attributes", "<a href=/a aria-label='" + std::string(1 << 20, 'a') + "'></a><img alt='" +
                              std::string(1 << 20, 'b') + "' src=/i>"},
      {"invalid UTF-8 and NUL bytes", std::string("<title>\xff\0\xc3</title><meta name=description content='\xe2\x82'>"
                                                  "<h1>\xf0\x9f</h1><a href='/\xff'>\0</a>", 78)},
      {"thousands of forms and new-tab links", repeat("<form action=http://x/></form><a target=_blank href=//o/>o</a>", 5000)},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedPage p = html::parse_document(c.html, url::parse("https://example.com/").value());
    // What text survives is left open; a hash of the full 64 characters shows that the record was
    // carried through to its text measures.
    EXPECT_EQ(p.row.content_hash.size(), 64u);
  }
}

TEST(PageRecordTest, BaseElementTricks) {
  run({
      {"a base in the body still sets the base for links before it",
       "<a href=x>x</a><p>text</p><base href='https://cdn.example.org/b/'>",
       [](const ParsedPage& p) {
         // The link comes before the base in the page, so the base has to be found before any link
         // is resolved.
         EXPECT_EQ(p.links.at(0).url.href(), "https://cdn.example.org/b/x");
       }},
      {"a data: base is not http and is ignored", "<base href='data:text/html,x'><a href=y>y</a>",
       [](const ParsedPage& p) {
         EXPECT_FALSE(p.base_href_url.has_value());
         EXPECT_EQ(p.links.at(0).url.href(), "https://example.com/dir/y");
       }},
      {"a scheme-relative base moves the page to another host",
       "<base href='//evil.example/'><a href=z>z</a><a target=_blank href=/w>w</a>",
       [](const ParsedPage& p) {
         EXPECT_EQ(p.links.at(0).url.href(), "https://evil.example/z");
         // Both the base and the link /w lie on the same host once resolved, so the new tab does
         // not leave it.
         EXPECT_EQ(p.row.unsafe_cross_origin_links, 0u);  // the base's own host
       }},
      {"a relative base resolves against the page", "<base href='../up/'><a href=q>q</a>",
       [](const ParsedPage& p) { EXPECT_EQ(p.links.at(0).url.href(), "https://example.com/up/q"); }},
  });
}

// Workers parse pages at the same time; each arena's block pool is per
// thread and nothing else is shared, so results do not depend on neighbours.
TEST(PageRecordTest, ConcurrentParsesAgree) {
  std::vector<std::string> pages;
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    // Different seeds give different pages, so a thread that picked up a neighbour's data would
    // produce another page's hash.
    pages.push_back(pagewick_test::generate_page({.target_bytes = 40 * 1024, .seed = seed}));
  }
  const url::Url u = url::parse("https://www.example.com/").value();
  std::vector<std::string> alone;
  // The reference hashes are made one after another before any thread starts.
  for (const std::string& page : pages) alone.push_back(html::parse_document(page, u).row.content_hash);
  // One slot per thread, all created up front. No two threads touch the same inner vector and the
  // outer one never grows, so no lock is needed.
  std::vector<std::vector<std::string>> seen(pages.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < pages.size(); ++t) {
    // t is copied because the loop changes it while the thread runs; the other captures are
    // references to locals that outlive the joins.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        // Each thread starts at its own page and moves on by one per round: thread 2 parses 2, 3,
        // 0, 1, 2. The threads thus tend to work on different pages at the same time, and each
        // still parses every page.
        std::size_t i = (t + static_cast<std::size_t>(round)) % pages.size();
        ParsedPage p = html::parse_document(pages[i], u);
        // Mismatches are only collected here and judged on the main thread after the joins.
        if (p.row.content_hash != alone[i]) seen[t].push_back(p.row.content_hash);
      }
    });
  }
  // Joining comes before seen is read and before the shared locals go out of scope.
  for (std::thread& th : threads) th.join();
  for (const auto& mismatches : seen) EXPECT_TRUE(mismatches.empty());
}

TEST(PageRecordTest, RealisticPage) {
  // The fixed seed is there to keep the page the same from run to run, so that exact counts such
  // as the four hreflang entries can be expected.
  std::string page = pagewick_test::generate_page({.target_bytes = 60 * 1024, .seed = 9});
  ParsedPage p = html::parse_document(page, url::parse("https://www.example.com/a/b").value());
  EXPECT_TRUE(p.row.title.has_value());
  EXPECT_TRUE(p.row.meta_description.has_value());
  EXPECT_EQ(p.row.canonical_count, 1u);
  EXPECT_EQ(p.hreflang.size(), 4u);
  EXPECT_GT(p.links.size(), 100u);
  EXPECT_GT(p.row.word_count, 1000u);
  EXPECT_TRUE(p.row.has_jsonld);
  EXPECT_FALSE(p.row.jsonld_invalid);
  // No tag that belongs in the head may be reported as misplaced on a well-formed page.
  EXPECT_FALSE(p.row.head_tags_in_body.has_value());
}

TEST(PageRecordTest, CanonicalsOfTheLinkHeader) {
  struct HeaderCase {
    const char* name;
    std::string html;
    std::string header;
    // The text as written in the tag or header, so "/c" stays relative here while canonical_links
    // holds the resolved address.
    std::optional<std::string> canonical;
    std::uint32_t count;
    bool conflicting;
    std::vector<std::string> canonical_links;
  };
  // The header is split at commas, but not at one inside quotes: title="x, y" stays a single
  // parameter. An entry without an address in angle brackets is skipped even if it says
  // rel=canonical. A canonical from the header adds to the count beside the tag's; when both name
  // one URL the count is 2 without a conflict.
  const std::vector<HeaderCase> cases = {
      {"the header alone", "<p>x</p>", "<https://example.com/c>; rel=\"canonical\"", "https://example.com/c", 1,
       false, {"https://example.com/c"}},
      {"relative, among other links", "<p>x</p>",
       "</style.css>; rel=preload; as=style, </c>; rel=canonical, <https://cdn.test/>; rel=\"preconnect\"", "/c", 1,
       false, {"https://example.com/c"}},
      {"rel among several tokens, any case", "<p>x</p>", "<https://example.com/c>; REL=\"alternate Canonical\"",
       "https://example.com/c", 1, false, {"https://example.com/c"}},
      {"the same URL as the tag", "<link rel=canonical href=https://example.com/c>", "<https://example.com/c>; rel=canonical",
       "https://example.com/c", 2, false, {"https://example.com/c", "https://example.com/c"}},
      {"another URL than the tag: the tag's stays, and they conflict", "<link rel=canonical href=/tag>",
       "<https://example.com/header>; rel=canonical", "/tag", 2, true,
       {"https://example.com/tag", "https://example.com/header"}},
      {"no canonical in the header", "<p>x</p>", "<https://example.com/n>; rel=next, garbage; rel=canonical",
       std::nullopt, 0, false, {}},
      {"a comma inside a quoted parameter", "<p>x</p>", "</a>; title=\"x, y\"; rel=canonical", "/a", 1, false,
       {"https://example.com/a"}},
  };
  const url::Url page_url = url::parse("https://example.com/dir/page").value();
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedPage p = html::parse_document(c.html, page_url);
    // Works on a page that is already parsed, so the tag's canonical is in place first and keeps
    // the row's text; the header only fills that field when it is empty.
    html::add_header_canonicals(p, c.header, page_url);
    EXPECT_EQ(p.row.canonical, c.canonical);
    EXPECT_EQ(p.row.canonical_count, c.count);
    EXPECT_EQ(p.row.canonical_conflicting, c.conflicting);
    std::vector<std::string> links;
    for (const ParsedLink& l : p.links) {
      if (l.kind == models::LinkKind::Canonical) links.push_back(l.url.href());
    }
    // Order matters: the tag's link comes first and the header's is appended after it, even when
    // both are the same URL.
    EXPECT_EQ(links, c.canonical_links);
  }
}

}  // namespace
}  // namespace pagewick_core::parser
