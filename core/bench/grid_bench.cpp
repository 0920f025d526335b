// Grid reads on a generated crawl of 100,000 URLs (about 40 links a page),
// left as a crawl's end leaves it (search index built, filter counts
// stored): the reads of grid_reads.h for each main tab, then the crawl graph
// of 3000 nodes and one URL's details. Each figure is the median of a few
// runs after a warm-up run, in CPU time of the reading thread; the grid
// figures are the maximum over the main tabs.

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
#include "grid_reads.h"
#include "pagewick_core/analyzer/sqlfn.h"
#include "pagewick_core/storage/db.h"
#include "pagewick_core/storage/graph.h"
#include "pagewick_core/storage/migrations.h"
#include "pagewick_core/storage/queries.h"
#include "pagewick_service/query.h"
#include "support/crawl_gen.h"
#include "support/temp_dir.h"

namespace {

using namespace pagewick_core;
using storage::queries::Tab;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kUrls = 100000;
constexpr std::int64_t kDeepOffset = 50000;
constexpr int kRuns = 5;

constexpr pagewick_bench::GridTab kMainTabs[] = {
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

double median_ms(const std::function<bool()>& run) { return pagewick_bench::median_ms(run, kRuns); }

bool fail(const char* what, const Error& e) {
  std::fprintf(stderr, "grid_bench: %s: %s\n", what, e.chain().c_str());
  return false;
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

  // As a crawl's end leaves the file: the search index built (opening for
  // reading builds it when missing) and the filter counts stored.
  const auto index_start = Clock::now();
  {
    auto rw = storage::open_rw(path);
    if (!rw.has_value()) return fail("opening the crawl", rw.error()) ? 0 : 1;
    if (auto st = storage::migrations::migrate(*rw); !st.has_value()) return fail("migrating", st.error()) ? 0 : 1;
    if (auto st = storage::migrations::build_search_index(*rw); !st.has_value()) {
      return fail("building the search index", st.error()) ? 0 : 1;
    }
  }
  const double index_s = std::chrono::duration<double>(Clock::now() - index_start).count();
  const auto counts_start = Clock::now();
  {
    auto rw = storage::open_rw(path);
    if (!rw.has_value()) return fail("opening the crawl", rw.error()) ? 0 : 1;
    if (auto st = analyzer::sqlfn::register_functions(*rw); !st.has_value()) return fail("functions", st.error()) ? 0 : 1;
    // What counting takes, for comparison with reading the stored counts.
    double counted_max = 0;
    std::printf("filter counts taken by counting (CPU ms):");
    for (Tab tab : storage::queries::all_tabs()) {
      const double start = pagewick_bench::thread_cpu_ms();
      (void)storage::queries::filter_counts(*rw, tab);
      const double ms = pagewick_bench::thread_cpu_ms() - start;
      counted_max = std::max(counted_max, ms);
      std::printf(" %s %.0f", std::string(storage::queries::to_string(tab)).c_str(), ms);
    }
    std::printf("\nfilter counts taken by counting: at most %.1f ms a tab\n", counted_max);
    if (auto st = storage::queries::store_filter_counts(*rw); !st.has_value()) {
      return fail("storing the filter counts", st.error()) ? 0 : 1;
    }
  }
  std::printf("search index built in %.1f s, filter counts stored in %.1f s\n", index_s,
              std::chrono::duration<double>(Clock::now() - counts_start).count());

  auto opened = storage::open_for_read(path);
  if (!opened.has_value()) return fail("opening the crawl", opened.error()) ? 0 : 1;
  storage::Db& db = *opened;
  if (auto st = analyzer::sqlfn::register_functions(db); !st.has_value()) {
    return fail("registering the SQL functions", st.error()) ? 0 : 1;
  }

  auto figures = pagewick_bench::time_grid_reads(db, kMainTabs, kDeepOffset, kRuns, "grid_bench");
  if (!figures) return 1;
  const double page_max = std::max({figures->first_max, figures->deep_max, figures->sorted_max});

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

  const double links_sort_max = pagewick_bench::time_link_sorts(db, kRuns, "grid_bench");
  if (links_sort_max < 0) return 1;

  pagewick_bench::report("grid_page_ms_max", page_max, "ms");
  pagewick_bench::report("grid_links_sort_ms_max", links_sort_max, "ms");
  pagewick_bench::report("grid_deep_page_ms_max", figures->deep_max, "ms");
  pagewick_bench::report("grid_filter_counts_ms_max", figures->counts_max, "ms");
  pagewick_bench::report("grid_search_ms_max", figures->search_max, "ms");
  pagewick_bench::report("graph_ms", graph, "ms");
  pagewick_bench::report("url_detail_ms", detail, "ms");
  return graph < 0 || detail < 0 ? 1 : 0;
}
