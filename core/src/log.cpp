/*
 * Hands out one named spdlog logger per module path, all sharing one sink, with levels chosen by a
 * filter of comma-separated directives. A process-wide registry holds the filter, loggers and sink
 * under one mutex, so changing the filter or the output also reaches loggers already handed out.
 * Output goes straight to stdout or stderr, or after write_async() through a bounded queue drained
 * by a background thread. When that queue is full, new lines are dropped and counted instead of
 * blocking the caller.
 */
#include "pagewick_core/log.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace pagewick_core::log {
namespace {

constexpr std::string_view kPattern = "%Y-%m-%dT%H:%M:%S.%e %l %n: %v";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn" || lower == "warning") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "critical") return spdlog::level::critical;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

// Rejects the empty string, so "=info" is an error and a bare level is the way to write a
// directive for all modules.
bool is_module_path(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// A target covers its own module and those nested below it, but not names that merely start alike:
// "a::b" matches "a::b::c" and not "a::bc".
bool target_matches(std::string_view target, std::string_view path) {
  if (target.empty()) return true;
  if (path.size() < target.size() || path.substr(0, target.size()) != target) return false;
  return path.size() == target.size() || path.substr(target.size(), 2) == "::";
}

// Formats on the logging thread, writes on its own. Thread-safe; never
// destroyed (loggers outlive static teardown).
class AsyncFdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  AsyncFdSink(int fd, std::size_t max_lines) : fd_(fd), max_lines_(std::max<std::size_t>(max_lines, 1)) {
    // Started in the constructor's body, when all members are initialised. The detached thread
    // uses this object forever, which is why the sink must never be destroyed.
    std::thread([this] { run(); }).detach();
  }

  void set_fd(int fd) {
    std::lock_guard lock(queue_mu_);
    fd_ = fd;
  }

  // True once the queue is empty and no batch is being written, false on timeout. Both conditions
  // are needed, as a batch leaves the queue before it reaches the descriptor.
  bool wait_empty(std::chrono::milliseconds timeout) {
    std::unique_lock lock(queue_mu_);
    return drained_.wait_for(lock, timeout, [this] { return lines_.empty() && !writing_; });
  }

  std::uint64_t dropped() {
    std::lock_guard lock(queue_mu_);
    return dropped_total_;
  }

 protected:
  // base_sink calls this with its own mutex held, which guards formatter_. Formatting comes before
  // queue_mu_ is taken, so the writer thread is not held up by it.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::lock_guard lock(queue_mu_);
    // The newest line is the one dropped; those already queued stay in order.
    if (lines_.size() >= max_lines_) {
      ++dropped_;
      ++dropped_total_;
      return;
    }
    lines_.emplace_back(formatted.data(), formatted.size());
    ready_.notify_one();
  }
  // Does nothing, so flushing a logger does not wait for the writer; flush_async() is the call
  // that waits.
  void flush_() override {}

 private:
  void run() {
    std::unique_lock lock(queue_mu_);
    while (true) {
      ready_.wait(lock, [this] { return !lines_.empty(); });
      std::string text;
      // Lines are dropped only while the queue is full, so there is always a queued line to wake
      // this thread and carry the report.
      if (dropped_ > 0) {
        text = "log: " + std::to_string(dropped_) + " lines dropped (the log output was not read)\n";
        dropped_ = 0;
      }
      // A batch per write keeps a chatty logger cheap.
      while (!lines_.empty() && text.size() < 64 * 1024) {
        text += lines_.front();
        lines_.pop_front();
      }
      // Copied under the lock; a later set_fd() takes effect from the next batch.
      const int fd = fd_;
      writing_ = true;
      // Released during the write, so a slow reader of the output cannot block logging threads;
      // they only fill the queue.
      lock.unlock();
      write_all(fd, text);
      lock.lock();
      writing_ = false;
      if (lines_.empty()) drained_.notify_all();
    }
  }

  static void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the output is gone: what is left is lost
      // A write may accept only part of the text, so the loop goes on with the rest.
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::mutex queue_mu_;
  std::condition_variable ready_;
  std::condition_variable drained_;
  int fd_;                          // guarded by queue_mu_
  const std::size_t max_lines_;
  std::deque<std::string> lines_;   // guarded by queue_mu_
  std::uint64_t dropped_ = 0;       // guarded by queue_mu_: since the last report
  std::uint64_t dropped_total_ = 0; // guarded by queue_mu_
  bool writing_ = false;            // guarded by queue_mu_
};

