/*
 * Checks how crawl_graph turns the urls, responses, pages and links tables of a crawl file into a
 * bounded list of nodes plus a total, and how to_json writes them. Each test gets its own migrated
 * file from the fixture, fills it with raw SQL and reads it back through crawl_graph, so the SQL
 * fixes exactly which rows qualify. The tests cover selection and order, the upper bound on nodes,
 * and failure on badly typed values or missing tables.
 */
#include "pagewick_core/storage/graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "pagewick_core/storage/migrations.h"
#include "storage_test_util.h"
#include "support/temp_dir.h"

namespace pagewick_core::storage::graph {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::must;

class GraphTest : public ::testing::Test {
 protected:
  // The tables must exist before a test inserts rows, so migration runs here. Members are
  // destroyed in reverse order, so db_ goes before the directory its file lives in.
  void SetUp() override {
    db_.emplace(must(open_rw(dir_.crawl_file())));
    must(migrations::migrate(*db_));
  }
  // Keeps the order crawl_graph returned, so callers can check sorting and cutting together.
  std::vector<std::int64_t> ids(std::int64_t limit) {
    std::vector<std::int64_t> out;
    for (const GraphNode& n : must(crawl_graph(*db_, limit)).nodes) out.push_back(n.id);
    return out;
  }
  pagewick_test::TempDir dir_;
  std::optional<Db> db_;
};

TEST_F(GraphTest, FetchedInternalPagesFromTheStartOutwards) {
  EXPECT_EQ(must(crawl_graph(*db_, 3000)).total, 0);
  // Ids 1, 2, 3, 6 and 10 qualify. The others each miss one condition: 4 has no depth, 5 has depth
  // 1000000 where 999999 still passes, 7 is external, 8 is an image and 9 is still queued. Id 2
  // has the later URL of the two pages at depth 1, so its place before 3 shows that ties go by id.
  must(db_->exec(R"sql(
    INSERT INTO urls (id, url, host, is_internal, type, depth, discovered_from, status) VALUES
      (1, 'https://a.test/', 'a.test', 1, 'html', 0, NULL, 'done'),
      (2, 'https://a.test/b', 'a.test', 1, 'html', 1, 1, 'done'),
      (3, 'https://a.test/a', 'a.test', 1, 'html', 1, 1, 'done'),
      (4, 'https://a.test/nodepth', 'a.test', 1, 'html', NULL, 1, 'done'),
      (5, 'https://a.test/far', 'a.test', 1, 'html', 1000000, 1, 'done'),
      (6, 'https://a.test/deep', 'a.test', 1, 'html', 2, 99, 'done'),
      (7, 'https://b.test/', 'b.test', 0, 'html', 1, 1, 'done'),
      (8, 'https://a.test/i.png', 'a.test', 1, 'image', 1, 1, 'done'),
      (9, 'https://a.test/later', 'a.test', 1, 'html', 1, 1, 'queued'),
      (10, 'https://a.test/last', 'a.test', 1, 'html', 999999, 6, 'done');
    INSERT INTO responses (url_id, status_code) VALUES (1, 200), (2, NULL), (3, 301);
    INSERT INTO pages (url_id, indexable) VALUES (1, 1), (3, 0), (10, 2);
    INSERT INTO links (from_url_id, to_url_id, kind) VALUES
      (2, 1, 'anchor'), (2, 1, 'anchor'), (3, 1, 'image'), (3, 1, 'script'), (1, 3, 'anchor');
  )sql"));

  struct Case {
    std::int64_t limit;
    std::vector<std::int64_t> want;
  };
  // A limit below 1 still yields the start page, and the total stays 5 however few nodes are
  // returned.
  const std::vector<Case> cases = {
      {3000, {1, 2, 3, 6, 10}},
      {2, {1, 2}},
      {0, {1}},
      {-7, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_THAT(ids(c.limit), ElementsAreArray(c.want));
    EXPECT_EQ(must(crawl_graph(*db_, c.limit)).total, 5);
  }

  // With the order above, indexes 0 to 4 are ids 1, 2, 3, 6 and 10.
  CrawlGraph g = must(crawl_graph(*db_, 3000));
  const GraphNode& start = g.nodes[0];
  EXPECT_EQ(start.parent, std::nullopt);
  EXPECT_EQ(start.status_code, 200);
  EXPECT_TRUE(start.indexable);
  EXPECT_EQ(start.inlinks, 4);  // every kind, repeats included
  const GraphNode& no_status = g.nodes[1];
  EXPECT_EQ(no_status.status_code, std::nullopt);
  EXPECT_FALSE(no_status.indexable);  // no page record
  EXPECT_EQ(g.nodes[2].inlinks, 1);
  EXPECT_FALSE(g.nodes[2].indexable);
  EXPECT_EQ(g.nodes[3].parent, 99);  // a parent that is no node
  EXPECT_FALSE(g.nodes[4].indexable);  // indexable means exactly 1
  // The whole string is compared, so key order counts, and a missing status must appear as null
  // rather than be left out.
  EXPECT_EQ(to_json(g.nodes[1]).dump(),
            R"({"id":2,"url":"https://a.test/b","depth":1,"parent":1,"statusCode":null,)"
            R"("indexable":false,"inlinks":0})");
  EXPECT_EQ(to_json(CrawlGraph{}).dump(), R"({"nodes":[],"total":0})");
}

TEST_F(GraphTest, AtMost20000NodesWhileTheTotalCountsAll) {
  // Depth runs against id: row 20001 gets depth 0 and row 1 gets depth 20000, so a cut made in id
  // order would keep the wrong rows.
  must(db_->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20001) "
                 "INSERT INTO urls (id, url, host, is_internal, type, depth, status) "
                 "SELECT i, 'https://a.test/' || i, 'a.test', 1, 'html', 20001 - i, 'done' FROM n"));
  CrawlGraph g = must(crawl_graph(*db_, 50000));
  EXPECT_EQ(g.total, 20001);
  // Stops the test here on a wrong size, since front() and back() need a non-empty vector.
  ASSERT_EQ(g.nodes.size(), 20000u);
  // The shallowest pages are kept: the cut drops the one at depth 20000.
  EXPECT_EQ(g.nodes.front().id, 20001);
  EXPECT_EQ(g.nodes.back().id, 2);
}

TEST_F(GraphTest, ValuesOfTheWrongTypeFailTheWholeGraph) {
  // SQLite stores a blob in a text column unchanged, so the bad value is met only on reading. Row
  // 1 is valid, yet no partial graph comes back.
  must(db_->exec("INSERT INTO urls (id, url, host, is_internal, type, depth, status) VALUES "
                 "(1, 'https://a.test/', 'a.test', 1, 'html', 0, 'done'), "
                 "(2, x'68747470', 'a.test', 1, 'html', 1, 'done')"));
  auto g = crawl_graph(*db_, 3000);
  ASSERT_FALSE(g.has_value());
  EXPECT_THAT(g.error().chain(), HasSubstr("url"));
  // The url is repaired first, so the text status is the one bad value left to cause the failure.
  must(db_->exec("UPDATE urls SET url = 'https://a.test/x' WHERE id = 2;"
                 "INSERT INTO responses (url_id, status_code) VALUES (2, 'teapot')"));
  EXPECT_FALSE(crawl_graph(*db_, 3000).has_value());
  // A missing table is the database's own error.
  Db bare = must(open_rw(dir_.crawl_file("bare")));
  // This second file was opened but never migrated, so it has no urls table to query.
  auto none = crawl_graph(bare, 3000);
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().chain(), HasSubstr("no such table"));
}

}  // namespace
}  // namespace pagewick_core::storage::graph
