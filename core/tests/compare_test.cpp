/*
 * Compares two crawl files and checks the lists of what changed between them: URLs, status codes,
 * issues, titles and descriptions. The fixture writes a before and an after file from SQL text; a
 * test opens a Comparison on two paths, then reads a section page by page with query() or takes
 * the counts from summary(). The main table reads every section in both directions, because the
 * rules for issues are not symmetric. Further tests cover issues the newer crawl could not judge,
 * paging limits, folder names with URI characters, and missing or old files.
 */
#include "pagewick_core/compare.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "exports/export_test_support.h"
#include "support/temp_dir.h"

namespace pagewick_core::compare {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using exports::testing::must;
using exports::testing::show_row;

// Each URL plays one part against the after file: /gone is found here alone, /same keeps its
// description and one issue, /flaky has a response without a code, and /late has no response row
// at all. /blocked was skipped, so its absence from the after file does not make it a removed URL.
constexpr std::string_view kBefore = R"sql(
INSERT INTO urls (id, url, host, is_internal, type, status) VALUES
  (1, 'https://s.test/', 's.test', 1, 'html', 'done'),
  (2, 'https://s.test/gone', 's.test', 1, 'html', 'done'),
  (3, 'https://s.test/same', 's.test', 1, 'html', 'done'),
  (4, 'https://s.test/flaky', 's.test', 1, 'html', 'done'),
  (5, 'https://s.test/blocked', 's.test', 1, 'html', 'skipped'),
  (6, 'https://ext.test/', 'ext.test', 0, 'html', 'done'),
  (7, 'https://s.test/late', 's.test', 1, 'html', 'done');
INSERT INTO responses (url_id, status_code) VALUES (1, 200), (2, 200), (3, 200), (4, NULL), (6, 200);
INSERT INTO pages (url_id, title, meta_description, indexable) VALUES
  (1, 'Home', 'Old words', 1), (2, 'Gone', NULL, 0), (3, NULL, 'Same', 1);
INSERT INTO issues (url_id, rule, severity) VALUES
  (1, 'title.short', 'warning'), (3, 'h1.missing', 'error'), (3, 'title.missing', 'error');
)sql";

// Ids differ on purpose: URLs are matched by their text.
constexpr std::string_view kAfter = R"sql(
INSERT INTO urls (id, url, host, is_internal, type, status) VALUES
  (10, 'https://s.test/same', 's.test', 1, 'html', 'done'),
  (11, 'https://s.test/', 's.test', 1, 'html', 'done'),
  (12, 'https://s.test/new', 's.test', 1, 'html', 'done'),
  (13, 'https://s.test/flaky', 's.test', 1, 'html', 'done'),
  (14, 'https://s.test/skipped-new', 's.test', 1, 'html', 'skipped'),
  (15, 'https://ext.test/', 'ext.test', 0, 'html', 'done'),
  (16, 'https://ext.test/new', 'ext.test', 0, 'html', 'done'),
  (17, 'https://s.test/late', 's.test', 1, 'html', 'done');
INSERT INTO responses (url_id, status_code) VALUES (10, 200), (11, 301), (12, 404), (13, 500), (15, 404), (17, 200);
INSERT INTO pages (url_id, title, meta_description, indexable) VALUES
  (10, '', 'Same', 1), (11, 'Home page', 'Old words', 1), (12, 'New', NULL, 1);
INSERT INTO issues (url_id, rule, severity) VALUES
  (10, 'h1.missing', 'error'), (12, 'title.short', 'warning'), (11, 'title.long', 'warning');
)sql";

class CompareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exports::testing::make_crawl(before_, kBefore);
    exports::testing::make_crawl(after_, kAfter);
  }

  // Reads a whole section as text. The limit of 500 is far above what these files produce, and
  // comparing total with the number of rows shows that nothing was cut off.
  std::vector<std::string> rows(Comparison& cmp, CompareSection section) {
    SectionPage page = must(cmp.query(section, 0, 500));
    EXPECT_EQ(page.total, page.rows.size());
    std::vector<std::string> out;
    for (const auto& row : page.rows) out.push_back(show_row(row));
    return out;
  }

  // Must stay above the two paths: members are initialised in the order of declaration, and both
  // paths are made from this one.
  pagewick_test::TempDir dir_;
  const std::filesystem::path before_ = dir_.crawl_file("before");
  const std::filesystem::path after_ = dir_.crawl_file("after");
};

