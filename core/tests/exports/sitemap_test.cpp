/*
 * Generates XML sitemaps from crawl databases seeded with SQL, then reads the files back to check
 * which URLs they list, how they are split and whether they fit the schemas. A shared helper cuts
 * the texts out of the raw XML, so expected URLs are written in escaped form. The first tests vary
 * the options over one small site; the next ones build larger crawls that force a split by count,
 * by size or by origin. In a split result the first file is the index and the parts follow it, an
 * order the checks rely on. The last tests cover date reading, escaping and option parsing on
 * their own.
 */
#include "pagewick_core/exports/sitemap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "export_test_support.h"
#include "support/temp_dir.h"

namespace pagewick_core::exports::sitemap {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::must;

// Each page exists to be listed, or not, under particular options.
constexpr std::string_view kSite = R"sql(
INSERT INTO urls (id, url, host, is_internal, type, discovered_via, status) VALUES
  (1, 'https://s.test/', 's.test', 1, 'html', 'start', 'done'),
  (2, 'https://s.test/?a=1&b=''2''', 's.test', 1, 'html', 'link', 'done'),
  (3, 'https://s.test/noindex', 's.test', 1, 'html', 'link', 'done'),
  (4, 'https://s.test/page/2', 's.test', 1, 'html', 'link', 'done'),
  (5, 'https://s.test/canon', 's.test', 1, 'html', 'link', 'done'),
  (6, 'https://s.test/moved', 's.test', 1, 'html', 'link', 'done'),
  (7, 'https://s.test/unchanged', 's.test', 1, 'html', 'link', 'done'),
  (8, 'https://ext.test/', 'ext.test', 0, 'html', 'link', 'done'),
  (9, 'https://s.test/b.png', 's.test', 1, 'image', 'link', 'done'),
  (10, 'https://cdn.test/a.png?w=1&h=2', 'cdn.test', 0, 'image', 'link', 'done');
INSERT INTO responses (url_id, status_code, redirect_count, last_modified) VALUES
  (1, 200, 0, 'Wed, 21 Oct 2015 07:28:00 GMT'), (2, 200, 0, '2015-10-21'), (3, 200, 0, NULL),
  (4, 200, 0, NULL), (5, 200, 0, NULL), (6, 200, 1, NULL), (7, 304, 0, NULL), (8, 200, 0, NULL);
INSERT INTO pages (url_id, canonical_url_id, indexable, pagination_prev) VALUES
  (1, 1, 1, NULL), (2, NULL, 1, NULL), (3, NULL, 0, NULL), (4, NULL, 1, 'https://s.test/'),
  (5, 1, 1, NULL), (6, NULL, 1, NULL), (7, NULL, 1, NULL), (8, NULL, 1, NULL);
INSERT INTO links (from_url_id, to_url_id, kind) VALUES
  (1, 9, 'image'), (1, 10, 'image'), (1, 9, 'image'), (1, 4, 'anchor'), (2, 9, 'image');
)sql";

// The texts between every open and close tag, in document order.
std::vector<std::string> between(const std::string& text, std::string_view open, std::string_view close) {
  std::vector<std::string> out;
  for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
    // From here on the position is past the open tag, so the next search cannot find the same tag
    // again. In "<loc>x</loc><loc>y</loc>" the first match moves it from 0 to 5, "x" is cut out,
    // and the search from 5 finds the second tag at 12.
    at += open.size();
    std::size_t end = text.find(close, at);
    // An open tag without a close tag ends the scan; what was found before it is kept.
    if (end == std::string::npos) break;
    out.push_back(text.substr(at, end - at));
  }
  return out;
}
std::vector<std::string> locs(const std::filesystem::path& file) {
  // Works on sitemaps and on index files alike, as both use this tag. Image entries are not picked
  // up, because "<image:loc>" does not contain "<loc>".
  return between(testing::read_file(file), "<loc>", "</loc>");
}

