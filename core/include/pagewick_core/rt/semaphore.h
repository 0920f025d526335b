#pragma once
// A counting semaphore with timed and cancellable acquisition, and a scoped
// permit that gives its slot back however the holder leaves.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

#include "pagewick_core/rt/cancellation.h"

namespace pagewick_core::rt {

// Thread-safe: any thread acquires and releases. Waiters are not served in
// any fixed order.
class Semaphore {
 public:
  using Clock = std::chrono::steady_clock;

  // Holds one permit and releases it on destruction. Movable, not copyable;
  // the semaphore must outlive it.
  class Permit {
   public:
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

   private:
    friend class Semaphore;
    explicit Permit(Semaphore* owner) : owner_(owner) {}
    Semaphore* owner_;  // null once moved from
  };

  explicit Semaphore(std::size_t permits) : permits_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void acquire();
  bool try_acquire();
  bool try_acquire_until(Clock::time_point deadline);
  // False, taking nothing, once the token is cancelled: even with a permit
  // free, a cancelled caller starts no new work.
  bool acquire(const CancellationToken& cancel);
  void release(std::size_t n = 1);

  // The same four ways to acquire, each handing back a scoped permit.
  Permit acquire_permit();
  std::optional<Permit> try_acquire_permit();
  std::optional<Permit> try_acquire_permit_until(Clock::time_point deadline);
  std::optional<Permit> acquire_permit(const CancellationToken& cancel);

  std::size_t available() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t permits_;  // guarded by mu_
};

}  // namespace pagewick_core::rt
