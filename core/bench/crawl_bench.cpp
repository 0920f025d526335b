// Whole-crawl throughput: a generated static site served by nginx on
// 127.0.0.1, crawled through the real pipeline (robots, fetch, page
// processing, writer, audit) at concurrency 16 with no delay and no stored
// HTML. Prints, besides the wall-clock rate, the rate and CPU time of the
// whole run from start to an audited, searchable file (crawl_pipeline_*) and
// of each of its steps (crawl_phase_*), the CPU time of the whole
// process per 1,000 pages, the share of the crawl in which every worker had a
// URL, the bytes the process wrote per byte of the final file, the busiest
// threads' CPU time (a thread that spins while it waits shows up there), the
// same crawl while another process writes to the same disk with fsyncs, and
// a normal host crawled beside one that answers 429 to everything, how long
// a crawl goes on after its one slow page answered (crawl_slow_page_idle_s)
// and how soon a stop ends the waits of Retry-After and Crawl-delay
// (stop_latency_ms), and the peak memory of a site with big pages
// (crawl_bigpages_peak_rss_mb); with wget2 installed, that downloader on
// the first crawl's site as the reference of its pace
// (crawl_reference_wget2_*); with openjdk-17-doc installed, its API
// documentation crawled and downloaded the same way (crawl_javadoc_*,
// PW_BENCH_JAVADOC_ONLY runs it alone, PW_BENCH_JAVADOC_FILE keeps its
// file). The 100,000-page run only when PW_BENCH_CRAWL_100K is set
// (minutes on 2 cores); the 2,000,000-page one,
// on a site rendered from page numbers by a server process of its own, only
// when PW_BENCH_CRAWL_2M is set (PW_BENCH_CRAWL_2M_PAGES gives it another
// size, PW_BENCH_CRAWL_2M_FILE keeps its file there); PW_BENCH_CRAWL_ONLY
// leaves out all but the first crawl and the downloader's, PW_BENCH_CRAWL_FILE
// keeps the first crawl's file, PW_BENCH_JAVADOC_FILE the javadoc's;
// PW_BENCH_BIGPAGES_ONLY runs the big pages' site alone.
//
//   crawl_bench                        the generated sites
//   crawl_bench <start URL> <workers>  any site already served on loopback
//   crawl_bench --grid-reads <file>    the 2,000,000-page run's grid reads
//                                      (grid2m_*) again on a file it kept
//   crawl_bench --audit-again <file>   its work after the crawl (crawl2m_*)
//                                      again on a file it kept

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "bench_site.h"
#include "bench_system.h"
#include "generated_site.h"
#include "grid_reads.h"
#include "pagewick_core/analyzer.h"
#include "pagewick_core/analyzer/sqlfn.h"
#include "pagewick_core/events.h"
#include "pagewick_core/pipeline.h"
#include "pagewick_core/storage/db.h"
#include "pagewick_core/storage/migrations.h"
#include "pagewick_service/crawls.h"
#include "pagewick_service/state.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

namespace fs = std::filesystem;
using namespace pagewick_core;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Bytes this process caused to be written to storage (/proc/self/io).
double write_bytes() {
  std::ifstream in("/proc/self/io");
  std::string key;
  double value = 0;
  while (in >> key >> value) {
    if (key == "write_bytes:") return value;
  }
  return 0;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The text of a file of /proc, empty when it cannot be read whole. A task
// that ends between the listing of the threads and the read fails the read
// (ESRCH), which a stream's iterator throws out of the sampling thread.
std::string read_proc_file(const std::string& path) {
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  std::string out;
  if (file.fd < 0) return out;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) return {};
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// CPU time of every thread of this process, sampled while a crawl runs
// (threads that end are kept at their last sample).
class ThreadCpu {
 public:
  ThreadCpu() : thread_([this] { run(); }) {}
  ~ThreadCpu() { stop(); }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    sample();
  }

  // The busiest threads: "name/tid cpu-seconds", most first.
  void print(std::size_t top) const {
    std::vector<std::pair<double, std::string>> by_cpu;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (const auto& [tid, t] : threads_) {
      by_cpu.emplace_back(static_cast<double>(t.ticks) / tick,
                          t.name + (tid == ::getpid() ? "/loop" : "/" + std::to_string(tid)));
    }
    std::sort(by_cpu.rbegin(), by_cpu.rend());
    std::printf("crawl_bench: busiest threads (CPU s):");
    for (std::size_t i = 0; i < std::min(top, by_cpu.size()); ++i) {
      std::printf(" %s %.2f", by_cpu[i].second.c_str(), by_cpu[i].first);
    }
    std::printf("\n");
  }

  double loop_thread_seconds() const {
    auto it = threads_.find(::getpid());
    return it == threads_.end() ? 0 : static_cast<double>(it->second.ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  struct Thread {
    std::string name;
    long ticks = 0;
  };

  void run() {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      lock.unlock();
      sample();
      lock.lock();
      cv_.wait_for(lock, std::chrono::milliseconds(200), [&] { return stopped_; });
    }
  }

  void sample() {
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return;
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const std::string stat = read_proc_file(std::string("/proc/self/task/") + e->d_name + "/stat");
      const auto open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      // Fields after the name: state, ppid, …; utime and stime are the 12th and 13th.
      std::vector<std::string> fields;
      std::string field;
      for (char ch : stat.substr(close + 2)) {
        if (ch == ' ') {
          fields.push_back(field);
          field.clear();
        } else {
          field += ch;
        }
      }
      if (fields.size() < 13) continue;
      const pid_t tid = std::atoi(e->d_name);
      std::lock_guard lock(data_mu_);
      Thread& t = threads_[tid];
      t.name = stat.substr(open + 1, close - open - 1);
      t.ticks = std::max(t.ticks, std::atol(fields[11].c_str()) + std::atol(fields[12].c_str()));
    }
    ::closedir(dir);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::mutex data_mu_;
  std::map<pid_t, Thread> threads_;  // guarded by data_mu_
  std::thread thread_;
};

// A second process that writes 2 GB to a file in `dir` with an fsync after
// every 8 MB, as a busy disk; killed on destruction if not done by then.
class DiskHog {
 public:
  explicit DiskHog(const fs::path& dir) : file_(dir / "disk_hog.bin") {
    pid_ = ::fork();
    if (pid_ != 0) return;
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) ::_exit(1);
    std::vector<char> block(1 << 20, 'x');
    for (int mb = 0; mb < 2048; ++mb) {
      if (::write(fd, block.data(), block.size()) < 0) ::_exit(1);
      if (mb % 8 == 7) ::fsync(fd);
    }
    ::fsync(fd);
    ::_exit(0);
  }
  DiskHog(const DiskHog&) = delete;
  DiskHog& operator=(const DiskHog&) = delete;
  ~DiskHog() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    fs::remove(file_, ec);
  }

 private:
  fs::path file_;
  pid_t pid_ = -1;
};

