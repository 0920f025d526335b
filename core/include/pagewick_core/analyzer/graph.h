#pragma once
// Link-graph metrics of a crawl file, recomputed from its stored links: the
// four link counts of every page, the crawl depth of every internal URL and
// the link score of every page (an internal PageRank scaled to 0-100).
//
// Runs on the audit's read-write connection in autocommit mode, inside SQLite
// on temporary tables: nothing is loaded into memory. One thread: the
// connection's.

#include "pagewick_core/error.h"
#include "pagewick_core/storage/db.h"

namespace pagewick_core::analyzer::graph {

// Breadth-first levels searched at most: no depth exceeds this.
inline constexpr int kMaxDepth = 200;
inline constexpr int kPageRankRounds = 20;

// Writes pages.inlinks_count, unique_inlinks, outlinks_count,
// external_outlinks and link_score, and urls.depth of internal URLs: the
// breadth-first depth from the start URLs over follow anchors and redirects,
// resources one level below the page embedding them; NULL for a URL no such
// path reaches (orphans, pages behind nofollow links only). The first
// failing statement ends it with SQLite's error; what earlier statements
// wrote stays. Needs the audit's SQL functions (ln) on the connection.
Status compute(storage::Db& db);

}  // namespace pagewick_core::analyzer::graph