void expect_valid(const std::filesystem::path& file, std::string_view schema) {
  // The validator's messages are collected so that a failure says what broke the schema, not just
  // which file.
  std::string errors;
  EXPECT_TRUE(testing::xml_valid(file, schema, &errors)) << file << ": " << errors;
}

// Plain testing means the project's own helper namespace here, so GoogleTest's names need the
// leading colons.
class SitemapTest : public ::testing::Test {
 protected:
  void SetUp() override { db_.emplace(testing::make_crawl(dir_.crawl_file(), kSite)); }
  // Declared before the database so that it is destroyed after it: members go in reverse order,
  // and the connection is closed while the directory object still exists.
  pagewick_test::TempDir dir_;
  std::optional<storage::Db> db_;
};

TEST_F(SitemapTest, ListsTheGoodPagesTheOptionsAskFor) {
  // The SQL writes the query URL with doubled quotes, which stand for single ones in the stored
  // text. In the XML its ampersand and both quotes must appear as entities.
  const std::string home = "https://s.test/", query = "https://s.test/?a=1&amp;b=&apos;2&apos;",
                    noindex = "https://s.test/noindex", paginated = "https://s.test/page/2";
  struct Case {
    const char* name;
    SitemapOptions options;
    std::vector<std::string> locs;
  };
  // Several pages of the site stay out in all three cases: /canon has another page as its
  // canonical, /moved was reached through a redirect, /unchanged answered 304, and one page is on
  // an external host. Asking for non-indexable pages therefore adds /noindex and nothing else.
  const Case cases[] = {
      {"defaults", {}, {home, query, paginated}},
      {"non-indexable too", {.include_non_indexable = true}, {home, query, noindex, paginated}},
      {"no paginated", {.include_paginated = false}, {home, query}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case keeps the outputs apart, and the "defaults" one is read again after the
    // loop.
    const auto folder = dir_.path() / c.name;
    SitemapResult result = must(generate(*db_, folder, c.options));
    // When everything fits in one file, that file is sitemap.xml itself and there is no index.
    ASSERT_THAT(result.files, ElementsAre(folder / "sitemap.xml"));
    EXPECT_EQ(result.urls, c.locs.size());
    EXPECT_THAT(locs(result.files[0]), ElementsAreArray(c.locs));
    expect_valid(result.files[0], "sitemap.xsd");
  }
  // Only the readable date makes a lastmod element.
  const std::string doc = testing::read_file(dir_.path() / "defaults" / "sitemap.xml");
  // The second page stores the text 2015-10-21, which is not in the header format and is dropped.
  // Copying it through would give two equal dates here, so the number of matches matters as much
  // as the value.
  EXPECT_THAT(between(doc, "<lastmod>", "</lastmod>"), ElementsAre("2015-10-21"));
  // Pins the exact layout, including the line break and indent between url and loc that the size
  // test below searches for.
  EXPECT_TRUE(doc.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                              "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n"
                              "  <url>\n    <loc>https://s.test/</loc>\n"
                              "    <lastmod>2015-10-21</lastmod>\n  </url>\n"))
      << doc;
  SitemapResult no_dates = must(generate(*db_, dir_.path() / "nodates", {.include_lastmod = false}));
  EXPECT_THAT(testing::read_file(no_dates.files[0]), ::testing::Not(HasSubstr("lastmod")));
}

TEST_F(SitemapTest, ImagesAreEscapedAndValid) {
  SitemapResult result = must(generate(*db_, dir_.path() / "img", {.include_images = true}));
  ASSERT_EQ(result.files.size(), 1u);
  const std::string doc = testing::read_file(result.files[0]);
  EXPECT_THAT(doc, HasSubstr("xmlns:image=\"http://www.google.com/schemas/sitemap-image/1.1\">"));
  // The start page links b.png twice and the CDN image once; the query page links b.png once.
  // Repeats are merged within a page but not across pages, so b.png appears twice in total. The
  // CDN image is listed although its host is external, and a page's images are sorted by URL.
  EXPECT_THAT(between(doc, "<image:loc>", "</image:loc>"),
              ElementsAre("https://cdn.test/a.png?w=1&amp;h=2", "https://s.test/b.png",
                          "https://s.test/b.png"));
  expect_valid(result.files[0], "sitemap-with-images.xsd");
}