// Notes the bytes written, the CPU time and the time when the audit starts,
// and the peak RSS of every stage (the peak is started anew at each).
class AuditWatch final : public events::EventSink {
 public:
  void emit(events::CrawlEvent event) override {
    auto* stage = std::get_if<events::CrawlEvent::Stage>(&event.kind);
    if (stage == nullptr) return;
    end_stage();
    current_ = std::string(events::to_string(stage->stage));
    if (stage->stage == events::CrawlStage::LinkGraph) {
      written = write_bytes();
      cpu = cpu_seconds();
      at = Clock::now();
    }
  }
  // The last stage's peak; then the peak of the whole run in MB.
  double finish() {
    end_stage();
    double peak = 0;
    for (const auto& [name, mb] : peaks) peak = std::max(peak, mb);
    return peak;
  }
  double written = 0, cpu = 0;
  std::optional<Clock::time_point> at;
  std::vector<std::pair<std::string, double>> peaks;    // (stage, peak RSS in MB)
  std::vector<std::pair<std::string, double>> seconds;  // (stage, wall seconds)
  std::vector<std::pair<std::string, double>> cpu_seconds_by_stage;

 private:
  void end_stage() {
    peaks.emplace_back(current_, pagewick_bench::status_mb("VmHWM:"));
    const auto now = Clock::now();
    const double cpu_now = cpu_seconds();
    seconds.emplace_back(current_, std::chrono::duration<double>(now - started_).count());
    cpu_seconds_by_stage.emplace_back(current_, cpu_now - started_cpu_);
    started_ = now;
    started_cpu_ = cpu_now;
    pagewick_bench::reset_peak_rss();
  }
  std::string current_ = "setup";
  Clock::time_point started_ = Clock::now();
  double started_cpu_ = cpu_seconds();
};

// While a crawl runs: the largest size its -wal reaches (sampled every
// 10 ms) and, with `readers`, what the UI does to a running crawl once a
// second: open_crawl and get_crawl_summary, through the service calls they
// make (the open, a refresh, the summary's counts and groupings).
class RunningCrawlWatch {
 public:
  RunningCrawlWatch(fs::path file, bool readers) : file_(std::move(file)) {
    threads_.emplace_back([this] {
      const std::string wal = file_.string() + "-wal";
      while (!wait_for(std::chrono::milliseconds(10))) {
        std::error_code ec;
        const auto size = fs::file_size(wal, ec);
        if (!ec) wal_peak_ = std::max<double>(wal_peak_, static_cast<double>(size));
      }
    });
    if (!readers) return;
    threads_.emplace_back([this] {
      while (!wait_for(std::chrono::seconds(1))) {
        auto opened = pagewick_service::state::OpenCrawl::open(file_);
        if (!opened.has_value()) continue;
        ++opens_;
        (void)opened->refresh();
        auto conn = opened->lock_conn();
        if (!conn.has_value()) continue;
        storage::Db& db = **conn;
        (void)db.exec("BEGIN");
        (void)storage::get_meta(db, "status");
        for (std::string_view sql : {pagewick_service::crawls::kStatusBucketsSql,
                                     pagewick_service::crawls::kTypeBucketsSql,
                                     pagewick_service::crawls::kSeverityBucketsSql}) {
          (void)pagewick_service::crawls::buckets(db, sql);
        }
        (void)analyzer::health_score(db);
        (void)db.exec("COMMIT");
      }
    });
  }
  ~RunningCrawlWatch() { stop(); }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  double wal_peak_bytes() const { return wal_peak_; }
  int opens() const { return opens_; }

 private:
  // True once stopped.
  bool wait_for(std::chrono::milliseconds pause) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, pause, [&] { return stopped_; });
  }
  const fs::path file_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::atomic<double> wal_peak_{0};
  std::atomic<int> opens_{0};
  std::vector<std::thread> threads_;
};

config::CrawlConfig bench_config(std::vector<std::string> start, int workers) {
  config::CrawlConfig c;
  c.start_urls = std::move(start);
  c.concurrency = static_cast<std::uint16_t>(workers);
  c.per_host_concurrency = static_cast<std::uint16_t>(workers);  // one host: let every worker in
  c.delay_ms = 0;
  c.store_html = config::HtmlStorage::None;
  c.retries = 0;
  return c;
}

// "linkGraph" as "link_graph".
std::string snake_case(std::string_view name) {
  std::string out;
  for (char ch : name) {
    if (ch >= 'A' && ch <= 'Z') {
      out += '_';
      out += static_cast<char>(ch - 'A' + 'a');
    } else {
      out += ch;
    }
  }
  return out;
}

