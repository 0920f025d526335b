#pragma once
// A small Chrome DevTools Protocol client. The browser is started as a child
// process with --remote-debugging-pipe: it reads commands on its descriptor 3
// and writes answers and events on descriptor 4, each message one JSON text
// ended by a NUL byte. No debugging port is opened.
//
// Thread-safe: any thread may call(), subscribe() and close() on a shared
// Browser at the same time. One reader thread per browser takes the answers
// and events off the pipe; event handlers run on it.
//
// Every wait has a deadline: a command gets no answer → its call fails at the
// deadline; the browser exits or crashes → every pending and later call fails
// at once with "browser connection closed".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pagewick_core/error.h"

namespace pagewick_core::crawler::devtools {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct LaunchOptions {
  std::filesystem::path executable;
  bool headless = true;
  int window_width = 1366;
  int window_height = 900;
  // Appended after the client's own switches.
  std::vector<std::string> extra_args;
  std::chrono::milliseconds launch_timeout{30000};
  // The deadline of a call that names none.
  std::chrono::milliseconds request_timeout{30000};
  // Longest message taken from the browser; a longer one is dropped and the
  // call it answers fails.
  std::size_t max_message_bytes = std::size_t{64} << 20;
};

// Refuses options the client cannot start a browser with (no executable, a
// window or a time-out that is not positive); the message names the setting.
Status validate(const LaunchOptions& options);

// One tab, attached in flat mode: its commands carry the session id.
struct Page {
  std::string target_id;
  std::string session_id;
};

class Browser : public std::enable_shared_from_this<Browser> {
 public:
  // Called with each event's params; with nullptr once, when the connection
  // closes. Runs on the reader thread: it must be short and must not call
  // into the browser.
  using EventHandler = std::function<void(const Json* params)>;

  // Ends its event delivery when destroyed; a handler running at that moment
  // is waited for, so what it captured may be released afterwards.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();
    void reset();

   private:
    friend class Browser;
    Subscription(std::shared_ptr<Browser> browser, std::uint64_t id)
        : browser_(std::move(browser)), id_(id) {}
    std::shared_ptr<Browser> browser_;
    std::uint64_t id_ = 0;
  };

  // Starts the browser in a fresh temporary profile (removed by close) and
  // waits, within the launch time-out, until it answers "Browser.getVersion".
  // Fails when it cannot be started or does not answer; the error then quotes
  // the end of what the browser wrote on its standard error.
  static Result<std::shared_ptr<Browser>> launch(const LaunchOptions& options);

  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  ~Browser();

  // Sends one command (to the browser, or to a tab's session) and waits for
  // its answer until the request time-out or the given deadline. An error
  // answer fails with "<method>: <the browser's message>".
  Result<Json> call(std::string_view method, Json params = Json::object(),
                    std::string_view session_id = {});
  Result<Json> call_until(Clock::time_point deadline, std::string_view method,
                          Json params = Json::object(), std::string_view session_id = {});

  // Delivers the events of one method on one session ("" for the browser's own).
  Subscription subscribe(std::string session_id, std::string method, EventHandler handler);

  // Opens a tab at the URL and attaches to it.
  Result<Page> open_page(std::string_view url);

  // Ends the browser: "Browser.close", a short wait for the process to exit,
  // then SIGKILL to its whole process group, reaping, and removal of the
  // profile folder. Never fails; later calls do nothing.
  void close();
  // Ends a browser that answers nothing (stopped, wedged): as close(), but
  // SIGKILL at once, without asking it or waiting for it to exit.
  void kill();

  bool connected() const;
  int pid() const;
  std::chrono::milliseconds request_timeout() const;

 private:
  struct Impl;
  explicit Browser(std::unique_ptr<Impl> impl);
  void unsubscribe(std::uint64_t id);
  // close() when `ask`, else kill().
  void end(bool ask);
  std::unique_ptr<Impl> impl_;
};

// Waits for the first event of one method on one session that arrives after
// its construction. Create it before sending the command that causes the event.
class EventWaiter {
 public:
  EventWaiter(Browser& browser, std::string session_id, std::string method);
  // The event's params; fails when the deadline passes or the connection closes.
  Result<Json> wait_until(Clock::time_point deadline);

 private:
  struct State;
  std::shared_ptr<State> state_;
  Browser::Subscription subscription_;
};

// JSON access that never throws: the member when the value is an object that
// has it, else nullptr; and the text of a string member.
const Json* member(const Json& value, std::string_view key);
std::optional<std::string> string_member(const Json& value, std::string_view key);

}  // namespace pagewick_core::crawler::devtools
