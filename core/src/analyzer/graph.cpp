#include "pagewick_core/analyzer/graph.h"

#include <cstdint>

namespace pagewick_core::analyzer::graph {
namespace {

using storage::Db;
using storage::Stmt;

// Each count a correlated subquery on the links indexes (to_url_id, kind)
// and (from_url_id, kind); nofollow and repeated links count in the totals.
constexpr std::string_view kLinkCounts = R"sql(
UPDATE pages SET
  inlinks_count = (SELECT COUNT(*) FROM links l
                   WHERE l.to_url_id = pages.url_id AND l.kind = 'anchor'),
  unique_inlinks = (SELECT COUNT(DISTINCT l.from_url_id) FROM links l
                    WHERE l.to_url_id = pages.url_id AND l.kind = 'anchor' AND l.nofollow = 0),
  outlinks_count = (SELECT COUNT(*) FROM links l
                    WHERE l.from_url_id = pages.url_id AND l.kind = 'anchor'),
  external_outlinks = (SELECT COUNT(*) FROM links l JOIN urls t ON t.id = l.to_url_id
                       WHERE l.from_url_id = pages.url_id AND l.kind = 'anchor'
                         AND t.is_internal = 0);
)sql";

constexpr std::string_view kBfsStart = R"sql(
DROP TABLE IF EXISTS temp.bfs;
CREATE TEMP TABLE bfs (url_id INTEGER PRIMARY KEY, depth INTEGER NOT NULL);
INSERT INTO temp.bfs (url_id, depth) SELECT id, 0 FROM urls WHERE discovered_via = 'start';
)sql";

// One whole level per statement; ?1 is the level being expanded. Pages are
// reached through follow anchors, and also through redirects, every hop one
// level below the URL whose fetch followed it, as the crawl counted it:
// otherwise a start URL that redirects (http to https, a bare domain to www)
// would leave the whole site without a depth. Images, style sheets, scripts
// and other resources are reached by whatever link embeds them, one level
// below the page: the crawl gave them that depth and a search over anchors
// alone would erase it.
constexpr std::string_view kBfsLevel = R"sql(
INSERT OR IGNORE INTO temp.bfs (url_id, depth)
SELECT n.id, ?1 + 1
FROM (SELECT l.to_url_id AS id FROM temp.bfs b
      JOIN links l ON l.from_url_id = b.url_id AND l.kind = 'anchor'
      WHERE b.depth = ?1 AND l.nofollow = 0
      UNION
      SELECT r.to_url_id FROM temp.bfs b
      JOIN redirects r ON r.from_url_id = b.url_id
      WHERE b.depth = ?1
      UNION
      SELECT l.to_url_id FROM temp.bfs b
      JOIN links l ON l.from_url_id = b.url_id
      JOIN urls res ON res.id = l.to_url_id AND res.type <> 'html'
      WHERE b.depth = ?1 AND l.kind IN ('image', 'script', 'stylesheet', 'iframe')) n
JOIN urls t ON t.id = n.id
WHERE t.is_internal = 1
)sql";

constexpr std::string_view kBfsStore = R"sql(
UPDATE urls SET depth = (SELECT b.depth FROM temp.bfs b WHERE b.url_id = urls.id)
WHERE is_internal = 1;
DROP TABLE temp.bfs;
)sql";

constexpr std::string_view kPageRankDrop = R"sql(
DROP TABLE IF EXISTS temp.pr_edges;
DROP TABLE IF EXISTS temp.pr_out;
DROP TABLE IF EXISTS temp.pr;
DROP TABLE IF EXISTS temp.pr_next;
)sql";

constexpr std::string_view kPageRankSetup = R"sql(
CREATE TEMP TABLE pr_edges (src INTEGER NOT NULL, dst INTEGER NOT NULL);
INSERT INTO temp.pr_edges (src, dst)
SELECT DISTINCT l.from_url_id, l.to_url_id FROM links l
WHERE l.kind = 'anchor' AND l.nofollow = 0 AND l.from_url_id <> l.to_url_id
  AND l.from_url_id IN (SELECT url_id FROM pages)
  AND l.to_url_id IN (SELECT url_id FROM pages);
