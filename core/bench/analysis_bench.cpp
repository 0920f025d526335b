// Page-record extraction (parse_document: one gumbo parse, the head, body,
// link and structured-data scans and the text metrics) on generated pages
// of 30 to 150 KB with head elements, navigation, footers, 100+ links,
// images and JSON-LD, one core. Also the tree's memory per page byte, and
// the whole page processing of a fetch worker (crawler::process_page: the
// parse, the page record, each link classified and given its id, the rows
// sent to a real writer on a temporary crawl file) on the crawl bench's
// 10,000 pages, as the worker's own CPU time per page (the writer's thread
// is not counted).

#include <time.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "bench_site.h"
#include "pagewick_core/crawler/context.h"
#include "pagewick_core/crawler/page_processing.h"
#include "pagewick_core/parser/page.h"
#include "support/page_gen.h"
#include "support/temp_dir.h"

namespace {

using namespace pagewick_core;

constexpr int kPages = 60;
constexpr double kMinSeconds = 3.0;

struct Rate {
  double pages_per_s;
  double mb_per_s;
};

Rate measure(const std::vector<std::string>& pages, const url::Url& url) {
  std::size_t bytes = 0;
  std::size_t done = 0;
  auto start = std::chrono::steady_clock::now();
  double seconds = 0;
  do {
    for (const std::string& page : pages) {
      parser::ParsedPage p = parser::html::parse_document(page, url);
      benchmark::DoNotOptimize(p.links.data());
      bytes += page.size();
      ++done;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (seconds < kMinSeconds);
  return {static_cast<double>(done) / seconds, static_cast<double>(bytes) / 1e6 / seconds};
}

double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

template <class T>
T must(Result<T> r) {
  if (!r.has_value()) {
    std::fprintf(stderr, "analysis_bench: %s\n", r.error().chain().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

// The crawl bench's pages, by the URL each is served under.
std::vector<std::pair<std::string, std::string>> crawl_site_pages(const pagewick_test::TempDir& dir,
                                                                  const std::string& origin, int pages) {
  const std::filesystem::path www = dir.path() / "www";
  pagewick_bench::generate_site(www, pages);
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < pages; ++i) {
    const std::string path = pagewick_bench::bench_site::page_path(i);
    std::ifstream in(i == 0 ? www / "index.html" : www / ("." + path), std::ios::binary);
    out.emplace_back(origin + path, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  return out;
}

// Each page through process_page in site order, as one worker would take
// them; the worker's CPU seconds, or a negative number when a page failed.
double process_pages(const pagewick_test::TempDir& dir, const std::string& origin,
                     const std::vector<std::pair<std::string, std::string>>& pages) {
  using namespace pagewick_core::crawler;
  config::CrawlConfig c;
  c.start_urls = {origin + "/"};
  c.store_html = config::HtmlStorage::None;
  auto [store, writer] = must(storage::writer::Store::open(dir.path() / "processing.crawl"));
  config::CompiledConfig compiled = must(c.compile());
  auto fetcher = must(fetcher::Fetcher::create(compiled, std::make_shared<politeness::Politeness>(1, 0)));
  auto client = fetcher.client();
  auto ctx = std::make_shared<Ctx>(std::move(compiled), std::move(fetcher), std::move(store),
                                   robots::RobotsCache("Pagewick", client, false), nullptr);
  {
    storage::Db db = must(storage::open_ro(dir.path() / "processing.crawl"));
    ctx->url_cache.known = must(frontier::read_known_urls(db));
  }
  // The pages' own rows, as the crawl has them when it fetches them.
  std::vector<models::NewUrl> found(pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) found[i].url = pages[i].first;
  const std::vector<std::int64_t> ids = must(frontier::ensure_url_ids(*ctx, std::move(found)));
  const fetcher::FetchOutcome outcome;
  double cpu = 0;
  bool ok = true;
  for (std::size_t i = 0; i < pages.size() && ok; ++i) {
    const url::Url url = url::parse(pages[i].first).value();
    const models::FrontierItem item{ids[i], pages[i].first, static_cast<std::uint32_t>(i == 0 ? 0 : 1),
                                    models::ResourceType::Html, true};
    std::string html = pages[i].second;  // as a fetched body, the worker's own
    const double before = thread_cpu_s();
    ok = process_page(*ctx, item, url, html, outcome, {}).has_value();
    cpu += thread_cpu_s() - before;
  }
  ok = ok && ctx->store().flush().has_value();
  ctx.reset();
  ok = writer.join().has_value() && ok;
  return ok ? cpu : -1;
}

}  // namespace

int main() {
  const url::Url url = url::parse("https://www.example.com/products/item").value();

  std::vector<std::string> mixed;
  std::vector<std::string> sixty;
  for (int i = 0; i < kPages; ++i) {
    std::size_t kb = 30 + static_cast<std::size_t>(i) * 120 / (kPages - 1);
    mixed.push_back(pagewick_test::generate_page({.target_bytes = kb * 1024, .seed = static_cast<std::uint64_t>(i + 1)}));
    sixty.push_back(pagewick_test::generate_page({.target_bytes = 60 * 1024, .seed = static_cast<std::uint64_t>(i + 101)}));
  }

  std::size_t links = 0;
  double ratio = 0;
  for (const std::string& page : sixty) {
    links += parser::html::parse_document(page, url).links.size();
    ratio = std::max(ratio, static_cast<double>(parser::html::Document::parse(page).memory_bytes()) /
                                static_cast<double>(page.size()));
  }
  std::printf("analysis: %d pages of 30-150 KB, %d of 60 KB with %zu links each on average\n", kPages, kPages,
              links / sixty.size());

  Rate all = measure(mixed, url);
  Rate at60 = measure(sixty, url);
  std::printf("analysis: 30-150 KB pages: %.0f pages/s, %.1f MB/s\n", all.pages_per_s, all.mb_per_s);
  pagewick_bench::report("analysis_pages_per_s", at60.pages_per_s, "pages/s");
  pagewick_bench::report("analysis_mb_per_s", all.mb_per_s, "MB/s");
  pagewick_bench::report("analysis_tree_bytes_per_page_byte", ratio, "x");

  constexpr int kSitePages = 10000;
  pagewick_test::TempDir dir;
  const std::string origin = "http://127.0.0.1:8080";
  const auto site = crawl_site_pages(dir, origin, kSitePages);
  const double cpu = process_pages(dir, origin, site);
  if (cpu < 0) {
    std::fprintf(stderr, "analysis_bench: page processing failed\n");
    return 1;
  }
  std::printf("analysis: page processing of the crawl bench's %d pages: %.2f s of the worker's CPU\n", kSitePages,
              cpu);
  pagewick_bench::report("analysis_page_processing_cpu_us_per_page", cpu / kSitePages * 1e6, "us");
  return 0;
}