// The whole run from start to an audited, searchable file
// (<prefix>_pipeline_*), the wall and CPU seconds of each of its steps
// (<prefix>_phase_<step>_s and _cpu_s; those of the audit's stages as
// audit_<stage>) and the machine's load beside them: on a shared machine a
// step's CPU time says more than its wall time.
void report_pipeline(const std::string& p, const crawler::CrawlOutcome& outcome, const AuditWatch& audit,
                     double wall, double cpu, double pages) {
  std::printf("crawl_bench: %s: steps (wall s / CPU s):", p.c_str());
  for (const crawler::PhaseTime& phase : outcome.phases) {
    std::printf(" %s %.2f/%.2f", phase.name.c_str(), phase.wall_s, phase.cpu_s);
  }
  std::printf("; load %s\n", load_average().c_str());
  for (const crawler::PhaseTime& phase : outcome.phases) {
    pagewick_bench::report(p + "_phase_" + phase.name + "_s", phase.wall_s, "s");
    pagewick_bench::report(p + "_phase_" + phase.name + "_cpu_s", phase.cpu_s, "s");
  }
  for (std::size_t i = 0; i < audit.seconds.size(); ++i) {
    const std::string& stage = audit.seconds[i].first;
    if (stage == "setup" || stage == "starting" || stage == "robots" || stage == "sitemaps" || stage == "crawling") {
      continue;
    }
    pagewick_bench::report(p + "_phase_audit_" + snake_case(stage) + "_s", audit.seconds[i].second, "s");
    pagewick_bench::report(p + "_phase_audit_" + snake_case(stage) + "_cpu_s", audit.cpu_seconds_by_stage[i].second,
                           "s");
  }
  pagewick_bench::report(p + "_pipeline_pages_per_s", static_cast<double>(outcome.crawled) / std::max(wall, 1e-3),
                         "pages/s");
  pagewick_bench::report(p + "_pipeline_cpu_s_per_1k_pages", cpu / pages * 1000.0, "s");
  double load = 0;
  std::sscanf(load_average().c_str(), "%lf", &load);
  pagewick_bench::report(p + "_pipeline_load_1m", load, "load");
}

// Crawls from `start`; false when the run failed. With `full` every figure
// is printed, else only the pages per second (under `rate_name`). `wall_s`,
// when given, receives the run's wall time, from its start to its return.
bool crawl(const std::string& start, int workers, const fs::path& file, std::string_view prefix, bool full,
           const std::string& rate_name, double* wall_s = nullptr) {
  const config::CrawlConfig c = bench_config({start}, workers);
  pagewick_bench::reset_peak_rss();
  const double cpu_before = cpu_seconds(), written_before = write_bytes();
  const auto wall_before = Clock::now();
  ThreadCpu threads;
  auto audit = std::make_shared<AuditWatch>();
  RunningCrawlWatch watch(file, full);
  auto outcome = pipeline::run(c, file, audit, crawler::CrawlControl());
  // The run ends when it returns: the watch's reader, in the middle of its
  // once-a-second open of the file, may hold the stop up for tens of
  // milliseconds that are the bench's own.
  const auto wall_after = Clock::now();
  watch.stop();
  threads.stop();
  const double peak_mb = audit->finish();
  const double wall = std::chrono::duration<double>(wall_after - wall_before).count();
  if (wall_s != nullptr) *wall_s = wall;
  const double cpu = cpu_seconds() - cpu_before, written = write_bytes() - written_before;
  if (!outcome.has_value()) {
    std::fprintf(stderr, "crawl_bench: %s\n", outcome.error().chain().c_str());
    return false;
  }
  const double seconds = static_cast<double>(std::max<std::uint64_t>(outcome->elapsed_ms, 1)) / 1000.0;
  const double pages = static_cast<double>(std::max<std::uint64_t>(outcome->crawled, 1));
  std::printf("crawl_bench: %s: %" PRIu64 " URLs (%" PRIu64 " errors) in %.1f s crawling, %.1f s with the audit"
              " (wall), %.1f s CPU (user + system); load %s\n",
              std::string(prefix).c_str(), outcome->crawled, outcome->errors, seconds, wall, cpu,
              load_average().c_str());
  const std::string p(prefix);
  pagewick_bench::report(rate_name, static_cast<double>(outcome->crawled) / seconds, "pages/s");
  if (!full) return true;
  threads.print(6);
  pagewick_bench::report(p + "_cpu_s_per_1k_pages", cpu / pages * 1000.0, "s");
  report_pipeline(p, *outcome, *audit, wall, cpu, pages);
  // The thread that runs the crawl loop (the audit has threads of its own),
  // per 100,000 pages.
  std::printf("crawl_bench: %s: crawl loop thread %.2f s CPU for %.0f pages\n", std::string(prefix).c_str(),
              threads.loop_thread_seconds(), pages);
  pagewick_bench::report(p + "_loop_thread_cpu_s", threads.loop_thread_seconds() / pages * 100000.0, "s");
  pagewick_bench::report(p + "_worker_busy_pct",
                         100.0 * static_cast<double>(outcome->saturated_ms) /
                             static_cast<double>(std::max<std::uint64_t>(outcome->crawling_ms, 1)),
                         "%");
  const double file_bytes = static_cast<double>(fs::file_size(file));
  pagewick_bench::report(p + "_write_amplification", written / file_bytes, "x");
  std::printf("crawl_bench: %s: %.0f MB written for a %.0f MB file, %.0f MB of it before the audit;"
              " %.1f s CPU before the audit\n",
              std::string(prefix).c_str(), written / 1048576.0, file_bytes / 1048576.0,
              (audit->written - written_before) / 1048576.0, audit->cpu - cpu_before);
  if (audit->at) {
    pagewick_bench::report(p + "_audit_s", std::chrono::duration<double>(wall_after - *audit->at).count(), "s");
  }
  std::printf("crawl_bench: %s: peak RSS by stage (MB):", p.c_str());
  for (const auto& [name, mb] : audit->peaks) std::printf(" %s %.0f", name.c_str(), mb);
  // The crawl stage ends with the indexes built after it, the last one with
  // the search indexes and the stored filter counts.
  std::printf("\ncrawl_bench: %s: wall time by stage (s):", p.c_str());
  for (const auto& [name, s] : audit->seconds) std::printf(" %s %.1f", name.c_str(), s);
  std::printf("\n");
  pagewick_bench::report(p + "_wal_peak_ratio", watch.wal_peak_bytes() / file_bytes, "x");
  std::printf("crawl_bench: %s: -wal at most %.1f MB; %d opens of the running crawl\n", p.c_str(),
              watch.wal_peak_bytes() / 1048576.0, watch.opens());
  pagewick_bench::report(p == "crawl" ? std::string("open_running_crawl_writer_stall_ms") : p + "_open_running_writer_stall_ms",
                         static_cast<double>(outcome->writer_lock_wait_ms), "ms");
  pagewick_bench::report(p + "_peak_rss_mb", peak_mb, "MB");
  pagewick_bench::report(p + "_file_mb", file_bytes / (1024.0 * 1024.0), "MB");
  return true;
}