TEST(SitemapImages, APageListsItsFirstThousandImagesInUrlOrder) {
  pagewick_test::TempDir dir;
  // Ids and file names run in opposite directions: id 2 is 1500.png and id 1501 is 0001.png. The
  // zero padding makes text order equal to number order.
  storage::Db db = testing::make_crawl(dir.crawl_file(), R"sql(
    INSERT INTO urls (id, url, host, is_internal, type, status) VALUES (1, 'https://s.test/', 's.test', 1, 'html', 'done');
    INSERT INTO responses (url_id, status_code) VALUES (1, 200);
    INSERT INTO pages (url_id) VALUES (1);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500)
      INSERT INTO urls (id, url, host, is_internal, type, status)
      SELECT 1 + i, printf('https://s.test/i/%04d.png', 1501 - i), 's.test', 1, 'image', 'done' FROM n;
    INSERT INTO links (from_url_id, to_url_id, kind) SELECT 1, id, 'image' FROM urls WHERE id > 1;
  )sql");
  SitemapResult result = must(generate(db, dir.path() / "sm", {.include_images = true}));
  auto images = between(testing::read_file(result.files[0]), "<image:loc>", "</image:loc>");
  ASSERT_EQ(images.size(), 1000u);
  // Sorting must come before the cut at 1000. Taking the first thousand ids and sorting them
  // afterwards would give 0501 to 1500 instead of 0001 to 1000.
  EXPECT_EQ(images.front(), "https://s.test/i/0001.png");
  EXPECT_EQ(images.back(), "https://s.test/i/1000.png");
}

// The usual crawl: an http start URL that redirects to the https site.
TEST(SitemapParts, SplitAtFiftyThousandWithAnIndexOnThePagesOrigin) {
  pagewick_test::TempDir dir;
  const auto crawl = dir.crawl_file();
  // The start URL gets id 60000 so that the bulk inserts, limited to ids up to 50001, do not add a
  // second response or page row for it. It is a non-indexable redirect and is not listed, so its
  // http origin without a port must not end up in the index.
  storage::Db db = testing::make_crawl(crawl, R"sql(
    INSERT INTO urls (id, url, host, is_internal, type, discovered_via, status)
      VALUES (60000, 'http://big.test/', 'big.test', 1, 'html', 'start', 'done');
    INSERT INTO responses (url_id, status_code, redirect_count) VALUES (60000, 301, 0);
    INSERT INTO pages (url_id, indexable) VALUES (60000, 0);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50001)
      INSERT INTO urls (id, url, host, is_internal, type, discovered_via, status)
      SELECT i, 'https://big.test:8443/p' || i, 'big.test', 1, 'html', 'link', 'done' FROM n;
    INSERT INTO responses (url_id, status_code) SELECT id, 200 FROM urls WHERE id <= 50001;
    INSERT INTO pages (url_id) SELECT id FROM urls WHERE id <= 50001;
  )sql");
  const auto folder = dir.path() / "parts";
  SitemapResult result = must(generate(db, folder, {}));
  // One URL more than a single part may hold, the smallest number that forces a split.
  EXPECT_EQ(result.urls, 50001u);
  EXPECT_EQ(result.left_out, 0u);
  ASSERT_THAT(result.files, ElementsAre(folder / "sitemap.xml", folder / "sitemap-1.xml",
                                        folder / "sitemap-2.xml"));
  EXPECT_EQ(locs(result.files[1]).size(), 50000u);
  // Pages are written in id order, not text order, which would have put p9999 last.
  EXPECT_THAT(locs(result.files[2]), ElementsAre("https://big.test:8443/p50001"));
  // The protocol wants absolute URLs in an index, on the origin of the
  // URLs the parts list.
  EXPECT_THAT(locs(result.files[0]), ElementsAre("https://big.test:8443/sitemap-1.xml",
                                                 "https://big.test:8443/sitemap-2.xml"));
  for (const auto& file : result.files) {
    expect_valid(file, file == result.files[0] ? "siteindex.xsd" : "sitemap.xsd");
  }

  // Removing one page through a second, writable connection leaves exactly 50,000, the largest
  // count that still fits one file without an index.
  must(must(storage::open_rw(crawl)).exec("DELETE FROM pages WHERE url_id = 50001"));
  const auto one = dir.path() / "one";
  SitemapResult single = must(generate(db, one, {}));
  EXPECT_THAT(single.files, ElementsAre(one / "sitemap.xml"));
  EXPECT_EQ(locs(single.files[0]).size(), 50000u);
}

