#pragma once
// A fixed set of threads running tasks from a bounded queue.

#include <cstddef>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "pagewick_core/rt/channel.h"

namespace pagewick_core::rt {

// Thread-safe: any thread may spawn. join() and the destructor belong to the
// owner and must not be called from a task of this pool.
class ThreadPool {
 public:
  // 0 threads is taken as 1; a queue capacity of 0 as 1.
  ThreadPool(std::size_t threads, std::size_t queue_capacity);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Joins.
  ~ThreadPool();

  // Queues `task` (a callable taking no arguments), waiting while the queue
  // is full: a task that spawns into its own full pool can deadlock. The
  // future holds the result or the exception the task threw; after join()
  // the task never runs and the future holds std::future_errc::broken_promise.
  template <class F>
  auto spawn(F&& task) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    std::packaged_task<R()> packaged(std::forward<F>(task));
    auto future = packaged.get_future();
    // Refused after join(): the task is dropped unrun, breaking its promise.
    queue_.send(std::packaged_task<void()>([p = std::move(packaged)]() mutable { p(); }));
    return future;
  }

  // Runs every task already queued, then stops the threads. Idempotent.
  void join();

 private:
  void run();

  Channel<std::packaged_task<void()>> queue_;
  std::mutex join_mu_;
  std::vector<std::thread> threads_;  // guarded by join_mu_ after construction
};

}  // namespace pagewick_core::rt
