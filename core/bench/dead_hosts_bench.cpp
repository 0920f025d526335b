// A crawl whose external links lead to hosts that do not resolve, as a site
// crawled offline meets them: the same 1,000-page site on the loopback test
// server crawled with the default configuration (retries on, external links
// checked), without and with 2,000 links to ".invalid" names (which never
// resolve) spread over 100 hosts. Prints both wall times, their ratio and
// the process's CPU time per crawl; the machine's load average beside them.
//
// The crawl asks the resolver once per name, so with dead hosts its time is
// at least what the resolver takes to fail those names a few at a time. A
// resolver that drops questions under load (glibc then waits 5 s before it
// asks again) or an offline one (its time-out per question) sets that floor,
// not the crawler: the bench also prints the resolver alone failing as many
// other ".invalid" names, as many at once as the crawl's external share of
// the default slots, and when the last internal page was done. The crawl's
// own resolver does not wait on it: it also prints how long that resolver
// takes to fail as many names on the system's servers (this floor), and 59
// names against a DNS server that drops every question.

#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "bench_report.h"
#include "pagewick_core/crawler/resolver.h"
#include "pagewick_core/events.h"
#include "pagewick_core/pipeline.h"
#include "support/dns_server.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

using namespace pagewick_core;
using Clock = std::chrono::steady_clock;

constexpr int kPages = 1000;
constexpr int kDeadLinksPerPage = 2;
constexpr int kDeadHosts = 100;

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::string path_of(int i) { return i == 0 ? "/" : "/p/" + std::to_string(i); }

// Page i links to its three children (3i+1 … 3i+3), its parent and ten
// neighbours; with dead links, to two URLs on the unresolvable hosts.
std::string page(int i, bool dead_links) {
  std::string html = "<!doctype html><html><head><title>Page " + std::to_string(i) +
                     "</title></head><body><h1>Page</h1><p>Some words of text on a generated page.</p><ul>";
  auto link = [&](int t) {
    if (t >= 0 && t < kPages && t != i) html += "<li><a href=\"" + path_of(t) + "\">p</a></li>";
  };
  for (int c = 1; c <= 3; ++c) link(3 * i + c);
  link((i - 1) / 3);
  for (int d = 1; d <= 5; ++d) {
    link(i + d * 7);
    link(i - d * 7);
  }
  if (dead_links) {
    for (int k = 0; k < kDeadLinksPerPage; ++k) {
      const int n = kDeadLinksPerPage * i + k;
      html += "<li><a href=\"http://gone" + std::to_string(n % kDeadHosts) + ".invalid/doc/" + std::to_string(n) +
              ".html\">elsewhere</a></li>";
    }
  }
  return html + "</ul></body></html>";
}

// When the last URL on the site itself was reported done.
class LastInternalSink final : public events::EventSink {
 public:
  explicit LastInternalSink(std::string origin) : origin_(std::move(origin)) {}
  void emit(events::CrawlEvent event) override {
    const auto* urls = std::get_if<events::CrawlEvent::Urls>(&event.kind);
    if (urls == nullptr) return;
    for (const events::UrlDone& u : urls->urls) {
      if (!u.url.starts_with(origin_)) continue;
      std::lock_guard lock(mu_);
      last_ = Clock::now();
    }
  }
  Clock::time_point last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  const std::string origin_;
  std::mutex mu_;
  Clock::time_point last_{};
};

struct Run {
  double wall_s = 0, cpu_s = 0, last_internal_s = 0;
  std::uint64_t crawled = 0;
};

