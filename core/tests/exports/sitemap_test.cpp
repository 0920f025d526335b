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
    at += open.size();
    std::size_t end = text.find(close, at);
    if (end == std::string::npos) break;
    out.push_back(text.substr(at, end - at));
  }
  return out;
}
std::vector<std::string> locs(const std::filesystem::path& file) {
  return between(testing::read_file(file), "<loc>", "</loc>");
}

void expect_valid(const std::filesystem::path& file, std::string_view schema) {
  std::string errors;
  EXPECT_TRUE(testing::xml_valid(file, schema, &errors)) << file << ": " << errors;
}

class SitemapTest : public ::testing::Test {
 protected:
  void SetUp() override { db_.emplace(testing::make_crawl(dir_.crawl_file(), kSite)); }
  pagewick_test::TempDir dir_;
  std::optional<storage::Db> db_;
};

TEST_F(SitemapTest, ListsTheGoodPagesTheOptionsAskFor) {
  const std::string home = "https://s.test/", query = "https://s.test/?a=1&amp;b=&apos;2&apos;",
                    noindex = "https://s.test/noindex", paginated = "https://s.test/page/2";
  struct Case {
    const char* name;
    SitemapOptions options;
    std::vector<std::string> locs;
  };
  const Case cases[] = {
      {"defaults", {}, {home, query, paginated}},
      {"non-indexable too", {.include_non_indexable = true}, {home, query, noindex, paginated}},
      {"no paginated", {.include_paginated = false}, {home, query}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = dir_.path() / c.name;
    SitemapResult result = must(generate(*db_, folder, c.options));
    ASSERT_THAT(result.files, ElementsAre(folder / "sitemap.xml"));
    EXPECT_EQ(result.urls, c.locs.size());
    EXPECT_THAT(locs(result.files[0]), ElementsAreArray(c.locs));
    expect_valid(result.files[0], "sitemap.xsd");
  }
  // Only the readable date makes a lastmod element.
  const std::string doc = testing::read_file(dir_.path() / "defaults" / "sitemap.xml");
  EXPECT_THAT(between(doc, "<lastmod>", "</lastmod>"), ElementsAre("2015-10-21"));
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
  EXPECT_THAT(between(doc, "<image:loc>", "</image:loc>"),
              ElementsAre("https://cdn.test/a.png?w=1&amp;h=2", "https://s.test/b.png",
                          "https://s.test/b.png"));
  expect_valid(result.files[0], "sitemap-with-images.xsd");
}

TEST(SitemapImages, APageListsItsFirstThousandImagesInUrlOrder) {
  pagewick_test::TempDir dir;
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
  EXPECT_EQ(images.front(), "https://s.test/i/0001.png");
  EXPECT_EQ(images.back(), "https://s.test/i/1000.png");
}

TEST(SitemapParts, SplitAtFiftyThousandWithAnAbsoluteIndex) {
  pagewick_test::TempDir dir;
  const auto crawl = dir.crawl_file();
  storage::Db db = testing::make_crawl(crawl, R"sql(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50001)
      INSERT INTO urls (id, url, host, is_internal, type, discovered_via, status)
      SELECT i, 'https://big.test:8443/p' || i, 'big.test', 1, 'html', CASE i WHEN 1 THEN 'start' END, 'done' FROM n;
    INSERT INTO responses (url_id, status_code) SELECT id, 200 FROM urls;
    INSERT INTO pages (url_id) SELECT id FROM urls;
  )sql");
  const auto folder = dir.path() / "parts";
  SitemapResult result = must(generate(db, folder, {}));
  EXPECT_EQ(result.urls, 50001u);
  ASSERT_THAT(result.files, ElementsAre(folder / "sitemap.xml", folder / "sitemap-1.xml",
                                        folder / "sitemap-2.xml"));
  EXPECT_EQ(locs(result.files[1]).size(), 50000u);
  EXPECT_THAT(locs(result.files[2]), ElementsAre("https://big.test:8443/p50001"));
  // The protocol wants absolute URLs in an index.
  EXPECT_THAT(locs(result.files[0]), ElementsAre("https://big.test:8443/sitemap-1.xml",
                                                 "https://big.test:8443/sitemap-2.xml"));
  expect_valid(result.files[0], "siteindex.xsd");
  expect_valid(result.files[1], "sitemap.xsd");
  expect_valid(result.files[2], "sitemap.xsd");

  must(must(storage::open_rw(crawl)).exec("DELETE FROM pages WHERE url_id = 50001"));
  const auto one = dir.path() / "one";
  SitemapResult single = must(generate(db, one, {}));
  EXPECT_THAT(single.files, ElementsAre(one / "sitemap.xml"));
  EXPECT_EQ(locs(single.files[0]).size(), 50000u);
}

TEST(SitemapEdges, NothingEligibleWritesNothingAndBadFoldersFail) {
  pagewick_test::TempDir dir;
  storage::Db db = testing::make_crawl(dir.crawl_file(), "");
  const auto folder = dir.path() / "a" / "b";
  SitemapResult result = must(generate(db, folder, {}));
  EXPECT_TRUE(result.files.empty());
  EXPECT_EQ(result.urls, 0u);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::is_empty(folder));

  const auto under_file = dir.crawl_file() / "sm";
  auto r = generate(db, under_file, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::io);
  EXPECT_THAT(r.error().chain(), ::testing::StartsWith("creating " + under_file.string() + ": "));
}

TEST(LastmodDate, ReadsTheDayMonthAndYearWords) {
  struct Case {
    const char* input;
    std::optional<std::string> date;
  };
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
  EXPECT_EQ(xml_escape("a&b<c>d\"e'f&amp;"), "a&amp;b&lt;c&gt;d&quot;e&apos;f&amp;amp;");
}

TEST(SitemapOptionsJson, AbsentKeysKeepTheirDefaultsAndNullIsRefused) {
  SitemapOptions o = must(options_from_json(Json::parse(R"({"includeLastmod": false, "other": null})")));
  EXPECT_FALSE(o.include_lastmod);
  EXPECT_FALSE(o.include_images);
  EXPECT_FALSE(o.include_non_indexable);
  EXPECT_TRUE(o.include_paginated);
  SitemapOptions a = must(options_from_json(Json::parse(R"([false, true])")));
  EXPECT_FALSE(a.include_lastmod);
  EXPECT_TRUE(a.include_images);
  EXPECT_TRUE(a.include_paginated);
  struct Bad {
    const char* text;
    const char* message;
  };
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
