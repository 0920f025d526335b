// Shell figures: IPC round trip over keep-alive, bus-to-SSE latency, the
// token holder's calls while a stranger holds connections open, the memory of
// a header flood, start to ready line, first contentful paint of the UI in
// headless Chromium, and the idle resident memory of the app.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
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

// Milliseconds since `t` as a fraction, so round trips far below 1 ms keep their digits.
double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Takes the samples by value, so sorting leaves the caller's order alone. The rank is rounded to
// the nearest index: 5 samples at p 0.5 give 0.5 * 4 + 0.5 = 2.5, cut to index 2, the middle one;
// 1,000 samples at 0.99 give index 989. With no samples it returns -1, which is then printed as
// the figure.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// User plus system time of all threads of this process, the in-process server or the
// connection-holding thread included. 1 s and 500,000 us come out as 1500 ms.
double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// CPU time (user and system) of another process, from /proc/<pid>/stat.
double process_cpu_ms(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Searching from the end also copes with a ")" inside the command name.
  const std::size_t close = text.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return -1;
  // Skipping the bracket and the space after it lands on field 3, the process state, which is why
  // the loop below counts from 3.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);  // utime, stime
  }
  // The kernel counts in clock ticks: at 100 ticks a second, 250 ticks are 2500 ms.
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The 1, 5 and 15 minute averages, printed so a reader can tell whether other load on the machine
// coloured the figures.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Runs server, client and event bridge in this one process. The first half times 1,000 calls in a
// row on one connection; the second emits 200 events one by one and times each until the reader
// thread has counted it.
void ipc_and_sse() {
  const std::string token = ipc::make_token().value();
  auto state = pagewick_service::state::AppState::create();
  ipc::EventHub hub;
  ipc::ServerOptions options;
  options.token = token;
  // Echoes the body back, so the round trip measures the transport and not a command's work.
  options.commands = [](const std::string&, const std::string& body) {
    return ipc::IpcReply{200, "application/json", body.empty() ? "null" : body};
  };
  auto server = std::move(*ipc::IpcServer::start(std::move(options), hub));
  // The thread uses `state` and `hub` by reference, so it has to be joined before this function
  // returns.
  std::thread bridge([&] {
    event_bridge(state, [&](std::string_view n, std::string_view j) { hub.publish(n, j); });
  });
  const std::string host = "127.0.0.1:" + std::to_string(server->port());
  const httplib::Headers headers{{"Host", host},
                                 {"Authorization", "Bearer " + token},
                                 {"Origin", "http://" + host},
                                 {"X-Pagewick", "1"}};

  httplib::Client client("127.0.0.1", server->port());
  client.set_keep_alive(true);
  // Without this, small writes could be held back to be merged, and that wait would be counted in
  // the round trip.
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
  // `mu` guards `received` and `open`, which the reader thread writes and this thread waits on.
  std::condition_variable cv;
  int received = 0;
  bool open = false;
  httplib::Client sse("127.0.0.1", server->port());
  sse.set_read_timeout(60, 0);
  std::thread reader([&] {
    std::string buf;
    sse.Get("/events", headers, [&](const char* d, size_t n) {
      // A chunk may end inside an event or hold several, so the bytes gather in `buf` and only
      // frames closed by a blank line are taken out.
      buf.append(d, n);
      std::size_t end;
      std::lock_guard lock(mu);
      while ((end = buf.find("\n\n")) != std::string::npos) {
        // Frames that start with "event:" are counted; any other frame, such as an SSE comment,
        // shows that the stream is up.
        if (buf.rfind("event:", 0) == 0) ++received;
        else open = true;
        buf.erase(0, end + 2);
      }
      cv.notify_all();
      // Returning false makes the client drop the request, so the reader thread ends by itself at
      // the 200th event. The lock is still held for this read.
      return received < 200;
    });
  });
  {
    // Emitting starts once the stream has shown a sign of life, or after 30 s without one, so
    // connection set-up stays out of the first latency.
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
  }
  std::vector<double> latency;
  for (int i = 0; i < 200; ++i) {
    const auto t = Clock::now();
    state.emit("crawl://progress", {{"handle", "crawl-1"}, {"crawled", i}});
    std::unique_lock lock(mu);
    // Event `i` is number i + 1, so for i = 0 this waits until `received` is 1. With one event
    // under way at a time, no latency includes queueing behind another.
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return received > i; })) break;
    latency.push_back(ms_since(t));
  }
  std::printf("bench sse_event_latency_ms %.3f ms\n", percentile(latency, 0.5));
  reader.join();
  // The bridge publishes into the hub until the bus is closed, so its thread is joined last.
  hub.close();
  server->stop();
  state->bus().close();
  bridge.join();
}

