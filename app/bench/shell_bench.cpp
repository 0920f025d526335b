// Shell figures: IPC round trip over keep-alive, bus-to-SSE latency, start
// to ready line, first contentful paint of the UI in headless Chromium, and
// the idle resident memory of the app.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app_process.h"
#include "bridge.h"
#include "ipc/auth.h"
#include "ipc/server.h"
#include "pagewick_core/log.h"

namespace {

using namespace pagewick_app;
using pagewick_app_test::AppProcess;
using pagewick_app_test::Clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

void ipc_and_sse() {
  const std::string token = ipc::make_token().value();
  auto state = pagewick_service::state::AppState::create();
  ipc::EventHub hub;
  ipc::ServerOptions options;
  options.token = token;
  options.commands = [](const std::string&, const std::string& body) {
    return ipc::IpcReply{200, "application/json", body.empty() ? "null" : body};
  };
  auto server = std::move(*ipc::IpcServer::start(std::move(options), hub));
  std::thread bridge([&] {
    event_bridge(state, [&](std::string_view n, std::string_view j) { hub.publish(n, j); });
  });
  const std::string host = "127.0.0.1:" + std::to_string(server->port());
  const httplib::Headers headers{{"Host", host},
                                 {"Cookie", "pagewick_token=" + token},
                                 {"Origin", "http://" + host},
                                 {"X-Pagewick", "1"}};

  httplib::Client client("127.0.0.1", server->port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  std::vector<double> rtt;
  const double cpu0 = cpu_ms();
  for (int i = 0; i < 1000; ++i) {
    const auto t = Clock::now();
    auto r = client.Post("/ipc/ping", headers, "{\"n\":1}", "application/json");
    if (!r || r->status != 200) {
      std::fprintf(stderr, "ipc call failed\n");
      break;
    }
    rtt.push_back(ms_since(t));
  }
  std::printf("bench ipc_roundtrip_ms_p50 %.3f ms\n", percentile(rtt, 0.5));
  std::printf("bench ipc_roundtrip_ms_p99 %.3f ms\n", percentile(rtt, 0.99));
  std::printf("bench ipc_roundtrip_cpu_ms_per_call %.3f ms\n", (cpu_ms() - cpu0) / 1000.0);

  // SSE: one event at a time, publish to receipt.
  std::mutex mu;
  std::condition_variable cv;
  int received = 0;
  bool open = false;
  httplib::Client sse("127.0.0.1", server->port());
  sse.set_read_timeout(60, 0);
  std::thread reader([&] {
    std::string buf;
    sse.Get("/events", headers, [&](const char* d, size_t n) {
      buf.append(d, n);
      std::size_t end;
      std::lock_guard lock(mu);
      while ((end = buf.find("\n\n")) != std::string::npos) {
        if (buf.rfind("event:", 0) == 0) ++received;
        else open = true;
        buf.erase(0, end + 2);
      }
      cv.notify_all();
      return received < 200;
    });
  });
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
  }
  std::vector<double> latency;
  for (int i = 0; i < 200; ++i) {
    const auto t = Clock::now();
    state.emit("crawl://progress", {{"handle", "crawl-1"}, {"crawled", i}});
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return received > i; })) break;
    latency.push_back(ms_since(t));
  }
  std::printf("bench sse_event_latency_ms %.3f ms\n", percentile(latency, 0.5));
  reader.join();
  hub.close();
  server->stop();
  state->bus().close();
  bridge.join();
}

std::map<std::string, std::string> headless_env(const std::string& home) {
  return {{"HOME", home}, {"XDG_CONFIG_HOME", home + "/config"}, {"XDG_DATA_HOME", home + "/data"},
          {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
}

double rss_mb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

void process_figures() {
  char dir[] = "/tmp/pw-shell-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return;
  const std::string home = dir;
  std::vector<double> startup;
  for (int i = 0; i < 5; ++i) {
    const auto t = Clock::now();
    AppProcess app({}, headless_env(home));
    const auto line = app.read_stdout_line(Clock::now() + std::chrono::seconds(60));
    if (!line) break;
    startup.push_back(ms_since(t));
    app.signal(SIGTERM);
    (void)app.exit_code(Clock::now() + std::chrono::seconds(60));
  }
  std::printf("bench startup_to_ready_ms %.1f ms\n", percentile(startup, 0.5));

  AppProcess app({}, headless_env(home));
  const auto line = app.read_stdout_line(Clock::now() + std::chrono::seconds(60));
  if (!line) return;
  const std::string url = line->substr(line->find("http://"));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("bench app_idle_rss_mb %.1f MB\n", rss_mb(app.pid()));

  std::vector<double> paints;
  for (int i = 0; i < 3; ++i) {
    AppProcess node({PW_FIRST_PAINT_SCRIPT, PW_UI_DIR, url}, {}, "/usr/bin/node");
    const auto out = node.read_stdout_line(Clock::now() + std::chrono::seconds(120));
    (void)node.exit_code(Clock::now() + std::chrono::seconds(60));
    if (!out) {
      std::fprintf(stderr, "first paint run failed: %s\n", node.all_stderr().c_str());
      break;
    }
    paints.push_back(std::stod(*out));
  }
  std::printf("bench ui_first_paint_ms %.1f ms\n", percentile(paints, 0.5));
  std::printf("bench app_rss_after_ui_mb %.1f MB\n", rss_mb(app.pid()));
  app.signal(SIGTERM);
  (void)app.exit_code(Clock::now() + std::chrono::seconds(60));
  std::filesystem::remove_all(home);
}

}  // namespace

int main() {
  pagewick_core::log::install(pagewick_core::log::Filter::parse("pagewick_app=error").value());
  ipc_and_sse();
  process_figures();
  return 0;
}