// crawl_reference_wget2_*: the downloader the pipeline's pace is set
// against, on the same site and server right after the crawl: recursive,
// 16 threads, every file saved to a temporary folder. Its rate counts the
// files it saved but robots.txt, as the crawl counts its URLs; its CPU time
// is its own (user + system). Skipped when wget2 is not installed. `wall_s`,
// when given, receives its wall time (0 when skipped).
bool wget2_run(const std::string& start, const fs::path& dir, std::string_view prefix = "crawl",
               double* wall_s = nullptr) {
  static constexpr const char* kWget2 = "/usr/bin/wget2";
  if (wall_s != nullptr) *wall_s = 0;
  if (::access(kWget2, X_OK) != 0) return true;
  const fs::path out = dir / "wget2";
  std::vector<std::string> args = {kWget2,        "--no-config",  "--quiet", "--recursive", "--level=0",
                                   "--max-threads=16", "--directory-prefix=" + out.string(), start};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto begin = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, kWget2, nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "crawl_bench: wget2 did not start\n");
    return false;
  }
  // A bound on the wait: a wget2 that never finishes is killed and counted
  // as failed rather than holding the bench. The watchdog kills only a child
  // not yet reaped (waitid with WNOWAIT leaves it unreaped until `exited`).
  static constexpr auto kWget2Limit = std::chrono::seconds(120);
  std::mutex mutex;
  std::condition_variable cv;
  bool exited = false;
  bool timed_out = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, kWget2Limit, [&] { return exited; })) {
      timed_out = true;
      ::kill(pid, SIGKILL);
    }
  });
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mutex);
    exited = true;
  }
  cv.notify_one();
  watchdog.join();
  int status = 0;
  rusage used{};
  while (::wait4(pid, &status, 0, &used) < 0 && errno == EINTR) {
  }
  if (timed_out)
    std::fprintf(stderr, "crawl_bench: wget2 did not finish in %lld s; killed\n",
                 static_cast<long long>(kWget2Limit.count()));
  const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  const double cpu = s(used.ru_utime) + s(used.ru_stime);
  double files = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file() && it->path().filename() != "robots.txt") ++files;
  }
  fs::remove_all(out, ec);
  // 8: some URL answered with an error status, as a site's broken link does.
  if (timed_out || !WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 8) || files == 0) {
    std::fprintf(stderr, "crawl_bench: wget2 failed (status %d, %.0f files)\n", status, files);
    return false;
  }
  std::printf("crawl_bench: wget2 on the same site: %.0f files in %.2f s, %.2f s CPU; load %s\n", files, wall, cpu,
              load_average().c_str());
  const std::string p(prefix);
  pagewick_bench::report(p + "_reference_wget2_pages_per_s", files / wall, "pages/s");
  pagewick_bench::report(p + "_reference_wget2_cpu_s_per_1k_pages", cpu / files * 1000.0, "s");
  if (wall_s != nullptr) *wall_s = wall;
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
  const std::string start = "http://127.0.0.1:" + std::to_string(port) + "/";
  const std::string p(prefix);
  if (!crawl(start, 16, root / "site.crawl", prefix, true, p + "_pages_per_s")) return false;
  // PW_BENCH_CRAWL_FILE keeps the 10,000-page crawl's file there, to compare
  // what two builds stored.
  if (const char* keep = std::getenv("PW_BENCH_CRAWL_FILE"); keep != nullptr && prefix == "crawl") {
    std::error_code copied;
    fs::copy_file(root / "site.crawl", keep, fs::copy_options::overwrite_existing, copied);
    if (copied) std::fprintf(stderr, "crawl_bench: keeping the file in %s: %s\n", keep, copied.message().c_str());
  }
  if (prefix == "crawl" && !wget2_run(start, root)) return false;
  if (prefix != "crawl" || std::getenv("PW_BENCH_CRAWL_ONLY") != nullptr) return true;
  DiskHog hog(root);
  return crawl(start, 16, root / "busy.crawl", "crawl_busy_disk", false, "crawl_pages_per_s_busy_disk");
}

