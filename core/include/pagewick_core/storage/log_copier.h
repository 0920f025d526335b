#pragma once
// Copies a crawl file's write-ahead log into the file (passive checkpoints)
// on a connection and a thread of its own, whenever asked, so that the
// connection writing the file does not wait for the copies and their syncs
// (each copy syncs the log and the file, tens of milliseconds, hundreds on
// a busy disk). The copies' syncs are those of the copier's connection,
// opened as every writer's is: commits are as durable as with the writer's
// own checkpoints. The log starts again from its beginning only at a write
// that begins with all of it copied, which a copy beside the writes cannot
// reach alone: the writing connection copies the rest itself (the writer),
// or a close does (the work after a crawl).

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pagewick_core/storage/db.h"

namespace pagewick_core::storage {

class LogCopier {
 public:
  // `cut_short_at_end`: the drop interrupts a copy under way (what it copied
  // then counts as not copied yet, the log stays whole) instead of waiting
  // for it.
  LogCopier(Db db, bool cut_short_at_end);
  LogCopier(const LogCopier&) = delete;
  LogCopier& operator=(const LogCopier&) = delete;
  // Ends the thread; the connection closes after it.
  ~LogCopier();

  // Starts the copies, the first at once when `copy_at_once`. False (no
  // thread to be had): nothing is copied here, the caller copies its log.
  bool start(bool copy_at_once);
  void ask();
  // Whether a copy is asked for or under way.
  bool busy();
  // Whether a copy ended, since the last take_copied(); a failed one (a full
  // disk, an interruption) does not count.
  bool copied() const { return copied_.load(std::memory_order_relaxed); }
  bool take_copied() { return copied_.exchange(false, std::memory_order_relaxed); }

 private:
  void run();

  Db db_;  // the thread's alone once started, and sqlite3_interrupt's
  const bool cut_short_at_end_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false;    // guarded by mu_
  bool copying_ = false;  // guarded by mu_
  bool stopped_ = false;  // guarded by mu_
  std::atomic<bool> copied_{false};
  std::thread thread_;
};

}  // namespace pagewick_core::storage