// The resolver alone: kDeadHosts names that do not resolve, `at_once` at a time.
double resolver_seconds(std::size_t at_once) {
  std::atomic<int> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < at_once; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < kDeadHosts; i = next++) {
        const std::string name = "probe" + std::to_string(i) + ".invalid";
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(name.c_str(), "80", &hints, &found) == 0) ::freeaddrinfo(found);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The crawl's resolver failing `names` names that do not resolve
// (<stem><i>.<tld>), looked up as a page's links are: all started, then
// each waited for. No servers: the system's.
double own_resolver_s(std::vector<std::string> servers, const std::string& stem, const std::string& tld, int names) {
  auto resolver = crawler::resolver::Resolver::create({.servers = std::move(servers)});
  if (!resolver.has_value()) {
    std::fprintf(stderr, "resolver: %s\n", resolver.error().chain().c_str());
    return -1;
  }
  const auto name = [&](int i) { return stem + std::to_string(i) + "." + tld; };
  const auto start = Clock::now();
  for (int i = 0; i < names; ++i) (*resolver)->prefetch(name(i));
  for (int i = 0; i < names; ++i) {
    if ((*resolver)->resolve(name(i), Clock::now() + std::chrono::seconds(30)).ok()) {
      std::fprintf(stderr, "%s resolved\n", name(i).c_str());
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

Run crawl(bool dead_links) {
  pagewick_test::TestServer server;
  server.on(pagewick_test::Route{"/", "", true}, [dead_links](const pagewick_test::Request& r) {
    int i = 0;
    if (r.path.starts_with("/p/")) {
      try {
        i = std::stoi(r.path.substr(3));
      } catch (...) {
        i = -1;
      }
    } else if (r.path != "/") {
      i = -1;
    }
    if (i < 0 || i >= kPages) return pagewick_test::Response::html("<html>not here</html>", 404);
    return pagewick_test::Response::html(page(i, dead_links));
  });
  pagewick_test::TempDir dir;
  config::CrawlConfig c;
  c.start_urls = {server.url("/")};
  auto sink = std::make_shared<LastInternalSink>(server.url("/"));
  const double cpu = cpu_seconds();
  const auto start = Clock::now();
  auto outcome = pipeline::run(c, dir.crawl_file(), sink, crawler::CrawlControl());
  Run run;
  run.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  run.last_internal_s = std::chrono::duration<double>(sink->last() - start).count();
  run.cpu_s = cpu_seconds() - cpu;
  if (!outcome.has_value()) {
    std::fprintf(stderr, "crawl failed: %s\n", outcome.error().chain().c_str());
    return run;
  }
  run.crawled = outcome->crawled;
  return run;
}

}  // namespace

int main() {
  std::printf("load average before: %s\n", load_average().c_str());
  const Run base = crawl(false);
  const Run dead = crawl(true);
  std::printf("crawled %llu URLs without dead links, %llu with them; load average after: %s\n",
              static_cast<unsigned long long>(base.crawled), static_cast<unsigned long long>(dead.crawled),
              load_average().c_str());
  pagewick_bench::report("crawl_dead_external_hosts_base_s", base.wall_s, "s");
  pagewick_bench::report("crawl_dead_external_hosts_s", dead.wall_s, "s");
  pagewick_bench::report("crawl_dead_external_hosts_ratio", base.wall_s > 0 ? dead.wall_s / base.wall_s : 0, "x");
  pagewick_bench::report("crawl_dead_external_hosts_base_cpu_s", base.cpu_s, "s");
  pagewick_bench::report("crawl_dead_external_hosts_cpu_s", dead.cpu_s, "s");
  pagewick_bench::report("crawl_dead_external_hosts_base_last_page_s", base.last_internal_s, "s");
  pagewick_bench::report("crawl_dead_external_hosts_last_page_s", dead.last_internal_s, "s");
  // The crawl's resolver alone on the system's servers, as many names: what
  // the crawl with dead hosts cannot go below on this machine (a resolver
  // that limits its rate fails the names past its burst at that rate). After
  // a pause in which such a limit's allowance comes back.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  pagewick_bench::report("dead_hosts_own_resolver_alone_s", own_resolver_s({}, "alone", "invalid", kDeadHosts), "s");
  // The default configuration's external share: half of its slots.
  const std::size_t share = std::max<std::size_t>(1, config::CrawlConfig{}.concurrency / 2);
  pagewick_bench::report("dead_hosts_resolver_alone_s", resolver_seconds(share), "s");
  pagewick_test::DnsServer dropping;
  pagewick_bench::report("dns_dropping_resolver_59_dead_hosts_s",
                         own_resolver_s({dropping.address()}, "dropped", "test", 59), "s");
  return 0;
}
