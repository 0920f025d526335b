#include "pagewick_core/rt/notify.h"

#include <optional>

namespace pagewick_core::rt {

// Notifies happen under mu_: each waiter's condition variable lives on its
// own stack and is gone once the waiter can take the lock and return.
void Notify::notify_one() {
  std::lock_guard lock(mu_);
  if (waiters_.empty()) {
    permit_ = true;
    return;
  }
  // Handing the wake-up to one named waiter (rather than setting a flag for
  // whoever looks first) keeps two quick notify_one() calls from waking one.
  Waiter* waiter = waiters_.front();
  waiters_.pop_front();
  waiter->notified = true;
  waiter->cv.notify_one();
}

void Notify::notify_all() {
  std::lock_guard lock(mu_);
  for (Waiter* waiter : waiters_) {
    waiter->notified = true;
    waiter->cv.notify_one();
  }
  waiters_.clear();
}

bool Notify::wait_until(Clock::time_point deadline) {
  return wait_for_notification(nullptr, deadline);
}

bool Notify::wait(const CancellationToken& cancel, Clock::time_point deadline) {
  return wait_for_notification(&cancel, deadline);
}

std::size_t Notify::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

bool Notify::wait_for_notification(const CancellationToken* cancel, Clock::time_point deadline) {
  Waiter self;
  // Registered before mu_ is locked, as the waker's lock order requires.
  std::optional<detail::CancelWaker> waker;
  if (cancel != nullptr) {
    waker.emplace(*cancel, mu_, self.cv);
  }
  const auto cancelled = [&] { return cancel != nullptr && cancel->is_cancelled(); };

  std::unique_lock lock(mu_);
  if (cancelled()) {
    return false;
  }
  if (permit_) {
    permit_ = false;
    return true;
  }
  const auto entry = waiters_.insert(waiters_.end(), &self);
  self.cv.wait_until(lock, deadline, [&] { return self.notified || cancelled(); });
  if (!self.notified) {
    waiters_.erase(entry);
  }
  return self.notified;
}

}  // namespace pagewick_core::rt
