#pragma once
// A once-cell per key: work that must happen once per key (say, fetching a
// site's rules), started by whichever caller needs it first.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace pagewick_core::rt {

// Thread-safe. Values are never removed or replaced, and stay at one address
// for the map's lifetime.
template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class OnceMap {
 public:
  OnceMap() = default;
  OnceMap(const OnceMap&) = delete;
  OnceMap& operator=(const OnceMap&) = delete;

  // The first caller for `key` runs `init` (a callable returning a V) without
  // any lock held; callers for the same key meanwhile wait for it and get
  // the same value; callers for other keys never wait on it. If `init`
  // throws, the exception goes to its caller and the key stays unset: one
  // waiting caller (or the next to come) runs its own `init`. The wait lasts
  // as long as the running `init`, which must bound its own work.
  template <class F>
  const V& get_or_init(const K& key, F&& init) {
    std::unique_lock lock(mu_);
    // Map nodes stay put when the table grows, so `cell` stays valid.
    Cell& cell = cells_.try_emplace(key).first->second;
    cell.cv.wait(lock, [&] { return cell.ready || !cell.running; });
    if (cell.ready) {
      return *cell.value;
    }
    cell.running = true;
    lock.unlock();
    // Only the running caller touches `value` until `ready` is set under mu_.
    try {
      cell.value.emplace(std::invoke(std::forward<F>(init)));
    } catch (...) {
      lock.lock();
      cell.running = false;
      cell.cv.notify_one();  // one waiter takes over; the others keep waiting on it
      throw;
    }
    lock.lock();
    cell.ready = true;
    cell.cv.notify_all();
    return *cell.value;
  }

  // The value of `key` when its `init` has finished; null otherwise (never
  // waits, never starts `init`).
  const V* find(const K& key) const {
    std::lock_guard lock(mu_);
    auto it = cells_.find(key);
    return it != cells_.end() && it->second.ready ? &*it->second.value : nullptr;
  }

 private:
  struct Cell {
    std::condition_variable cv;
    bool running = false;    // guarded by mu_
    bool ready = false;      // guarded by mu_
    std::optional<V> value;  // written by the running caller, read once ready
  };

  mutable std::mutex mu_;
  std::unordered_map<K, Cell, Hash, KeyEqual> cells_;  // guarded by mu_
};

}  // namespace pagewick_core::rt
