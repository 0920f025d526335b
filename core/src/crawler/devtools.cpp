/*
 * Runs a browser as a child process and speaks the DevTools protocol with it over a socket pair,
 * as JSON messages that each end in a NUL byte. A call registers a promise under a fresh id,
 * writes its message on the caller's own thread and waits until a deadline. One reader thread cuts
 * the incoming bytes into messages, settles the promise with the matching id, or passes an event
 * to its subscribers. When the stream ends, that thread fails the calls still open and hands
 * subscribers a null pointer. Ending the browser stops the process first, then the reader, and
 * removes the profile folder last.
 */
#include "pagewick_core/crawler/devtools.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "pagewick_core/log.h"
#include "pagewick_core/platform/process.h"

namespace pagewick_core::crawler::devtools {
namespace {

using namespace std::chrono_literals;

constexpr auto kCloseAnswerWait = 3s;   // for the answer to "Browser.close"
constexpr auto kExitWait = 5s;          // for the process to end by itself afterwards
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kIdHeadBytes = 64;  // enough to read the id of a dropped answer
constexpr std::size_t kStderrTailBytes = 4096;
// The pipe descriptors the browser expects, and where our copies may not sit.
constexpr int kBrowserReadFd = 3;
constexpr int kBrowserWriteFd = 4;
// Copying onto descriptor 3 or 4 closes whatever was open there, so the source descriptor has to
// have a higher number than both.
constexpr int kFirstFreeFd = 10;

std::shared_ptr<spdlog::logger> logger() { return log::get("pagewick_core::crawler::devtools"); }

std::string errno_text() { return std::strerror(errno); }

void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// Removes a folder tree when it goes out of scope, unless released.
struct TempDir {
  std::filesystem::path path;
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path release() { return std::exchange(path, {}); }
};

// Lets unique_ptr own a descriptor through a heap int. Storing -1 in that int gives the descriptor
// away: the int is still freed but nothing is closed.
struct FdCloser {
  void operator()(int* fd) const {
    if (*fd >= 0) ::close(*fd);
    delete fd;
  }
};

Result<std::filesystem::path> make_temp_dir() {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // mkdtemp replaces the X characters in place, so after success this same string holds the real
  // path of the new folder.
  std::string pattern = (base / "pagewick-browser-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Error::io("creating a browser profile folder in " + base.string() + ": " + errno_text());
  }
  return std::filesystem::path(pattern);
}

// The last lines the browser wrote on its standard error, for launch errors.
std::string stderr_tail(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  // tellg gives -1 on failure, which the max turns into size 0.
  const auto size = static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg()));
  // A log of 10000 bytes is read from offset 5904. The first line of the tail may therefore be
  // cut, which matters only when it is among the last three.
  const auto start = size > kStderrTailBytes ? size - kStderrTailBytes : 0;
  in.seekg(static_cast<std::streamoff>(start));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    pos = end + 1;
  }
  std::string out;
  const std::size_t first = lines.size() > 3 ? lines.size() - 3 : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (!out.empty()) out += " | ";
    out += lines[i];
  }
  return out;
}

