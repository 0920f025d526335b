#pragma once
// Logging: one spdlog logger per module path ("pagewick_core::crawler::fetcher"),
// filtered by a list of directives "target=level,…". A target matches its own
// module path and every path below it; the longest matching target decides;
// a module that no target matches logs nothing.
//
// Thread-safe: loggers may be fetched and used from any thread. The registry is
// the process's one global object.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "pagewick_core/error.h"

namespace pagewick_core::log {

inline constexpr std::string_view kDefaultFilter = "pagewick_core=warn,pagewick_app=info";
inline constexpr const char* kFilterEnvVar = "SPDLOG_LEVEL";

struct Directive {
  std::string target;  // empty: every module (a bare level)
  spdlog::level::level_enum level;
};

class Filter {
 public:
  // Parses "target=level,…". Levels: trace, debug, info, warn (warning),
  // error, critical, off, in any case. A bare level applies to every module.
  static Result<Filter> parse(std::string_view text);
  static Filter default_filter();

  // The most verbose level the module may log (off when nothing matches).
  spdlog::level::level_enum level_for(std::string_view module_path) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// The filter from the environment when set and valid, else the default.
Filter filter_from_env();

// Replaces the filter of every logger, present and future.
void install(Filter filter);

// Sends every logger, present and future, to standard error instead (the
// scheduled run, whose standard output nobody reads).
void write_to_stderr();

// Sends every logger, present and future, through a queue of at most
// `max_lines` lines that one thread writes out to the current target
// (standard output, or standard error after write_to_stderr()). A logging
// thread never waits on the output: when the queue is full (nobody reads the
// pipe) lines are dropped and counted, and the count is written once the
// output takes lines again.
void write_async(std::size_t max_lines = 4096);

// Waits up to `timeout` for the queue of write_async() to be written out (at
// exit). Without write_async(), returns at once.
void flush_async(std::chrono::milliseconds timeout);

// The lines write_async() dropped so far.
std::uint64_t dropped_lines();

// The logger of a module path, created on first use; writes to standard output.
std::shared_ptr<spdlog::logger> get(std::string_view module_path);

}  // namespace pagewick_core::log