TEST_F(CompareTest, EachSectionMatchesUrlsByText) {
  struct Case {
    CompareSection section;
    std::vector<std::string> forward;  // before -> after
    std::vector<std::string> swapped;  // after -> before
  };
  // New and removed URLs simply trade places when the files are swapped, but issues do not.
  // Forward, the title.short issue of /new is new; swapped, it is neither resolved nor new but
  // unchecked, because the before file has no such URL. The h1.missing issue of /same is in both
  // files and so in no list. /skipped-new and the external /new URL are expected nowhere, as a new
  // URL has to be internal and not skipped.
  const Case cases[] = {
      {CompareSection::newUrls, {"https://s.test/new|404|1"}, {"https://s.test/gone|200|0"}},
      {CompareSection::removedUrls, {"https://s.test/gone|200|0"}, {"https://s.test/new|404|1"}},
      // A response missing on one side is no change; a missing code is.
      {CompareSection::changedStatus,
       {"https://ext.test/|200|404", "https://s.test/|200|301", "https://s.test/flaky|null|500"},
       {"https://ext.test/|404|200", "https://s.test/|301|200", "https://s.test/flaky|500|null"}},
      {CompareSection::newIssues,
       {"https://s.test/|title.long|warning", "https://s.test/new|title.short|warning"},
       {"https://s.test/|title.short|warning", "https://s.test/same|title.missing|error"}},
      // An issue on a URL the newer crawl did not check is not resolved.
      {CompareSection::resolvedIssues,
       {"https://s.test/|title.short|warning", "https://s.test/same|title.missing|error"},
       {"https://s.test/|title.long|warning"}},
      {CompareSection::uncheckedIssues, {}, {"https://s.test/new|title.short|warning"}},
      // NULL and '' are the same title.
      {CompareSection::titleChanges, {"https://s.test/|Home|Home page"}, {"https://s.test/|Home page|Home"}},
      {CompareSection::descriptionChanges, {}, {}},
  };
  // Both comparisons stay open together on the same two files with the roles exchanged, so a
  // section reading the wrong side shows up in at least one direction.
  Comparison forward = must(Comparison::open(before_, after_));
  Comparison swapped = must(Comparison::open(after_, before_));
  for (const Case& c : cases) {
    SCOPED_TRACE(to_string(c.section));
    EXPECT_THAT(rows(forward, c.section), ElementsAreArray(c.forward));
    EXPECT_THAT(rows(swapped, c.section), ElementsAreArray(c.swapped));
  }
  std::vector<std::string> summary;
  // The summary keeps a fixed order and lists sections with a count of 0 too. Its counts match the
  // lengths of the forward lists above.
  for (const SectionSummary& s : forward.summary()) {
    summary.push_back(std::string(to_string(s.section)) + " " + std::string(s.label) + " " +
                      std::to_string(s.count));
  }
  EXPECT_THAT(summary, ElementsAre("newUrls New URLs 1", "removedUrls Removed URLs 1",
                                   "changedStatus Changed Status Codes 3", "newIssues New Issues 2",
                                   "resolvedIssues Resolved Issues 2",
                                   "uncheckedIssues Not Checked in the Newer Crawl 0", "titleChanges Title Changes 1",
                                   "descriptionChanges Meta Description Changes 0"));
}

