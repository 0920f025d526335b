/*
 * Runs queued tasks on a fixed set of threads, at least one, until join() closes the queue.
 */
#include "pagewick_core/rt/thread_pool.h"

#include <algorithm>

namespace pagewick_core::rt {

ThreadPool::ThreadPool(std::size_t threads, std::size_t queue_capacity) : queue_(queue_capacity) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this] { run(); });
    }
  } catch (...) {
    // No destructor runs after a throwing constructor: stop what started.
    join();
    throw;
  }
}

ThreadPool::~ThreadPool() { join(); }

void ThreadPool::join() {
  // A concurrent second caller waits here, then finds no threads left to join.
  std::lock_guard lock(join_mu_);
  queue_.close();
  for (auto& thread : threads_) {
    thread.join();
  }
  threads_.clear();
}

void ThreadPool::run() {
  // An empty result from recv() ends the thread.
  while (auto task = queue_.recv()) {
    (*task)();
  }
}

}  // namespace pagewick_core::rt
