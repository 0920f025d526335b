// The audit of a generated crawl of 100,000 URLs (about 40 links a page):
// the whole analysis with every rule of the catalogue, and the seconds of
// each stage, taken from the analysis's own stage events. A tenth of the
// pages are turned into templated near copies first (clusters of 40 pages
// whose fingerprints differ in a bit or two, some sharing their text
// exactly), so the duplicate passes have real work. Before it, the link
// graph alone, measured on a connection of its own as a crawl's end does.
//
// PW_AUDIT_BENCH_FILE keeps the generated file for another run.

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_report.h"
#include "pagewick_core/analyzer.h"
#include "pagewick_core/analyzer/duplicates.h"
#include "pagewick_core/analyzer/graph.h"
#include "pagewick_core/analyzer/sqlfn.h"
#include "pagewick_core/storage/db.h"
#include "pagewick_core/storage/migrations.h"
#include "support/crawl_gen.h"
#include "support/temp_dir.h"

namespace {

using namespace pagewick_core;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kUrls = 100000;
constexpr int kClusterSize = 40;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int fail(const char* doing, const Error& e) {
  std::fprintf(stderr, "audit bench: %s: %s\n", doing, e.chain().c_str());
  return 1;
}

// Notes when each stage begins.
class StageClock final : public events::EventSink {
 public:
  void emit(events::CrawlEvent event) override {
    if (std::holds_alternative<events::CrawlEvent::Stage>(event.kind)) {
      starts.push_back(Clock::now());
    } else if (auto* e = std::get_if<events::CrawlEvent::Error>(&event.kind)) {
      std::fprintf(stderr, "audit bench: %s\n", e->message.c_str());
      ++errors;
    }
  }
  std::vector<Clock::time_point> starts;
  int errors = 0;
};

// Every tenth page joins a cluster of templated copies.
Status make_near_copies(storage::Db& db) {
  PW_TRY(storage::Stmt ids, db.prepare("SELECT url_id FROM pages WHERE url_id % 10 = 0 ORDER BY url_id"), "");
  std::vector<std::int64_t> chosen;
  for (;;) {
    PW_TRY(bool row, ids.step(), "");
    if (!row) break;
    chosen.push_back(ids.column_int64(0));
  }
  std::mt19937_64 rng(7);
  PW_TRY(storage::Transaction tx, storage::Transaction::begin(db), "");
  PW_TRY(storage::Stmt update,
         db.prepare("UPDATE pages SET simhash = ?2, content_hash = ?3, word_count = 600,"
                    " indexable = 1 WHERE url_id = ?1"),
         "");
  std::uint64_t base = 0;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    if (i % kClusterSize == 0) base = rng();
    std::uint64_t h = base ^ (std::uint64_t{1} << (rng() % 64));
    if (i % 3 == 0) h ^= std::uint64_t{1} << (rng() % 64);
    // Every fifth member is an exact copy of its cluster's first page.
    const std::string hash = i % 5 == 0 ? "cluster-" + std::to_string(i / kClusterSize)
                                        : "page-" + std::to_string(chosen[i]);
    update.reset();
    update.bind(1, chosen[i]).bind(2, static_cast<std::int64_t>(h)).bind(3, hash);
    PW_TRY_VOID(update.run(), "");
  }
  return tx.commit();
}

}  // namespace

int main() {
  pagewick_test::TempDir dir;
  const char* keep = std::getenv("PW_AUDIT_BENCH_FILE");
  const std::filesystem::path path = keep ? std::filesystem::path(keep) : dir.crawl_file("audit");
  if (!keep || !std::filesystem::exists(path)) {
    const auto gen_start = Clock::now();
    auto generated = pagewick_test::generate_crawl(path, {.urls = kUrls, .links_per_page = 40});
    if (!generated.has_value()) return fail("generating the crawl", generated.error());
    auto db = storage::open_rw(path);
    if (!db.has_value()) return fail("opening the crawl", db.error());
    if (auto st = make_near_copies(*db); !st.has_value()) return fail("making near copies", st.error());
    std::printf("generated %lld URLs, %lld pages, %lld links in %.1f s\n",
                static_cast<long long>(generated->urls), static_cast<long long>(generated->pages),
                static_cast<long long>(generated->links), seconds_since(gen_start));
  }

  // The link graph measured on a read-only connection of its own, as the
  // pipeline measures it while the indexes are built (the audit below
  // measures it again on its own connection).
  double ahead_s = 0;
  {
    auto db = storage::open_ro(path);
    if (!db.has_value()) return fail("opening the crawl", db.error());
    const auto ahead_start = Clock::now();
    const double ahead_cpu = cpu_seconds();
    analyzer::LinkGraphAhead ahead(path);
    auto metrics = ahead.take(*db);
    ahead_s = seconds_since(ahead_start);
    if (!metrics.has_value()) return fail("measuring the link graph ahead", metrics.error());
    std::printf("link graph ahead %.2f s, CPU %.2f s\n", ahead_s, cpu_seconds() - ahead_cpu);
  }

  // As the pipeline does: its own connection, schema and migrations, then
  // the audit.
  const auto start = Clock::now();
  auto db = storage::open_rw(path);
  if (!db.has_value()) return fail("opening the crawl", db.error());
  if (auto st = storage::migrations::create_schema(*db); !st.has_value()) return fail("schema", st.error());
  if (auto st = storage::migrations::migrate(*db); !st.has_value()) return fail("migrating", st.error());
  StageClock stages;
  auto issues = analyzer::analyze(*db, config::CrawlConfig{}, stages);
  const double total = seconds_since(start);
  if (!issues.has_value()) return fail("auditing", issues.error());
  const auto end = Clock::now();
  auto between = [&](std::size_t a, std::size_t b) {
    return std::chrono::duration<double>((b < stages.starts.size() ? stages.starts[b] : end) -
                                         stages.starts[a])
        .count();
  };
  std::printf("%llu issues; link graph %.2f s, duplicates %.2f s, rules %.2f s, statistics %.2f s\n",
              static_cast<unsigned long long>(*issues), between(0, 1), between(1, 2), between(2, 3),
              between(3, 4));

  // The near-duplicate pass alone, on the audited file (its rows are there
  // already and are ignored, so this is the reading and matching).
  if (auto st = db->exec("DELETE FROM issues WHERE rule = 'content.near_duplicate'"); !st.has_value()) {
    return fail("clearing near duplicates", st.error());
  }
  const auto near_start = Clock::now();
  auto near = analyzer::duplicates::detect_near(*db);
  const double near_s = seconds_since(near_start);
  if (!near.has_value()) return fail("near duplicates", near.error());
  std::printf("%llu near duplicates\n", static_cast<unsigned long long>(*near));

  pagewick_bench::report("audit_100k_s", total, "s");
  pagewick_bench::report("near_dup_100k_s", near_s, "s");
  pagewick_bench::report("link_graph_100k_s", between(0, 1), "s");
  pagewick_bench::report("link_graph_ahead_100k_s", ahead_s, "s");
  return stages.errors == 0 ? 0 : 1;
}
