#include "pagewick_core/rt/semaphore.h"

#include <utility>

namespace pagewick_core::rt {

Semaphore::Permit::Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    if (owner_ != nullptr) {
      owner_->release();
    }
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

Semaphore::Permit::~Permit() {
  if (owner_ != nullptr) {
    owner_->release();
  }
}

void Semaphore::acquire() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return permits_ > 0; });
  --permits_;
}

bool Semaphore::try_acquire() {
  std::lock_guard lock(mu_);
  if (permits_ == 0) {
    return false;
  }
  --permits_;
  return true;
}

bool Semaphore::try_acquire_until(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_until(lock, deadline, [&] { return permits_ > 0; })) {
    return false;
  }
  --permits_;
  return true;
}

bool Semaphore::acquire(const CancellationToken& cancel) {
  detail::CancelWaker waker(cancel, mu_, cv_);
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return permits_ > 0 || cancel.is_cancelled(); });
  // A cancel wakes every waiter on cv_, so leaving here without the permit
  // never strands it: any other waiter was woken too and rechecks.
  if (cancel.is_cancelled()) {
    return false;
  }
  --permits_;
  return true;
}

void Semaphore::release(std::size_t n) {
  if (n == 0) {
    return;
  }
  // Notified under the lock: a woken waiter may destroy the semaphore as
  // soon as it can take the lock.
  std::lock_guard lock(mu_);
  permits_ += n;
  if (n == 1) {
    cv_.notify_one();
  } else {
    cv_.notify_all();
  }
}

Semaphore::Permit Semaphore::acquire_permit() {
  acquire();
  return Permit(this);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire_permit() {
  if (!try_acquire()) {
    return std::nullopt;
  }
  return Permit(this);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire_permit_until(Clock::time_point deadline) {
  if (!try_acquire_until(deadline)) {
    return std::nullopt;
  }
  return Permit(this);
}

std::optional<Semaphore::Permit> Semaphore::acquire_permit(const CancellationToken& cancel) {
  if (!acquire(cancel)) {
    return std::nullopt;
  }
  return Permit(this);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mu_);
  return permits_;
}

}  // namespace pagewick_core::rt
