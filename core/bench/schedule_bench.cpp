// What a scheduled run costs on top of its crawl: a run of a job over a
// 10-page loopback site (claiming the run file, the pipeline, two CSV
// exports, the checkpoint, pruning, re-reading and writing the job file)
// minus the same crawl through the pipeline alone. Medians of several rounds,
// wall and CPU time of the process.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_report.h"
#include "pagewick_core/crawler/control.h"
#include "pagewick_core/events.h"
#include "pagewick_core/pipeline.h"
#include "pagewick_core/schedule.h"
#include "pagewick_core/schedule/run.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

namespace fs = std::filesystem;
namespace schedule = pagewick_core::schedule;
using Clock = std::chrono::steady_clock;

// Crawls the same small site twice a round, once straight through the pipeline and once as a
// scheduled job, and reports the difference of the medians as the cost of scheduling. Both sides
// take their settings from one config, so the crawl itself largely cancels out. main sets
// XDG_DATA_HOME to a temporary directory before it saves the job, and timed collects the wall and
// CPU time of each side.
constexpr int kPages = 10;
constexpr int kRounds = 7;

// RUSAGE_SELF adds up all threads of the process, so work on worker threads counts and child
// processes do not. User and system time of 1 s and 250,000 us together give 1250 ms.
double cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// Takes a copy, so sorting leaves the caller's samples in round order. The vector must not be
// empty; seven samples give index 3, the true middle.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Timing {
  double wall_ms;
  double cpu_ms;
};

template <typename F>
Timing timed(F&& f) {
  const double c0 = cpu_ms();
  const auto t0 = Clock::now();
  f();
  // The braces evaluate from left to right, so the wall clock stops before the second getrusage
  // call.
  return {std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), cpu_ms() - c0};
}

}  // namespace

int main() {
  pagewick_test::TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  pagewick_test::TestServer server;
  for (int i = 0; i < kPages; ++i) {
    std::string body = "<html><head><title>Page " + std::to_string(i) + "</title></head><body><p>Some text.</p>";
    // Each page links to all ten, itself included, so the start page alone leads to the whole
    // site.
    for (int j = 0; j < kPages; ++j) body += "<a href=\"/p/" + std::to_string(j) + "\">page " + std::to_string(j) + "</a>";
    pagewick_test::Response r = pagewick_test::Response::html(body + "</body></html>");
    r.headers = {{"Content-Type", "text/html"}};
    server.on("/p/" + std::to_string(i), r);
  }
  pagewick_core::config::CrawlConfig config;
  config.start_urls = {server.url("/p/0")};
  config.use_sitemaps = false;
  config.retries = 0;

  schedule::Job job;
  job.id = "bench";
  job.name = "Bench";
  job.config = config;
  job.out_dir = (dir.path() / "runs").string();
  job.frequency = schedule::Frequency{schedule::Frequency::Daily{3, 0}};
  job.exports = {"all_issues", "crawl_overview"};
  // Lower than kRounds, so that later rounds have older runs to prune.
  job.keep_last = 3;
  if (!schedule::save(job).has_value()) {
    std::fprintf(stderr, "saving the bench job failed\n");
    return 1;
  }

  std::vector<double> pipe_wall, pipe_cpu, run_wall, run_cpu;
  for (int round = 0; round < kRounds; ++round) {
    // A new name each round, so no pipeline run meets the file of an earlier one.
    const fs::path file = dir.path() / ("pipeline-" + std::to_string(round) + ".crawl");
    const Timing p = timed([&] {
      auto r = pagewick_core::pipeline::run(config, file, std::make_shared<pagewick_core::events::NullSink>(),
                                            pagewick_core::crawler::CrawlControl());
      if (!r.has_value()) std::fprintf(stderr, "pipeline: %s\n", r.error().chain().c_str());
    });
    const Timing s = timed([&] {
      auto r = schedule::run_job(job);
      if (!r.has_value()) std::fprintf(stderr, "run: %s\n", r.error().chain().c_str());
    });
    pipe_wall.push_back(p.wall_ms);
    pipe_cpu.push_back(p.cpu_ms);
    run_wall.push_back(s.wall_ms);
    run_cpu.push_back(s.cpu_ms);
  }
  pagewick_bench::report("schedule_run_ms", median(run_wall), "ms");
  pagewick_bench::report("schedule_pipeline_ms", median(pipe_wall), "ms");
  // A difference of two medians, not the median of the differences, so noise can push a small
  // overhead below zero.
  pagewick_bench::report("schedule_run_overhead_ms", median(run_wall) - median(pipe_wall), "ms");
  pagewick_bench::report("schedule_run_overhead_cpu_ms", median(run_cpu) - median(pipe_cpu), "ms");
  return 0;
}