// A second crawl with a smaller scope or depth leaves images and external
// links of the first unchecked: their issues, and those of pages that still
// link to them and are judged by their answers, are listed apart, not as
// resolved. A link the page dropped, or whose target was checked again, is
// judged by the newer crawl's own issues.
TEST_F(CompareTest, IssuesTheNewerCrawlDidNotCheckAreNotResolved) {
  const auto first = dir_.crawl_file("first");
  const auto second = dir_.crawl_file("second");
  // The links decide how the link issues are judged. The home page points to the image and to
  // ext.test/gone, /fixed-link to ext.test/moved, /replaced to /missing and /ok, and /removed to
  // /missing-too. Each page with a broken link issue has a link to a target that answered 404.
  exports::testing::make_crawl(first, R"sql(
INSERT INTO urls (id, url, host, is_internal, type, status) VALUES
  (1, 'https://s.test/', 's.test', 1, 'html', 'done'),
  (2, 'https://s.test/deep', 's.test', 1, 'html', 'done'),
  (3, 'https://s.test/img.png', 's.test', 1, 'image', 'done'),
  (4, 'https://ext.test/gone', 'ext.test', 0, 'html', 'done'),
  (5, 'https://s.test/fixed', 's.test', 1, 'html', 'done'),
  (6, 'https://s.test/fixed-link', 's.test', 1, 'html', 'done'),
  (7, 'https://ext.test/moved', 'ext.test', 0, 'html', 'done'),
  (8, 'https://s.test/replaced', 's.test', 1, 'html', 'done'),
  (9, 'https://s.test/missing', 's.test', 1, 'html', 'done'),
  (10, 'https://s.test/removed', 's.test', 1, 'html', 'done'),
  (11, 'https://s.test/missing-too', 's.test', 1, 'html', 'done'),
  (12, 'https://s.test/ok', 's.test', 1, 'html', 'done');
INSERT INTO responses (url_id, status_code) VALUES
  (1, 200), (2, 200), (3, 404), (4, 404), (5, 200), (6, 200), (7, 404), (8, 200), (9, 404), (10, 200),
  (11, 404), (12, 200);
INSERT INTO links (from_url_id, to_url_id, kind) VALUES
  (1, 3, 'image'), (1, 4, 'anchor'), (6, 7, 'anchor'), (8, 9, 'anchor'), (8, 12, 'anchor'),
  (10, 11, 'anchor');
INSERT INTO issues (url_id, rule, severity) VALUES
  (2, 'title.missing', 'error'), (3, 'image.broken', 'error'), (1, 'link.broken_external', 'warning'),
  (5, 'title.missing', 'error'), (6, 'link.broken_external', 'warning'), (1, 'title.short', 'warning'),
  (8, 'link.broken_internal', 'error'), (10, 'link.broken_internal', 'error');
)sql");
  // The second crawl checked the home page, /fixed, /fixed-link and its one
  // external target; the deeper page, the image and the other external link
  // were found (or not) but never requested. /replaced now links to /ok
  // only, so /missing was never found again; /removed answers 404 and
  // links nowhere.
  exports::testing::make_crawl(second, R"sql(
INSERT INTO urls (id, url, host, is_internal, type, status) VALUES
  (21, 'https://s.test/', 's.test', 1, 'html', 'done'),
  (22, 'https://s.test/img.png', 's.test', 1, 'image', 'skipped'),
  (23, 'https://ext.test/gone', 'ext.test', 0, 'html', 'skipped'),
  (24, 'https://s.test/fixed', 's.test', 1, 'html', 'done'),
  (25, 'https://s.test/fixed-link', 's.test', 1, 'html', 'done'),
  (26, 'https://ext.test/moved', 'ext.test', 0, 'html', 'done'),
  (27, 'https://s.test/replaced', 's.test', 1, 'html', 'done'),
  (28, 'https://s.test/ok', 's.test', 1, 'html', 'done'),
  (29, 'https://s.test/removed', 's.test', 1, 'html', 'done');
INSERT INTO responses (url_id, status_code) VALUES (21, 200), (24, 200), (25, 200), (26, 200), (27, 200),
  (28, 200), (29, 404);
INSERT INTO links (from_url_id, to_url_id, kind) VALUES
  (21, 22, 'image'), (21, 23, 'anchor'), (25, 26, 'anchor'), (27, 28, 'anchor');
INSERT INTO issues (url_id, rule, severity) VALUES (29, 'response.4xx', 'error');
)sql");
  // The eight issues of the first crawl split into five resolved and three unchecked; none is
  // dropped and none is in both lists.
  Comparison cmp = must(Comparison::open(first, second));
  // The home page was requested again, so its title issue counts as resolved. The link issue of
  // /fixed-link does too, because its target was checked again and answered 200. /replaced and
  // /removed no longer link to their broken targets, so it does not matter that those targets were
  // not checked.
  EXPECT_THAT(rows(cmp, CompareSection::resolvedIssues),
              ElementsAre("https://s.test/|title.short|warning", "https://s.test/fixed|title.missing|error",
                          "https://s.test/fixed-link|link.broken_external|warning",
                          "https://s.test/removed|link.broken_internal|error",
                          "https://s.test/replaced|link.broken_internal|error"));
  // The decision is made per issue, not per page: the home page is in both lists, since its broken
  // external link still points to a target that was skipped. /deep is missing from the second
  // crawl, and the image was found there but skipped.
  EXPECT_THAT(rows(cmp, CompareSection::uncheckedIssues),
              ElementsAre("https://s.test/|link.broken_external|warning", "https://s.test/deep|title.missing|error",
                          "https://s.test/img.png|image.broken|error"));
}

// The same path serves as both sides, so opening must cope with attaching a file to a connection
// that already has it open.
TEST_F(CompareTest, AFileComparedWithItselfHasNoChanges) {
  Comparison cmp = must(Comparison::open(before_, before_));
  for (const SectionSummary& s : cmp.summary()) EXPECT_EQ(s.count, 0u) << to_string(s.section);
}

