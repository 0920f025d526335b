#include "pagewick_core/analyzer/graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audit_test_support.h"
#include "pagewick_core/analyzer.h"
#include "pagewick_core/analyzer/sqlfn.h"
#include "pagewick_core/storage/queries.h"
#include "support/crawl_builder.h"
#include "support/crawl_gen.h"
#include "support/endless_view.h"
#include "support/temp_dir.h"

namespace pagewick_core::analyzer::graph {
namespace {

using ::testing::ElementsAre;
using pagewick_test::CrawlBuilder;
using storage::testing::rows;
using storage::testing::scalar_int;
using testing::must;

class LinkGraph : public ::testing::Test {
 protected:
  // Computes the metrics of what the builder wrote.
  storage::Db compute_on(CrawlBuilder& b) {
    b.finish();
    storage::Db db = testing::open_for_audit(dir_.crawl_file());
    must(sqlfn::register_functions(db));
    must(compute(db));
    return db;
  }
  std::vector<std::string> counts(storage::Db& db) {
    return rows(db, "SELECT url_id, inlinks_count, unique_inlinks, outlinks_count,"
                    " external_outlinks FROM pages ORDER BY url_id");
  }
  std::vector<std::string> scores(storage::Db& db) {
    return rows(db, "SELECT link_score FROM pages ORDER BY url_id");
  }
  std::vector<std::string> depths(storage::Db& db) {
    return rows(db, "SELECT depth FROM urls ORDER BY id");
  }
  // Every metric the graph writes.
  std::vector<std::string> metrics(storage::Db& db) {
    auto all = counts(db);
    for (auto& s : scores(db)) all.push_back(s);
    for (auto& d : depths(db)) all.push_back(d);
    return all;
  }

