#pragma once
// Per-host politeness: at most `per_host` requests to one host in flight, and
// their starts spaced by the largest of the configured delay, the origin's
// Crawl-delay and a back-off earned by 429 answers (500 ms, doubling, at
// most 10 s), which successful answers bring down again (halved on each,
// cleared once below 500 ms). The host key is url_norm::host_of, so the
// schemes and ports of one host share one gate.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "pagewick_core/rt/cancellation.h"
#include "pagewick_core/rt/semaphore.h"

namespace pagewick_core::crawler::politeness {

inline constexpr std::chrono::milliseconds kFirstBackoff{500};
inline constexpr std::chrono::milliseconds kMaxBackoff{10000};

// Thread-safe: fetch workers call acquire() and back_off() concurrently.
// Gates are created on first use and live as long as the object.
class Politeness {
 public:
  using Clock = std::chrono::steady_clock;

  // One request's right to talk to a host; held through the whole exchange
  // (the body included) and given back by destruction. The Politeness must
  // outlive it.
  class Permit {
   public:
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) noexcept = default;

   private:
    friend class Politeness;
    explicit Permit(rt::Semaphore::Permit permit) : permit_(std::move(permit)) {}
    rt::Semaphore::Permit permit_;
  };

  // per_host_concurrency 0 counts as 1.
  Politeness(std::uint16_t per_host_concurrency, std::uint32_t delay_ms);
  Politeness(const Politeness&) = delete;
  Politeness& operator=(const Politeness&) = delete;

  // Waits for a permit of the host, then for the host's next free start
  // (each holder reserves its own start, so starts stay spaced even with
  // several permits out). nullopt, holding nothing, once `cancel` is
  // cancelled while waiting.
  std::optional<Permit> acquire(const std::string& host, std::optional<std::chrono::milliseconds> crawl_delay,
                                const rt::CancellationToken& cancel);
  // Lengthens the host's back-off; a host never asked for is left alone.
  void back_off(const std::string& host);
  // A successful answer from the host: its back-off halves, and under the
  // first step it is gone. A host that recovered is not held at the worst
  // spacing it ever earned.
  void recover(const std::string& host);

  // The host's current back-off (0 for an unknown host).
  std::chrono::milliseconds backoff_of(const std::string& host) const;

  // What dispatch needs to pass over a host that would only make a worker
  // wait: the instant from which a request to it starts without waiting out
  // its spacing (the gate's creation for a host not asked for yet: at once),
  // and the spacing a request started now would impose (the largest of the
  // delay, the Crawl-delay the host's last request came with and the
  // back-off).
  struct Spacing {
    Clock::time_point free_at;
    std::chrono::milliseconds delay{0};
  };
  Spacing spacing_of(const std::string& host) const;

 private:
  struct HostGate {
    explicit HostGate(std::size_t permits) : permits(permits) {}
    rt::Semaphore permits;
    std::mutex mu;
    Clock::time_point next_allowed = Clock::now();  // guarded by mu
    std::chrono::milliseconds backoff{0};           // guarded by mu
    std::chrono::milliseconds crawl_delay{0};       // the last one given; guarded by mu
  };
  std::shared_ptr<HostGate> gate(const std::string& host, bool create) const;

  const std::size_t per_host_;
  const std::chrono::milliseconds delay_;
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, std::shared_ptr<HostGate>> hosts_;  // guarded by mu_
};

}  // namespace pagewick_core::crawler::politeness
