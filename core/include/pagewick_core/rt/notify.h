#pragma once
// A wake-up signal without data that is not lost when it comes early.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

#include "pagewick_core/rt/cancellation.h"

namespace pagewick_core::rt {

// Thread-safe. notify_one() wakes one waiting thread, or, when none waits,
// is kept as a single permit that the next wait takes at once (several such
// calls still keep one). notify_all() wakes every thread waiting now and
// keeps nothing. Waiters are woken in the order they started waiting.
class Notify {
 public:
  using Clock = std::chrono::steady_clock;

  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_all();

  // True when notified (or a permit was kept), false at the deadline.
  bool wait_until(Clock::time_point deadline);
  // Also false when the token is cancelled; a cancelled token does not take
  // a kept permit. A notification that races with the cancel still returns
  // true, so it is never dropped unseen.
  bool wait(const CancellationToken& cancel, Clock::time_point deadline);

  // Threads inside a wait right now (for diagnostics and tests).
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::condition_variable cv;
    bool notified = false;
  };

  bool wait_for_notification(const CancellationToken* cancel, Clock::time_point deadline);

  mutable std::mutex mu_;
  std::list<Waiter*> waiters_;  // guarded by mu_; a waiter leaves when notified or done
  bool permit_ = false;         // guarded by mu_
};

}  // namespace pagewick_core::rt
