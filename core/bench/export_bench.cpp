// Exports of the internal tab of a generated crawl of 100,000 URLs, as the
// export command runs them on an open crawl: to CSV and to XLSX. Each speed
// is the best of a few runs, in CPU time of the exporting thread (the file
// system's work for it included), so a busy machine does not add its waits.
// The memory figure is the largest rise of the peak resident size over the
// size before an export, across every run of both formats, after a warm-up
// export has filled the connection's page cache and memory map (up to
// 96 MB, set by the storage layer for every reader, not by the export).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>

#include "bench_report.h"
#include "bench_system.h"
#include "pagewick_core/analyzer/sqlfn.h"
#include "pagewick_core/exports/csv.h"
#include "pagewick_core/exports/xlsx.h"
#include "pagewick_core/storage/db.h"
#include "support/crawl_gen.h"
#include "support/temp_dir.h"

namespace {

using namespace pagewick_core;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kUrls = 100000;
constexpr int kRuns = 3;

double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int fail(const char* what, const Error& error) {
  std::fprintf(stderr, "export_bench: %s: %s\n", what, error.chain().c_str());
  return 1;
}

}  // namespace

int main() {
  pagewick_test::TempDir dir;
  const auto path = dir.crawl_file("export");
  const auto gen_start = Clock::now();
  auto generated = pagewick_test::generate_crawl(path, {.urls = kUrls, .links_per_page = 10, .html_every = 0});
  if (!generated.has_value()) return fail("generating the crawl", generated.error());
  std::printf("generated %lld URLs in %.1f s\n", static_cast<long long>(generated->urls),
              std::chrono::duration<double>(Clock::now() - gen_start).count());

  auto opened = storage::open_for_read(path);
  if (!opened.has_value()) return fail("opening the crawl", opened.error());
  storage::Db& db = *opened;
  if (auto st = analyzer::sqlfn::register_functions(db); !st.has_value()) {
    return fail("registering the SQL functions", st.error());
  }

  const exports::Target target = exports::TabTarget{{.tab = storage::queries::Tab::internal}};
  if (auto warm = exports::csv::export_file(db, target, dir.path() / "warm-up"); !warm.has_value()) {
    return fail("warm-up export", warm.error());
  }
  double peak_growth_mb = 0;
  using Export = std::function<Result<std::uint64_t>(const std::filesystem::path&)>;
  auto best_rate = [&](const char* name, const Export& run) -> double {
    double best = 0;
    for (int i = 0; i < kRuns; ++i) {
      const auto out = dir.path() / (std::string("out-") + name);
      const double before_mb = pagewick_bench::status_mb("VmRSS:");
      pagewick_bench::reset_peak_rss();
      const auto start = Clock::now();
      const double cpu_start = thread_cpu_s();
      auto rows = run(out);
      const double cpu = thread_cpu_s() - cpu_start;
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (!rows.has_value()) {
        fail(name, rows.error());
        return -1;
      }
      const double growth_mb = pagewick_bench::status_mb("VmHWM:") - before_mb;
      peak_growth_mb = std::max(peak_growth_mb, growth_mb);
      best = std::max(best, static_cast<double>(*rows) / cpu);
      std::printf("%s: %llu rows in %.2f s CPU (%.2f s wall), file %.1f MB, peak growth %.1f MB\n",
                  name, static_cast<unsigned long long>(*rows), cpu, seconds,
                  static_cast<double>(std::filesystem::file_size(out)) / 1e6, growth_mb);
    }
    return best;
  };

  const double csv = best_rate("csv", [&](const auto& out) { return exports::csv::export_file(db, target, out); });
  const double xlsx =
      best_rate("xlsx", [&](const auto& out) { return exports::xlsx::export_file(db, target, out); });
  if (csv < 0 || xlsx < 0) return 1;
  pagewick_bench::report("export_csv_rows_per_s", csv, "rows/s");
  pagewick_bench::report("export_xlsx_rows_per_s", xlsx, "rows/s");
  pagewick_bench::report("export_peak_rss_growth_mb", peak_growth_mb, "MB");
  return 0;
}