// crawl_javadoc_*: openjdk-17-doc's API documentation (10,137 pages, up to
// 6 MB with ~28,000 links each), served as it is installed, crawled with 16
// workers from start to an audited file, then fetched by wget2 on the same
// server: a real site of big pages, its wall time against the downloader's
// (crawl_javadoc_wall_vs_wget2) and its peak resident size. Skipped when the
// package is not installed.
bool javadoc_run(const pagewick_test::TempDir& dir) {
  static const fs::path kDocs = "/usr/share/doc/openjdk-17-doc";
  if (::access((kDocs / "api" / "index.html").c_str(), R_OK) != 0) {
    std::printf("crawl_bench: the javadoc run is skipped: openjdk-17-doc is not installed\n");
    return true;
  }
  const fs::path root = dir.path() / "javadoc";
  const int port = pagewick_bench::free_port();
  pagewick_bench::Nginx nginx(root, port, "access_log off;\n", 2, kDocs);
  if (!nginx.ready()) {
    std::fprintf(stderr, "crawl_bench: nginx did not start (see %s)\n", (root / "logs" / "error.log").c_str());
    return false;
  }
  const std::string start = "http://127.0.0.1:" + std::to_string(port) + "/api/index.html";
  // The run's own wall time: the bench's steps after it (its reader of the
  // running file stopping, its figures) are left out.
  double wall = 0;
  if (!crawl(start, 16, root / "site.crawl", "crawl_javadoc", true, "crawl_javadoc_pages_per_s", &wall)) return false;
  pagewick_bench::report("crawl_javadoc_wall_s", wall, "s");
  // PW_BENCH_JAVADOC_FILE keeps the crawl's file there, to compare what two
  // builds stored from big pages.
  if (const char* keep = std::getenv("PW_BENCH_JAVADOC_FILE"); keep != nullptr) {
    std::error_code copied;
    fs::copy_file(root / "site.crawl", keep, fs::copy_options::overwrite_existing, copied);
    if (copied) std::fprintf(stderr, "crawl_bench: keeping the file in %s: %s\n", keep, copied.message().c_str());
  }
  double wget2_wall = 0;
  if (!wget2_run(start, root, "crawl_javadoc", &wget2_wall)) return false;
  if (wget2_wall > 0) pagewick_bench::report("crawl_javadoc_wall_vs_wget2", wall / wget2_wall, "x");
  return true;
}

// crawl_bigpages_*: 2,000 pages of which 100 are 5 MB with 30,000 links
// each (spread evenly through the site): memory follows the pages being
// analysed (crawl_bigpages_peak_rss_mb), not the biggest pages times the
// workers.
bool big_pages_run(const pagewick_test::TempDir& dir) {
  const fs::path root = dir.path() / "bigpages";
  const int port = pagewick_bench::free_port();
  pagewick_bench::Nginx nginx(root, port);
  if (!nginx.ready()) {
    std::fprintf(stderr, "crawl_bench: nginx did not start (see %s)\n", (root / "logs" / "error.log").c_str());
    return false;
  }
  pagewick_bench::generate_big_pages_site(nginx.www(), 2000, 20, 5000000, 30000);
  const std::string start = "http://127.0.0.1:" + std::to_string(port) + "/";
  return crawl(start, 16, root / "site.crawl", "crawl_bigpages", true, "crawl_bigpages_pages_per_s");
}

// The grid's reads on the crawl's own file, as the UI reads it once the
// crawl is done: <prefix>_page_ms_max (the first and a deep page of every
// main tab), <prefix>_links_sort_ms_max (the links tab's first page sorted
// by each column), <prefix>_filter_counts_ms_max and <prefix>_search_ms_max, the
// grid2m_* figures of the 2,000,000-page run. The search is for a part of a
// page number, which a few hundred pages share; one warm-up run, one timed.
bool grid_reads(const fs::path& file, std::string_view prefix) {
  using storage::queries::Tab;
  static constexpr pagewick_bench::GridTab kTabs[] = {
      {Tab::internal, "response_ms", "1234"},     {Tab::external, "status_code", "1234"},
      {Tab::responseCodes, "response_ms", "1234"}, {Tab::pageTitles, "title", "1234"},
      {Tab::metaDescription, "meta_desc_len", "1234"}, {Tab::h1, "h1_1", "1234"},
      {Tab::h2, "h2_count", "1234"},              {Tab::images, "content_length", "1234"},
      {Tab::canonicals, "canonical", "1234"},     {Tab::directives, "meta_robots", "1234"},
      {Tab::links, "anchor_text", "1234"},        {Tab::security, "status_code", "1234"},
      {Tab::url, "url_length", "1234"},           {Tab::content, "word_count", "1234"},
  };
  auto db = storage::open_for_read(file);
  if (db.has_value()) {
    if (auto st = analyzer::sqlfn::register_functions(*db); !st.has_value()) db = std::move(st).error();
  }
  if (!db.has_value()) {
    std::fprintf(stderr, "crawl_bench: opening the crawl for reading: %s\n", db.error().chain().c_str());
    return false;
  }
  std::printf("crawl_bench: %s: grid reads (CPU ms of the reading thread):\n", std::string(prefix).c_str());
  auto f = pagewick_bench::time_grid_reads(*db, kTabs, 1000000, 1, "crawl_bench");
  if (!f) return false;
  const double links_sort_max = pagewick_bench::time_link_sorts(*db, 1, "crawl_bench");
  if (links_sort_max < 0) return false;
  const std::string grid = prefix == "crawl2m" ? "grid2m" : "grid_" + std::string(prefix);
  pagewick_bench::report(grid + "_page_ms_max", std::max(f->first_max, f->deep_max), "ms");
  pagewick_bench::report(grid + "_links_sort_ms_max", links_sort_max, "ms");
  pagewick_bench::report(grid + "_filter_counts_ms_max", f->counts_max, "ms");
  pagewick_bench::report(grid + "_search_ms_max", f->search_max, "ms");
  return true;
}