// Long URLs with a thousand long image URLs each fill 50 MB long before
// 50,000 URLs; a URL past the protocol's 2,048 characters is left out.
TEST(SitemapParts, CutAtFiftyMegabytesAndLeaveOutOverlongUrls) {
  pagewick_test::TempDir dir;
  // The fixed start of a page URL is 20 characters: 15 for the origin with its slash and 5 for the
  // number with its slash. Page 1 is filled up to 2048 characters, page 2 to 2049, the rest to
  // 1520. An image URL has 22 + 960 + 4 = 986 characters, so a page's thousand images take 986,000
  // bytes before any tags, and 55 pages exceed 54 million.
  storage::Db db = testing::make_crawl(dir.crawl_file(), R"sql(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 56)
      INSERT INTO urls (id, url, host, is_internal, type, status)
      SELECT i, printf('https://s.test/%04d/', i) || substr(replace(hex(zeroblob(1100)), '0', 'a'), 1,
                CASE i WHEN 1 THEN 2048 - 20 WHEN 2 THEN 2049 - 20 ELSE 1500 END),
             's.test', 1, 'html', 'done' FROM n;
    INSERT INTO responses (url_id, status_code) SELECT id, 200 FROM urls;
    INSERT INTO pages (url_id) SELECT id FROM urls;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
      INSERT INTO urls (id, url, host, is_internal, type, status)
      SELECT 1000 + i, printf('https://img.test/%04d/', i) || replace(hex(zeroblob(480)), '0', 'b') || '.png',
             'img.test', 0, 'image', 'done' FROM n;
    INSERT INTO links (from_url_id, to_url_id, kind)
      SELECT p.id, i.id, 'image' FROM urls p JOIN urls i ON i.type = 'image' WHERE p.type = 'html';
  )sql");
  // Reads the stored length back, so that a slip in the SQL arithmetic shows up here and not as a
  // puzzling result further down.
  auto length_of = [&](int id) {
    storage::Stmt stmt = must(db.prepare("SELECT length(url) FROM urls WHERE id = ?1"));
    stmt.bind(1, id);
    EXPECT_TRUE(must(stmt.step()));
    return stmt.column_int64(0);
  };
  ASSERT_EQ(length_of(1), 2048);
  ASSERT_EQ(length_of(2), 2049);
  const auto folder = dir.path() / "sm";
  SitemapResult result = must(generate(db, folder, {.include_images = true}));
  // Of 56 pages only the one with 2049 characters is refused; 2048 is still allowed. The refused
  // page is reported in left_out and does not make the call fail.
  EXPECT_EQ(result.urls, 55u);
  EXPECT_EQ(result.left_out, 1u);
  ASSERT_THAT(result.files, ElementsAre(folder / "sitemap.xml", folder / "sitemap-1.xml",
                                        folder / "sitemap-2.xml"));
  std::size_t listed = 0;
  // Starts at 1 because file 0 is the index.
  for (std::size_t i = 1; i < result.files.size(); ++i) {
    const auto& part = result.files[i];
    EXPECT_LE(std::filesystem::file_size(part), kMaxFileBytes) << part;
    const auto urls = between(testing::read_file(part), "<url>\n    <loc>", "</loc>");
    listed += urls.size();
    // These URLs are plain ASCII with nothing to escape, so their size in the file equals their
    // length in characters.
    for (const auto& url : urls) EXPECT_LE(url.size(), kMaxUrlChars);
    expect_valid(part, "sitemap-with-images.xsd");
  }
  // The parts together hold each page's worth of entries: a page lost or repeated at the cut would
  // change the sum.
  EXPECT_EQ(listed, 55u);
  // The first part was cut by its size, not by its count.
  EXPECT_GT(std::filesystem::file_size(result.files[1]), kMaxFileBytes - 2'000'000);
  EXPECT_THAT(locs(result.files[0]), ElementsAre("https://s.test/sitemap-1.xml", "https://s.test/sitemap-2.xml"));
  expect_valid(result.files[0], "siteindex.xsd");
}

