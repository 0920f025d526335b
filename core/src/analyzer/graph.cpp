#include "pagewick_core/analyzer/graph.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "pagewick_core/storage/queries.h"

namespace pagewick_core::analyzer::graph {
namespace {

using storage::Db;
using storage::Stmt;

// The graph is read once and worked out over arrays: twenty PageRank rounds
// as SQL over temporary tables cost minutes on a crawl of 100,000 URLs, the
// same rounds over arrays well under a second. What is held per URL is a
// few dozen bytes; the edges, whose number grows with the links and not
// with the URLs, are 4 bytes each in an edge store that keeps the first
// few million in memory and the rest in an unlinked temporary file beside
// the crawl file, read back in pieces. The links are read in the order of
// the file, where the writer put each page's links together, so a page's
// distinct targets are found among its own rows alone; the order of the
// sources' index would cost a look-up of the table per link (2,000,000
// pages: most of the link graph's time). Where one source's rows lie apart,
// they are read again in source order.

struct Url {
  std::int64_t id = 0;
  bool internal = false;
  bool start = false;
  bool page = false;
};

// An edge: the target's position and what the edge is for.
constexpr std::uint32_t kRankEdge = 1u << 31;  // a distinct follow anchor between two different pages
constexpr std::uint32_t kStepEdge = 1u << 30;  // a step of the depth search
constexpr std::uint32_t kTargetMask = kStepEdge - 1;

struct FdClose {
  void operator()(int* fd) const {
    ::close(*fd);
    delete fd;
  }
};

// Appended to source by source, then read by position. One thread only.
class EdgeStore {
 public:
  EdgeStore(std::filesystem::path dir, std::size_t in_memory) : dir_(std::move(dir)), in_memory_(in_memory) {}

  Status append(std::uint32_t edge) {
    buffer_.push_back(edge);
    ++size_;
    // Once there is a file, the buffer is only a write buffer.
    if (file_ ? buffer_.size() >= kWriteBuffer : buffer_.size() > in_memory_) return spill();
    return ok();
  }

  // Everything appended so far in the file (when one was needed).
  Status finish() { return file_ ? spill() : ok(); }

  // Empty again, its file (if any) kept for the next edges.
  Status clear() {
    buffer_.clear();
    size_ = 0;
    // Spills write at the descriptor's offset.
    if (file_ && (::ftruncate(*file_, 0) != 0 || ::lseek(*file_, 0, SEEK_SET) != 0)) {
      return Error::storage("emptying the link graph's temporary file: " + std::string(std::strerror(errno)));
    }
    return ok();
  }

  std::uint64_t size() const { return size_; }

  // Edges [from, from + count) into out.
  Status read(std::uint64_t from, std::size_t count, std::vector<std::uint32_t>& out) const {
    out.resize(count);
    if (!file_) {
      std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(from), count, out.begin());
      return ok();
    }
    auto* bytes = reinterpret_cast<char*>(out.data());
    std::size_t want = count * sizeof(std::uint32_t), done = 0;
    while (done < want) {
      const ssize_t got = ::pread(*file_, bytes + done, want - done,
                                  static_cast<off_t>(from * sizeof(std::uint32_t) + done));
      if (got <= 0) return Error::storage("reading the link graph's temporary file: " + errno_text(got));
      done += static_cast<std::size_t>(got);
    }
    return ok();
  }

 private:
  static std::string errno_text(ssize_t got) { return got == 0 ? "unexpected end" : std::strerror(errno); }

  Status spill() {
    if (!file_) {
      std::string path = (dir_ / ".pagewick-graph-XXXXXX").string();
      const int fd = ::mkstemp(path.data());
      if (fd < 0) return Error::storage("creating the link graph's temporary file in " + dir_.string() + ": " +
                                        std::strerror(errno));
      file_.reset(new int(fd));
      ::unlink(path.c_str());  // gone with the descriptor, even after a crash
    }
    const auto* bytes = reinterpret_cast<const char*>(buffer_.data());
    std::size_t left = buffer_.size() * sizeof(std::uint32_t);
    while (left > 0) {
      const ssize_t put = ::write(*file_, bytes, left);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return Error::storage("writing the link graph's temporary file: " + std::string(std::strerror(errno)));
      bytes += put;
      left -= static_cast<std::size_t>(put);
    }
    buffer_.clear();
    return ok();
  }

