#include "pagewick_core/storage/migrations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "pagewick_core/storage/db.h"
#include "storage_test_util.h"
#include "support/crawl_gen.h"
#include "support/endless_view.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace pagewick_core::storage::migrations {
namespace {

using testing::column_sets;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::must;
using testing::rows;
using testing::scalar_int;
using testing::scalar_text;

// A file of an older format, built from the DDL of each version up to it.
Db build_old_file(const std::filesystem::path& path, int version) {
  Db db = must(open_rw(path));
  for (int v = 1; v <= version; ++v) {
    must(db.exec(pagewick_test::read_fixture(PW_TEST_DATA_DIR,
                                             "storage/crawl_v" + std::to_string(v) + ".sql")));
  }
  return db;
}

constexpr const char* kIndexNames = "SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name";

// The columns and indexes of a file this build creates; made once, each file
// costs syncs.
struct FreshSchema {
  std::vector<std::string> columns;
  std::vector<std::string> indexes;
};
const FreshSchema& fresh_schema() {
  static const FreshSchema schema = [] {
    pagewick_test::TempDir dir;
    Db db = must(open_rw(dir.crawl_file()));
    must(migrate(db));
    return FreshSchema{column_sets(db), rows(db, kIndexNames)};
  }();
  return schema;
}
const std::vector<std::string>& fresh_columns() { return fresh_schema().columns; }

TEST(Migrations, NewFileGetsTheWholeSchemaWithoutAlter) {
  pagewick_test::TempDir dir;
  Db db = must(open_rw(dir.crawl_file()));
  must(migrate(db));
  EXPECT_EQ(scalar_int(db, "PRAGMA user_version"), kSupportedFormat);
  // 18 tables, the two contentless search indexes with three tables each
  // and the anchors' with four (it keeps its texts).
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), 31);
  EXPECT_EQ(scalar_int(db,
                       "SELECT count(*) FROM sqlite_master WHERE type = 'index'"
                       " AND name LIKE 'idx_%'"),
            31);
  EXPECT_EQ(scalar_text(db,
                        "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master"
                        " WHERE type = 'table' AND sql LIKE '%WITHOUT ROWID' ORDER BY name)"),
            "accessibility,extractions,grid_counts,host_meta,redirects,search_anchor_text_config,"
            "search_anchor_text_idx,search_page_text_config,"
            "search_page_text_idx,search_text_config,search_text_idx,sitemap_urls,source_search,structured_data");
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM pragma_table_info('pages')"), 84);
  // Declared in place, not appended: segment stands between amphtml and
  // spelling_errors, and the audit's counts come last.
  EXPECT_EQ(scalar_int(db, "SELECT cid FROM pragma_table_info('pages') WHERE name = 'segment'"),
            68);
  EXPECT_EQ(scalar_int(db,
                       "SELECT cid FROM pragma_table_info('pages')"
                       " WHERE name = 'external_outlinks'"),
            83);
  for (const auto& entry : kMigrationColumns) {
    SCOPED_TRACE(std::string(entry.table) + "." + std::string(entry.column));
    EXPECT_EQ(scalar_text(db,
                          "SELECT type || CASE WHEN \"notnull\" THEN ' NOT NULL DEFAULT ' ||"
                          " dflt_value ELSE '' END FROM pragma_table_info('" +
                              std::string(entry.table) + "') WHERE name = '" +
                              std::string(entry.column) + "'"),
              entry.declaration);
  }
}

TEST(Migrations, SchemaScriptTwiceChangesNothing) {
  pagewick_test::TempDir dir;
  Db db = must(open_rw(dir.crawl_file()));
  must(migrate(db));
  auto before = rows(db, "SELECT type, name, sql FROM sqlite_master ORDER BY name");
  must(create_schema(db));
  must(migrate(db));
  EXPECT_EQ(rows(db, "SELECT type, name, sql FROM sqlite_master ORDER BY name"), before);
}

class FromOlderVersion : public ::testing::TestWithParam<int> {};