// When both locks are needed, mu is taken before the sink's queue_mu_, as in write_to_stderr().
// Keep that order to avoid a deadlock.
struct Registry {
  std::mutex mu;
  Filter filter = Filter::default_filter();                                  // guarded by mu
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;  // guarded by mu
  spdlog::sink_ptr sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();  // guarded by mu
  int fd = STDOUT_FILENO;                                                     // guarded by mu
  std::shared_ptr<AsyncFdSink> async;                                         // guarded by mu
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive static teardown
  return *r;
}

}  // namespace

// Each item is a bare level for all modules or target=level. Blank items are skipped, so
// "info,,a=debug" gives two directives, while "," gives none and is refused at the end. One bad
// item fails the whole filter.
Result<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::string_view rest = text;
  if (trim(rest).empty()) return Error::invalid("empty logging filter");
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view item = trim(rest.substr(0, comma));
    if (!item.empty()) {
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(item);
        if (!level) return Error::invalid("unknown log level \"" + std::string(item) + "\"");
        f.directives_.push_back({"", *level});
      } else {
        const auto target = trim(item.substr(0, eq));
        const auto level = parse_level(trim(item.substr(eq + 1)));
        if (!is_module_path(target)) return Error::invalid("bad log target \"" + std::string(target) + "\"");
        if (!level) return Error::invalid("unknown log level in \"" + std::string(item) + "\"");
        f.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (f.directives_.empty()) return Error::invalid("empty logging filter");
  return f;
}

Filter Filter::default_filter() {
  // The result is used unchecked, so kDefaultFilter must be a filter that parse() accepts.
  auto f = parse(kDefaultFilter);
  return std::move(f).value();
}

spdlog::level::level_enum Filter::level_for(std::string_view module_path) const {
  // The longest matching target wins; a later directive for the same target
  // replaces an earlier one.
  std::optional<spdlog::level::level_enum> best;
  std::size_t best_len = 0;
  for (const auto& d : directives_) {
    if (!target_matches(d.target, module_path)) continue;
    // With "info,a=debug,a::b=warn", module a::b::c matches targets of length 0, 1 and 4 and gets
    // warn. The >= lets a later equal target win. No match at all means off.
    if (!best || d.target.size() >= best_len) {
      best = d.level;
      best_len = d.target.size();
    }
  }
  return best.value_or(spdlog::level::off);
}

Filter filter_from_env() {
  // A variable that is set but empty fails to parse and so also gives the default.
  const char* value = std::getenv(kFilterEnvVar);
  if (value != nullptr) {
    auto parsed = Filter::parse(value);
    if (parsed.has_value()) return std::move(parsed).value();
  }
  // Unset or not parseable: the default, silently.
  return Filter::default_filter();
}

void install(Filter filter) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.filter = std::move(filter);
  for (auto& [path, logger] : r.loggers) logger->set_level(r.filter.level_for(path));
}

void write_to_stderr() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // Remembered even without an async sink, so that a later write_async() starts on stderr.
  r.fd = STDERR_FILENO;
  if (r.async) {
    r.async->set_fd(r.fd);
    return;
  }
  r.sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  for (auto& [path, logger] : r.loggers) {
    logger->sinks() = {r.sink};
    // Must follow the sink swap: the pattern is applied to the sinks a logger has at that moment,
    // and a new sink starts with spdlog's default.
    logger->set_pattern(std::string(kPattern));
  }
}

void write_async(std::size_t max_lines) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // A second call changes nothing; the first queue and its line limit stay.
  if (r.async) return;
  r.async = std::make_shared<AsyncFdSink>(r.fd, max_lines);
  r.sink = r.async;
  for (auto& [path, logger] : r.loggers) {
    logger->sinks() = {r.sink};
    logger->set_pattern(std::string(kPattern));
  }
}

void flush_async(std::chrono::milliseconds timeout) {
  std::shared_ptr<AsyncFdSink> async;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    // The shared pointer is copied so that the wait happens without the registry's lock, and get()
    // stays available for the whole timeout.
    async = r.async;
  }
  if (async) (void)async->wait_empty(timeout);
}

std::uint64_t dropped_lines() {
  std::shared_ptr<AsyncFdSink> async;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    async = r.async;
  }
  return async ? async->dropped() : 0;
}

// Returns the same logger for the same path. A new one takes the current sink and its level from
// the current filter; install() adjusts that level later.
std::shared_ptr<spdlog::logger> get(std::string_view module_path) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(std::string(module_path));
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(module_path), r.sink);
  logger->set_level(r.filter.level_for(module_path));
  logger->set_pattern(std::string(kPattern));
  r.loggers.emplace(std::string(module_path), logger);
  return logger;
}

}  // namespace pagewick_core::log