  static constexpr std::size_t kWriteBuffer = 1u << 16;
  const std::filesystem::path dir_;
  const std::size_t in_memory_;
  std::vector<std::uint32_t> buffer_;
  std::unique_ptr<int, FdClose> file_;
  std::uint64_t size_ = 0;
};

struct Graph {
  Graph(std::filesystem::path dir, std::size_t in_memory) : edges(std::move(dir), in_memory) {}

  std::vector<Url> urls;  // in id order
  // urls.id -> position: a table by id while ids are dense (they are row
  // ids, so almost always), else a search of urls.
  std::vector<std::uint32_t> position_of_id;
  // Per position: the four counts (pages only are written).
  std::vector<std::uint32_t> inlinks, unique_inlinks, outlinks, external_outlinks;
  // Per position: its edges are edges[first[p], first[p] + edge_count[p]);
  // out_degree counts the rank edges among them. `sources` holds the
  // positions with edges in the order their edges were appended.
  EdgeStore edges;
  std::vector<std::uint64_t> first;
  std::vector<std::uint32_t> edge_count, out_degree, sources;
};

constexpr std::uint32_t kNone = UINT32_MAX;

std::uint32_t find(const Graph& g, std::int64_t id) {
  if (!g.position_of_id.empty()) {
    return id >= 0 && static_cast<std::uint64_t>(id) < g.position_of_id.size()
               ? g.position_of_id[static_cast<std::size_t>(id)]
               : kNone;
  }
  auto it = std::lower_bound(g.urls.begin(), g.urls.end(), id, [](const Url& u, std::int64_t v) { return u.id < v; });
  return it != g.urls.end() && it->id == id ? static_cast<std::uint32_t>(it - g.urls.begin()) : kNone;
}

Status read_urls(Db& db, Graph& g) {
  PW_TRY(Stmt stmt,
         db.prepare("SELECT u.id, u.is_internal, u.discovered_via = 'start',"
                    " p.url_id IS NOT NULL FROM urls u LEFT JOIN pages p ON p.url_id = u.id ORDER BY u.id"),
         "");
  for (;;) {
    PW_TRY(bool row, stmt.step(), "");
    if (!row) break;
    if (g.urls.size() >= kTargetMask) return Error::storage("too many URLs for the link graph");
    g.urls.push_back({stmt.column_int64(0), stmt.column_int64(1) == 1, stmt.column_int64(2) == 1,
                      stmt.column_int64(3) == 1});
  }
  const std::size_t n = g.urls.size();
  if (n > 0 && g.urls.front().id >= 0 && static_cast<std::uint64_t>(g.urls.back().id) < 2 * n + 1024) {
    g.position_of_id.assign(static_cast<std::size_t>(g.urls.back().id) + 1, kNone);
    for (std::size_t i = 0; i < n; ++i) g.position_of_id[static_cast<std::size_t>(g.urls[i].id)] = static_cast<std::uint32_t>(i);
  }
  g.first.assign(n, 0);  // read only where edge_count is not 0
  return ok();
}

// The edges of one source, from its rows: sorted by target, each target
// once with the purposes of all its rows.
Status flush_source(Graph& g, std::uint32_t from, std::vector<std::uint32_t>& run) {
  g.first[from] = g.edges.size();
  std::sort(run.begin(), run.end(), [](std::uint32_t a, std::uint32_t b) { return (a & kTargetMask) < (b & kTargetMask); });
  std::uint32_t count = 0;
  for (std::size_t i = 0; i < run.size();) {
    const std::uint32_t to = run[i] & kTargetMask;
    std::uint32_t flags = 0;
    for (; i < run.size() && (run[i] & kTargetMask) == to; ++i) flags |= run[i] & ~kTargetMask;
    // The follow flag travels as the rank bit until here.
    if ((flags & kRankEdge) != 0) {
      ++g.unique_inlinks[to];
      if (to == from || !g.urls[to].page || !g.urls[from].page) flags &= ~kRankEdge;
    }
    if (flags == 0) continue;
    if ((flags & kRankEdge) != 0) ++g.out_degree[from];
    PW_TRY_VOID(g.edges.append(to | flags), "");
    ++count;
  }
  g.edge_count[from] = count;
  if (count > 0) g.sources.push_back(from);
  run.clear();
  return ok();
}

// Every anchor row counts in the totals, nofollow and repeats included;
// unique inlinks are distinct follow sources. Links whose ends are not URL
// rows count only where their known end is. False when a source's rows do
// not all lie together in `sql`'s order. Whatever an earlier reading
// counted is counted anew.
Result<bool> read_links(Db& db, Graph& g, const std::string& sql, storage::queries::LinkTally* links) {
  const std::size_t n = g.urls.size();
  for (auto* counts : {&g.inlinks, &g.unique_inlinks, &g.outlinks, &g.external_outlinks, &g.out_degree, &g.edge_count}) {
    counts->assign(n, 0);
  }
  g.sources.clear();
  PW_TRY_VOID(g.edges.clear(), "");
  if (links != nullptr) links->clear();
  PW_TRY(Stmt stmt, db.prepare(sql), "");
  std::vector<std::uint32_t> run;  // the current source's targets
  std::vector<bool> done(g.urls.size(), false);
  std::uint32_t source = kNone;
  for (;;) {
    PW_TRY(bool row, stmt.step(), "");
    if (!row) break;
    const std::uint32_t from = find(g, stmt.column_int64(0));
    const std::uint32_t to = find(g, stmt.column_int64(1));
    const std::string_view kind = stmt.column_text(2);
    const bool nofollow = stmt.column_int64(3) != 0;
    if (links != nullptr) links->add(stmt, 4);
    if (from != source) {
      if (source != kNone) {
        PW_TRY_VOID(flush_source(g, source, run), "");
        done[source] = true;
      }
      if (from != kNone && done[from]) return false;
      source = from;
    }
    if (kind == "anchor") {
      if (to != kNone) ++g.inlinks[to];
      if (from != kNone) {
        ++g.outlinks[from];
        if (to != kNone && !g.urls[to].internal) ++g.external_outlinks[from];
      }
      if (!nofollow && from != kNone && to != kNone) {
        run.push_back(to | kRankEdge | (g.urls[to].internal ? kStepEdge : 0));
      }
    }
  }
  if (source != kNone) PW_TRY_VOID(flush_source(g, source, run), "");
  PW_TRY_VOID(g.edges.finish(), "");
  return true;
}

// The links in the file's order, or, where that does not hold each source's
// rows together, in source order; tallied too (when asked) for the grid's
// counts, which would read every link again.
Status read_links(Db& db, Graph& g, storage::queries::LinkTally* links) {
  std::string select = "SELECT from_url_id, to_url_id, kind, nofollow";
  if (links != nullptr) {
    for (std::string_view column : storage::queries::LinkTally::columns()) select += ", " + std::string(column);
  }
  PW_TRY(bool together, read_links(db, g, select + " FROM links ORDER BY id", links), "");
  if (together) return ok();
  PW_TRY(together, read_links(db, g, select + " FROM links ORDER BY from_url_id", links), "");
  if (!together) return Error::storage("the links of one page are apart in source order");
  return ok();
}

// A start URL that redirects (http to https, a bare domain to www) starts
// the site where its chain ends: that URL is a start too. No other redirect,
// and no embedded resource, is a step of the depth: only followed anchors are.
Status read_redirected_starts(Db& db, Graph& g) {
  PW_TRY(Stmt stmt, db.prepare("SELECT r.final_url_id FROM responses r JOIN urls u ON u.id = r.url_id"
                               " WHERE u.discovered_via = 'start' AND r.final_url_id IS NOT NULL"),
         "");
  for (;;) {
    PW_TRY(bool row, stmt.step(), "");
    if (!row) break;
    const std::uint32_t to = find(g, stmt.column_int64(0));
    if (to != kNone && g.urls[to].internal) g.urls[to].start = true;
  }
  return ok();
}

Status check(const std::atomic<bool>* stop) {
  if (stop != nullptr && stop->load(std::memory_order_relaxed)) return Error::storage("interrupted");
  return ok();
}

// Breadth-first, one whole level at a time, at most kMaxDepth levels; a
// level's sources are read in position order, each one's edges at once.
Result<std::vector<std::optional<std::uint32_t>>> depths(const Graph& g, const std::atomic<bool>* stop) {
  std::vector<std::optional<std::uint32_t>> depth(g.urls.size());
  std::vector<std::uint32_t> level, edges;
  for (std::uint32_t i = 0; i < g.urls.size(); ++i) {
    if (g.urls[i].start) {
      depth[i] = 0;
      level.push_back(i);
    }
  }
  for (std::uint32_t d = 0; d < static_cast<std::uint32_t>(kMaxDepth) && !level.empty(); ++d) {
    PW_TRY_VOID(check(stop), "");
    std::sort(level.begin(), level.end());
    std::vector<std::uint32_t> next;
    auto reach = [&](std::uint32_t to) {
      if (depth[to]) return;
      depth[to] = d + 1;
      next.push_back(to);
    };
    for (std::uint32_t from : level) {
      PW_TRY_VOID(g.edges.read(g.first[from], g.edge_count[from], edges), "");
      for (std::uint32_t e : edges) {
        if ((e & kStepEdge) != 0) reach(e & kTargetMask);
      }
    }
    level = std::move(next);
  }
  return depth;
}

// An internal PageRank over the distinct follow anchors between two
// different pages: 20 rounds of 0.15 + 0.85 * the sum of each source's score
// over its out-degree, not normalised; a page without outgoing edges passes
// nothing on. Then scaled by logarithms to 0..100, one decimal: every score
// is at least 0.15, so the logarithms are defined.
Result<std::vector<double>> link_scores(const Graph& g, const std::atomic<bool>* stop) {
  constexpr std::size_t kPiece = 1u << 18;  // edges read at a time
  const std::size_t n = g.urls.size();
  std::vector<double> score(n, 1.0), sum(n, 0.0);
  std::vector<std::uint32_t> piece;
  for (int round = 0; round < kPageRankRounds; ++round) {
    PW_TRY_VOID(check(stop), "");
    std::fill(sum.begin(), sum.end(), 0.0);
    std::uint64_t at = 0;  // edges[at] is piece[0]
    piece.clear();
    // In the order the edges were appended, so the store is read straight through.
    for (std::uint32_t from : g.sources) {
      if (g.out_degree[from] == 0) continue;  // no rank edges
      const double share = score[from] / g.out_degree[from];
      for (std::uint64_t e = g.first[from], end = e + g.edge_count[from]; e < end; ++e) {
        if (e >= at + piece.size()) {
          at = e;
          PW_TRY_VOID(g.edges.read(at, static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, g.edges.size() - at)), piece), "");
        }
        const std::uint32_t edge = piece[static_cast<std::size_t>(e - at)];
        if ((edge & kRankEdge) != 0) sum[edge & kTargetMask] += share;
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (g.urls[i].page) score[i] = 0.15 + 0.85 * sum[i];
    }
  }
  double smallest = INFINITY, largest = -INFINITY;
  for (std::size_t i = 0; i < n; ++i) {
    if (!g.urls[i].page) continue;
    smallest = std::min(smallest, score[i]);
    largest = std::max(largest, score[i]);
  }
  std::vector<double>& scaled = sum;  // its last use is over
  std::fill(scaled.begin(), scaled.end(), 100.0);
  if (largest > smallest) {
    const double lo = std::log(smallest), span = std::log(largest) - lo;
    for (std::size_t i = 0; i < n; ++i) {
      if (!g.urls[i].page) continue;
      // Halves away from zero, as SQLite's ROUND.
      scaled[i] = std::round(1000.0 * (std::log(score[i]) - lo) / span) / 10.0;
    }
  }
  return sum;
}

}  // namespace

