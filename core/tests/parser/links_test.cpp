/*
 * Feeds small HTML strings to the link scanner and compares what comes back. Most checks take one
 * path: a snippet is parsed, scanned against one fixed base address, and its links are matched one
 * by one, in order, with an expected list. Tests that need more than the common link fields, such
 * as the canonical, the hreflang entries or the image counters, run the same scan and read the
 * result directly.
 */
#include "pagewick_core/parser/links.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pagewick_core::parser::links {
namespace {

using models::LinkKind;
using models::LinkPosition;

// The base lies inside a directory, so href=x gives /dir/x while href=/a gives /a, and an expected
// address shows how the reference was resolved.
url::Url base_url() { return url::parse("https://example.com/dir/page").value(); }

// The parsed document is gone once this returns, so the scan may hold no views into its tree:
// callers read the links afterwards.
LinkScan scan_of(const std::string& html) {
  return extract(html::Document::parse(html), base_url());
}

// One expected link, written compactly.
struct Want {
  LinkKind kind;
  std::string url;
  // nullopt expects no text at all, which differs from an empty string: alt='' on an image is
  // expected as "".
  std::optional<std::string> anchor_text = std::nullopt;
  std::optional<std::string> alt_text = std::nullopt;
  LinkPosition position = LinkPosition::Content;
  bool nofollow = false;
};

// The list must be complete and in scan order. An element that should give no link is tested by
// leaving it out, since one link too many fails the size check.
void expect_links(const std::string& html, const std::vector<Want>& want) {
  SCOPED_TRACE(html);
  LinkScan scan = scan_of(html);
  // A failed ASSERT returns from this helper only. That keeps the loop from indexing past the
  // shorter list, and the calling test still goes on to its next snippet.
  ASSERT_EQ(scan.links.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const ParsedLink& got = scan.links[i];
    EXPECT_EQ(got.kind, want[i].kind);
    EXPECT_EQ(got.url.href(), want[i].url);
    EXPECT_EQ(got.anchor_text, want[i].anchor_text);
    EXPECT_EQ(got.alt_text, want[i].alt_text);
    EXPECT_EQ(got.position, want[i].position);
    EXPECT_EQ(got.nofollow, want[i].nofollow);
  }
}

TEST(LinkScanTest, AnchorsImagesAndResources) {
  using K = LinkKind;
  // Only /a is a link: a bare fragment, mailto:, javascript: and an anchor without href are all
  // dropped.
  expect_links("<a href=/a>Home</a><a href='#top'>x</a><a href='mailto:a@b'>m</a>"
               "<a href='javascript:void(0)'>j</a><a>no href</a>",
               {{K::Anchor, "https://example.com/a", "Home"}});
  // A linked image gives two links, the anchor first. The anchor has no text of its own, so it
  // carries the image's trimmed alt, and the image link carries it too.
  expect_links("<a href=x><img src=logo.png alt='  Logo  '></a>",
               {{K::Anchor, "https://example.com/dir/x", std::nullopt, "Logo"},
                {K::Image, "https://example.com/dir/logo.png", std::nullopt, "Logo"}});
  // The blank alt is passed over and the first one with text wins. The images have no src, so they
  // give no links but still lend their alt.
  expect_links("<a href=x><img alt=' '><img alt='First'><img alt='Second'></a>",
               {{K::Anchor, "https://example.com/dir/x", std::nullopt, "First"}});
  expect_links("<img src=a.png alt=''><img src=b.png><img>",
               {{K::Image, "https://example.com/dir/a.png", std::nullopt, ""},
                {K::Image, "https://example.com/dir/b.png"}});
  // An inline script has no address and gives nothing. The iframe's // address takes https from
  // the base, and an area is filed as an anchor without its alt.
  expect_links("<p>x</p><script src=app.js></script><script>inline()</script><iframe src=//ads.example.net/f>"
               "</iframe><map><area href=/area alt=A></map>",
               {{K::Script, "https://example.com/dir/app.js"},
                {K::Iframe, "https://ads.example.net/f"},
                {K::Anchor, "https://example.com/area"}});
  // The same target twice is two links.
  expect_links("<a href=/p>1</a><a href=/p>2</a>",
               {{K::Anchor, "https://example.com/p", "1"}, {K::Anchor, "https://example.com/p", "2"}});
}

TEST(LinkScanTest, AnchorTextFallsBackToTheAccessibleName) {
  using K = LinkKind;
  const std::string u = "https://example.com/h";
  struct Case {
    std::string html;
    std::optional<std::string> text;
  };
  // A blank or missing source falls through to the next one, down to nullopt. A repeated id
  // repeats its text, and of three elements with id a holding Old, New and nothing, New is used.
  // The cut is at 512 characters, not bytes: 300 + 1 + 211 is 512, though the é takes two bytes in
  // UTF-8.
  const std::vector<Case> cases = {
      {"<a href=/h> Go <b>home</b> </a>", "Go home"},
      {"<a href=/h aria-label=' Main  page '></a>", "Main page"},
      {"<a href=/h aria-label='' aria-labelledby='nothere empty' title=Home></a><span id=empty></span>",
       "Home"},
      {"<a href=/h aria-label='' aria-labelledby='nothere empty'></a><span id=empty></span>",
       std::nullopt},
      {"<a href=/h aria-labelledby='a b a'></a><p id=a>One</p><p id=b>Two</p>", "One Two One"},
      {"<p id=a>Old</p><a href=/h aria-labelledby=' a '></a><p id=a>New</p><p id=a></p>", "New"},
      {"<a href=/h title=' T '></a>", "T"},
      {"<a href=/h>" + std::string(600, 'x') + "</a>", std::string(512, 'x')},
      {"<a href=/h>" + std::string(300, 'x') + "\u00e9" + std::string(300, 'y') + "</a>",
       std::string(300, 'x') + "\u00e9" + std::string(211, 'y')},
  };
  for (const Case& c : cases) expect_links(c.html, {{K::Anchor, u, c.text}});
}

TEST(LinkScanTest, PositionsFromTheNearestAncestor) {
  using K = LinkKind;
  using P = LinkPosition;
  const std::string u = "https://example.com/x";
  struct Case {
    std::string html;
    LinkPosition position;
  };
  // The innermost ancestor that says something decides, so nav inside footer is Nav and footer
  // inside nav is Footer. A main role or an article resets the position to Content. Roles ignore
  // case but are not trimmed.
  const std::vector<Case> cases = {
      {"<a href=/x>x</a>", P::Content},
      {"<footer><nav><a href=/x>x</a></nav></footer>", P::Nav},
      {"<nav><footer><a href=/x>x</a></footer></nav>", P::Footer},
      {"<div role=Navigation><a href=/x>x</a></div>", P::Nav},
      {"<div role=' navigation'><a href=/x>x</a></div>", P::Content},  // compared whole
      {"<header><a href=/x>x</a></header>", P::Nav},
      {"<nav><div role=main><a href=/x>x</a></div></nav>", P::Content},
      {"<div role=contentinfo><article><a href=/x>x</a></article></div>", P::Content},
      {"<footer><a href=/x role=navigation>x</a></footer>", P::Footer},  // its own role does not count
  };
  for (const Case& c : cases) expect_links(c.html, {{K::Anchor, u, "x", std::nullopt, c.position}});
  // A style sheet link placed in the body is still a head link.
  expect_links("<p>x</p><footer><link rel=stylesheet href=/s.css></footer>",
               {{K::Stylesheet, "https://example.com/s.css", std::nullopt, std::nullopt, P::Head}});

  html::Document doc = html::Document::parse("<footer><nav><a href=/x>x</a></nav></footer>");
  // Points into doc's tree, so it is usable only while doc lives.
  const GumboNode* a = nullptr;
  html::walk(doc.node(), [&](const GumboNode* n) {
    if (html::is_tag(n, GUMBO_TAG_A)) a = n;
    return true;
  });
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(link_position(a), P::Nav);
}

TEST(LinkScanTest, Nofollow) {
  EXPECT_TRUE(has_nofollow("NoFollow noopener"));
  // A no-break space ends a token just as a tab does.
  EXPECT_TRUE(has_nofollow("\tnofollow\u00a0"));
  EXPECT_FALSE(has_nofollow("nofollower"));
  EXPECT_FALSE(has_nofollow(""));
  LinkScan scan = scan_of("<a href=/a rel='NoFollow noopener'>a</a><link rel='nofollow stylesheet' href=/s.css>");
  ASSERT_EQ(scan.links.size(), 2u);
  EXPECT_TRUE(scan.links[0].nofollow);
  EXPECT_EQ(scan.links[0].rel, "NoFollow noopener");
  // The flag stays false on a link element even though its rel holds the token; the rel text
  // itself is kept as written.
  EXPECT_FALSE(scan.links[1].nofollow);
  EXPECT_EQ(scan.links[1].rel, "nofollow stylesheet");
}

TEST(LinkScanTest, HeadLinkElements) {
  struct Case {
    const char* name;
    std::string html;
    std::vector<LinkKind> kinds;
    std::function<void(const LinkScan&)> check;
  };
  using K = LinkKind;
  // The kinds list what must appear in scan.links; the check then looks at the separate fields,
  // which can hold entries that gave no link.
  const std::vector<Case> cases = {
      {"canonical in any case, counted twice, stored once",
       "<link rel=Canonical href=' /c '><link rel=canonical href=/c>", {K::Canonical, K::Canonical},
       [](const LinkScan& s) {
         EXPECT_EQ(s.canonical_count, 2u);
         // Both hrefs resolve to the same URL, so the list of distinct canonicals has one entry
         // while the count and the links have two.
         ASSERT_EQ(s.canonicals.size(), 1u);
         // The text is the trimmed href as written; only canonical_url holds the resolved address.
         EXPECT_EQ(s.canonical, "/c");
         EXPECT_EQ(s.canonical_url->href(), "https://example.com/c");
       }},
      {"an unresolvable canonical is counted and kept as text",
       "<link rel=canonical href='javascript:x'><link rel=canonical href=/b>", {K::Canonical},
       [](const LinkScan& s) {
         EXPECT_EQ(s.canonical_count, 2u);
         EXPECT_EQ(s.canonical, "javascript:x");
         // The first canonical settles both fields even when it does not resolve: /b does not fill
         // the gap here, yet it still enters canonicals and the links.
         EXPECT_FALSE(s.canonical_url.has_value());
         EXPECT_EQ(s.canonicals.size(), 1u);
       }},
      {"alternate without hreflang and nothing else", "<link rel=alternate href=/feed>", {},
       [](const LinkScan& s) { EXPECT_TRUE(s.hreflang.empty()); }},
      {"hreflang that does not resolve", "<link rel=alternate hreflang=' de ' href=' mailto:x '>", {},
       [](const LinkScan& s) {
         ASSERT_EQ(s.hreflang.size(), 1u);
         EXPECT_EQ(s.hreflang[0].lang, "de");
         EXPECT_EQ(s.hreflang[0].href, "mailto:x");
         EXPECT_FALSE(s.hreflang[0].url.has_value());
       }},
      {"hreflang", "<link rel='alternate' hreflang=en-GB href=/en>", {K::Hreflang},
       [](const LinkScan& s) {
         ASSERT_EQ(s.hreflang.size(), 1u);
         EXPECT_EQ(s.hreflang[0].url->href(), "https://example.com/en");
       }},
      {"next and prev together file under next", "<link rel='next prev' href=/2>", {K::Pagination},
       [](const LinkScan& s) {
         // An element naming both directions is filed once, so it cannot appear in both lists.
         EXPECT_EQ(s.pagination_next.size(), 1u);
         EXPECT_TRUE(s.pagination_prev.empty());
       }},
      {"previous files under prev", "<link rel=previous href=/1>", {K::Pagination},
       [](const LinkScan& s) { EXPECT_EQ(s.pagination_prev.size(), 1u); }},
      {"stylesheet and next is pagination", "<link rel='stylesheet next' href=/n>", {K::Pagination},
       [](const LinkScan&) {}},
      {"amphtml, the first that resolves", "<link rel=amphtml href='#'><link rel=amphtml href=/amp>",
       {K::Amphtml}, [](const LinkScan& s) { EXPECT_EQ(s.amphtml->href(), "https://example.com/amp"); }},
      {"icons, preloads and link elements without rel are no links",
       "<link rel=icon href=/f.ico><link rel=preload href=/x.js><link href=/y>", {}, [](const LinkScan&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkScan scan = scan_of(c.html);
    std::vector<LinkKind> kinds;
    for (const ParsedLink& l : scan.links) {
      kinds.push_back(l.kind);
      EXPECT_EQ(l.position, LinkPosition::Head);
    }
    EXPECT_EQ(kinds, c.kinds);
    // An ASSERT that fails in the check ends only that lambda, and the remaining cases still run.
    c.check(scan);
  }
}

TEST(LinkScanTest, ImageCounters) {
  LinkScan scan = scan_of(
      "<img src=a width=1 height=1>"                          // no alt
      "<img alt='  ' width=1 height=1>"                       // empty alt, no src
      "<img alt='" + std::string(100, 'a') + "' width=1 height=1>"  // 100: not too long
      "<img alt='" + std::string(101, 'a') + "' width=1>"     // too long, no height
      "<img alt=ok height=1>");                               // no width
  EXPECT_EQ(scan.images_missing_alt, 1u);
  // An alt of spaces counts as empty, not as missing.
  EXPECT_EQ(scan.images_empty_alt, 1u);
  EXPECT_EQ(scan.images_alt_too_long, 1u);
  // One absent dimension is enough: the fourth image lacks a height and the fifth a width.
  EXPECT_EQ(scan.images_missing_size, 2u);
  EXPECT_EQ(scan.links.size(), 1u);
}

TEST(LinkScanTest, ThousandsOfLinksInOrder) {
  std::string html;
  for (int i = 0; i < 5000; ++i) html += "<a href=/p" + std::to_string(i) + ">" + std::to_string(i) + "</a>";
  LinkScan scan = scan_of(html);
  ASSERT_EQ(scan.links.size(), 5000u);
  // The index equals the number in the path, so a lost or reordered link before this one would
  // show here.
  EXPECT_EQ(scan.links[4321].url.href(), "https://example.com/p4321");
  EXPECT_EQ(scan.links[4321].anchor_text, "4321");
}

}  // namespace
}  // namespace pagewick_core::parser::links
