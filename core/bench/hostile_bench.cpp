// Memory of one fetch against a host that sends chunked trailer lines for
// ever: the peak growth of the process over its size before the fetch, which
// the header bound keeps near the bound itself (it once grew by about 40 MB
// a second until the time-out).

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "bench_report.h"
#include "bench_system.h"
#include "pagewick_core/crawler/fetcher.h"
#include "support/test_server.h"

int main() {
  using namespace pagewick_core::crawler;
  pagewick_test::TestServer server;
  server.on("/flood", pagewick_test::Response{
                          .raw = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "5\r\nhello\r\n0\r\n",
                          .endless = "X-Trailer: " + std::string(200, 't') + "\r\n",
                          .endless_limit_bytes = std::uint64_t{4} << 30});
  fetcher::Settings settings;
  settings.user_agent = "Pagewick-bench";
  settings.timeout_ms = 20000;
  settings.retries = 0;
  auto made = fetcher::Fetcher::create(std::move(settings), std::make_shared<politeness::Politeness>(4, 0));
  if (!made.has_value()) {
    std::fprintf(stderr, "hostile_bench: %s\n", made.error().chain().c_str());
    return 1;
  }
  const fetcher::Fetcher& f = *made;
  auto url = pagewick_core::url::parse(server.url("/flood"));
  if (!url.has_value()) return 1;

  const double before = pagewick_bench::status_mb("VmRSS:");
  pagewick_bench::reset_peak_rss();
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = f.fetch(*url, false, std::nullopt);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double peak = pagewick_bench::status_mb("VmHWM:");
  std::printf("hostile_bench: trailer flood ended after %.2f s with \"%s\"\n", seconds,
              outcome && outcome->error ? outcome->error->c_str() : "no error");
  pagewick_bench::report("fetch_trailer_flood_peak_mb", peak > before ? peak - before : 0.0, "MB");
  pagewick_bench::report("fetch_trailer_flood_s", seconds, "s");
  return outcome && outcome->error ? 0 : 1;
}
