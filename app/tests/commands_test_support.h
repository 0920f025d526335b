/*
 * Starts the command server in the test process and lets a test act as both command caller and
 * event listener. The constructor links state, hub, session and server, then starts a background
 * thread that reads the event stream. Commands go out as separate HTTP posts, while that thread
 * turns the stream into `Event` records in one list guarded by a mutex. Tests wait on that list or
 * copy it. A separate helper runs an outside program under a time limit.
 */
#pragma once
// The commands through the real transport: the state, the dispatcher's
// handler, the loopback server, the event bridge and one /events stream, as
// the desktop run wires them, in this process. Calls go over HTTP with the
// launch's cookie and headers, as the UI sends them.

#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"
#include "ipc/auth.h"
#include "ipc/event_hub.h"
#include "ipc/server.h"
#include "pagewick_core/platform/process.h"
#include "session.h"
#include "support/temp_dir.h"
#include "support/fixtures.h"

namespace pagewick_app_test {

using Json = nlohmann::ordered_json;

struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
  // Throws on a body that isn't JSON, such as the plain error text of a transport failure.
  Json json() const { return Json::parse(body); }
};

struct Event {
  std::string name;
  Json payload;
};

class CommandHarness {
 public:
  // The stream starts last because it needs `port_`, and because a throw before it then leaves no
  // thread to join.
  explicit CommandHarness(pagewick_app::commands::DispatcherOptions options = {})
      : state_(pagewick_service::state::AppState::create()) {
    state_->set_config_dir(dir_.path() / "config");
    pagewick_app::ipc::ServerOptions server_options;
    server_options.token = token_;
    server_options.commands = pagewick_app::commands::make_handler(state_, options);
    // The last argument bounds how long ending the session waits for a crawl still running.
    session_ = std::make_unique<pagewick_app::DesktopSession>(state_, hub_, std::chrono::milliseconds(30000));
    session_->start_bridge(nullptr);
    auto started = pagewick_app::ipc::IpcServer::start(std::move(server_options), hub_);
    if (!started.has_value()) throw std::runtime_error(started.error().chain());
    // Read the port before the next line moves the server into the session.
    port_ = (*started)->port();
    session_->keep_server(std::move(*started));
    start_event_stream();
  }

  ~CommandHarness() {
    // The order matters: the reader thread sits in its GET until the server goes away, so joining
    // first could block for as long as the stream stays open.
    session_.reset();  // stops a run, the server and the bridge; ends the stream
    if (events_thread_.joinable()) events_thread_.join();
  }

  const std::filesystem::path& dir() const { return dir_.path(); }
  pagewick_service::state::AppState& state() { return state_; }
  int port() const { return port_; }

  Reply call(const std::string& name, const std::string& body = "") {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(std::chrono::minutes(5));
    client.set_default_headers(headers());
    auto res = client.Post("/ipc/" + name, body, "application/json");
    // Status -1 can't be mistaken for an HTTP status; the body carries the reason.
    if (!res) return Reply{-1, "", "transport failed: " + httplib::to_string(res.error())};
    return Reply{res->status, res->get_header_value("Content-Type"), res->body};
  }
  Reply call(const std::string& name, const Json& args) { return call(name, args.dump()); }

  // The result of a call that must succeed.
  Json ok(const std::string& name, const Json& args = Json::object()) {
    Reply r = call(name, args);
    // A failed expectation doesn't stop the test, so the caller goes on with a null Json.
    EXPECT_EQ(r.status, 200) << name << " " << args.dump() << ": " << r.body;
    if (r.status != 200) return Json();
    return r.json();
  }

  // Waits until an event that `match` accepts has arrived (generous
  // deadline); the events so far are kept.
  std::optional<Event> wait_event(const std::function<bool(const Event&)>& match,
                                  std::chrono::seconds deadline = std::chrono::seconds(180)) {
    std::unique_lock lock(events_mu_);
    std::optional<Event> found;
    // Each wake rescans from the oldest event, so one that arrived before the call also counts;
    // use `clear_events` first to wait for a new one. `match` runs with `events_mu_` held and must
    // not call `events` or `clear_events`.
    events_cv_.wait_for(lock, deadline, [&] {
      for (const Event& e : events_) {
        if (match(e)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<Event> wait_event(const std::string& name, const std::string& handle) {
    // The name is compared first, so `value`, which throws on a payload that isn't an object, is
    // reached only for events of that name.
    return wait_event([&](const Event& e) { return e.name == name && e.payload.value("handle", "") == handle; });
  }
  std::vector<Event> events() {
    std::lock_guard lock(events_mu_);
    return events_;
  }
  void clear_events() {
    std::lock_guard lock(events_mu_);
    events_.clear();
  }

 private:
  httplib::Headers headers() const {
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    return {{"Authorization", "Bearer " + token_},
            {"Origin", "http://" + host},
            {"X-Pagewick", "1"}};
  }

  void start_event_stream() {
    std::promise<void> connected;
    auto ready = connected.get_future();
    events_thread_ = std::thread([this, connected = std::move(connected)]() mutable {
      httplib::Client client("127.0.0.1", port_);
      client.set_default_headers(headers());
      client.set_read_timeout(std::chrono::hours(1));
      std::string buffer;
      bool told = false;
      client.Get(
          "/events",
          [&](const httplib::Response&) {
            connected.set_value();
            told = true;
            return true;
          },
          [&](const char* data, size_t n) {
            buffer.append(data, n);
            // A chunk may end mid-frame or hold several. After "event: a\ndata: {}\n\nevent: b",
            // one event `a` is stored and "event: b" stays buffered for the next chunk.
            for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
              std::string frame = buffer.substr(0, end);
              buffer.erase(0, end + 2);
              Event e;
              std::istringstream lines(frame);
              for (std::string line; std::getline(lines, line);) {
                if (line.rfind("event: ", 0) == 0) e.name = line.substr(7);
                // With exceptions off, malformed JSON gives a discarded value instead of throwing
                // out of the thread.
                if (line.rfind("data: ", 0) == 0) e.payload = Json::parse(line.substr(6), nullptr, false);
              }
              if (e.name.empty()) continue;
              std::lock_guard lock(events_mu_);
              events_.push_back(std::move(e));
              events_cv_.notify_all();
            }
            return true;
          });
      // Releases the constructor when no response came; `told` prevents a second `set_value`,
      // which would throw.
      if (!told) connected.set_value();
    });
    ready.wait_for(std::chrono::seconds(30));
  }

  // Declared first, so the folder outlives the state and session that use it.
  pagewick_test::TempDir dir_;
  pagewick_service::state::AppState state_;
  std::string token_ = pagewick_app::ipc::make_token().value();
  pagewick_app::ipc::EventHub hub_;
  std::unique_ptr<pagewick_app::DesktopSession> session_;
  int port_ = 0;
  std::thread events_thread_;
  std::mutex events_mu_;
  std::condition_variable events_cv_;
  std::vector<Event> events_;
};

using pagewick_test::read_file;

// Runs a program to its end (at most two minutes); its exit status, or -1.
inline int run_program(std::vector<std::string> argv, const std::filesystem::path& stderr_path) {
  auto child = pagewick_core::platform::ChildProcess::spawn({std::move(argv), {}, stderr_path});
  if (!child.has_value()) return -1;
  child->wait_for_exit(pagewick_core::platform::ChildProcess::Clock::now() + std::chrono::minutes(2));
  // A child that exits with 3 gives 3; one ended by a signal has no exit status and gives -1.
  int status = child->kill_and_reap();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace pagewick_app_test
