// Rendering throughput through the whole pipeline: the crawl bench site
// served by nginx on 127.0.0.1, crawled with JavaScript rendering on and the
// render settings at their defaults (four render slots, 500 ms settle) under
// sixteen fetch workers, while a sampler sums the resident memory of the
// browser's processes. Prints rendered pages per second (pages stored as
// rendered over the crawl loop's time) and that peak.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "bench_report.h"
#include "bench_site.h"
#include "bench_system.h"
#include "pagewick_core/events.h"
#include "pagewick_core/pipeline.h"
#include "pagewick_core/storage/db.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using namespace pagewick_core;

constexpr int kSitePages = 2000;
constexpr std::uint64_t kMaxUrls = 300;  // internal URLs, the shared images among them
constexpr std::uint16_t kWorkers = 16;

// The largest sum of resident memory over the browsers this process started.
class BrowserMemory {
 public:
  BrowserMemory() : thread_([this] { sample(); }) {}
  ~BrowserMemory() { stop(); }

  double stop() {
    {
      std::lock_guard lock(mu_);
      running_ = false;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return static_cast<double>(peak_kb_) / 1024.0;
  }

 private:
  void sample() {
    std::unique_lock lock(mu_);
    while (running_) {
      std::uint64_t kb = 0;
      for (const int leader : pagewick_test::child_group_leaders(::getpid())) {
        for (const auto& p : pagewick_test::live_group_processes(leader)) kb += p.rss_kb;
      }
      peak_kb_ = std::max(peak_kb_, kb);
      cv_.wait_for(lock, 100ms, [&] { return !running_; });
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = true;  // guarded by mu_
  std::uint64_t peak_kb_ = 0;
  std::thread thread_;
};

std::int64_t count(storage::Db& db, const char* sql) {
  auto stmt = db.prepare(sql);
  if (!stmt.has_value() || !stmt->step().value_or(false)) return -1;
  return stmt->column_int64(0);
}

}  // namespace

int main() {
  pagewick_test::TempDir dir;
  if (::access(pagewick_bench::kNginx, X_OK) != 0) {
    std::fprintf(stderr, "render_bench: %s not found (scripts/setup installs nginx-light)\n", pagewick_bench::kNginx);
    return 1;
  }
  const int port = pagewick_bench::free_port();
  pagewick_bench::Nginx nginx(dir.path() / "site", port);
  if (!nginx.ready()) {
    std::fprintf(stderr, "render_bench: nginx did not start\n");
    return 1;
  }
  pagewick_bench::generate_site(nginx.www(), kSitePages);

  config::CrawlConfig c;  // the render settings stay at their defaults
  c.start_urls = {"http://127.0.0.1:" + std::to_string(port) + "/"};
  c.concurrency = kWorkers;
  c.per_host_concurrency = kWorkers;
  c.delay_ms = 0;
  c.retries = 0;
  c.max_urls = kMaxUrls;
  c.store_html = config::HtmlStorage::None;
  c.render_javascript = true;

  const auto file = dir.path() / "render.crawl";
  BrowserMemory memory;
  auto outcome = pipeline::run(c, file, std::make_shared<events::NullSink>(), crawler::CrawlControl());
  const double peak_mb = memory.stop();
  if (!outcome.has_value()) {
    std::fprintf(stderr, "render_bench: %s\n", outcome.error().chain().c_str());
    return 1;
  }

  auto db = storage::open_ro(file);
  if (!db.has_value()) {
    std::fprintf(stderr, "render_bench: %s\n", db.error().chain().c_str());
    return 1;
  }
  const std::int64_t rendered = count(*db, "SELECT COUNT(*) FROM pages WHERE rendered = 1");
  const std::int64_t failed = count(*db, "SELECT COUNT(*) FROM pages WHERE render_error IS NOT NULL");
  const double seconds = static_cast<double>(std::max<std::uint64_t>(outcome->elapsed_ms, 1)) / 1000.0;
  std::printf("render_bench: %lld pages rendered, %lld renders failed, %llu URLs in %.1f s\n",
              static_cast<long long>(rendered), static_cast<long long>(failed),
              static_cast<unsigned long long>(outcome->crawled), seconds);
  if (rendered <= 0) return 1;
  pagewick_bench::report("render_pages_per_s", static_cast<double>(rendered) / seconds, "pages/s");
  pagewick_bench::report("render_peak_rss_mb", peak_mb, "MB");
  return 0;
}