// The id of an answer from the first bytes of its text ({"id":12,...}), which
// is how the browser writes answers; used when the whole text cannot be read.
std::optional<std::int64_t> leading_id(std::string_view head) {
  constexpr std::string_view kPrefix = "{\"id\":";
  if (head.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  head.remove_prefix(kPrefix.size());
  std::int64_t id = 0;
  std::size_t digits = 0;
  // Eighteen digits at most fit an int64 without overflow. For {"id":12, the id goes 0, 1, 12 and
  // the loop stops at the comma with digits at 2.
  while (digits < head.size() && digits < 18 && head[digits] >= '0' && head[digits] <= '9') {
    id = id * 10 + (head[digits] - '0');
    ++digits;
  }
  // A number that runs to the end of the head may have lost digits: {"id":12 could be the start of
  // 123. Only a comma or closing brace proves that it is complete.
  if (digits == 0 || digits == head.size() || (head[digits] != ',' && head[digits] != '}')) {
    return std::nullopt;
  }
  return id;
}

// JSON output escapes control characters, so the text holds no raw NUL and the one appended by
// call_until is the only terminator.
std::string dump(const Json& value) {
  // Replacing invalid UTF-8 keeps a hostile text from throwing here.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// The pointer refers into value and is good only while value lives unchanged. Null covers both a
// missing key and a value that is not an object.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

Status validate(const LaunchOptions& options) {
  if (options.executable.empty()) return Error::invalid("no browser executable given");
  if (options.window_width <= 0 || options.window_height <= 0) {
    return Error::invalid("window size must be positive");
  }
  if (options.launch_timeout <= 0ms) return Error::invalid("launch time-out must be positive");
  if (options.request_timeout <= 0ms) return Error::invalid("request time-out must be positive");
  // The smallest limit accepted is one receive chunk, 65536 bytes.
  if (options.max_message_bytes < kReadChunk) return Error::invalid("message size limit too small");
  return ok();
}

// State shared by the calling threads and the reader thread. Each mutex guards its own group of
// fields. end() holds close_mu while it takes mu and write_mu through its last call, so code
// holding either of those must not go on to take close_mu.
struct Browser::Impl {
  // A call waiting for its answer. Whoever takes the entry out of the map decides the outcome:
  // answer() and disconnect() settle the promise, while a caller that gave up simply erases it.
  struct Pending {
    std::string method;
    std::promise<Result<Json>> promise;
  };
  // An event goes to a handler only if both method and session match. An empty session_id matches
  // events that carry no sessionId.
  struct Sub {
    std::uint64_t id;
    std::string session_id;
    std::string method;
    EventHandler handler;
  };

  LaunchOptions options;
  std::filesystem::path temp_dir;
  int sock = -1;  // our end of the socket pair; closed by close()
  std::thread reader;

  std::mutex mu;
  bool connected = true;                           // guarded by mu
  std::int64_t next_id = 1;                        // guarded by mu
  std::unordered_map<std::int64_t, Pending> pending;  // guarded by mu

  // Timed, so that a caller queued behind a slow writer still gives up at its own deadline.
  std::timed_mutex write_mu;  // one message on the socket at a time

  std::mutex subs_mu;  // also held while handlers run
  std::vector<Sub> subs;         // guarded by subs_mu
  std::uint64_t next_sub = 1;    // guarded by subs_mu
  // Kept apart from connected because it has to change under the same lock as subs, so that a late
  // subscriber cannot miss the end.
  bool subs_closed = false;      // guarded by subs_mu

  std::mutex close_mu;
  bool closed = false;                  // guarded by close_mu
  std::optional<platform::ChildProcess> process;  // guarded by close_mu

  void read_loop();
  void dispatch(std::string& text, std::string_view head_if_dropped, std::string_view why);
  void answer(std::int64_t id, Result<Json> outcome);
  void disconnect();
  Status write_all(std::string_view data, Clock::time_point deadline);
};

// Body of the reader thread. One receive may hold several messages or only part of one, so message
// carries the unfinished text over to the next round. A message beyond the size limit is skipped
// up to its NUL, keeping just its head, and the messages after it are read as usual.
void Browser::Impl::read_loop() {
  std::vector<char> buf(kReadChunk);
  std::string message;
  std::string head;  // the first bytes of a message being dropped
  bool dropping = false;
  for (;;) {
    const ssize_t n = ::recv(sock, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the browser's end is closed or that shutdown() was called on ours. An
    // unfinished message is discarded.
    if (n <= 0) break;
    std::string_view data(buf.data(), static_cast<std::size_t>(n));
    while (!data.empty()) {
      const auto nul = data.find('\0');
      // Without a NUL, data.find gives npos and the piece is all the remaining data.
      const auto piece = data.substr(0, nul);
      // With a limit of 100000, 65536 bytes held and a piece of 40000 make 105536, so dropping
      // starts before the piece is appended.
      if (!dropping && message.size() + piece.size() > options.max_message_bytes) {
        dropping = true;
        head = message.substr(0, kIdHeadBytes);
        message.clear();
        // clear() keeps the capacity, while swapping with an empty string gives the memory back.
        std::string().swap(message);
      }
      if (dropping) {
        // The head can still be short when dropping starts. If 10 bytes were held, 54 more are
        // taken from this piece.
        if (head.size() < kIdHeadBytes) head.append(piece.substr(0, kIdHeadBytes - head.size()));
      } else {
        message.append(piece);
      }
      if (nul == std::string_view::npos) break;
      if (dropping) {
        dispatch(message, head, "answer larger than " + std::to_string(options.max_message_bytes) + " bytes");
      } else {
        dispatch(message, {}, {});
      }
      dropping = false;
      head.clear();
      // A buffer of up to 1 MiB is reused for the next message; a bigger one is freed so that one
      // large answer does not pin its memory.
      if (message.capacity() > (std::size_t{1} << 20)) {
        std::string().swap(message);
      } else {
        message.clear();
      }
      data.remove_prefix(nul + 1);
    }
  }
  disconnect();
}

// Runs on the reader thread. A non-empty why marks a message that was dropped for its size, with
// text empty and only the head to read an id from. Otherwise text is parsed here, with exceptions
// turned off.
void Browser::Impl::dispatch(std::string& text, std::string_view dropped_head, std::string_view why) {
  Json msg;
  std::string reason(why);
  if (reason.empty()) {
    msg = Json::parse(text, nullptr, false);
    if (msg.is_discarded()) reason = "unreadable answer";
  }
  if (!reason.empty()) {
    // Fail the call at once rather than at its deadline.
    const auto id = leading_id(dropped_head.empty() ? std::string_view(text) : dropped_head);
    logger()->debug("dropping a DevTools message: {}", reason);
    // Without a readable id there is no call to fail, so a caller waiting for this answer runs
    // into its deadline.
    if (id) answer(*id, Error::network(reason));
    return;
  }

  if (const Json* id = member(msg, "id"); id != nullptr && id->is_number_integer()) {
    if (const Json* error = member(msg, "error"); error != nullptr) {
      answer(id->get<std::int64_t>(),
             Error::network(string_member(*error, "message").value_or("error without a message")));
    } else {
      // An answer with neither error nor result counts as success with an empty object. The result
      // is moved out of msg, which spares a copy of large answers.
      Json* result = msg.is_object() && msg.contains("result") ? &msg["result"] : nullptr;
      answer(id->get<std::int64_t>(), result != nullptr ? std::move(*result) : Json::object());
    }
    return;
  }

  auto method = string_member(msg, "method");
  if (!method) return;
  const std::string session = string_member(msg, "sessionId").value_or("");
  // Handlers take a null pointer to mean that the connection ended, so an event without params
  // passes this empty object instead.
  static const Json kNoParams = Json::object();
  const Json* params = member(msg, "params");
  // The lock stays held while handlers run, so a handler must not subscribe or unsubscribe: it
  // would wait for a mutex its own thread holds. Slow handlers also hold up every answer, since
  // this is the only reading thread.
  std::lock_guard lock(subs_mu);
  for (auto& sub : subs) {
    if (sub.method == *method && sub.session_id == session) sub.handler(params ? params : &kNoParams);
  }
}

// The entry leaves the map under the lock, and the promise is settled after the lock is released,
// so the woken caller does not run into mu. Removing it first also means that a second answer with
// the same id finds nothing.
void Browser::Impl::answer(std::int64_t id, Result<Json> outcome) {
  Pending p;
  {
    std::lock_guard lock(mu);
    auto it = pending.find(id);
    if (it == pending.end()) return;  // its caller gave up
    p = std::move(it->second);
    pending.erase(it);
  }
  if (!outcome.has_value()) {
    p.promise.set_value(std::move(outcome).error().context(p.method));
  } else {
    p.promise.set_value(std::move(outcome));
  }
}

// Last act of the reader thread. Clearing connected and taking the open calls happen under one
// lock, and call_until checks the flag under that same lock. No call can slip in between and be
// left without an outcome.
void Browser::Impl::disconnect() {
  std::unordered_map<std::int64_t, Pending> orphans;
  {
    std::lock_guard lock(mu);
    connected = false;
    orphans.swap(pending);
  }
  for (auto& [id, p] : orphans) {
    p.promise.set_value(Error::network("browser connection closed").context(p.method));
  }
  std::lock_guard lock(subs_mu);
  // Set under the lock that covers the handler loop. A subscriber is either in the list and told
  // here, or comes later and is told by subscribe().
  subs_closed = true;
  for (auto& sub : subs) sub.handler(nullptr);
}

// Sends the whole text or fails, with the deadline covering both the wait for the lock and the
// sending.
Status Browser::Impl::write_all(std::string_view data, Clock::time_point deadline) {
  std::unique_lock lock(write_mu, std::defer_lock);
  if (!lock.try_lock_until(deadline)) return Error::network("no answer in time");
  std::size_t done = 0;
  while (done < data.size()) {
#if defined(MSG_NOSIGNAL)
    // MSG_DONTWAIT makes a full buffer return EAGAIN, so the wait happens in poll, which takes a
    // time-out. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE
    // that could end the process.
    constexpr int kFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
    constexpr int kFlags = MSG_DONTWAIT;  // SO_NOSIGPIPE is set on the socket
#endif
    const ssize_t n = ::send(sock, data.data() + done, data.size() - done, kFlags);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{sock, POLLOUT, 0};
      if (left > 0ms && ::poll(&p, 1, static_cast<int>(left.count())) >= 0) continue;
      // The browser stopped reading. Half a message would corrupt the stream,
      // so the connection ends here.
      if (done > 0) ::shutdown(sock, SHUT_RDWR);
      // If no byte went out, the stream is still whole and other calls can go on using it.
      return Error::network("no answer in time");
    }
    return Error::network("browser connection closed");
  }
  return ok();
}

Browser::Browser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Browser::~Browser() { close(); }

// Until the Browser object exists, early returns clean up through TempDir and the two FdClosers.
// From then on the descriptor, folder and process belong to Impl, and close() releases them.
Result<std::shared_ptr<Browser>> Browser::launch(const LaunchOptions& options) {
  PW_TRY_VOID(validate(options), "browser configuration");
  PW_TRY(auto temp_path, make_temp_dir(), "");
  TempDir temp_dir{temp_path};

  int pair[2];
  // A stream socket pair carries data both ways, so a single child end can serve as the browser's
  // read and write descriptors.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
    return Error::io("creating the DevTools pipe: " + errno_text());
  }
  // Close-on-exec keeps these descriptors out of unrelated child processes. A stray copy of the
  // browser's end would hold the stream open after the browser is gone.
  set_cloexec(pair[0]);
  set_cloexec(pair[1]);
  // The child's end moves above the slots it is copied to, see SpawnOptions.
  std::unique_ptr<int, FdCloser> child_end(new int(::fcntl(pair[1], F_DUPFD_CLOEXEC, kFirstFreeFd)));
  ::close(pair[1]);
  std::unique_ptr<int, FdCloser> our_end(new int(pair[0]));
  if (*child_end < 0) {
    return Error::io("creating the DevTools pipe: " + errno_text());
  }
#if defined(SO_NOSIGPIPE)
  int one = 1;
  ::setsockopt(*our_end, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif

  const auto profile = temp_path / "profile";
  std::vector<std::string> argv = {
      options.executable.string(),
      "--remote-debugging-pipe",
      "--user-data-dir=" + profile.string(),
      "--window-size=" + std::to_string(options.window_width) + "," +
          std::to_string(options.window_height),
      // Without these a closed network makes the browser stall on its own
      // background requests.
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-quic",
  };
  if (options.headless) argv.emplace_back("--headless");
  if (platform::running_as_root()) {
    // The browser refuses to start as root with its sandbox on.
    logger()->info("running as root: starting the browser without its sandbox");
    argv.emplace_back("--no-sandbox");
  }
  argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
  argv.emplace_back("about:blank");  // the first tab, instead of a start page

  platform::SpawnOptions spawn;
  spawn.argv = std::move(argv);
  spawn.fds = {{*child_end, kBrowserReadFd}, {*child_end, kBrowserWriteFd}};
  spawn.stderr_path = temp_path / "stderr.log";
  auto process = platform::ChildProcess::spawn(spawn);
  // Our copy of the child's end must go, or recv would never report the end of the stream when the
  // browser exits.
  child_end.reset();
  if (!process.has_value()) return std::move(process).error();

  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->temp_dir = temp_dir.release();
  impl->sock = *our_end;
  *our_end = -1;
  impl->process.emplace(std::move(process).value());
  std::shared_ptr<Browser> browser(new Browser(std::move(impl)));
  Impl* raw = browser->impl_.get();
  raw->reader = std::thread([raw] { raw->read_loop(); });

  // Doubles as the readiness check: the message waits in the socket until the browser reads it,
  // and the launch time-out bounds the whole start.
  auto version = browser->call_until(Clock::now() + options.launch_timeout, "Browser.getVersion");
  if (!version.has_value()) {
    // Has to be read before close(), which deletes the folder holding this log.
    const std::string tail = stderr_tail(temp_path / "stderr.log");
    browser->close();
    std::string message = "the browser gave no DevTools answer (" + version.error().chain() + ")";
    if (!tail.empty()) message += "; it wrote: " + tail;
    return Error::network(std::move(message));
  }
  logger()->debug("browser {} started, pid {}", string_member(*version, "product").value_or("?"),
                  browser->pid());
  return browser;
}

Result<Json> Browser::call(std::string_view method, Json params, std::string_view session_id) {
  return call_until(Clock::now() + impl_->options.request_timeout, method, std::move(params), session_id);
}

// Registers the call before writing it, since the answer may arrive before write_all returns. The
// future is taken under the lock because the reader may move the entry away as soon as the lock is
// released.
Result<Json> Browser::call_until(Clock::time_point deadline, std::string_view method, Json params,
                                 std::string_view session_id) {
  std::int64_t id = 0;
  std::future<Result<Json>> answer;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->connected) return Error::network("browser connection closed").context(std::string(method));
    id = impl_->next_id++;
    auto& p = impl_->pending[id];
    p.method = method;
    answer = p.promise.get_future();
  }
  Json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session_id.empty()) message["sessionId"] = session_id;
  std::string text = dump(message);
  // Frees the JSON tree, whose params may be large, before the wait begins.
  message = Json();
  text.push_back('\0');

  // True means that the entry was still ours and no one will settle the promise. False means that
  // the reader has taken it and has settled it or is about to, so answer.get() returns soon.
  auto forget = [&] {
    std::lock_guard lock(impl_->mu);
    return impl_->pending.erase(id) > 0;
  };
  if (auto written = impl_->write_all(text, deadline); !written.has_value()) {
    // The reader may have failed the call meanwhile; either way it is over.
    if (forget()) return std::move(written).error().context(std::string(method));
    return answer.get();
  }
  if (answer.wait_until(deadline) != std::future_status::ready) {
    if (forget()) return Error::network("no answer in time").context(std::string(method));
  }
  return answer.get();
}

