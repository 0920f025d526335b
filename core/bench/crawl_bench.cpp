// Whole-crawl throughput: a generated static site served by nginx on
// 127.0.0.1, crawled through the real pipeline (robots, fetch, page
// processing, writer, audit) at concurrency 16 with no delay and no stored
// HTML. Prints pages per second, the peak resident memory of the run and the
// size of the crawl file; the 100,000-page run only when PW_BENCH_CRAWL_100K
// is set (it takes minutes on 2 cores).
//
//   crawl_bench                        the generated sites
//   crawl_bench <start URL> <workers>  any site already served on loopback

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "bench_report.h"
#include "bench_site.h"
#include "bench_system.h"
#include "pagewick_core/events.h"
#include "pagewick_core/pipeline.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace pagewick_core;

// Crawls from `start`; false when the run failed.
bool crawl(const std::string& start, int workers, const fs::path& file, std::string_view prefix) {
  config::CrawlConfig c;
  c.start_urls = {start};
  c.concurrency = static_cast<std::uint16_t>(workers);
  c.per_host_concurrency = static_cast<std::uint16_t>(workers);  // one host: let every worker in
  c.delay_ms = 0;
  c.store_html = config::HtmlStorage::None;
  c.retries = 0;

  pagewick_bench::reset_peak_rss();
  auto outcome = pipeline::run(c, file, std::make_shared<events::NullSink>(), crawler::CrawlControl());
  if (!outcome.has_value()) {
    std::fprintf(stderr, "crawl_bench: %s\n", outcome.error().chain().c_str());
    return false;
  }
  const double seconds = static_cast<double>(std::max<std::uint64_t>(outcome->elapsed_ms, 1)) / 1000.0;
  std::printf("crawl_bench: %s: %" PRIu64 " URLs (%" PRIu64 " errors) in %.1f s, reason %s\n",
              std::string(prefix).c_str(), outcome->crawled, outcome->errors, seconds,
              std::string(events::to_string(outcome->reason)).c_str());
  const std::string p(prefix);
  pagewick_bench::report(p + "_pages_per_s", static_cast<double>(outcome->crawled) / seconds, "pages/s");
  pagewick_bench::report(p + "_peak_rss_mb", pagewick_bench::status_mb("VmHWM:"), "MB");
  if (prefix == "crawl") {
    pagewick_bench::report(p + "_file_mb", static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0), "MB");
  }
  return true;
}

bool generated_run(const pagewick_test::TempDir& dir, int pages, std::string_view prefix) {
  const fs::path root = dir.path() / std::string(prefix);
  const int port = pagewick_bench::free_port();
  pagewick_bench::Nginx nginx(root, port);
  if (!nginx.ready()) {
    std::fprintf(stderr, "crawl_bench: nginx did not start (see %s)\n", (root / "logs" / "error.log").c_str());
    return false;
  }
  pagewick_bench::generate_site(nginx.www(), pages);
  return crawl("http://127.0.0.1:" + std::to_string(port) + "/", 16, root / "site.crawl", prefix);
}

}  // namespace

int main(int argc, char** argv) {
  pagewick_test::TempDir dir;
  if (argc == 3) {
    return crawl(argv[1], std::atoi(argv[2]), dir.path() / "site.crawl", "crawl") ? 0 : 1;
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: crawl_bench [<start URL> <concurrency>]\n");
    return 2;
  }
  if (::access(pagewick_bench::kNginx, X_OK) != 0) {
    std::fprintf(stderr, "crawl_bench: %s not found (scripts/setup installs nginx-light)\n", pagewick_bench::kNginx);
    return 1;
  }
  bool ok = generated_run(dir, 10000, "crawl");
  if (std::getenv("PW_BENCH_CRAWL_100K") != nullptr) {
    ok = generated_run(dir, 100000, "crawl100k") && ok;
  } else {
    std::printf("crawl_bench: the 100,000-page run is skipped; set PW_BENCH_CRAWL_100K=1 to run it\n");
  }
  return ok ? 0 : 1;
}