TEST_P(FromOlderVersion, UpgradesInPlaceAndKeepsTheData) {
  pagewick_test::TempDir dir;
  const auto& want = fresh_columns();
  Db db = build_old_file(dir.crawl_file(), GetParam());
  ASSERT_EQ(scalar_int(db, "PRAGMA user_version"), GetParam());

  // The schema script adds the missing tables and columns (its indexes may
  // name the columns), but leaves the format's own steps to the migration.
  must(create_schema(db));
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), 31);
  EXPECT_THAT(column_sets(db), ElementsAreArray(want));
  EXPECT_EQ(scalar_int(db, "PRAGMA user_version"), GetParam());

  must(migrate(db));
  EXPECT_EQ(scalar_int(db, "PRAGMA user_version"), kSupportedFormat);
  EXPECT_THAT(column_sets(db), ElementsAreArray(want));
  // The indexes of a new file, the ones added since included.
  EXPECT_EQ(rows(db, kIndexNames), fresh_schema().indexes);

  // What the old file held is still there, read by column name.
  EXPECT_EQ(scalar_text(db, "SELECT value FROM crawl_meta WHERE key = 'status'"), "completed");
  EXPECT_EQ(
      rows(db, "SELECT url, status, depth FROM urls ORDER BY id"),
      (std::vector<std::string>{"https://example.com/|done|0", "https://example.com/a|queued|1",
                                "https://other.example/|skipped|1"}));
  EXPECT_EQ(
      rows(db,
           "SELECT title, word_count, inlinks_count, insecure_forms, a11y_serious,"
           " segment IS NULL FROM pages"),
      (std::vector<std::string>{"Home|120|2|0|0|" + std::string(GetParam() >= 6 ? "0" : "1")}));
  EXPECT_EQ(scalar_text(db, "SELECT x_frame_options IS NULL FROM responses WHERE url_id = 1"), "1");

  // A second run finds nothing to do.
  auto schema = rows(db, "SELECT name, sql FROM sqlite_master ORDER BY name");
  must(migrate(db));
  EXPECT_EQ(rows(db, "SELECT name, sql FROM sqlite_master ORDER BY name"), schema);
}