// After the connection has ended, the handler gets its null pointer right here, on the caller's
// thread, and the returned subscription is empty. A live subscription holds a shared pointer and
// so keeps the browser running.
Browser::Subscription Browser::subscribe(std::string session_id, std::string method, EventHandler handler) {
  std::lock_guard lock(impl_->subs_mu);
  if (impl_->subs_closed) {
    handler(nullptr);
    return {};
  }
  const auto id = impl_->next_sub++;
  impl_->subs.push_back({id, std::move(session_id), std::move(method), std::move(handler)});
  return Subscription(shared_from_this(), id);
}

// Handlers run under the same lock, so once this returns the handler is not running and will not
// be called again.
void Browser::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(impl_->subs_mu);
  std::erase_if(impl_->subs, [id](const Impl::Sub& s) { return s.id == id; });
}

Result<Page> Browser::open_page(std::string_view url) {
  PW_TRY(auto created, call("Target.createTarget", {{"url", url}}), "");
  auto target_id = string_member(created, "targetId");
  if (!target_id) return Error::network("Target.createTarget: no target id in the answer");
  // With flatten, the tab's messages travel on this same connection, marked with the session id
  // that dispatch() compares.
  auto attached = call("Target.attachToTarget", {{"targetId", *target_id}, {"flatten", true}});
  auto session_id = attached.has_value() ? string_member(*attached, "sessionId") : std::nullopt;
  // Covers a failed call as well as an answer without the id. The tab already exists by now, so it
  // is closed rather than left open with no owner.
  if (!session_id) {
    (void)call("Target.closeTarget", {{"targetId", *target_id}});
    if (!attached.has_value()) return std::move(attached).error();
    return Error::network("Target.attachToTarget: no session id in the answer");
  }
  return Page{std::move(*target_id), std::move(*session_id)};
}