// The site rendered from page numbers, crawled into dir/<prefix>/site.crawl.
bool rendered_run(const pagewick_test::TempDir& dir, const std::string& self, std::int64_t pages,
                  std::string_view prefix) {
  const fs::path root = dir.path() / std::string(prefix);
  fs::create_directories(root);
  pagewick_bench::GeneratedSite site(self, pages);
  if (!site.ready()) {
    std::fprintf(stderr, "crawl_bench: the generated site's server did not start\n");
    return false;
  }
  // PW_BENCH_CRAWL_2M_FILE keeps the crawl's file there, to look at its
  // queries afterwards (a file already there is replaced).
  const char* keep = std::getenv("PW_BENCH_CRAWL_2M_FILE");
  const fs::path file = keep != nullptr ? fs::path(keep) : root / "site.crawl";
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix, ec);
  if (!crawl(site.origin() + "/", 16, file, prefix, true, std::string(prefix) + "_pages_per_s")) return false;
  return grid_reads(file, prefix);
}

// The work after a crawl measured again on a file a run kept
// (PW_BENCH_CRAWL_2M_FILE): the file is first put back as its crawl left it
// (no issues, statistics or stored counts, its search indexes made anew
// and empty; with
// PW_BENCH_AUDIT_DROP_INDEXES also without the indexes built after the
// crawl), then audited as the run audits it; figures as <prefix>_*.
bool audit_again(const fs::path& file, std::string_view prefix) {
  {
    auto db = storage::open_rw_existing(file);
    Status reset = db.has_value() ? ok() : Status(db.error());
    if (reset.has_value()) {
      reset = db->exec(
          "BEGIN; DELETE FROM issues; DROP TABLE IF EXISTS sqlite_stat1; DROP TABLE search_text;"
          " DROP TABLE search_page_text; DROP TABLE search_anchor_text; DELETE FROM grid_counts; COMMIT");
    }
    if (reset.has_value()) reset = storage::migrations::create_schema(*db);
    if (reset.has_value()) reset = storage::migrations::mark_read_indexes_stale(*db);
    if (reset.has_value() && std::getenv("PW_BENCH_AUDIT_DROP_INDEXES") != nullptr) {
      reset = storage::migrations::drop_after_crawl_indexes(*db);
    }
    if (reset.has_value()) reset = db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!reset.has_value()) {
      std::fprintf(stderr, "crawl_bench: putting the file back: %s\n", reset.error().chain().c_str());
      return false;
    }
  }
  const std::string p(prefix);
  std::printf("crawl_bench: %s: auditing %s again; load %s\n", p.c_str(), file.c_str(), load_average().c_str());
  pagewick_bench::reset_peak_rss();
  const double cpu_before = cpu_seconds();
  const auto wall_before = Clock::now();
  ThreadCpu threads;
  auto audit = std::make_shared<AuditWatch>();
  std::vector<crawler::PhaseTime> phases;
  auto issues = pipeline::analyse_crawled(file, config::CrawlConfig{}, audit, phases);
  threads.stop();
  const double peak_mb = audit->finish();
  const auto wall_after = Clock::now();
  const double cpu = cpu_seconds() - cpu_before;
  if (!issues.has_value()) {
    std::fprintf(stderr, "crawl_bench: %s\n", issues.error().chain().c_str());
    return false;
  }
  std::printf("crawl_bench: %s: %" PRIu64 " issues in %.1f s (wall), %.1f s CPU; load %s\n", p.c_str(), *issues,
              std::chrono::duration<double>(wall_after - wall_before).count(), cpu, load_average().c_str());
  threads.print(8);
  std::printf("crawl_bench: %s: steps (wall s / CPU s):", p.c_str());
  for (const crawler::PhaseTime& phase : phases) std::printf(" %s %.2f/%.2f", phase.name.c_str(), phase.wall_s, phase.cpu_s);
  std::printf("\ncrawl_bench: %s: by stage (wall s / CPU s / peak RSS MB):", p.c_str());
  for (std::size_t i = 0; i < audit->seconds.size(); ++i) {
    std::printf(" %s %.1f/%.1f/%.0f", audit->seconds[i].first.c_str(), audit->seconds[i].second,
                audit->cpu_seconds_by_stage[i].second, audit->peaks[i].second);
  }
  std::printf("\n");
  if (audit->at) {
    pagewick_bench::report(p + "_audit_s", std::chrono::duration<double>(wall_after - *audit->at).count(), "s");
    pagewick_bench::report(p + "_audit_cpu_s", cpu_seconds() - audit->cpu, "s");
  }
  pagewick_bench::report(p + "_peak_rss_mb", peak_mb, "MB");
  return true;
}

// Counts the finished URLs of one origin and stops the run once it has
// `target` of them; remembers when.
class HostWatch final : public events::EventSink {
 public:
  HostWatch(std::string origin, std::uint64_t target, crawler::CrawlControl control)
      : origin_(std::move(origin)), target_(target), control_(std::move(control)) {}
  void emit(events::CrawlEvent event) override {
    auto* urls = std::get_if<events::CrawlEvent::Urls>(&event.kind);
    if (urls == nullptr) return;
    for (const events::UrlDone& u : urls->urls) {
      if (!u.url.starts_with(origin_)) continue;
      if (++done_ == target_) {
        at_ = Clock::now();
        control_.request_stop();
      }
    }
  }
  std::uint64_t done() const { return done_; }
  std::optional<Clock::time_point> at() const { return at_; }

 private:
  const std::string origin_;
  const std::uint64_t target_;
  crawler::CrawlControl control_;
  std::uint64_t done_ = 0;  // the sink is called from one thread at a time
  std::optional<Clock::time_point> at_;
};

