#pragma once
// The grid's reads timed on one crawl file, as the service reads an open
// crawl (a read-only connection with the audit's functions): for each tab
// asked for, the first and a deep 200-row page in the default order, a page
// sorted by another column, a search and the filter counts. Each figure is
// the median of a few runs after a warm-up run, in CPU time of the reading
// thread (a busy machine would otherwise add its own waits to every figure).
// Shared by grid_bench (a generated file of 100,000 URLs) and crawl_bench
// (the file of its 2,000,000-page crawl).

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pagewick_core/storage/db.h"
#include "pagewick_core/storage/queries.h"

namespace pagewick_bench {

struct GridTab {
  pagewick_core::storage::queries::Tab tab;
  const char* sort_column;  // a column other than the default order's
  const char* search;
};

struct GridFigures {
  double first_max = 0, deep_max = 0, sorted_max = 0, search_max = 0, counts_max = 0;
};

inline double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Median milliseconds of `runs` runs after one warm-up run; -1 when a run
// fails (the run reports why).
inline double median_ms(const std::function<bool()>& run, int runs) {
  if (!run()) return -1;
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const double start = thread_cpu_ms();
    if (!run()) return -1;
    times.push_back(thread_cpu_ms() - start);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Prints a line per tab and returns the maxima; none when a read fails.
// A deep page starts at `deep_offset` (or as deep as the tab goes).
inline std::optional<GridFigures> time_grid_reads(pagewick_core::storage::Db& db, std::span<const GridTab> tabs,
                                                  std::int64_t deep_offset, int runs, const char* who) {
  namespace q = pagewick_core::storage::queries;
  constexpr std::int64_t kPage = 200;
  auto page = [&](const q::QuerySpec& spec) {
    auto rows = q::query_rows(db, spec);
    if (!rows.has_value()) {
      std::fprintf(stderr, "%s: %s: %s\n", who, std::string(q::to_string(spec.tab)).c_str(),
                   rows.error().chain().c_str());
    }
    return rows.has_value();
  };
  GridFigures f;
  std::printf("%-16s %9s %8s %8s %8s %8s %9s\n", "tab", "rows", "first", "deep", "sorted", "search", "counts");
  for (const GridTab& t : tabs) {
    auto whole = q::query_rows(db, {.tab = t.tab, .limit = 1});
    if (!whole.has_value()) {
      std::fprintf(stderr, "%s: counting a tab: %s\n", who, whole.error().chain().c_str());
      return std::nullopt;
    }
    const std::int64_t deep = std::max<std::int64_t>(0, std::min(deep_offset, whole->total - kPage));
    const double first = median_ms([&] { return page({.tab = t.tab, .offset = 0, .limit = kPage}); }, runs);
    const double deep_ms = median_ms([&] { return page({.tab = t.tab, .offset = deep, .limit = kPage}); }, runs);
    const double sorted = median_ms(
        [&] { return page({.tab = t.tab, .sort = q::Sort{t.sort_column, q::SortDir::desc}, .limit = kPage}); }, runs);
    const double search = median_ms([&] { return page({.tab = t.tab, .search = t.search, .limit = kPage}); }, runs);
    const double counts = median_ms([&] { return !q::filter_counts(db, t.tab).empty(); }, runs);
    if (first < 0 || deep_ms < 0 || sorted < 0 || search < 0) return std::nullopt;
    std::printf("%-16s %9lld %8.1f %8.1f %8.1f %8.1f %9.1f\n", std::string(q::to_string(t.tab)).c_str(),
                static_cast<long long>(whole->total), first, deep_ms, sorted, search, counts);
    std::fflush(stdout);
    f.first_max = std::max(f.first_max, first);
    f.deep_max = std::max(f.deep_max, deep_ms);
    f.sorted_max = std::max(f.sorted_max, sorted);
    f.search_max = std::max(f.search_max, search);
    f.counts_max = std::max(f.counts_max, counts);
  }
  return f;
}

// The first page of the links tab sorted by each of its columns, both ways:
// prints a line and returns the slowest; -1 when a read fails.
inline double time_link_sorts(pagewick_core::storage::Db& db, int runs, const char* who) {
  namespace q = pagewick_core::storage::queries;
  double slowest = 0;
  std::printf("links tab sorted (first page, CPU ms):");
  for (const q::ColumnDef& c : q::tab_columns(q::Tab::links)) {
    for (q::SortDir dir : {q::SortDir::asc, q::SortDir::desc}) {
      const double ms = median_ms(
          [&] {
            auto rows = q::query_rows(db, {.tab = q::Tab::links, .sort = q::Sort{std::string(c.id), dir}, .limit = 200});
            if (!rows.has_value()) std::fprintf(stderr, "%s: links sorted: %s\n", who, rows.error().chain().c_str());
            return rows.has_value();
          },
          runs);
      if (ms < 0) return -1;
      slowest = std::max(slowest, ms);
      std::printf(" %s %s %.1f", std::string(c.id).c_str(), dir == q::SortDir::asc ? "asc" : "desc", ms);
      std::fflush(stdout);
    }
  }
  std::printf("\n");
  return slowest;
}

}  // namespace pagewick_bench