  pagewick_test::TempDir dir_;
};

// Every anchor row counts in the totals; unique inlinks are distinct follow
// sources; external outlinks point off the site; other kinds count nowhere.
TEST_F(LinkGraph, CountsLinksOfEveryPage) {
  CrawlBuilder b(dir_.crawl_file());
  auto home = b.page("https://a.test/");
  auto a = b.page("https://a.test/a");
  auto ext = b.url("https://b.test/");
  b.link(home, a);
  b.link(home, a, [](auto& l) { l.nofollow = true; });
  b.link(home, home);  // a self-link counts both ways
  b.link(home, ext);
  b.link(a, home, [](auto& l) { l.kind = models::LinkKind::Image; });
  b.link(a, home, [](auto& l) { l.kind = models::LinkKind::Canonical; });
  storage::Db db = compute_on(b);
  EXPECT_THAT(counts(db), ElementsAre(std::to_string(home) + "|1|1|4|1",
                                      std::to_string(a) + "|2|1|0|0"));
}

// Only follow anchors are steps; a start URL's redirect chain makes the URL
// it ends on a start too. Neither another redirect nor an embedded resource
// gives a depth: the page behind /old is as deep as its links make it.
TEST_F(LinkGraph, DepthIsTheSearchOverFollowAnchorsFromTheStartUrls) {
  CrawlBuilder b(dir_.crawl_file());
  auto start = b.url("https://a.test/");  // redirects twice, to /home
  auto middle = b.url("https://a.test/middle", {.via = models::DiscoveredVia::Redirect});
  auto home = b.page("https://a.test/home", {}, {}, {.via = models::DiscoveredVia::Redirect});
  b.response(start, [&](auto& r) {
    r.status_code = 301;
    r.redirect_count = 2;
    r.final_url_id = home;
    r.final_status_code = 200;
  });
  b.send(storage::writer::WriteOp::PutRedirects{{{start, middle, 1, 301}, {start, home, 2, 301}}});
  std::vector<std::int64_t> level{home};
  for (int i = 1; i <= 4; ++i) {
    level.push_back(b.page("https://a.test/c" + std::to_string(i)));
    b.link(level[i - 1], level[i]);
  }
  auto old = b.url("https://a.test/old");
  auto moved = b.page("https://a.test/new", {}, {}, {.via = models::DiscoveredVia::Redirect});
  b.response(old, [&](auto& r) {
    r.status_code = 301;
    r.redirect_count = 1;
    r.final_url_id = moved;
    r.final_status_code = 200;
  });
  b.send(storage::writer::WriteOp::PutRedirects{{{old, moved, 1, 301}}});
  b.link(level[1], old);
  b.link(level[4], moved);
  auto behind = b.page("https://a.test/behind-redirect-only", {}, {}, {.via = models::DiscoveredVia::Redirect});
  auto other_old = b.url("https://a.test/other-old");
  b.response(other_old, [&](auto& r) {
    r.status_code = 308;
    r.redirect_count = 1;
    r.final_url_id = behind;
  });
  b.send(storage::writer::WriteOp::PutRedirects{{{other_old, behind, 1, 308}}});
  b.link(level[1], other_old);
  auto nofollowed = b.page("https://a.test/nofollowed");
  b.link(home, nofollowed, [](auto& l) { l.nofollow = true; });
  auto logo = b.url("https://a.test/logo.png", {.type = models::ResourceType::Image});
  b.link(home, logo, [](auto& l) { l.kind = models::LinkKind::Image; });
  b.link(level[2], level[3], [](auto& l) { l.kind = models::LinkKind::Image; });  // no shorter way to c3
  auto ext = b.url("https://b.test/", {.depth = 7});
  b.link(home, ext);
  storage::Db db = compute_on(b);
  EXPECT_THAT(rows(db, "SELECT replace(url, 'https://a.test', ''), depth FROM urls ORDER BY id"),
              ElementsAre("/|0", "/middle|NULL", "/home|0", "/c1|1", "/c2|2", "/c3|3", "/c4|4", "/old|2", "/new|5",
                          "/behind-redirect-only|NULL", "/other-old|2", "/nofollowed|NULL", "/logo.png|NULL",
                          "https://b.test/|7"));
}

// What the audit's rule readers rely on to read ahead of the graph's
// commit: storing it writes the columns kStoredColumns names, no others,
// and adds or removes no row.
TEST_F(LinkGraph, StoringWritesTheColumnsItNamesAlone) {
  CrawlBuilder b(dir_.crawl_file());
  auto home = b.page("https://a.test/");
  auto a = b.page("https://a.test/a", {}, {}, {.depth = 5});
  b.link(home, a);
  b.link(a, b.url("https://b.test/"));
  b.finish();
  storage::Db db = testing::open_for_audit(dir_.crawl_file());
  Metrics metrics = must(measure(db));
  std::set<std::string> written;
  sqlite3_set_authorizer(
      db.raw(),
      [](void* out, int action, const char* table, const char* column, const char*, const char*) {
        auto* columns = static_cast<std::set<std::string>*>(out);
        if (action == SQLITE_UPDATE) columns->insert(std::string(table) + "." + column);
        if (action == SQLITE_INSERT) columns->insert("rows into " + std::string(table));
        if (action == SQLITE_DELETE) columns->insert("rows out of " + std::string(table));
        return SQLITE_OK;
      },
      &written);
  must(store(db, metrics));
  sqlite3_set_authorizer(db.raw(), nullptr, nullptr);
  std::set<std::string> named;
  for (const StoredColumn& c : kStoredColumns) named.insert(std::string(c.table) + "." + std::string(c.column));
  EXPECT_EQ(written, named);
  EXPECT_THAT(depths(db), ElementsAre("0", "1", "NULL"));
}

TEST_F(LinkGraph, NoStartUrlLeavesEveryDepthNull) {
  CrawlBuilder b(dir_.crawl_file());
  auto home = b.page("https://a.test/", {}, {}, {.via = models::DiscoveredVia::Sitemap});
  auto a = b.page("https://a.test/a", {}, {}, {.depth = 1});
  b.link(home, a);
  storage::Db db = compute_on(b);
  EXPECT_THAT(depths(db), ElementsAre("NULL", "NULL"));
}

// A chain of 203 pages: the search stops after 200 levels.
TEST_F(LinkGraph, DepthStopsAtTwoHundredLevels) {
  CrawlBuilder b(dir_.crawl_file());
  std::vector<std::int64_t> chain;
  for (int i = 0; i <= kMaxDepth + 2; ++i) {
    chain.push_back(b.url("https://a.test/" + std::to_string(i)));
    if (i) b.link(chain[i - 1], chain[i]);
  }
  storage::Db db = compute_on(b);
  auto d = depths(db);
  ASSERT_EQ(d.size(), chain.size());
  EXPECT_EQ(d[kMaxDepth], "200");
  EXPECT_EQ(d[kMaxDepth + 1], "NULL");
}

TEST_F(LinkGraph, LinkScoresScaleTheRankToAHundred) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> links;  // page indexes, follow anchors
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no links: every score equal", {}, {"100.0", "100.0", "100.0"}},
      {"a self-link is no edge", {{0, 0}}, {"100.0", "100.0", "100.0"}},
      {"two pages linking each other", {{0, 1}, {1, 0}}, {"100.0", "100.0", "0.0"}},
      // 0 gets from 1 and 2; 1 from 0 alone; 2 from nothing (20 rounds, worked by hand).
      {"a hub", {{0, 1}, {1, 0}, {2, 0}}, {"100.0", "99.0", "0.0"}},
      {"a repeated link is one edge", {{0, 1}, {1, 0}, {2, 0}, {2, 0}}, {"100.0", "99.0", "0.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pagewick_test::TempDir dir;
    CrawlBuilder b(dir.crawl_file());
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(b.page("https://a.test/" + std::to_string(i)));
    for (auto [from, to] : c.links) b.link(ids[from], ids[to]);
    b.finish();
    storage::Db db = testing::open_for_audit(dir.crawl_file());
    must(sqlfn::register_functions(db));
    must(compute(db));
    EXPECT_EQ(scores(db), c.want);
  }
}

// Edges beyond the limit go to a temporary file: the same metrics whether
// none, some or all of them do, and the file is gone afterwards.
TEST_F(LinkGraph, EdgesInATemporaryFileGiveTheSameMetrics) {
  CrawlBuilder b(dir_.crawl_file());
  std::vector<std::int64_t> pages;
  for (int i = 0; i < 12; ++i) pages.push_back(b.page("https://a.test/" + std::to_string(i)));
  auto image = b.url("https://a.test/i.png", {.type = models::ResourceType::Image});
  auto ext = b.url("https://b.test/");
  for (int i = 0; i < 12; ++i) {
    b.link(pages[i], pages[(i * 5 + 1) % 12]);
    b.link(pages[i], pages[(i * 7 + 3) % 12]);
    b.link(pages[i], pages[(i * 5 + 1) % 12]);  // a repeat
    if (i % 3 == 0) b.link(pages[i], pages[(i + 2) % 12], [](auto& l) { l.nofollow = true; });
    if (i % 4 == 0) b.link(pages[i], image, [](auto& l) { l.kind = models::LinkKind::Image; });
    if (i % 5 == 0) b.link(pages[i], ext);
  }
  b.send(storage::writer::WriteOp::PutRedirects{{{pages[11], pages[10], 1, 301}}});
  storage::Db db = compute_on(b);
  const std::vector<std::string> in_memory = metrics(db);
  for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE(limit);
    must(compute(db, Limits{.edges_in_memory = limit}));
    EXPECT_EQ(metrics(db), in_memory);
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".pagewick-graph")) << entry.path();
  }
}