// A sitemap lists the URLs of one origin only: each origin gets its own
// parts, named in the index on that origin.
TEST(SitemapParts, EachOriginHasItsOwnParts) {
  pagewick_test::TempDir dir;
  // The ids interleave the origins on purpose, and http and https on the same host count as two
  // origins.
  storage::Db db = testing::make_crawl(dir.crawl_file(), R"sql(
    INSERT INTO urls (id, url, host, is_internal, type, status) VALUES
      (1, 'https://s.test/', 's.test', 1, 'html', 'done'),
      (2, 'https://sub.s.test/a', 'sub.s.test', 1, 'html', 'done'),
      (3, 'http://s.test/plain', 's.test', 1, 'html', 'done'),
      (4, 'https://s.test/b', 's.test', 1, 'html', 'done'),
      (5, 'https://sub.s.test/c', 'sub.s.test', 1, 'html', 'done');
    INSERT INTO responses (url_id, status_code) SELECT id, 200 FROM urls;
    INSERT INTO pages (url_id) SELECT id FROM urls;
  )sql");
  const auto folder = dir.path() / "sm";
  SitemapResult result = must(generate(db, folder, {}));
  EXPECT_EQ(result.urls, 5u);
  ASSERT_EQ(result.files.size(), 4u);
  // Part numbers run on across origins instead of restarting. The http part comes before the
  // subdomain's although its page has the higher id, so parts do not simply follow first
  // appearance.
  EXPECT_THAT(locs(result.files[0]), ElementsAre("https://s.test/sitemap-1.xml", "http://s.test/sitemap-2.xml",
                                                 "https://sub.s.test/sitemap-3.xml"));
  // Pages 1 and 4 share a part despite the other origins' pages between them.
  EXPECT_THAT(locs(result.files[1]), ElementsAre("https://s.test/", "https://s.test/b"));
  EXPECT_THAT(locs(result.files[2]), ElementsAre("http://s.test/plain"));
  EXPECT_THAT(locs(result.files[3]), ElementsAre("https://sub.s.test/a", "https://sub.s.test/c"));
  for (const auto& file : result.files) {
    expect_valid(file, file == result.files[0] ? "siteindex.xsd" : "sitemap.xsd");
  }
}

TEST(SitemapEdges, NothingEligibleWritesNothingAndBadFoldersFail) {
  pagewick_test::TempDir dir;
  storage::Db db = testing::make_crawl(dir.crawl_file(), "");
  // Neither level exists yet. The call creates both even though it has no file to put in them.
  const auto folder = dir.path() / "a" / "b";
  SitemapResult result = must(generate(db, folder, {}));
  EXPECT_TRUE(result.files.empty());
  EXPECT_EQ(result.urls, 0u);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::is_empty(folder));

  // The crawl file is a regular file, so no directory can be made beneath it. This database has no
  // pages either, yet the error is still reported.
  const auto under_file = dir.crawl_file() / "sm";
  auto r = generate(db, under_file, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::io);
  // What follows the colon is left open, since the system's error text differs between platforms.
  EXPECT_THAT(r.error().chain(), ::testing::StartsWith("creating " + under_file.string() + ": "));
}