INSTANTIATE_TEST_SUITE_P(Versions, FromOlderVersion, ::testing::Range(1, 11),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

// The search index comes with the migration and is filled when the file is
// next opened for reading; a writer opening the file takes it out of use.
TEST(Migrations, OlderFileGetsTheSearchIndexWhenOpened) {
  pagewick_test::TempDir dir;
  const auto path = dir.crawl_file();
  { Db old = build_old_file(path, 10); }
  const char* find_home = "SELECT rowid FROM search_text WHERE search_text MATCH '\"HOM\" AND \"ome\"'";
  {
    Db db = must(open_for_read(path));
    EXPECT_EQ(scalar_int(db, "PRAGMA user_version"), kSupportedFormat);
    EXPECT_TRUE(must(search_index_current(db)));
    EXPECT_TRUE(must(search_index_current(db, kTextSearchIndex)));
    EXPECT_TRUE(must(search_index_current(db, kAnchorSearchIndex)));
    // Every URL of the old file is in it, the one with the title "Home" found by it.
    EXPECT_EQ(rows(db, find_home), std::vector<std::string>{"1"});
    // Each anchor text of its links once, and the index the links are found by.
    EXPECT_EQ(rows(db, "SELECT anchor FROM search_anchor_text ORDER BY anchor"),
              (std::vector<std::string>{"A", "Other"}));
    EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_links_anchor'"), 1);
    // And those the links tab's sorts by rel and by alt text read.
    EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('idx_links_rel', 'idx_links_alt')"), 2);
  }
  {
    Db rw = must(open_rw(path));
    must(rw.exec("INSERT INTO urls (id, url, host, is_internal, type) VALUES"
                 " (9, 'https://example.com/home-2', 'example.com', 1, 'html')"));
    // Rows added since it was built put it out of use until it is built again.
    EXPECT_FALSE(must(search_index_current(rw)));
    // Built with a larger page cache, the connection's own comes back.
    const std::int64_t cache = scalar_int(rw, "PRAGMA cache_size");
    must(build_search_index(rw));
    EXPECT_EQ(scalar_int(rw, "PRAGMA cache_size"), cache);
    // So does the schema script, which sorts the indexes it builds with a smaller one.
    must(create_schema(rw));
    EXPECT_EQ(scalar_int(rw, "PRAGMA cache_size"), cache);
    EXPECT_TRUE(must(search_index_current(rw)));
    EXPECT_EQ(rows(rw, find_home), (std::vector<std::string>{"1", "9"}));
    must(mark_read_indexes_stale(rw));
    EXPECT_FALSE(must(search_index_current(rw)));
    EXPECT_FALSE(must(search_index_current(rw, kTextSearchIndex)));
    EXPECT_FALSE(must(search_index_current(rw, kAnchorSearchIndex)));
    // A link added without a URL puts the anchors' index out of use alone.
    must(build_search_index(rw));
    must(rw.exec("INSERT INTO links (from_url_id, to_url_id, kind, anchor_text) VALUES (1, 9, 'anchor', 'Again')"));
    EXPECT_TRUE(must(search_index_current(rw)));
    EXPECT_FALSE(must(search_index_current(rw, kAnchorSearchIndex)));
  }
}

// The search indexes filled ahead, on a thread of their own while the
// file's connection writes elsewhere, hold once copied in the very rows
// their fill in place writes, filled in memory or (a file of more URLs than
// it holds in memory) in a temporary file, the anchors' one also from a file
// without its anchors' index (as a crawl's writer leaves it), whose texts
// differ in case, bytes beyond ASCII, or only in length; a URL or a link
// added once the fill ahead may have read the file is covered all the same,
// as is an anchor that is not text (a foreign file's), which the fill ahead
// leaves to the fill in place.
TEST(Migrations, SearchIndexesFilledAheadHoldWhatTheirOwnFillWrites) {
  pagewick_test::TempDir dir;
  const auto path = dir.crawl_file("ahead"), plain = dir.crawl_file("plain");
  for (const auto& file : {path, plain}) {
    must(pagewick_test::generate_crawl(file, {.urls = 400, .links_per_page = 4}));
    Db rw = must(open_rw(file));
    must(rw.exec("INSERT INTO links (from_url_id, to_url_id, kind, anchor_text) VALUES"
                 " (1, 2, 'anchor', 'next'), (1, 3, 'anchor', 'Next'), (2, 3, 'anchor', 'nex'),"
                 " (2, 4, 'anchor', 'Zo\u00e9'), (3, 4, 'anchor', 'Zoe'), (3, 5, 'anchor', 'Zoe'),"
                 " (4, 5, 'anchor', ''), (4, 6, 'anchor', NULL), (5, 6, 'anchor', 'a' || char(0) || 'b')"));
  }
  const auto held = [](Db& db) {
    std::vector<std::string> out;
    for (const SearchIndex* index : {&kTitleSearchIndex, &kTextSearchIndex, &kAnchorSearchIndex}) {
      const std::string table(index->table);
      for (auto& r : rows(db, "SELECT id, hex(block) FROM " + table + "_data ORDER BY id")) out.push_back(r);
      for (auto& r : rows(db, "SELECT segid, hex(term), pgno FROM " + table + "_idx ORDER BY segid, term")) {
        out.push_back(r);
      }
      out.push_back(must(get_meta(db, index->meta_key)).value_or("no mark"));
    }
    for (auto& r : rows(db, "SELECT id, hex(c0) FROM search_anchor_text_content ORDER BY id")) out.push_back(r);
    return out;
  };
  // Each anchor text once, in order, as the index holds them.
  const auto anchors_held = [](Db& db) {
    EXPECT_EQ(rows(db, "SELECT hex(c0) FROM search_anchor_text_content ORDER BY id"),
              rows(db, "SELECT hex(anchor_text) FROM (SELECT DISTINCT anchor_text FROM links"
                       " WHERE anchor_text IS NOT NULL AND anchor_text <> '' ORDER BY anchor_text)"));
  };
  std::vector<std::string> want;
  {
    Db rw = must(open_rw(plain));
    must(mark_read_indexes_stale(rw));
    must(build_search_index(rw));
    want = held(rw);
    anchors_held(rw);
  }
  ASSERT_GT(want.size(), 10u);
  for (const std::int64_t in_memory : {SearchIndexesAhead::kMaxUrls, std::int64_t{0}}) {
    SCOPED_TRACE(in_memory == 0 ? "in a temporary file" : "in memory");
    {
      Db rw = must(open_rw(path));
      must(mark_read_indexes_stale(rw));
      must(rw.exec("DROP INDEX idx_links_anchor"));
      SearchIndexesAhead ahead(path, in_memory);
      must(rw.exec("DROP INDEX idx_links_alt; CREATE INDEX idx_links_alt ON links(alt_text) WHERE alt_text IS NOT NULL"));
      must(create_schema(rw));
      ASSERT_NE(ahead.filled(), nullptr);
      // In memory the anchors' index is filled ahead too.
      if (in_memory != 0) {
        EXPECT_EQ(scalar_int(*ahead.filled(), "SELECT count(*) FROM search_anchor_text_content"),
                  scalar_int(rw, "SELECT count(DISTINCT anchor_text) FROM links WHERE anchor_text <> ''"));
      }
      must(build_search_index(rw, &ahead));
      EXPECT_EQ(held(rw), want);
    }
    {
      Db rw = must(open_rw(path));
      must(mark_read_indexes_stale(rw));
      SearchIndexesAhead ahead(path, in_memory);
      // A trigram of its own in each round.
      const std::string mark = in_memory == 0 ? "kjk" : "jkj";
      const std::string url = "https://site.test/qqzz-xxyy-" + mark;
      must(rw.exec("INSERT INTO urls (url, host, is_internal, type) VALUES ('" + url + "', 'site.test', 1, 'html')"));
      must(build_search_index(rw, &ahead));
      EXPECT_TRUE(must(search_index_current(rw)));
      EXPECT_TRUE(must(search_index_current(rw, kTextSearchIndex)));
      for (const char* table : {"search_text", "search_page_text"}) {
        EXPECT_EQ(rows(rw, std::string("SELECT u.url FROM ") + table + " s JOIN urls u ON u.id = s.rowid WHERE " +
                               table + " MATCH '\"qqz\" AND \"" + mark + "\"'"),
                  std::vector<std::string>{url})
            << table;
      }
    }
    for (const char* anchor : {"'qqzz anchor'", "X'717a7a71'"}) {
      SCOPED_TRACE(anchor);
      Db rw = must(open_rw(path));
      must(mark_read_indexes_stale(rw));
      const std::string add =
          std::string("INSERT INTO links (from_url_id, to_url_id, kind, anchor_text) VALUES (1, 2, 'anchor', ") + anchor +
          ")";
      // Not text: there before the fill ahead reads the links; a text: added after.
      if (anchor[0] == 'X') must(rw.exec(add));
      SearchIndexesAhead ahead(path, in_memory);
      if (anchor[0] != 'X') must(rw.exec(add));
      must(build_search_index(rw, &ahead));
      EXPECT_TRUE(must(search_index_current(rw, kAnchorSearchIndex)));
      anchors_held(rw);
      EXPECT_EQ(rows(rw, "SELECT count(*) FROM search_anchor_text WHERE search_anchor_text MATCH 'qzz'"),
                std::vector<std::string>{"1"});
      must(rw.exec("DELETE FROM links WHERE anchor_text IN ('qqzz anchor', X'717a7a71')"));
    }
    // The next round starts from the file as the plain fill found its twin:
    // the anchors' index empty (filled in place, one that held rows keeps
    // the marks of their deletion).
    Db rw = must(open_rw(path));
    must(rw.exec("DELETE FROM urls WHERE url LIKE 'https://site.test/qqzz-%'; DROP TABLE search_anchor_text"));
    must(create_schema(rw));
  }
}

// A file's own text of a search index's table is outside input: run on the
// fill's connection it could be any SQL (here one that makes a file). The
// fill ahead then leaves the index to the fill in place.
TEST(Migrations, SearchIndexesAreFilledAheadFromOurOwnStatementOnly) {
  pagewick_test::TempDir dir;
  const auto path = dir.crawl_file("planted");
  must(pagewick_test::generate_crawl(path, {.urls = 50, .links_per_page = 2}));
  const std::filesystem::path planted = dir.path() / "planted.db";
  {
    Db rw = must(open_rw(path));
    must(rw.exec("PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = sql || '; ATTACH ''" + planted.string() +
                 "'' AS x; CREATE TABLE x.t (a)' WHERE name = 'search_text'; PRAGMA writable_schema = OFF"));
  }
  for (const std::int64_t in_memory : {SearchIndexesAhead::kMaxUrls, std::int64_t{0}}) {
    Db rw = must(open_rw(path));
    must(mark_read_indexes_stale(rw));
    SearchIndexesAhead ahead(path, in_memory);
    EXPECT_EQ(ahead.filled(), nullptr) << in_memory;
    must(build_search_index(rw, &ahead));
    EXPECT_TRUE(must(search_index_current(rw))) << in_memory;
    EXPECT_TRUE(must(search_index_current(rw, kTextSearchIndex))) << in_memory;
  }
  EXPECT_FALSE(std::filesystem::exists(planted));
}

// Dropped before its indexes are asked for (a run that failed first), the
// fill ahead ends where it is: here a read of URLs that never ends.
TEST(Migrations, SearchIndexesDroppedAheadEndTheirFill) {
  pagewick_test::TempDir dir;
  const auto path = dir.path() / "endless.crawl";
  pagewick_test::EndlessUrls endless(path);
  auto ahead = std::make_shared<SearchIndexesAhead>(path);
  ASSERT_TRUE(endless.wait_until_inside(std::chrono::seconds(60))) << "nothing was filled ahead";
  EXPECT_TRUE(pagewick_test::dropped_within(std::move(ahead), std::chrono::seconds(60)))
      << "dropping the fill ahead waits for a read that never ends";
}

TEST(Migrations, CurrentVersionMissingAColumnGetsIt) {
  pagewick_test::TempDir dir;
  const auto& want = fresh_columns();
  // A hand-edited file: the current version, but responses without x_frame_options.
  Db db = build_old_file(dir.crawl_file(), 8);
  must(db.exec("ALTER TABLE responses DROP COLUMN x_frame_options; PRAGMA user_version = " +
               std::to_string(kSupportedFormat) + ";"));
  must(migrate(db));
  EXPECT_EQ(scalar_int(db, "PRAGMA user_version"), kSupportedFormat);
  EXPECT_THAT(column_sets(db), ElementsAreArray(want));
}

// Files before the cut column noted cut pages in responses.error, where
// every failure test read them as failed fetches: the notes move to their
// own column, real errors stay, and the audit made on the old reading is
// owed again.
TEST(Migrations, NotesOfCutPagesMoveOutOfTheErrorColumn) {
  pagewick_test::TempDir dir;
  Db db = must(open_rw(dir.crawl_file()));
  must(migrate(db));
  must(db.exec("ALTER TABLE responses DROP COLUMN cut; PRAGMA user_version = " +
               std::to_string(kCutColumnFormat - 1) + ";"
               "INSERT INTO crawl_meta (key, value) VALUES ('audit', 'complete');"
               "INSERT INTO urls (id, url, host, is_internal, type) VALUES"
               " (1, 'http://a.test/big', 'a.test', 1, 'html'), (2, 'http://a.test/deep', 'a.test', 1, 'html'),"
               " (3, 'http://a.test/slow', 'a.test', 1, 'html'), (4, 'http://a.test/ok', 'a.test', 1, 'html');"
               "INSERT INTO responses (url_id, status_code, error) VALUES (1, 200, 'body cut at 5 MiB'),"
               " (2, 200, 'page cut by the parse budget'), (3, NULL, 'Timeout'), (4, 200, NULL);"));
  must(migrate(db));
  EXPECT_EQ(rows(db, "SELECT url_id, status_code, ifnull(error, '-'), ifnull(cut, '-') FROM responses ORDER BY url_id"),
            (std::vector<std::string>{"1|200|-|body cut at 5 MiB", "2|200|-|page cut by the parse budget",
                                      "3|NULL|Timeout|-", "4|200|-|-"}));
  EXPECT_EQ(scalar_text(db, "SELECT value FROM crawl_meta WHERE key = 'audit'"), "unfinished");
  EXPECT_EQ(scalar_int(db, "PRAGMA user_version"), kSupportedFormat);

  // A file that holds no such note owes no audit.
  must(db.exec("UPDATE crawl_meta SET value = 'complete' WHERE key = 'audit'; PRAGMA user_version = " +
               std::to_string(kCutColumnFormat - 1)));
  must(migrate(db));
  EXPECT_EQ(scalar_text(db, "SELECT value FROM crawl_meta WHERE key = 'audit'"), "complete");
}

// Files before own statuses kept a fetched redirect's last status in
// status_code: each URL gets its own status back from its first hop and the
// chain's end moves to final_status_code. Rows stored from another URL's
// chain (no response time) held their own status already and take their
// end from the fetched row of the same chain; both URLs of a loop end as
// errors; the audit is owed again and the stored filter counts are dropped.
TEST(Migrations, RedirectsGetTheirOwnStatusWithTheFinalOneBeside) {
  pagewick_test::TempDir dir;
  Db db = must(open_rw(dir.crawl_file()));
  must(migrate(db));
  must(db.exec("ALTER TABLE responses DROP COLUMN final_status_code; PRAGMA user_version = " +
               std::to_string(kOwnStatusFormat - 1) + ";"
               "INSERT INTO crawl_meta (key, value) VALUES ('audit', 'complete'), ('grid_counts', '9 9');"
               "INSERT INTO urls (id, url, host, is_internal, type, status) VALUES"
               " (1, 'http://a.test/', 'a.test', 1, 'html', 'done'), (2, 'http://a.test/old', 'a.test', 1, 'html', 'done'),"
               " (3, 'http://a.test/mid', 'a.test', 1, 'html', 'done'), (4, 'http://a.test/new', 'a.test', 1, 'html', 'done'),"
               " (5, 'http://a.test/dead', 'a.test', 1, 'html', 'error'), (6, 'http://b.test/', 'b.test', 0, 'html', 'error'),"
               " (7, 'http://a.test/loop-a', 'a.test', 1, 'html', 'error'),"
               " (8, 'http://a.test/loop-b', 'a.test', 1, 'html', 'done'),"
               " (9, 'http://a.test/private', 'a.test', 1, 'html', 'skipped'),"
               " (10, 'http://a.test/gone', 'a.test', 1, 'html', 'done');"
               // old -> mid -> new (200); dead -> b.test refused; loop-a -> loop-b -> loop-a;
               // gone -> a.test/ answering 410 on that fetch.
               "INSERT INTO redirects (from_url_id, to_url_id, hop, status_code) VALUES"
               " (2, 3, 1, 301), (2, 4, 2, 307), (3, 4, 1, 307), (5, 6, 1, 308),"
               " (7, 8, 1, 301), (7, 7, 2, 302), (8, 7, 1, 302), (10, 1, 1, 302);"
               "INSERT INTO responses (url_id, status_code, final_url_id, redirect_count, response_ms, error) VALUES"
               " (1, 200, NULL, 0, 10, NULL), (2, 200, 4, 2, 30, NULL), (3, 307, 4, 1, NULL, NULL),"
               " (4, 200, NULL, 0, 12, NULL), (5, 308, 6, 1, 20, 'Connection refused'),"
               " (7, 302, 7, 2, 15, 'redirect loop'), (8, 302, 7, 1, NULL, 'redirect loop'),"
               " (9, NULL, NULL, 0, NULL, 'Blocked by robots.txt'), (10, 410, 1, 1, 11, NULL);"));
  must(migrate(db));
  EXPECT_EQ(rows(db, "SELECT r.url_id, ifnull(r.status_code, '-'), ifnull(r.final_status_code, '-'), u.status"
                     " FROM responses r JOIN urls u ON u.id = r.url_id ORDER BY r.url_id"),
            (std::vector<std::string>{"1|200|-|done", "2|301|200|done", "3|307|200|done", "4|200|-|done",
                                      "5|308|-|error", "7|301|-|error", "8|302|-|error", "9|-|-|skipped",
                                      "10|302|410|done"}));
  EXPECT_EQ(scalar_text(db, "SELECT value FROM crawl_meta WHERE key = 'audit'"), "unfinished");
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM crawl_meta WHERE key = 'grid_counts'"), 0);
  EXPECT_EQ(scalar_int(db, "PRAGMA user_version"), kSupportedFormat);
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM sqlite_temp_master"), 0);

  // Done once: a file of this format is left as it is.
  must(db.exec("UPDATE crawl_meta SET value = 'complete' WHERE key = 'audit'"));
  const auto after = rows(db, "SELECT * FROM responses ORDER BY url_id");
  must(migrate(db));
  EXPECT_EQ(rows(db, "SELECT * FROM responses ORDER BY url_id"), after);
  EXPECT_EQ(scalar_text(db, "SELECT value FROM crawl_meta WHERE key = 'audit'"), "complete");
}

// Whether an anchor is generic is decided where its row is written, and must
// be what SQLite's lower(trim(…)) IN (…) says of the same text, by which
// older files are migrated.
TEST(Migrations, GenericAnchorsAreThoseSqliteFinds) {
  pagewick_test::TempDir dir;
  Db db = must(open_rw(dir.crawl_file()));
  const std::string sql = "SELECT lower(trim(?1)) IN " PW_GENERIC_ANCHOR_TEXTS;
  const std::initializer_list<std::string_view> texts = {
      "click here", " Read More ", "HERE", "here ", "  more", "Find Out More", "continue", "details", "link",
      "this", "learn more", "more info", "", "   ", "\there", "here\n", "read  more", "read more!", "hereafter",
      "her", "\xC3\x89tails", "lin\xE2\x84\xAA", "LINK\xC2\xA0", std::string_view("here\0", 5)};
  for (std::string_view text : texts) {
    Stmt stmt = must(db.prepare(sql));
    stmt.bind(1, text);
    ASSERT_TRUE(must(stmt.step()));
    EXPECT_EQ(is_generic_anchor(text), stmt.column_int64(0) == 1) << "\"" << text << "\"";
  }
}

// Files before the mark tested the anchors in SQL, with an index of that
// test: the migration marks the rows the same way and drops that index.
TEST(Migrations, OlderFileGetsItsGenericAnchorsMarked) {
  pagewick_test::TempDir dir;
  Db db = must(open_rw(dir.crawl_file()));
  must(migrate(db));
  must(db.exec("DROP INDEX idx_links_generic_anchor; ALTER TABLE links DROP COLUMN generic_anchor;"
               "CREATE INDEX idx_links_generic ON links(kind, anchor_text)"
               " WHERE kind = 'anchor' AND lower(trim(anchor_text)) IN " PW_GENERIC_ANCHOR_TEXTS ";"
               "PRAGMA user_version = " + std::to_string(kGenericAnchorFormat - 1) + ";"
               "INSERT INTO urls (id, url, host, is_internal, type) VALUES"
               " (1, 'http://a.test/', 'a.test', 1, 'html'), (2, 'http://a.test/b', 'a.test', 1, 'html');"
               "INSERT INTO links (id, from_url_id, to_url_id, kind, anchor_text) VALUES"
               " (1, 1, 2, 'anchor', ' Click HERE '), (2, 1, 2, 'image', 'here'), (3, 1, 2, 'anchor', 'B'),"
               " (4, 1, 2, 'anchor', NULL);"));
  must(migrate(db));
  EXPECT_EQ(rows(db, "SELECT id, generic_anchor FROM links ORDER BY id"),
            (std::vector<std::string>{"1|1", "2|0", "3|0", "4|0"}));
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_links_generic'"), 0);
  EXPECT_EQ(rows(db, kIndexNames), fresh_schema().indexes);
  EXPECT_EQ(scalar_int(db, "PRAGMA user_version"), kSupportedFormat);
}

TEST(Migrations, NewerFormatIsRefusedUntouched) {
  pagewick_test::TempDir dir;
  Db db = must(open_rw(dir.crawl_file()));
  const std::string newer = std::to_string(kSupportedFormat + 1);
  must(db.exec("PRAGMA user_version = " + newer));
  for (auto* step : {&create_schema, &migrate}) {
    Status st = step(db);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().chain(),
              "this crawl was made by a newer version of Pagewick (file format " + newer + ", this build "
              "supports " + std::to_string(kSupportedFormat) + ") \u2014 please update");
  }
  EXPECT_EQ(scalar_int(db, "PRAGMA user_version"), kSupportedFormat + 1);
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM sqlite_master"), 0);
}

}  // namespace
}  // namespace pagewick_core::storage::migrations