// A 1,000-page host alone, then beside a host that answers every request
// with 429 and Retry-After: 2 and that every page links to twice: the time
// until the normal host's URLs are all done.
bool throttled_run(const pagewick_test::TempDir& dir) {
  const fs::path root = dir.path() / "two_hosts";
  const int port = pagewick_bench::free_port();
  pagewick_bench::Nginx nginx(root, port);
  if (!nginx.ready()) return false;
  pagewick_test::TestServer throttled;
  throttled.on(pagewick_test::Route{"/", "", true},
               pagewick_test::Response{.status = 429, .headers = {{"Retry-After", "2"}}, .body = "slow down"});
  // Another name of the loopback address: a host (and a politeness gate) of its own.
  const std::string other = "http://localhost:" + std::to_string(throttled.port());
  pagewick_bench::generate_site(nginx.www(), 1000, other);
  const std::string normal = "http://127.0.0.1:" + std::to_string(port);

  auto timed = [&](std::vector<std::string> start, bool external, std::uint64_t target, const fs::path& file,
                   std::uint64_t& done) -> std::optional<double> {
    config::CrawlConfig c = bench_config(std::move(start), 16);
    c.per_host_concurrency = 4;
    c.retries = 2;
    c.crawl_external_links = external;
    crawler::CrawlControl control;
    auto watch = std::make_shared<HostWatch>(normal, target, control);
    const auto begin = Clock::now();
    auto outcome = pipeline::run(c, file, watch, control);
    if (!outcome.has_value()) {
      std::fprintf(stderr, "crawl_bench: %s\n", outcome.error().chain().c_str());
      return std::nullopt;
    }
    done = watch->done();
    const auto end = watch->at().value_or(begin + std::chrono::milliseconds(outcome->elapsed_ms));
    return std::chrono::duration<double>(end - begin).count();
  };
  std::uint64_t alone_done = 0, both_done = 0;
  const auto alone = timed({normal + "/"}, false, 0, root / "alone.crawl", alone_done);
  if (!alone) return false;
  const auto both = timed({normal + "/", other + "/"}, true, alone_done, root / "both.crawl", both_done);
  if (!both) return false;
  std::printf("crawl_bench: normal host alone: %" PRIu64 " URLs in %.1f s; beside the throttled host: %" PRIu64
              " URLs in %.1f s (%zu requests to the throttled host); load %s\n",
              alone_done, *alone, both_done, *both, throttled.requests().size(), load_average().c_str());
  pagewick_bench::report("crawl_one_host_alone_s", *alone, "s");
  pagewick_bench::report("crawl_two_hosts_one_throttled_s", *both, "s");
  return true;
}

// Notes when the crawl phase ends: the first stage after crawling.
class CrawlEndWatch final : public events::EventSink {
 public:
  void emit(events::CrawlEvent event) override {
    auto* stage = std::get_if<events::CrawlEvent::Stage>(&event.kind);
    if (stage == nullptr) return;
    std::lock_guard lock(mu_);
    if (stage->stage == events::CrawlStage::Crawling) crawling_ = true;
    if (crawling_ && stage->stage != events::CrawlStage::Crawling && !end_) end_ = Clock::now();
  }
  std::optional<Clock::time_point> end() const {
    std::lock_guard lock(mu_);
    return end_;
  }

 private:
  mutable std::mutex mu_;
  bool crawling_ = false;
  std::optional<Clock::time_point> end_;
};

std::string anchor(const std::string& href) { return "<a href=\"" + href + "\">x</a>"; }

// A 1,000-page site: the home page links 500 pages, the sitemap lists those
// and 500 pages no link reaches, and one linked page answers after 10 s.
// crawl_slow_page_idle_s: from that page's answer to the end of the crawl
// phase, the work the other slots left until it came back (every other page
// can be fetched while it is out).
bool slow_page_run(const pagewick_test::TempDir& dir) {
  pagewick_test::TestServer site;
  std::mutex mu;
  std::optional<Clock::time_point> slow_answered, last_other;
  auto other = [&](const pagewick_test::Request&) {
    std::lock_guard lock(mu);
    last_other = Clock::now();
    return pagewick_test::Response::html("<html><head><title>page</title></head><body></body></html>");
  };
  site.on("/slow", [&](const pagewick_test::Request&) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::lock_guard lock(mu);
    slow_answered = Clock::now();
    return pagewick_test::Response::html("<html><head><title>slow</title></head><body></body></html>");
  });
  std::string home = "<html><body>" + anchor("/slow");
  std::string sitemap = "<?xml version=\"1.0\"?><urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">";
  for (int i = 0; i < 1000; ++i) {
    const std::string path = (i < 500 ? "/linked/" : "/listed/") + std::to_string(i);
    if (i < 500) home += anchor(path);
    sitemap += "<url><loc>" + site.url(path) + "</loc></url>";
  }
  site.on(pagewick_test::Route{"/linked/", "", true}, other);
  site.on(pagewick_test::Route{"/listed/", "", true}, other);
  site.on("/", pagewick_test::Response::html(home + "</body></html>"));
  site.on("/sitemap.xml", pagewick_test::Response{.headers = {{"Content-Type", "application/xml"}},
                                                  .body = sitemap + "</urlset>"});
  config::CrawlConfig c = bench_config({site.url("/")}, 16);
  c.use_sitemaps = true;
  auto watch = std::make_shared<CrawlEndWatch>();
  const auto begin = Clock::now();
  auto outcome = pipeline::run(c, dir.path() / "slow_page.crawl", watch, crawler::CrawlControl());
  if (!outcome.has_value()) {
    std::fprintf(stderr, "crawl_bench: %s\n", outcome.error().chain().c_str());
    return false;
  }
  std::lock_guard lock(mu);
  if (!slow_answered || !last_other || !watch->end()) return false;
  const auto seconds = [&](Clock::time_point t) { return std::chrono::duration<double>(t - begin).count(); };
  std::printf("crawl_bench: slow page: %" PRIu64 " URLs; the slow page answered at %.2f s, the last other page at"
              " %.2f s, the crawl phase ended at %.2f s\n",
              outcome->crawled, seconds(*slow_answered), seconds(*last_other), seconds(*watch->end()));
  pagewick_bench::report("crawl_slow_page_idle_s",
                         std::max(0.0, std::chrono::duration<double>(*watch->end() - *slow_answered).count()), "s");
  return true;
}

