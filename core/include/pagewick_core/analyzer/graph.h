#pragma once
// Link-graph metrics of a crawl file, recomputed from its stored links: the
// four link counts of every page, the crawl depth of every internal URL and
// the link score of every page (an internal PageRank scaled to 0-100).
//
// Runs on the audit's read-write connection: the links are read once, the
// metrics worked out over arrays of a few dozen bytes per URL (the edges,
// 4 bytes each, beyond the first few million in a temporary file beside the
// crawl file) and written back in one transaction (measure and store split
// the two). One thread: the connection's.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

#include "pagewick_core/error.h"
#include "pagewick_core/storage/db.h"

namespace pagewick_core::storage::queries {
class LinkTally;
}

namespace pagewick_core::analyzer::graph {

// Breadth-first levels searched at most: no depth exceeds this.
inline constexpr int kMaxDepth = 200;
inline constexpr int kPageRankRounds = 20;

// Writes pages.inlinks_count, unique_inlinks, outlinks_count,
// external_outlinks and link_score, and urls.depth of internal URLs: the
// breadth-first depth over follow anchors from the start URLs and the URLs
// where a start URL's redirect chain ends; NULL for a URL no such path
// reaches (orphans, pages behind nofollow links or redirects only, resources
// only embedded). Errors are
// SQLite's; nothing is written then.
Status compute(storage::Db& db);

struct Limits {
  std::size_t edges_in_memory = std::size_t{1} << 22;  // 16 MiB of edges; more go to the file
};
Status compute(storage::Db& db, const Limits& limits);

// compute in two halves: the metrics worked out from one snapshot of the
// file, on any connection to it (a read-only one on another thread, while
// the audit's connection builds indexes the graph does not read), and then
// written on the audit's. Between the two the file's URLs, pages, responses
// and links must stay as they were.
class Metrics {
 public:
  struct Data;
  explicit Metrics(std::unique_ptr<Data> data);
  Metrics(Metrics&&) noexcept;
  Metrics& operator=(Metrics&&) noexcept;
  ~Metrics();

 private:
  friend Status store(storage::Db& db, const Metrics& metrics);
  std::unique_ptr<Data> data_;
};
// `stop` (when given) set ends the work over the arrays at its next round
// with an error: a caller that went away (the reading ends by the
// connection's own interruption). `links` (when given) is made the tally of
// every link the graph read.
Result<Metrics> measure(storage::Db& db, const Limits& limits = {}, const std::atomic<bool>* stop = nullptr,
                        storage::queries::LinkTally* links = nullptr);
// One transaction; nothing is written on an error. It writes these
// columns alone (kStoredColumns), so a statement that reads none of them
// reads the same rows before and after it.
Status store(storage::Db& db, const Metrics& metrics);
struct StoredColumn {
  std::string_view table;
  std::string_view column;
};
inline constexpr StoredColumn kStoredColumns[] = {
    {"pages", "inlinks_count"},     {"pages", "unique_inlinks"}, {"pages", "outlinks_count"},
    {"pages", "external_outlinks"}, {"pages", "link_score"},     {"urls", "depth"},
};

}  // namespace pagewick_core::analyzer::graph