// Keeps the app's settings and data under the bench's own folder, away from those of the user who
// runs it.
std::map<std::string, std::string> headless_env(const std::string& home) {
  return {{"HOME", home}, {"XDG_CONFIG_HOME", home + "/config"}, {"XDG_DATA_HOME", home + "/data"},
          {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
}

// The kernel gives the value in kB, so a line with 51200 kB returns 50. Returns -1 if the process
// is gone or the line is absent.
double rss_mb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

// Times five starts one after another, then keeps a sixth instance running for the memory and
// first paint figures. All share one home folder, so only the first start finds it empty.
void process_figures() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char dir[] = "/tmp/pw-shell-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return;
  const std::string home = dir;
  std::vector<double> startup;
  for (int i = 0; i < 5; ++i) {
    // Taken before the process is created, so the figure includes launching the executable.
    const auto t = Clock::now();
    AppProcess app({}, headless_env(home));
    const auto line = app.read_stdout_line(Clock::now() + std::chrono::seconds(60));
    if (!line) break;
    startup.push_back(ms_since(t));
    // Each instance is told to stop and waited for before the next starts, so two never compete
    // for the processor or the shared home.
    app.signal(SIGTERM);
    (void)app.exit_code(Clock::now() + std::chrono::seconds(60));
  }
  std::printf("bench startup_to_ready_ms %.1f ms\n", percentile(startup, 0.5));

  AppProcess app({}, headless_env(home));
  const auto line = app.read_stdout_line(Clock::now() + std::chrono::seconds(60));
  if (!line) return;
  const std::string url = line->substr(line->find("http://"));
  // Lets start-up work settle before the idle memory is read.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("bench app_idle_rss_mb %.1f MB\n", rss_mb(app.pid()));

  std::vector<double> paints;
  for (int i = 0; i < 3; ++i) {
    // Each run is a fresh node process, whose first output line is the paint time in milliseconds.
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

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A process without the token holds `idle` connections that send nothing and
// `slow` ones that send a header byte a second, opening new ones as the app
// closes them, until `stop`.
void hold_connections(int port, int idle, int slow, const std::atomic<bool>& stop, std::atomic<long>& reopened) {
  // One slot per connection, -1 when empty. With 2000 idle and 40 slow, slots 0 to 1999 stay
  // silent and 2000 to 2039 send.
  std::vector<int> fds(static_cast<std::size_t>(idle + slow), -1);
  // Ends inside a header value with no line break, so each "a" sent later lengthens that value and
  // the request head never finishes.
  const std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: ";
  auto last_trickle = Clock::now();
  while (!stop.load()) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] >= 0) continue;
      fds[i] = connect_loopback(port);
      if (fds[i] >= 0 && static_cast<int>(i) >= idle) (void)::send(fds[i], start.data(), start.size(), MSG_NOSIGNAL);
      // Counts every attempt, the first filling of the slots and failed connects included.
      reopened.fetch_add(1);
    }
    std::vector<pollfd> p;
    // `p` keeps the order of `fds`, so one index serves both. poll skips negative descriptors and
    // leaves their `revents` at 0, so empty slots are passed over below.
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    ::poll(p.data(), p.size(), 100);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (p[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
      // 0 means the app closed the connection; an error other than "nothing to read yet" also
      // frees the slot for the next turn. Bytes that did arrive are thrown away.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
    if (Clock::now() - last_trickle >= std::chrono::seconds(1)) {
      last_trickle = Clock::now();
      for (std::size_t i = static_cast<std::size_t>(idle); i < fds.size(); ++i) {
        if (fds[i] >= 0 && ::send(fds[i], "a", 1, MSG_NOSIGNAL) <= 0) {
          ::close(fds[i]);
          fds[i] = -1;
        }
      }
    }
    // Reconnecting is bounded: at most one round of reopening per turn.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

// Lifts the soft limit to 8192 or the hard limit, whichever is lower. The 2,040 held connections
// would not fit under the common default of 1024.
void raise_fd_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 8192) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Against the real executable: the token holder's calls while a stranger
// holds connections open, and the memory a header flood costs.
void attack_figures() {
  // Comes before the app is launched because a child process inherits the limit, and the app needs
  // a descriptor for its end of each connection too.
  raise_fd_limit();
  char dir[] = "/tmp/pw-attack-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return;
  const std::string home = dir;
  AppProcess app({}, headless_env(home));
  const auto line = app.read_stdout_line(Clock::now() + std::chrono::seconds(60));
  if (!line) return;
  const auto ready = pagewick_app_test::parse_ready_line(*line);
  if (!ready) return;
  const std::string host = "127.0.0.1:" + std::to_string(ready->port);
  // "Connection: close" makes each timed call open a connection of its own, so it has to get in
  // beside the held ones. Content-Length 2 matches the body "{}".
  const std::string call = "POST /ipc/get_settings HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                           "\r\nAuthorization: Bearer " + ready->token +
                           "\r\nX-Pagewick: 1\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";

  std::atomic<bool> stop{false};
  std::atomic<long> reopened{0};
  std::thread stranger([&] { hold_connections(ready->port, 2000, 40, stop, reopened); });
  // Gives the other thread time to fill its slots before timing starts.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::vector<double> latency;
  int failed = 0;
  const double cpu0 = cpu_ms();
  const double app_cpu0 = process_cpu_ms(app.pid());
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end) {
    const auto t = Clock::now();
    const auto r = pagewick_app_test::raw_http(ready->port, call, std::chrono::seconds(15));
    // Failed calls are counted apart and add no latency, so the percentiles must be read together
    // with the failure count.
    if (r.status == 200) latency.push_back(ms_since(t));
    else ++failed;
    // Paces from the start of the call: at most 80 calls fit in the 20 s, and one slower than 250
    // ms is followed at once by the next.
    std::this_thread::sleep_until(t + std::chrono::milliseconds(250));
  }
  // Read before the connections are let go, so the app's figure covers the loaded period and not
  // the clean-up.
  const double app_cpu = process_cpu_ms(app.pid()) - app_cpu0;
  stop = true;
  stranger.join();
  std::printf("bench ipc_latency_under_attack_ms_p95 %.1f ms\n", percentile(latency, 0.95));
  std::printf("bench ipc_latency_under_attack_ms_p50 %.1f ms\n", percentile(latency, 0.5));
  std::printf("bench ipc_calls_failed_under_attack %d calls\n", failed);
  std::printf("bench attack_connections_opened %ld connections\n", reopened.load());
  std::printf("bench attack_bench_cpu_ms %.0f ms\n", cpu_ms() - cpu0);
  std::printf("bench attack_app_cpu_ms %.0f ms\n", app_cpu);
  std::printf("load average after the attack: %s\n", load_average().c_str());

  // One connection, 20,000 header lines of 8 kB: the app reads a bounded
  // head and closes; its memory must not follow the flood.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double before = rss_mb(app.pid());
  double peak = before;
  const int fd = connect_loopback(ready->port);
  if (fd >= 0) {
    // The connect may still be under way; writability marks its end.
    pollfd w{fd, POLLOUT, 0};
    ::poll(&w, 1, 5000);
    // Back to blocking, so that sends wait for the app to read. The 10 s send timeout keeps the
    // loop from hanging if the app stops reading but leaves the connection open.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const std::string head = "POST /ipc/get_settings HTTP/1.1\r\nHost: " + host + "\r\n";
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string filler(8000, 'a');
    int sent = 0;
    for (; sent < 20000; ++sent) {
      // About 8,013 bytes a line, so all 20,000 would come to some 160 MB, easily seen if the app
      // kept them.
      const std::string header_line = "X-Flood-" + std::to_string(sent) + ": " + filler + "\r\n";
      // Ends the flood once the app has closed the connection or a send times out. `sent` counts
      // lines the kernel accepted, which can be more than the app read.
      if (::send(fd, header_line.data(), header_line.size(), MSG_NOSIGNAL) <= 0) break;
      if (sent % 500 == 0) peak = std::max(peak, rss_mb(app.pid()));
    }
    peak = std::max(peak, rss_mb(app.pid()));
    ::close(fd);
    std::printf("bench header_flood_lines_taken %d lines\n", sent);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // One more sample after the close catches growth that shows up late. `peak` started at `before`,
  // so the growth is not negative.
  peak = std::max(peak, rss_mb(app.pid()));
  std::printf("bench header_flood_rss_growth_mb %.1f MB\n", peak - before);
  app.signal(SIGTERM);
  (void)app.exit_code(Clock::now() + std::chrono::seconds(60));
  std::filesystem::remove_all(home);
}

}  // namespace

// Runs the groups one after another so that they don't disturb each other's timings. The raised
// descriptor limit stays in force for the last one.
int main() {
  // Keeps lesser log lines from adding output and time to the measured paths.
  pagewick_core::log::install(pagewick_core::log::Filter::parse("pagewick_app=error").value());
  std::printf("load average before: %s\n", load_average().c_str());
  ipc_and_sse();
  attack_figures();
  process_figures();
  return 0;
}
