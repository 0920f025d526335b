#pragma once
// Name lookups of a crawl run, made by the run itself (c-ares) instead of
// the system's blocking resolver: asynchronous, asking again soon while no
// answer comes, with a bound on the lookups in flight, each name asked once per run
// and its answer (addresses or failure) kept for the run. A worker that
// finds links can start the lookups of their hosts at once (prefetch), so a
// page linking to dozens of dead hosts costs one time-out, not one each.
// /etc/hosts is read before DNS is asked.
//
// Thread-safe: workers call resolve() and prefetch() concurrently. One
// thread of its own drives the lookups; the destructor stops it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pagewick_core/error.h"

namespace pagewick_core::crawler::resolver {

struct ResolverOptions {
  // A question unanswered this long is asked again, and again at the same
  // pace; the earlier questions stay open, so a slow server's late answer
  // still counts. A resolver that drops the questions past its rate answers
  // a few more of them each time (a longer pause would only leave its rate
  // unused).
  std::chrono::milliseconds retry_after{250};
  // No answer to any of them this long after the first: the name fails.
  std::chrono::milliseconds give_up{1750};
  std::size_t max_in_flight = 64;
  // Names waiting for a slot; prefetches past it are dropped (the name is
  // looked up when a request needs it).
  std::size_t max_waiting = 4096;
  // Names whose answers are kept; past it the oldest answers are forgotten.
  std::size_t max_cached = 65536;
  // "host:port" of the DNS servers to ask; empty: the system's.
  std::vector<std::string> servers;
};

struct Answer {
  std::vector<std::string> addresses;  // numeric, IPv6 ones without brackets; empty on failure
  std::string error;                   // why the name did not resolve; empty on success
  bool ok() const { return error.empty(); }
};

class Resolver {
 public:
  using Clock = std::chrono::steady_clock;

  // Errors (network): c-ares could not be set up, a server is unusable.
  static Result<std::unique_ptr<Resolver>> create(ResolverOptions options);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Starts looking `hostname` up unless its answer is known or on its way.
  void prefetch(std::string_view hostname);
  // The answer for `hostname`, waiting for its lookup at most until
  // `deadline` (then a failure that says so; the lookup goes on and its
  // answer is kept).
  Answer resolve(std::string_view hostname, Clock::time_point deadline);

 private:
  struct Impl;
  explicit Resolver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pagewick_core::crawler::resolver
