/*
 * Copies SQLite's write-ahead log into the database on a thread of its own. ask sets a flag under
 * the mutex and wakes run, which checkpoints with the mutex released; the destructor stops and
 * joins the thread.
 */
#include "pagewick_core/storage/log_copier.h"

#include <sqlite3.h>

#include <system_error>
#include <utility>

namespace pagewick_core::storage {

LogCopier::LogCopier(Db db, bool cut_short_at_end) : db_(std::move(db)), cut_short_at_end_(cut_short_at_end) {}

LogCopier::~LogCopier() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  if (cut_short_at_end_ && thread_.joinable()) sqlite3_interrupt(db_.raw());
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool LogCopier::start(bool copy_at_once) {
  try {
    asked_ = copy_at_once;
    thread_ = std::thread([this] { run(); });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void LogCopier::ask() {
  {
    std::lock_guard lock(mu_);
    asked_ = true;
  }
  cv_.notify_all();
}

bool LogCopier::busy() {
  std::lock_guard lock(mu_);
  return asked_ || copying_;
}

void LogCopier::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return asked_ || stopped_; });
    if (stopped_) return;
    // Cleared before the copy, so asks made during it, however many, lead to one more copy.
    asked_ = false;
    copying_ = true;
    lock.unlock();
    const int rc = sqlite3_wal_checkpoint_v2(db_.raw(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
    copying_ = false;
    // A passive checkpoint can succeed with frames still uncopied, because it does not wait for
    // readers.
    if (rc == SQLITE_OK) copied_.store(true, std::memory_order_relaxed);
  }
}

}  // namespace pagewick_core::storage