TEST_F(CompareTest, PagesAreBoundedAndCarryTheTotal) {
  Comparison cmp = must(Comparison::open(before_, after_));
  struct Case {
    std::int64_t offset, limit;
    std::size_t rows;
    const char* first;
  };
  // A limit of 0 is raised to 1 and a negative offset is taken as 0. An offset past the end gives
  // no rows and no error, while the total stays 3.
  const Case cases[] = {
      {0, 0, 1, "https://ext.test/"}, {0, 1000, 3, "https://ext.test/"},
      {-5, 2, 2, "https://ext.test/"}, {1, 1, 1, "https://s.test/"}, {5, 10, 0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "," + std::to_string(c.limit));
    SectionPage page = must(cmp.query(CompareSection::changedStatus, c.offset, c.limit));
    EXPECT_EQ(page.total, 3u);
    ASSERT_EQ(page.rows.size(), c.rows);
    // The last case expects no rows, so there is no first row to read.
    if (c.rows) {
      EXPECT_EQ(page.rows[0][0], c.first);
    }
  }
  SectionPage page = must(cmp.query(CompareSection::titleChanges, 0, 10));
  // Compared as exact text, which fixes the order of the keys and of the columns as well as the
  // values.
  EXPECT_EQ(to_json(page).dump(),
            R"({"section":"titleChanges","columns":["Address","Before","After"],"rows":[["https://s.test/","Home","Home page"]],"total":1})");
}

TEST_F(CompareTest, FolderNamesCannotRedirectTheAttach) {
  // With only ? and # escaped, SQLite would decode "%62" to "b" and attach
  // the decoy instead.
  std::filesystem::create_directory(dir_.path() / "100b");
  // The decoy holds the same data as the before file, so attaching it by mistake would give no new
  // URLs. The one row expected in the loop can only come from the real after file.
  exports::testing::make_crawl(dir_.path() / "100b" / "after.crawl", kBefore);  // the decoy
  // Each name holds something a URI treats specially: an escape, the start of a query, the start
  // of a fragment, a space, and bytes outside ASCII. The second would even pass a mode of its own
  // if its "?" were left as it is.
  for (const char* folder : {"100%62", "what?mode=rw", "a#b", "sp ace", "caf\xc3\xa9"}) {
    SCOPED_TRACE(folder);
    const auto sub = dir_.path() / folder;
    std::filesystem::create_directory(sub);
    const auto after = sub / "after.crawl";
    exports::testing::make_crawl(after, kAfter);
    Comparison cmp = must(Comparison::open(before_, after));
    EXPECT_THAT(rows(cmp, CompareSection::newUrls), ElementsAre("https://s.test/new|404|1"));
  }
  EXPECT_EQ(attach_uri("/x/a%b?c#d e"), "file:///x/a%25b%3Fc%23d%20e?mode=ro");
  EXPECT_EQ(attach_uri("rel/a.crawl"), "file:rel/a.crawl?mode=ro");
  EXPECT_EQ(attach_uri("//host/a"), "file:////host/a?mode=ro");
}

TEST_F(CompareTest, MissingFilesAndOldAfterFiles) {
  const auto missing = dir_.path() / "missing.crawl";
  // Each side is missing once, and the error must name the file that is missing, not the one that
  // exists.
  for (auto [b, a] : {std::pair{before_, missing}, std::pair{missing, after_}}) {
    auto r = Comparison::open(b, a);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::not_found);
    EXPECT_EQ(r.error().chain(), "crawl file not found: " + missing.string());
  }
  // SQLite can create a database when it opens a path that does not exist, so this makes sure the
  // failed calls left no file behind.
  EXPECT_FALSE(std::filesystem::exists(missing));

  // An after file of the first format is upgraded before it is attached.
  const auto old = dir_.crawl_file("old");
  storage::testing::make_db(old, pagewick_test::read_fixture(PW_TEST_DATA_DIR, "storage/crawl_v1.sql"));
  Comparison cmp = must(Comparison::open(before_, old));
  // Holds only if the upgraded file has what every section reads, since the summary covers them
  // all.
  EXPECT_EQ(cmp.summary().size(), kSectionCount);
  // Opened again read-only to read the version from the file itself: the upgrade changes the
  // user's file on disk, not a temporary copy.
  storage::Db db = must(storage::open_ro(old));
  EXPECT_EQ(storage::testing::scalar_int(db, "PRAGMA user_version"), storage::migrations::kSupportedFormat);
}

}  // namespace
}  // namespace pagewick_core::compare
