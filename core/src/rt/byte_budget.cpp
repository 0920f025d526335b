#include "pagewick_core/rt/byte_budget.h"

#include <algorithm>
#include <utility>

namespace pagewick_core::rt {

ByteBudget::Lease::Lease(Lease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      ticket_(other.ticket_) {}

ByteBudget::Lease& ByteBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    ticket_ = other.ticket_;
  }
  return *this;
}

ByteBudget::Lease::~Lease() { release(); }

void ByteBudget::Lease::release() {
  if (ByteBudget* owner = std::exchange(owner_, nullptr)) owner->give_back(bytes_, ticket_);
}

ByteBudget::ByteBudget(std::size_t total_bytes) : total_(std::max<std::size_t>(total_bytes, 1)) {}

bool ByteBudget::fits(std::list<Waiter>::const_iterator self) const {
  if (held_ + self->bytes > total_) return false;
  if (self == waiters_.begin()) return true;
  // Going ahead of the oldest waiter: the shares granted since it came
  // must leave room for it, so that it gets its turn once the leases
  // older than it are back.
  const Waiter& oldest = waiters_.front();
  std::size_t passed = 0;
  for (auto it = leases_.upper_bound(oldest.ticket); it != leases_.end(); ++it) passed += it->second;
  return passed + self->bytes + oldest.bytes <= total_;
}

std::optional<ByteBudget::Lease> ByteBudget::acquire(std::size_t bytes, const CancellationToken& cancel) {
  const std::size_t share = std::min(bytes, total_);
  detail::CancelWaker waker(cancel, mu_, cv_);
  std::unique_lock lock(mu_);
  if (cancel.is_cancelled()) return std::nullopt;
  const auto self = waiters_.insert(waiters_.end(), Waiter{share, next_ticket_++});
  cv_.wait(lock, [&] { return cancel.is_cancelled() || fits(self); });
  const bool was_oldest = self == waiters_.begin();
  waiters_.erase(self);
  // A new oldest waiter may hold back fewer (or more) of the younger ones.
  if (was_oldest && !waiters_.empty()) cv_.notify_all();
  if (cancel.is_cancelled()) {
    cv_.notify_all();
    return std::nullopt;
  }
  const std::uint64_t ticket = next_ticket_++;
  leases_.emplace(ticket, share);
  held_ += share;
  peak_ = std::max(peak_, held_);
  return Lease(this, share, ticket);
}

void ByteBudget::give_back(std::size_t bytes, std::uint64_t ticket) {
  // Notified under the lock: a woken waiter may destroy the budget as soon
  // as it can take the lock.
  std::lock_guard lock(mu_);
  held_ -= bytes;
  leases_.erase(ticket);
  if (!waiters_.empty()) cv_.notify_all();
}

std::size_t ByteBudget::held_bytes() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::size_t ByteBudget::peak_bytes() const {
  std::lock_guard lock(mu_);
  return peak_;
}

std::size_t ByteBudget::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace pagewick_core::rt