// Measured ahead on a read-only connection of its own while the audit's
// connection writes (an index built) and then stored, or measured on the
// audit's connection when nothing could run ahead: the metrics compute
// writes.
TEST_F(LinkGraph, MeasuredAheadTheMetricsAreThoseComputed) {
  CrawlBuilder b(dir_.crawl_file());
  std::vector<std::int64_t> pages;
  for (int i = 0; i < 9; ++i) pages.push_back(b.page("https://a.test/" + std::to_string(i)));
  for (int i = 0; i < 9; ++i) {
    b.link(pages[i], pages[(i * 4 + 1) % 9]);
    if (i % 2 == 0) b.link(pages[i], pages[(i + 5) % 9], [](auto& l) { l.nofollow = true; });
  }
  storage::Db db = compute_on(b);
  const std::vector<std::string> want = metrics(db);
  const auto cleared = [&] {
    must(db.exec("UPDATE pages SET inlinks_count = 0, unique_inlinks = 0, outlinks_count = 0, external_outlinks = 0,"
                 " link_score = NULL; UPDATE urls SET depth = NULL"));
  };
  {
    cleared();
    LinkGraphAhead ahead(dir_.crawl_file());
    must(db.exec("CREATE INDEX IF NOT EXISTS idx_links_alt ON links(alt_text) WHERE alt_text IS NOT NULL"));
    must(store(db, must(ahead.take(db))));
    EXPECT_EQ(metrics(db), want);
  }
  {
    cleared();
    LinkGraphAhead none(dir_.path() / "missing.crawl");  // no reader: take() measures on db
    must(store(db, must(none.take(db))));
    EXPECT_EQ(metrics(db), want);
  }
  // Its caller gone, the work over the arrays ends at its next round.
  std::atomic<bool> stop{true};
  auto stopped = measure(db, {}, &stop);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_THAT(stopped.error().chain(), ::testing::HasSubstr("interrupted"));
}

