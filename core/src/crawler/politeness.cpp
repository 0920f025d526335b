/*
 * Spaces out and limits the requests to each host. A caller first takes a slot of the host's
 * semaphore, then books a start time under the gate's lock and sleeps outside that lock until the
 * time comes. Failures widen the spacing that later bookings use, and successes narrow it again.
 * The map of gates has its own mutex, which is released before a gate's own is taken.
 */
#include "pagewick_core/crawler/politeness.h"

#include <algorithm>

namespace pagewick_core::crawler::politeness {

Politeness::Politeness(std::uint16_t per_host_concurrency, std::uint32_t delay_ms)
    : per_host_(std::max<std::size_t>(1, per_host_concurrency)), delay_(delay_ms) {}

std::shared_ptr<Politeness::HostGate> Politeness::gate(const std::string& host, bool create) const {
  std::lock_guard lock(mu_);
  auto it = hosts_.find(host);
  if (it != hosts_.end()) return it->second;
  if (!create) return nullptr;
  return hosts_.emplace(host, std::make_shared<HostGate>(per_host_)).first->second;
}

std::optional<Politeness::Permit> Politeness::acquire(const std::string& host,
                                                      std::optional<std::chrono::milliseconds> crawl_delay,
                                                      const rt::CancellationToken& cancel) {
  const std::shared_ptr<HostGate> g = gate(host, true);
  std::optional<rt::Semaphore::Permit> permit = g->permits.acquire_permit(cancel);
  if (!permit) return std::nullopt;
  Clock::time_point start;
  {
    std::lock_guard lock(g->mu);
    // The latest caller's value replaces the stored one, so a call without a crawl delay sets it
    // back to zero.
    g->crawl_delay = crawl_delay.value_or(std::chrono::milliseconds{0});
    const auto delay = std::max({delay_, g->crawl_delay, g->backoff});
    if (delay <= std::chrono::milliseconds{0}) return Permit(std::move(*permit));
    // With a delay of 1000 ms, three callers admitted together at time T on an idle gate start at
    // T, T+1000 and T+2000.
    start = std::max(g->next_allowed, Clock::now());
    g->next_allowed = start + delay;
  }
  // A cancelled wait does not give its booked time back.
  if (!cancel.wait_until(start)) return std::nullopt;
  return Permit(std::move(*permit));
}

void Politeness::back_off(const std::string& host) {
  const std::shared_ptr<HostGate> g = gate(host, false);
  if (!g) return;
  std::lock_guard lock(g->mu);
  g->backoff = g->backoff.count() == 0 ? kFirstBackoff : std::min(g->backoff * 2, kMaxBackoff);
}

void Politeness::recover(const std::string& host) {
  const std::shared_ptr<HostGate> g = gate(host, false);
  if (!g) return;
  std::lock_guard lock(g->mu);
  g->backoff /= 2;
  // A backoff of kFirstBackoff drops to zero in one call, and one of twice that in two.
  if (g->backoff < kFirstBackoff) g->backoff = std::chrono::milliseconds{0};
}

std::chrono::milliseconds Politeness::backoff_of(const std::string& host) const {
  const std::shared_ptr<HostGate> g = gate(host, false);
  if (!g) return std::chrono::milliseconds{0};
  std::lock_guard lock(g->mu);
  return g->backoff;
}

Politeness::Spacing Politeness::spacing_of(const std::string& host) const {
  const std::shared_ptr<HostGate> g = gate(host, false);
  if (!g) return Spacing{Clock::time_point::min(), delay_};
  std::lock_guard lock(g->mu);
  return Spacing{g->next_allowed, std::max({delay_, g->crawl_delay, g->backoff})};
}

}  // namespace pagewick_core::crawler::politeness
