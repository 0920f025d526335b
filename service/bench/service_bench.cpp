// The service's hot paths:
// - the event bus: events sent through AppState::emit to one and to four
//   subscribers reading as fast as they can; the figure is what the emitter
//   achieves (it never waits for a subscriber), with the share each
//   subscriber received beside it;
// - an open crawl's 200-row grid page (the internal tab, first page) while
//   another crawl writes at full speed: a generated site on nginx crawled
//   through the service's crawl task with its bus sink, the page read
//   through the open crawl's locked connection, against the same read on a
//   quiet machine. Wall time is the figure (waiting is the point); the
//   reading thread's CPU time is printed beside it.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "bench_site.h"
#include "bench_system.h"
#include "pagewick_core/storage/queries.h"
#include "pagewick_core/storage/writer.h"
#include "pagewick_service/crawls.h"
#include "pagewick_service/events.h"
#include "pagewick_service/state.h"
#include "support/crawl_gen.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace pagewick_service;
using Clock = std::chrono::steady_clock;

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}
double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

constexpr std::string_view kEnd = "bench://end";

// Sends `events` progress-shaped events to `subscribers` readers.
void bus_run(int subscribers, int events, std::string_view name) {
  auto app = state::AppState::create();
  std::vector<std::uint64_t> received(static_cast<std::size_t>(subscribers), 0);
  std::atomic<int> ready{0};
  std::vector<std::thread> readers;
  for (int s = 0; s < subscribers; ++s) {
    readers.emplace_back([&, s] {
      auto rx = app.subscribe();
      ++ready;
      while (true) {
        auto got = rx.recv_until(Clock::now() + std::chrono::seconds(30));
        if (got.status != events::BroadcastStatus::value && got.status != events::BroadcastStatus::lagged) break;
        if (got.status == events::BroadcastStatus::value) {
          if (got.value->name == kEnd) break;
          ++received[static_cast<std::size_t>(s)];
        }
      }
    });
  }
  while (ready.load() < subscribers) std::this_thread::yield();

  const nlohmann::json payload = {{"crawled", 1234},  {"elapsedMs", 56789}, {"errors", 3},
                                  {"handle", "crawl-1"}, {"queued", 4321}, {"requestsPerSecond", 42.5}};
  double worst_us = 0;
  const double cpu0 = thread_cpu_ms();
  const auto start = Clock::now();
  for (int i = 0; i < events; ++i) {
    if ((i & 1023) == 0) {
      const auto t = Clock::now();
      app.emit("crawl://progress", payload);
      worst_us = std::max(worst_us, std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    } else {
      app.emit("crawl://progress", payload);
    }
  }
  const double wall_s = ms_since(start) / 1000.0;
  const double cpu_s = (thread_cpu_ms() - cpu0) / 1000.0;
  app.emit(kEnd, nullptr);
  for (auto& r : readers) r.join();

  double share = 0;
  for (auto r : received) share += static_cast<double>(r) / events;
  share /= subscribers;
  pagewick_bench::report(name, events / wall_s, "events/s");
  pagewick_bench::report(std::string(name) + "_cpu", events / cpu_s, "events/cpu-s");
  pagewick_bench::report(std::string(name) + "_received_pct", 100.0 * share, "%");
  pagewick_bench::report(std::string(name) + "_worst_emit_us", worst_us, "us");
}

struct Timed {
  double wall_ms;
  double cpu_ms;
};

// One 200-row page of the internal tab through the open crawl's lock.
bool grid_page(state::OpenCrawl& crawl, Timed& t) {
  pagewick_core::storage::queries::QuerySpec spec;
  spec.limit = 200;
  const auto start = Clock::now();
  const double cpu0 = thread_cpu_ms();
  auto conn = crawl.lock_conn();
  if (!conn.has_value()) return false;
  auto page = pagewick_core::storage::queries::query_rows(**conn, spec);
  if (!page.has_value()) {
    std::fprintf(stderr, "service_bench: %s\n", page.error().chain().c_str());
    return false;
  }
  t = {ms_since(start), thread_cpu_ms() - cpu0};
  return true;
}

bool query_during_crawl(const pagewick_test::TempDir& dir) {
  // The open crawl being read: a generated, audited file.
  const fs::path read_file = dir.path() / "open.crawl";
  pagewick_test::CrawlGenOptions gen;
  gen.urls = 50000;
  auto generated = pagewick_test::generate_crawl(read_file, gen);
  if (!generated.has_value()) {
    std::fprintf(stderr, "service_bench: %s\n", generated.error().chain().c_str());
    return false;
  }
  auto opened = state::OpenCrawl::open(read_file);
  if (!opened.has_value()) return false;
  auto reading = std::make_shared<state::OpenCrawl>(std::move(opened).value());

  Timed t{};
  if (!grid_page(*reading, t)) return false;  // warm-up
  std::vector<double> quiet_wall, quiet_cpu;
  for (int i = 0; i < 30; ++i) {
    if (!grid_page(*reading, t)) return false;
    quiet_wall.push_back(t.wall_ms);
    quiet_cpu.push_back(t.cpu_ms);
  }

  // The crawl that writes: 10,000 pages on nginx, at concurrency 16.
  const fs::path root = dir.path() / "site";
  const int port = pagewick_bench::free_port();
  pagewick_bench::Nginx nginx(root, port);
  if (!nginx.ready()) {
    std::fprintf(stderr, "service_bench: nginx did not start\n");
    return false;
  }
  pagewick_bench::generate_site(nginx.www(), 10000);
  pagewick_core::config::CrawlConfig c;
  c.start_urls = {"http://127.0.0.1:" + std::to_string(port) + "/"};
  c.concurrency = 16;
  c.per_host_concurrency = 16;
  c.retries = 0;

  auto app = state::AppState::create();
  const fs::path write_file = dir.path() / "writing.crawl";
  {
    // As create_crawl leaves it: schema and stored configuration.
    auto store = pagewick_core::storage::writer::Store::open(write_file);
    if (!store.has_value()) return false;
    auto [s, w] = std::move(store).value();
    (void)s.set_meta("config_json", c.to_json());
    { auto drop = std::move(s); }
    (void)w.join();
  }
  auto written = state::OpenCrawl::open(write_file);
  if (!written.has_value()) return false;
  auto handle = app->register_crawl(std::move(written).value());
  auto crawl = app->crawl(*handle);
  pagewick_core::crawler::CrawlControl control;
  if (!app->begin_run(*handle, control).has_value()) return false;

  // The shell's bridge: one subscriber that reads everything.
  std::atomic<bool> finished{false};
  auto rx = app.subscribe();
  std::atomic<bool> crawling{false};
  std::thread bridge([&] {
    while (true) {
      auto got = rx.recv_until(Clock::now() + std::chrono::minutes(10));
      if (got.status == events::BroadcastStatus::closed || got.status == events::BroadcastStatus::timed_out) break;
      if (got.status != events::BroadcastStatus::value) continue;
      if (got.value->name == events::kUrlsEvent) crawling = true;
      if (got.value->name == events::kFinishedEvent || got.value->name == events::kErrorEvent) break;
    }
    finished = true;
  });
  std::thread task([&] {
    crawls::crawl_task({c, write_file, *handle, std::make_shared<events::BusSink>(*handle, app), control, *crawl, app});
  });

  std::vector<double> busy_wall, busy_cpu;
  while (!crawling && !finished) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  while (!finished && busy_wall.size() < 100) {
    if (!grid_page(*reading, t)) break;
    busy_wall.push_back(t.wall_ms);
    busy_cpu.push_back(t.cpu_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const bool ended = app->stop_and_wait(std::chrono::minutes(5));
  task.join();
  bridge.join();
  if (!ended || busy_wall.size() < 5) {
    std::fprintf(stderr, "service_bench: the writing crawl ended before enough reads (%zu)\n", busy_wall.size());
    return false;
  }

  const double quiet = median(quiet_wall), busy = median(busy_wall);
  std::printf("service_bench: %zu reads during the crawl, %zu on a quiet machine\n", busy_wall.size(),
              quiet_wall.size());
  pagewick_bench::report("open_crawl_query_ms_quiet", quiet, "ms");
  pagewick_bench::report("open_crawl_query_ms_during_crawl", busy, "ms");
  pagewick_bench::report("open_crawl_query_slowdown", busy / quiet, "x");
  pagewick_bench::report("open_crawl_query_cpu_ms_quiet", median(quiet_cpu), "ms");
  pagewick_bench::report("open_crawl_query_cpu_ms_during_crawl", median(busy_cpu), "ms");
  return true;
}

}  // namespace

int main() {
  bus_run(1, 4000000, "bus_events_per_s");
  bus_run(4, 2'000'000, "bus_events_per_s_4sub");
  if (::access(pagewick_bench::kNginx, X_OK) != 0) {
    std::fprintf(stderr, "service_bench: %s not found (scripts/setup installs nginx-light)\n", pagewick_bench::kNginx);
    return 1;
  }
  pagewick_test::TempDir dir;
  return query_during_crawl(dir) ? 0 : 1;
}
