// The commands through the transport on a generated 100,000-URL crawl: a grid
// page, a tab's filter counts, the summary, a URL's detail, a CSV export of
// the internal tab, and a trivial command's latency while four XLSX exports
// run. Prints "bench <name> <value> <unit>" lines.
//
// PW_GRID_BENCH_FILE names a crawl file to reuse (made by the grid bench).

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"
#include "ipc/auth.h"
#include "ipc/event_hub.h"
#include "ipc/server.h"
#include "support/crawl_gen.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr std::int64_t kUrls = 100000;

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class Client {
 public:
  Client(int port, std::string token) : port_(port), token_(std::move(token)) {}
  // The answer's body; exits on a failed call, since every figure after it
  // would be meaningless.
  Json call(const std::string& name, const Json& args) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::minutes(10));
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    c.set_default_headers({{"Authorization", "Bearer " + token_},
                           {"Origin", "http://" + host},
                           {"X-Pagewick", "1"}});
    auto res = c.Post("/ipc/" + name, args.dump(), "application/json");
    if (!res || res->status != 200) {
      std::fprintf(stderr, "%s failed: %s\n", name.c_str(), res ? res->body.c_str() : "no answer");
      std::exit(1);
    }
    return Json::parse(res->body);
  }

 private:
  int port_;
  std::string token_;
};

template <class F>
double median_ms(int runs, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main() {
  pagewick_test::TempDir dir;
  const char* keep = std::getenv("PW_GRID_BENCH_FILE");
  const std::filesystem::path path = keep ? std::filesystem::path(keep) : dir.crawl_file("commands");
  if (!keep || !std::filesystem::exists(path)) {
    auto generated = pagewick_test::generate_crawl(path, {.urls = kUrls, .links_per_page = 40});
    if (!generated.has_value()) {
      std::fprintf(stderr, "generating the crawl: %s\n", generated.error().chain().c_str());
      return 1;
    }
  }

  auto state = pagewick_service::state::AppState::create();
  pagewick_app::ipc::EventHub hub;
  pagewick_app::ipc::ServerOptions options;
  options.token = pagewick_app::ipc::make_token().value();
  options.commands = pagewick_app::commands::make_handler(state);
  const std::string token = options.token;
  auto server = pagewick_app::ipc::IpcServer::start(std::move(options), hub);
  if (!server.has_value()) {
    std::fprintf(stderr, "starting the server: %s\n", server.error().chain().c_str());
    return 1;
  }
  const Client client((*server)->port(), token);

  const std::string handle = client.call("open_crawl", {{"path", path.string()}})["handle"];
  const Json page_args = {{"handle", handle}, {"spec", {{"tab", "internal"}, {"offset", 0}, {"limit", 200}}}};
  client.call("query_urls", page_args);  // warm the page cache
  std::printf("bench cmd_query_rows_ms %.1f ms\n", median_ms(15, [&] { client.call("query_urls", page_args); }));
  std::printf("bench cmd_tab_info_ms %.1f ms\n",
              median_ms(5, [&] { client.call("get_tab_info", {{"handle", handle}, {"tab", "internal"}}); }));
  std::printf("bench cmd_summary_ms %.1f ms\n",
              median_ms(5, [&] { client.call("get_crawl_summary", {{"handle", handle}}); }));
  std::printf("bench cmd_summary_figures_ms %.1f ms\n",
              median_ms(5, [&] { client.call("get_crawl_summary", {{"handle", handle}, {"figuresOnly", true}}); }));
  // What the workspace reads every 3 s while a crawl runs: the summary's
  // figures with the rail's counts and the grid's first page, no breakdowns.
  const Json refresh_args = {{"handle", handle}, {"figuresOnly", true}, {"view", page_args["spec"]}};
  std::printf("bench cmd_refresh_reading_ms %.1f ms\n",
              median_ms(5, [&] { client.call("get_crawl_summary", refresh_args); }));
  const std::int64_t url_id = client.call("query_urls", page_args)["rows"][0][0];
  std::printf("bench cmd_url_detail_ms %.1f ms\n",
              median_ms(15, [&] { client.call("get_url_detail", {{"handle", handle}, {"urlId", url_id}}); }));

  const auto csv = dir.path() / "internal.csv";
  const double cpu0 = cpu_seconds();
  const auto start = Clock::now();
  const Json exported = client.call("export_data", {{"handle", handle},
                                                    {"target", {{"kind", "tab"}, {"spec", {{"tab", "internal"}}}}},
                                                    {"format", "csv"},
                                                    {"path", csv.string()}});
  std::printf("exported %lld rows\n", static_cast<long long>(exported["rows"].get<std::int64_t>()));
  std::printf("bench cmd_export_csv_100k_s %.2f s\n", std::chrono::duration<double>(Clock::now() - start).count());
  std::printf("bench cmd_export_csv_100k_cpu_s %.2f s\n", cpu_seconds() - cpu0);

  // Four XLSX exports, each on a handle of its own so they do not queue on
  // one connection, while a trivial command is timed.
  std::vector<std::thread> exports;
  for (int i = 0; i < 4; ++i) {
    const std::string h = client.call("open_crawl", {{"path", path.string()}})["handle"];
    exports.emplace_back([&client, h, i, &dir] {
      client.call("export_data", {{"handle", h},
                                  {"target", {{"kind", "tab"}, {"spec", {{"tab", "internal"}}}}},
                                  {"format", "xlsx"},
                                  {"path", (dir.path() / ("x" + std::to_string(i) + ".xlsx")).string()}});
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<double> latencies;
  for (int i = 0; i < 20; ++i) {
    const auto t = Clock::now();
    client.call("running_crawl", Json::object());
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (auto& t : exports) t.join();
  std::sort(latencies.begin(), latencies.end());
  std::printf("bench cmd_short_latency_during_export_ms %.1f ms\n", latencies[latencies.size() / 2]);
  std::printf("bench cmd_short_latency_during_export_max_ms %.1f ms\n", latencies.back());
  (*server)->stop();
  return 0;
}