// The graph's per-URL results, its edges gone.
struct Metrics::Data {
  std::vector<Url> urls;
  std::vector<std::uint32_t> inlinks, unique_inlinks, outlinks, external_outlinks;
  std::vector<std::optional<std::uint32_t>> depth;
  std::vector<double> score;
};

Metrics::Metrics(std::unique_ptr<Data> data) : data_(std::move(data)) {}
Metrics::Metrics(Metrics&&) noexcept = default;
Metrics& Metrics::operator=(Metrics&&) noexcept = default;
Metrics::~Metrics() = default;

Result<Metrics> measure(Db& db, const Limits& limits, const std::atomic<bool>* stop,
                        storage::queries::LinkTally* links) {
  const char* file = sqlite3_db_filename(db.raw(), "main");
  std::filesystem::path dir = file != nullptr && *file != '\0' ? std::filesystem::path(file).parent_path()
                                                                 : std::filesystem::path();
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec);
  }
  Graph g(dir, limits.edges_in_memory);
  {
    // One snapshot for every read, also on a connection of its own.
    PW_TRY(storage::Transaction read, storage::Transaction::begin(db), "");
    PW_TRY_VOID(read_urls(db, g), "");
    PW_TRY_VOID(read_links(db, g, links), "");
    PW_TRY_VOID(read_redirected_starts(db, g), "");
    PW_TRY_VOID(read.commit(), "");
  }
  auto data = std::make_unique<Metrics::Data>();
  PW_TRY(data->depth, depths(g, stop), "");
  PW_TRY(data->score, link_scores(g, stop), "");
  data->urls = std::move(g.urls);
  data->inlinks = std::move(g.inlinks);
  data->unique_inlinks = std::move(g.unique_inlinks);
  data->outlinks = std::move(g.outlinks);
  data->external_outlinks = std::move(g.external_outlinks);
  return Metrics(std::move(data));
}

