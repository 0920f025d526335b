// Fetch throughput: small HTML GETs through the crawl's fetcher (politeness
// gate, libcurl, body read and charset decoding) against a local nginx, at
// 16 and 64 workers on one host. Also prints the fetcher's CPU time per
// request and checks in nginx's access log that connections were reused.

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "bench_system.h"
#include "pagewick_core/crawler/fetcher.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace pagewick_core::crawler;
using Clock = std::chrono::steady_clock;

constexpr auto kRunTime = std::chrono::seconds(3);

// The requests nginx logged and the distinct connections that carried them.
std::pair<std::size_t, std::size_t> reuse(const pagewick_bench::Nginx& nginx) {
  // Reads the file that main names in its access_log directive, so the two paths must stay the
  // same. A log that can't be opened gives {0, 0}.
  std::ifstream log(nginx.dir() / "logs" / "access.log");
  std::set<std::string> connections;
  std::size_t requests = 0;
  std::string line;
  while (std::getline(log, line)) {
    std::istringstream fields(line);
    std::string connection;
    // The first field is nginx's $connection, a serial number that stays the same for as long as a
    // connection is open. Lines "7 1", "7 2" and "9 1" count as 3 requests over 2 connections.
    fields >> connection;
    connections.insert(connection);
    ++requests;
  }
  return {requests, connections.size()};
}

// User plus system time of this whole process, across its threads. RUSAGE_SELF leaves out child
// processes, so nginx's work is not in the figure.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs `workers` fetch loops for kRunTime; false when any fetch failed.
bool run(int workers, const std::string& url_text, const char* name) {
  fetcher::Settings s;
  s.user_agent = "Pagewick/0.1.0 (+https://pagewick.app/bot)";
  s.timeout_ms = 5000;
  s.retries = 0;
  s.concurrency = static_cast<std::uint16_t>(workers);
  // There is one host, so a lower limit here would hold workers back at the politeness gate and
  // the run would not measure the stated concurrency.
  s.per_host_concurrency = static_cast<std::uint16_t>(workers);
  // Must come before the std::move(s) below, since it still reads from s.
  auto politeness = std::make_shared<politeness::Politeness>(s.per_host_concurrency, 0);
  auto f = fetcher::Fetcher::create(std::move(s), politeness);
  auto url = pagewick_core::url::parse(url_text);
  if (!f.has_value() || !url.has_value()) return false;

  std::atomic<std::uint64_t> done{0}, failed{0};
  const double cpu0 = cpu_seconds();
  const auto start = Clock::now();
  const auto until = start + kRunTime;
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&] {
      // The deadline is checked only between fetches, so one begun just before it still runs to
      // its end. That is why the rate below divides by the time measured after the joins and not
      // by kRunTime.
      while (Clock::now() < until) {
        const auto o = f->fetch(*url, false, std::nullopt);
        if (!o || o->status != 200 || !o->text) {
          // The post-increment hands the old value 0 to exactly one thread, so only the first
          // failure is printed however many follow.
          if (failed++ == 0) {
            std::fprintf(stderr, "fetch_bench: %s: status %d, error %s\n", name, o && o->status ? *o->status : 0,
                         o && o->error ? o->error->c_str() : "-");
          }
        } else {
          ++done;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu0;
  // A single failure rejects the run, and the done == 0 test also keeps the CPU figure below from
  // dividing by zero.
  if (failed > 0 || done == 0) {
    std::fprintf(stderr, "fetch_bench: %s: %llu of %llu fetches failed\n", name,
                 static_cast<unsigned long long>(failed.load()), static_cast<unsigned long long>(done + failed));
    return false;
  }
  pagewick_bench::report(std::string("fetch_get_per_s_") + name, static_cast<double>(done) / seconds, "req/s");
  pagewick_bench::report(std::string("fetch_cpu_us_per_get_") + name, cpu * 1e6 / static_cast<double>(done), "us");
  return true;
}

}  // namespace

int main() {
  if (::access(pagewick_bench::kNginx, X_OK) != 0) {
    std::fprintf(stderr, "fetch_bench: %s not found (scripts/setup installs nginx-light)\n", pagewick_bench::kNginx);
    return 1;
  }
  pagewick_test::TempDir dir;
  bool ok = true;
  for (const auto& [workers, name] : {std::pair{16, "c16"}, std::pair{64, "c64"}}) {
    const int port = pagewick_bench::free_port();
    pagewick_bench::Nginx nginx(dir.path() / name, port,
                                "  log_format reuse '$connection $connection_requests';\n"
                                "  access_log " + (dir.path() / name / "logs" / "access.log").string() +
                                    " reuse buffer=64k;\n");
    // The stream is a temporary, so the page is flushed and closed at the end of this statement,
    // before any fetch asks for it.
    std::ofstream(nginx.www() / "page.html")
        << "<!doctype html><html><head><meta charset=utf-8><title>Page</title></head><body>"
        << std::string(800, 'x') << "</body></html>\n";
    if (!nginx.ready()) {
      std::fprintf(stderr, "fetch_bench: nginx did not start (see %s)\n",
                   (dir.path() / name / "logs" / "error.log").c_str());
      return 1;
    }
    // run stands left of && so that the 64-worker round is still measured after a failed 16-worker
    // one.
    ok = run(workers, "http://127.0.0.1:" + std::to_string(port) + "/page.html", name) && ok;
    // Has to precede reuse: the log is buffered by 64k, and nginx writes out the remainder when it
    // closes the file.
    nginx.stop();
    const auto [requests, connections] = reuse(nginx);
    std::printf("fetch_bench: %s: %zu requests over %zu connections\n", name, requests, connections);
    // Reuse means far fewer connections than requests: at most a few per worker.
    if (requests == 0 || connections > static_cast<std::size_t>(workers) * 4) {
      std::fprintf(stderr, "fetch_bench: %s: connections were not reused\n", name);
      ok = false;
    }
  }
  return ok ? 0 : 1;
}
