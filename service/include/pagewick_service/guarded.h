#pragma once
// A value behind its own mutex that remembers when a holder was interrupted
// by an abnormal unwind (an exception passing through the locked section):
// the value may then be half-updated, so the lock is "poisoned" for good and
// the owner's operations report it instead of using the value.
//
// Thread-safe: any thread may lock. One Lock per thread at a time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

namespace pagewick_service {

template <class T>
class Guarded {
 public:
  // Holds the mutex; poisons it when destroyed by an unwind that began after
  // it was taken. Check poisoned() before touching the value.
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }

    bool poisoned() const { return owner_->poisoned_.load(std::memory_order_acquire); }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // Waits on the owner's condition (with the mutex released meanwhile)
    // until pred holds or the deadline passes; gives pred's last value.
    template <class Clock, class Duration, class Pred>
    bool wait_until(std::chrono::time_point<Clock, Duration> deadline, Pred pred) {
      return owner_->cv_.wait_until(lock_, deadline, std::move(pred));
    }

   private:
    friend class Guarded;
    explicit Lock(Guarded& owner)
        : owner_(&owner), lock_(owner.mu_), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Lock lock() { return Lock(*this); }
  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  // Wakes the waiters of Lock::wait_until; call after changing the value.
  void notify_all() { cv_.notify_all(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> poisoned_{false};  // never cleared
  T value_;                            // guarded by mu_
};

}  // namespace pagewick_service
