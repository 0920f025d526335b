// Grid reads on a generated crawl of 100,000 URLs (about 40 links a page),
// through a read-only connection with the audit's functions, as the service
// reads an open crawl: for each main tab the first and a deep 200-row page in
// the default order, a page sorted by another column, a search and the
// filter counts; then the crawl graph of 3000 nodes and one URL's details.
// Each figure is the median of a few runs after a warm-up run, in CPU time of
// the reading thread; the grid figures are the maximum over the main tabs.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "bench_report.h"
#include "pagewick_core/analyzer/sqlfn.h"
#include "pagewick_core/storage/db.h"
#include "pagewick_core/storage/graph.h"
#include "pagewick_core/storage/queries.h"
#include "pagewick_service/query.h"
#include "support/crawl_gen.h"
#include "support/temp_dir.h"

namespace {

using namespace pagewick_core;
using storage::queries::QuerySpec;
using storage::queries::Sort;
using storage::queries::SortDir;
using storage::queries::Tab;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kUrls = 100000;
constexpr std::int64_t kPage = 200;
constexpr std::int64_t kDeepOffset = 50000;
constexpr int kRuns = 5;

struct MainTab {
  Tab tab;
  const char* sort_column;  // a column other than the default order's
  const char* search;
};

constexpr MainTab kMainTabs[] = {
    {Tab::internal, "response_ms", "garden"},
    {Tab::external, "status_code", "example"},
    {Tab::responseCodes, "response_ms", "garden"},
    {Tab::pageTitles, "title", "blue chair"},
    {Tab::metaDescription, "meta_desc_len", "kitchen"},
    {Tab::h1, "h1_1", "lamp"},
    {Tab::h2, "h2_count", "lamp"},
    {Tab::images, "content_length", "garden"},
    {Tab::canonicals, "canonical", "shop"},
    {Tab::directives, "meta_robots", "noindex"},
    {Tab::links, "anchor_text", "click here"},
    {Tab::security, "status_code", "docs"},
    {Tab::url, "url_length", "utm_source"},
    {Tab::content, "word_count", "guide"},
};

// The calling thread's CPU time: the queries run on it alone, and a busy
// machine would otherwise add its own waits to every figure.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Median milliseconds of kRuns runs after one warm-up run; the run's own
// check fails the bench when a call errs.
double median_ms(const std::function<bool()>& run) {
  if (!run()) return -1;
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    double start = thread_cpu_ms();
    if (!run()) return -1;
    times.push_back(thread_cpu_ms() - start);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

bool fail(const char* what, const Error& e) {
  std::fprintf(stderr, "grid_bench: %s: %s\n", what, e.chain().c_str());
  return false;
}

bool page(storage::Db& db, const QuerySpec& spec) {
  auto rows = storage::queries::query_rows(db, spec);
  return rows.has_value() || fail(std::string(storage::queries::to_string(spec.tab)).c_str(), rows.error());
}

}  // namespace

int main() {
  pagewick_test::TempDir dir;
  // PW_GRID_BENCH_FILE keeps the generated file for another run (it is
  // generated only when missing), which helps when looking at one query.
  const char* keep = std::getenv("PW_GRID_BENCH_FILE");
  const std::filesystem::path path = keep ? std::filesystem::path(keep) : dir.crawl_file("grid");
  const auto gen_start = Clock::now();
  pagewick_test::GeneratedCrawl reused;
  auto generated = keep && std::filesystem::exists(path)
                       ? pagewick_core::Result<pagewick_test::GeneratedCrawl>(reused)
                       : pagewick_test::generate_crawl(path, {.urls = kUrls, .links_per_page = 40});
  if (!generated.has_value()) return fail("generating the crawl", generated.error()) ? 0 : 1;
  if (generated->home_id == 0) generated->home_id = 1;
  std::printf("generated %lld URLs, %lld pages, %lld links, %lld issues in %.1f s\n",
              static_cast<long long>(generated->urls), static_cast<long long>(generated->pages),
              static_cast<long long>(generated->links), static_cast<long long>(generated->issues),
              std::chrono::duration<double>(Clock::now() - gen_start).count());

  auto opened = storage::open_for_read(path);
  if (!opened.has_value()) return fail("opening the crawl", opened.error()) ? 0 : 1;
  storage::Db& db = *opened;
  if (auto st = analyzer::sqlfn::register_functions(db); !st.has_value()) {
    return fail("registering the SQL functions", st.error()) ? 0 : 1;
  }

  double page_max = 0, deep_max = 0, counts_max = 0, search_max = 0;
  std::printf("%-16s %8s %8s %8s %8s %8s %9s\n", "tab", "rows", "first", "deep", "sorted",
              "search", "counts");
  for (const MainTab& t : kMainTabs) {
    auto whole = storage::queries::query_rows(db, {.tab = t.tab, .limit = 1});
    if (!whole.has_value()) return fail("counting a tab", whole.error()) ? 0 : 1;
    const std::int64_t deep = std::max<std::int64_t>(0, std::min(kDeepOffset, whole->total - kPage));
    double first = median_ms([&] { return page(db, {.tab = t.tab, .offset = 0, .limit = kPage}); });
    double deep_ms = median_ms([&] { return page(db, {.tab = t.tab, .offset = deep, .limit = kPage}); });
    double sorted = median_ms([&] {
      return page(db, {.tab = t.tab, .sort = Sort{t.sort_column, SortDir::desc}, .limit = kPage});
    });
    double search = median_ms([&] { return page(db, {.tab = t.tab, .search = t.search, .limit = kPage}); });
    double counts = median_ms([&] { return !storage::queries::filter_counts(db, t.tab).empty(); });
    if (first < 0 || deep_ms < 0 || sorted < 0 || search < 0) return 1;
    std::printf("%-16s %8lld %8.1f %8.1f %8.1f %8.1f %9.1f\n",
                std::string(storage::queries::to_string(t.tab)).c_str(),
                static_cast<long long>(whole->total), first, deep_ms, sorted, search, counts);
    page_max = std::max({page_max, first, deep_ms, sorted});
    deep_max = std::max(deep_max, deep_ms);
    search_max = std::max(search_max, search);
    counts_max = std::max(counts_max, counts);
  }

  double graph = median_ms([&] {
    auto g = storage::graph::crawl_graph(db, 3000);
    return g.has_value() || fail("crawl graph", g.error());
  });

  // The URL-detail command's reads for the start page, which every page links to.
  namespace q = pagewick_service::query;
  const std::int64_t id = generated->home_id;
  double detail = median_ms([&] {
    auto row = q::row_for_url(db, id, storage::queries::tab_columns(Tab::internal));
    auto in = q::links(db, id, q::Direction::incoming, "anchor", 200);
    auto out = q::links(db, id, q::Direction::outgoing, "anchor", 200);
    auto images = q::links(db, id, q::Direction::outgoing, "image", 200);
    q::link_count(db, id, q::Direction::incoming, "anchor");
    q::link_count(db, id, q::Direction::outgoing, "anchor");
    auto issues = q::issues_on(db, id);
    auto chain = q::redirect_chain(db, id);
    (void)q::has_stored_html(db, id);
    return row.has_value() && in.has_value() && out.has_value() && images.has_value() &&
           issues.has_value() && chain.has_value();
  });

  pagewick_bench::report("grid_page_ms_max", page_max, "ms");
  pagewick_bench::report("grid_deep_page_ms_max", deep_max, "ms");
  pagewick_bench::report("grid_filter_counts_ms_max", counts_max, "ms");
  pagewick_bench::report("grid_search_ms_max", search_max, "ms");
  pagewick_bench::report("graph_ms", graph, "ms");
  pagewick_bench::report("url_detail_ms", detail, "ms");
  return graph < 0 || detail < 0 ? 1 : 0;
}