void Browser::close() { end(true); }

void Browser::kill() { end(false); }

// Only the first call does the work. close_mu is held to the end, so a second caller returns after
// everything is torn down. It joins the reader thread, so it must not be called from an event
// handler, which runs on that thread.
void Browser::end(bool ask) {
  std::lock_guard lock(impl_->close_mu);
  if (impl_->closed) return;
  impl_->closed = true;
  if (ask && connected()) {
    (void)call_until(Clock::now() + std::min<Clock::duration>(impl_->options.request_timeout, kCloseAnswerWait),
                     "Browser.close");
  }
  if (impl_->process) {
    // Asking first lets the browser shut down in its own way; kill() skips both the question and
    // this wait.
    if (ask && !impl_->process->wait_for_exit(Clock::now() + kExitWait)) {
      logger()->warn("browser pid {} did not exit after Browser.close; killing it", impl_->process->pid());
    }
    // Also ends helper processes the browser left behind.
    impl_->process->kill_and_reap();
  }
  // Wakes a reader blocked in recv. The descriptor is closed only after the join, because its
  // number could otherwise be reused while the reader still receives on it.
  if (impl_->sock >= 0) ::shutdown(impl_->sock, SHUT_RDWR);
  if (impl_->reader.joinable()) impl_->reader.join();
  if (impl_->sock >= 0) ::close(impl_->sock);
  impl_->sock = -1;
  std::error_code ec;
  if (!impl_->temp_dir.empty()) std::filesystem::remove_all(impl_->temp_dir, ec);
}