// One transaction: a process killed half-way leaves the previous metrics.
Status store(Db& db, const Metrics& metrics) {
  const Metrics::Data& g = *metrics.data_;
  const auto& depth = g.depth;
  const auto& score = g.score;
  PW_TRY(storage::Transaction tx, storage::Transaction::begin(db), "");
  {
    PW_TRY(Stmt page,
           db.prepare("UPDATE pages SET inlinks_count = ?2, unique_inlinks = ?3,"
                      " outlinks_count = ?4, external_outlinks = ?5, link_score = ?6"
                      " WHERE url_id = ?1"),
           "");
    // Most URLs keep the depth the crawl gave them: left as they are, their
    // rows and frontier index entries are not written again.
    PW_TRY(Stmt url, db.prepare("UPDATE urls SET depth = ?2 WHERE id = ?1 AND depth IS NOT ?2"), "");
    for (std::size_t i = 0; i < g.urls.size(); ++i) {
      const Url& u = g.urls[i];
      if (u.page) {
        page.reset();
        page.bind(1, u.id)
            .bind(2, g.inlinks[i])
            .bind(3, g.unique_inlinks[i])
            .bind(4, g.outlinks[i])
            .bind(5, g.external_outlinks[i])
            .bind(6, score[i]);
        PW_TRY_VOID(page.run(), "");
      }
      if (u.internal) {
        url.reset();
        url.bind(1, u.id).bind(2, depth[i]);
        PW_TRY_VOID(url.run(), "");
      }
    }
  }
  return tx.commit();
}

Status compute(Db& db) { return compute(db, Limits{}); }

Status compute(Db& db, const Limits& limits) {
  PW_TRY(Metrics metrics, measure(db, limits), "");
  return store(db, metrics);
}

}  // namespace pagewick_core::analyzer::graph