// What the graph tallies as it reads every link gives the grid's stored
// counts that reading the links again gives: the links tab's filters and
// its sort groups, also for values of other storage classes and for links
// read a second time (one page's links apart in the file).
TEST_F(LinkGraph, ItsTallyOfTheLinksGivesTheCountsReadingThemGives) {
  const auto path = dir_.crawl_file();
  must(pagewick_test::generate_crawl(path, {.urls = 600, .links_per_page = 12}));
  storage::Db db = testing::open_for_audit(path);
  must(sqlfn::register_functions(db));
  must(db.exec("UPDATE links SET nofollow = 1, rel = 'nofollow' WHERE id % 7 = 0;"
               "UPDATE links SET position = NULL WHERE id % 5 = 0;"
               "UPDATE links SET alt_text = '' WHERE id % 11 = 0;"
               "UPDATE links SET kind = CAST('anchor' AS BLOB) WHERE id % 13 = 0;"
               "UPDATE links SET nofollow = 'x' WHERE id % 17 = 0;"
               "UPDATE links SET nofollow = 1.5 WHERE id % 19 = 0;"
               "UPDATE links SET position = 'elsewhere' WHERE id % 23 = 0;"
               "UPDATE links SET id = (SELECT max(id) + 1 FROM links) WHERE id = (SELECT min(id) FROM links)"));
  std::vector<storage::Db> readers = open_audit_readers(path.c_str(), 2);
  ASSERT_EQ(readers.size(), 2u);
  const auto text = [](const storage::queries::GridCounts& counts) {
    std::vector<std::string> out;
    for (const storage::queries::TabCounts& t : counts) {
      for (const storage::queries::FilterCount& c : t.counts) {
        out.push_back(std::string(to_string(t.tab)) + " " + std::string(c.id) + "=" + std::to_string(c.count));
      }
    }
    return out;
  };
  const std::vector<std::string> read = text(storage::queries::take_filter_counts(readers));
  ASSERT_THAT(read, ::testing::Contains("links anchor=" + std::to_string(scalar_int(
                                            db, "SELECT COUNT(*) FROM links WHERE kind = 'anchor'"))));
  LinkGraphAhead ahead(path);
  EXPECT_EQ(ahead.links(), nullptr);
  must(ahead.take(db));
  ASSERT_NE(ahead.links(), nullptr);
  EXPECT_EQ(text(storage::queries::take_filter_counts(readers, ahead.links())), read);
  LinkGraphAhead none(dir_.path() / "missing.crawl");  // measured on db: nothing tallied
  must(none.take(db));
  EXPECT_EQ(none.links(), nullptr);
}

// Dropped before its metrics are taken (a run that failed first), the graph
// read ahead ends where it is. Here the read never ends of itself: the
// file's URLs are an endless view that yields no row, and the drop comes
// once the reader is inside it.
TEST_F(LinkGraph, DroppedAheadItEndsItsRead) {
  const std::filesystem::path path = dir_.path() / "endless.crawl";
  pagewick_test::EndlessUrls endless(path);
  auto ahead = std::make_shared<LinkGraphAhead>(path);
  ASSERT_TRUE(endless.wait_until_inside(std::chrono::seconds(60))) << "the graph was not read ahead";
  EXPECT_TRUE(pagewick_test::dropped_within(std::move(ahead), std::chrono::seconds(60)))
      << "dropping the graph read ahead waits for a read that never ends";
}

// The links are read in the file's order, where the writer keeps each
// page's links together; where one page's links lie apart, the metrics are
// still those of the links, with the edges in memory or in the file.
TEST_F(LinkGraph, LinksOfOnePageApartInTheFileGiveTheSameMetrics) {
  CrawlBuilder b(dir_.crawl_file());
  std::vector<std::int64_t> pages;
  for (int i = 0; i < 8; ++i) pages.push_back(b.page("https://a.test/" + std::to_string(i)));
  auto ext = b.url("https://b.test/");
  for (int i = 0; i < 8; ++i) {
    b.link(pages[i], pages[(i + 1) % 8]);
    b.link(pages[i], pages[(i * 3 + 2) % 8]);
    b.link(pages[i], ext);
  }
  storage::Db db = compute_on(b);
  const std::vector<std::string> together = metrics(db);
  // The first page's first link moves to the end of the file, after the
  // other pages' links.
  must(db.exec("UPDATE links SET id = (SELECT max(id) + 1 FROM links) WHERE id = (SELECT min(id) FROM links)"));
  ASSERT_EQ(rows(db, "SELECT from_url_id FROM links ORDER BY id LIMIT 1"),
            rows(db, "SELECT from_url_id FROM links ORDER BY id DESC LIMIT 1"));
  for (std::size_t limit : {std::size_t{1} << 22, std::size_t{2}}) {
    SCOPED_TRACE(limit);
    must(db.exec("UPDATE pages SET inlinks_count = 0, unique_inlinks = 0, outlinks_count = 0, link_score = NULL"));
    must(compute(db, Limits{.edges_in_memory = limit}));
    EXPECT_EQ(metrics(db), together);
  }
}

TEST_F(LinkGraph, AnEmptyCrawlWritesNothingAndLeavesNoTemporaryTable) {
  storage::Db db = testing::open_for_audit(dir_.crawl_file());
  must(sqlfn::register_functions(db));
  must(compute(db));
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM sqlite_temp_master"), 0);
  CrawlBuilder b(dir_.crawl_file());
  b.page("https://a.test/");
  storage::Db after = compute_on(b);
  EXPECT_EQ(scalar_int(after, "SELECT COUNT(*) FROM sqlite_temp_master"), 0);
  EXPECT_THAT(scores(after), ElementsAre("100.0"));
}

}  // namespace
}  // namespace pagewick_core::analyzer::graph