// stop_latency_ms: a stop while four URLs wait out Retry-After 30 (retries
// on) and a host's second page waits out its Crawl-delay of 30 s: the time
// from the stop to the end of the crawl phase.
bool stop_latency_run(const pagewick_test::TempDir& dir) {
  pagewick_test::TestServer site, spaced;
  spaced.on("/robots.txt", pagewick_test::Response{.headers = {{"Content-Type", "text/plain"}},
                                                   .body = "User-agent: *\nCrawl-delay: 30\n"});
  spaced.on(pagewick_test::Route{"/", "", true},
            pagewick_test::Response::html("<html><body>" + anchor("/a") + anchor("/b") + "</body></html>"));
  std::string home = "<html><body>";
  for (int i = 0; i < 4; ++i) home += anchor("/busy/" + std::to_string(i));
  site.on("/", pagewick_test::Response::html(home + "</body></html>"));
  site.on(pagewick_test::Route{"/busy/", "", true},
          pagewick_test::Response{.status = 429, .headers = {{"Retry-After", "30"}}});
  const std::string spaced_start = "http://localhost:" + std::to_string(spaced.port()) + "/";
  config::CrawlConfig c = bench_config({site.url("/"), spaced_start}, 8);
  c.per_host_concurrency = 4;
  c.retries = 2;
  // No sitemap requests: the spaced host's Crawl-delay would hold the run
  // in the sitemap phase, and the stop would not come during the waits meant.
  c.use_sitemaps = false;
  auto watch = std::make_shared<CrawlEndWatch>();
  crawler::CrawlControl control;
  std::optional<Clock::time_point> stopped;
  std::thread stopper([&] {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline && (site.count("/busy/0") + site.count("/busy/1") + site.count("/busy/2") +
                                           site.count("/busy/3") < 4 ||
                                       spaced.count("/") < 1)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // well into the waits
    stopped = Clock::now();
    control.request_stop();
  });
  auto outcome = pipeline::run(c, dir.path() / "stop.crawl", watch, control);
  stopper.join();
  if (!outcome.has_value()) {
    std::fprintf(stderr, "crawl_bench: %s\n", outcome.error().chain().c_str());
    return false;
  }
  if (!stopped || !watch->end()) return false;
  pagewick_bench::report("stop_latency_ms",
                         std::chrono::duration<double, std::milli>(*watch->end() - *stopped).count(), "ms");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--serve-generated-site") {
    return pagewick_bench::serve_generated_site(std::atoll(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  }
  if (argc == 3 && std::string_view(argv[1]) == "--grid-reads") return grid_reads(argv[2], "crawl2m") ? 0 : 1;
  if (argc == 3 && std::string_view(argv[1]) == "--audit-again") return audit_again(argv[2], "crawl2m") ? 0 : 1;
  pagewick_test::TempDir dir;
  if (argc == 3) {
    return crawl(argv[1], std::atoi(argv[2]), dir.path() / "site.crawl", "crawl", true, "crawl_pages_per_s") ? 0 : 1;
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: crawl_bench [<start URL> <concurrency> | --grid-reads <file> | --audit-again <file>]\n");
    return 2;
  }
  if (::access(pagewick_bench::kNginx, X_OK) != 0) {
    std::fprintf(stderr, "crawl_bench: %s not found (scripts/setup installs nginx-light)\n", pagewick_bench::kNginx);
    return 1;
  }
  std::printf("crawl_bench: %u cores, load %s (figures on a shared machine are indicative)\n",
              std::thread::hardware_concurrency(), load_average().c_str());
  if (std::getenv("PW_BENCH_BIGPAGES_ONLY") != nullptr) return big_pages_run(dir) ? 0 : 1;
  if (std::getenv("PW_BENCH_JAVADOC_ONLY") != nullptr) return javadoc_run(dir) ? 0 : 1;
  bool ok = generated_run(dir, 10000, "crawl");
  if (std::getenv("PW_BENCH_CRAWL_ONLY") == nullptr) {
    ok = throttled_run(dir) && ok;
    ok = slow_page_run(dir) && ok;
    ok = stop_latency_run(dir) && ok;
    ok = big_pages_run(dir) && ok;
    ok = javadoc_run(dir) && ok;
  }
  if (std::getenv("PW_BENCH_CRAWL_100K") != nullptr) {
    ok = generated_run(dir, 100000, "crawl100k") && ok;
  } else {
    std::printf("crawl_bench: the 100,000-page run is skipped; set PW_BENCH_CRAWL_100K=1 to run it\n");
  }
  if (std::getenv("PW_BENCH_CRAWL_2M") != nullptr) {
    const char* size = std::getenv("PW_BENCH_CRAWL_2M_PAGES");
    const std::int64_t pages = size != nullptr ? std::max<std::int64_t>(std::atoll(size), 1) : 2000000;
    ok = rendered_run(dir, "/proc/self/exe", pages, "crawl2m") && ok;
  }
  return ok ? 0 : 1;
}