CREATE INDEX temp.pr_edges_dst ON pr_edges(dst);
CREATE INDEX temp.pr_edges_src ON pr_edges(src);
CREATE TEMP TABLE pr_out (src INTEGER NOT NULL, n INTEGER NOT NULL);
INSERT INTO temp.pr_out (src, n) SELECT src, COUNT(*) FROM temp.pr_edges GROUP BY src;
CREATE UNIQUE INDEX temp.pr_out_src ON pr_out(src);
CREATE TEMP TABLE pr (url_id INTEGER PRIMARY KEY, score REAL NOT NULL);
INSERT INTO temp.pr (url_id, score) SELECT url_id, 1.0 FROM pages;
CREATE TEMP TABLE pr_next (url_id INTEGER PRIMARY KEY, score REAL NOT NULL);
)sql";

// A page without outgoing edges passes nothing on; scores are not normalised.
constexpr std::string_view kPageRankRound = R"sql(
DELETE FROM temp.pr_next;
INSERT INTO temp.pr_next (url_id, score)
SELECT p.url_id, 0.15 + 0.85 * COALESCE(
  (SELECT SUM(s.score / o.n) FROM temp.pr_edges e
   JOIN temp.pr s ON s.url_id = e.src
   JOIN temp.pr_out o ON o.src = e.src
   WHERE e.dst = p.url_id), 0.0)
FROM temp.pr p;
DELETE FROM temp.pr;
INSERT INTO temp.pr (url_id, score) SELECT url_id, score FROM temp.pr_next;
)sql";

// ?1 the smallest final score, ?2 the largest; every score is at least 0.15,
// so the logarithms are defined.
constexpr std::string_view kLinkScore = R"sql(
UPDATE pages SET link_score = (
  SELECT CASE WHEN ?2 <= ?1 THEN 100.0
              ELSE ROUND(100.0 * (ln(p.score) - ln(?1)) / (ln(?2) - ln(?1)), 1) END
  FROM temp.pr p WHERE p.url_id = pages.url_id)
)sql";

// Statements on a temporary table are finished before the table is dropped.
Status depths(Db& db) {
  PW_TRY_VOID(db.exec(kBfsStart), "");
  {
    PW_TRY(Stmt level, db.prepare(kBfsLevel), "");
    for (int d = 0; d < kMaxDepth; ++d) {
      level.reset();
      level.bind(1, d);
      PW_TRY_VOID(level.run(), "");
      if (db.changes() == 0) break;
    }
  }
  return db.exec(kBfsStore);
}

struct ScoreRange {
  std::int64_t pages = 0;
  double smallest = 0, largest = 0;
};

Result<ScoreRange> score_range(Db& db) {
  PW_TRY(Stmt stmt, db.prepare("SELECT COUNT(*), MIN(score), MAX(score) FROM temp.pr"), "");
  PW_TRY(bool row, stmt.step(), "");
  if (!row) return ScoreRange{};
  return ScoreRange{stmt.column_int64(0), stmt.column_double(1), stmt.column_double(2)};
}

Status link_scores(Db& db) {
  PW_TRY_VOID(db.exec(kPageRankDrop), "");
  PW_TRY_VOID(db.exec(kPageRankSetup), "");
  PW_TRY(ScoreRange start, score_range(db), "");
  if (start.pages == 0) return db.exec(kPageRankDrop);
  for (int round = 0; round < kPageRankRounds; ++round) PW_TRY_VOID(db.exec(kPageRankRound), "");
  PW_TRY(ScoreRange final_range, score_range(db), "");
  {
    PW_TRY(Stmt store, db.prepare(kLinkScore), "");
    store.bind(1, final_range.smallest).bind(2, final_range.largest);
    PW_TRY_VOID(store.run(), "");
  }
  return db.exec(kPageRankDrop);
}

}  // namespace

Status compute(Db& db) {
  PW_TRY_VOID(db.exec(kLinkCounts), "");
  PW_TRY_VOID(depths(db), "");
  return link_scores(db);
}

}  // namespace pagewick_core::analyzer::graph
