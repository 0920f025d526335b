#pragma once
// A budget of bytes shared by tasks that each hold a share of it for a
// while (pages being parsed, say), and a scoped lease that gives the share
// back however the holder leaves.
//
// Shares are taken whole: a task waits until its whole share fits. A share
// larger than the budget is cut to the whole budget, so its task waits until
// no other holds any and then runs alone. While a share waits, younger ones
// may go ahead as long as the shares granted after it came, together, leave
// room for it: small shares keep flowing while a big one waits, and the
// oldest waiter never waits longer than the leases held when it came.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>

#include "pagewick_core/rt/cancellation.h"

namespace pagewick_core::rt {

// Thread-safe: any thread acquires; a lease may be released on any thread.
class ByteBudget {
 public:
  // Holds a share and gives it back on destruction (or release()). Movable,
  // not copyable; the budget must outlive it.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    // The bytes held: the share asked for, cut to the whole budget.
    std::size_t bytes() const { return bytes_; }
    // Gives the share back now; idempotent.
    void release();

   private:
    friend class ByteBudget;
    Lease(ByteBudget* owner, std::size_t bytes, std::uint64_t ticket)
        : owner_(owner), bytes_(bytes), ticket_(ticket) {}
    ByteBudget* owner_;  // null once released or moved from
    std::size_t bytes_;
    std::uint64_t ticket_;
  };

  explicit ByteBudget(std::size_t total_bytes);
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Waits until `bytes` (at most the whole budget) fit and takes them.
  // nullopt, taking nothing, once `cancel` is cancelled (at once when it
  // already is).
  std::optional<Lease> acquire(std::size_t bytes, const CancellationToken& cancel);

  std::size_t total_bytes() const { return total_; }
  std::size_t held_bytes() const;
  // The most bytes held at once so far.
  std::size_t peak_bytes() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::size_t bytes;
    std::uint64_t ticket;  // taken when it began to wait
  };
  void give_back(std::size_t bytes, std::uint64_t ticket);
  // Whether the waiter may take its share now.
  bool fits(std::list<Waiter>::const_iterator self) const;

  const std::size_t total_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;                 // guarded by mu_
  std::size_t held_ = 0;                          // guarded by mu_
  std::size_t peak_ = 0;                          // guarded by mu_
  std::map<std::uint64_t, std::size_t> leases_;   // guarded by mu_: held shares by ticket
  std::list<Waiter> waiters_;                     // guarded by mu_: oldest first
};

}  // namespace pagewick_core::rt