bool Browser::connected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connected;
}

// Shares close_mu with end(), so it blocks while the browser is being closed.
int Browser::pid() const {
  std::lock_guard lock(impl_->close_mu);
  return impl_->process ? impl_->process->pid() : -1;
}

std::chrono::milliseconds Browser::request_timeout() const { return impl_->options.request_timeout; }

Browser::Subscription::Subscription(Subscription&& other) noexcept
    : browser_(std::move(other.browser_)), id_(std::exchange(other.id_, 0)) {}

Browser::Subscription& Browser::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // Gives up the subscription held so far before taking over the other. Without the self-check,
    // assigning an object to itself would cancel its own subscription.
    reset();
    browser_ = std::move(other.browser_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Browser::Subscription::~Subscription() { reset(); }

// May be called repeatedly: id 0 stands for no subscription, as real ids start at 1. Dropping
// browser_ can release the last owner, in which case the browser is closed here.
void Browser::Subscription::reset() {
  if (browser_ && id_ != 0) browser_->unsubscribe(id_);
  browser_.reset();
  id_ = 0;
}

// Shared between the waiter and its handler, so the handler's captured copy keeps the mutex and
// event alive by itself.
struct EventWaiter::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Json> event;  // guarded by mu
  bool closed = false;        // guarded by mu
};

// Subscribes at once, so create the waiter before triggering the action; an event that came
// earlier is not seen. Only the first matching event is stored, and later ones are ignored.
EventWaiter::EventWaiter(Browser& browser, std::string session_id, std::string method)
    : state_(std::make_shared<State>()) {
  subscription_ = browser.subscribe(std::move(session_id), std::move(method), [state = state_](const Json* params) {
    std::lock_guard lock(state->mu);
    if (params == nullptr) {
      state->closed = true;
    } else if (!state->event) {
      state->event = *params;
    }
    state->cv.notify_all();
  });
}

Result<Json> EventWaiter::wait_until(Clock::time_point deadline) {
  std::unique_lock lock(state_->mu);
  state_->cv.wait_until(lock, deadline, [&] { return state_->event.has_value() || state_->closed; });
  // An event that arrived before the connection ended still counts as success. It is copied, not
  // taken, so another wait returns the same event immediately.
  if (state_->event) return *state_->event;
  if (state_->closed) return Error::network("browser connection closed");
  return Error::network("no event in time");
}

}  // namespace pagewick_core::crawler::devtools