TEST(LastmodDate, ReadsTheDayMonthAndYearWords) {
  struct Case {
    const char* input;
    std::optional<std::string> date;
  };
  // The words after the weekday are read as day, month and year; later words are ignored. Day 0
  // and 32 are refused. The month needs its three-letter form in either case, so "OCT" passes and
  // "October" does not. A year of 15 is padded to 0015, not taken as 2015; 99999 is kept whole, a
  // plus sign is accepted, and a minus sign or 4294967296, one past the largest 32-bit unsigned
  // number, is refused. The literal with the no-break space is split in two because "dec" would
  // otherwise be read as more hex digits.
  const Case cases[] = {
      {"Wed, 21 Oct 2015 07:28:00 GMT", "2015-10-21"},
      {"2015-10-21", std::nullopt},
      {"Wed, 32 Oct 2015 07:28:00 GMT", std::nullopt},
      {"Wed, 0 Oct 2015 07:28:00 GMT", std::nullopt},
      {"Wed, 21 October 2015 07:28:00 GMT", std::nullopt},
      {"Wed, 21 OCT 15 07:28:00 GMT", "0015-10-21"},
      {"Wed,\t 1\xc2\xa0" "dec +2024 x", "2024-12-01"},  // any Unicode white space splits
      {"Wed, 21 Oct -2015 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Oct 4294967296 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Oct 99999 07:28:00 GMT", "99999-10-21"},
      {"Wed, 21 Oct", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(lastmod_date(c.input), c.date) << c.input;
}

TEST(XmlEscape, EscapesTheFiveMarkupCharacters) {
  // The trailing entity is escaped again to "&amp;amp;": input is always treated as raw text, so
  // escaping a text twice changes it.
  EXPECT_EQ(xml_escape("a&b<c>d\"e'f&amp;"), "a&amp;b&lt;c&gt;d&quot;e&apos;f&amp;amp;");
}

TEST(SitemapOptionsJson, AbsentKeysKeepTheirDefaultsAndNullIsRefused) {
  // A null under an unknown key is ignored along with the key; null is an error just for a known
  // option.
  SitemapOptions o = must(options_from_json(Json::parse(R"({"includeLastmod": false, "other": null})")));
  EXPECT_FALSE(o.include_lastmod);
  EXPECT_FALSE(o.include_images);
  EXPECT_FALSE(o.include_non_indexable);
  EXPECT_TRUE(o.include_paginated);
  // An array sets the options by position, lastmod first and images second, and the missing tail
  // keeps its defaults.
  SitemapOptions a = must(options_from_json(Json::parse(R"([false, true])")));
  EXPECT_FALSE(a.include_lastmod);
  EXPECT_TRUE(a.include_images);
  EXPECT_TRUE(a.include_paginated);
  struct Bad {
    const char* text;
    const char* message;
  };
  // The array of five has one value more than there are options. A null in an array is refused as
  // it is in an object, so it cannot be used to skip a position.
  for (const Bad& b : {Bad{R"({"includePaginated": "yes"})", "invalid type: string \"yes\", expected a boolean"},
                       Bad{R"({"includeImages": null})", "invalid type: null, expected a boolean"},
                       Bad{R"([true, true, true, true, true])", "invalid length 5, expected fewer elements in array"},
                       Bad{R"([null])", "invalid type: null, expected a boolean"},
                       Bad{R"(true)", "invalid type: boolean `true`, expected struct SitemapOptions"}}) {
    auto bad = options_from_json(Json::parse(b.text));
    ASSERT_FALSE(bad.has_value()) << b.text;
    EXPECT_EQ(bad.error().chain(), b.message) << b.text;
  }
}

}  // namespace
}  // namespace pagewick_core::exports::sitemap
