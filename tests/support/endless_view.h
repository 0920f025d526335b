#pragma once
// A crawl file whose `urls` is a view that never ends and yields no row,
// for showing that a reader of it stops when asked: every new connection
// gets a function reached() that tells the test, once, that a statement is
// inside the view.

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <string>

#include "pagewick_core/storage/db.h"

namespace pagewick_test {

class EndlessUrls {
 public:
  // Makes the file at `path` (with an empty pages table) and registers
  // reached() on every connection opened from now on.
  explicit EndlessUrls(const std::filesystem::path& path) {
    reached_now() = &reached_;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&add_reached));
    auto db = pagewick_core::storage::Db::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (db.has_value()) {
      (void)db->exec(
          "CREATE TABLE pages (url_id INTEGER PRIMARY KEY);"
          " CREATE VIEW urls AS WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE reached())"
          " SELECT x AS id, 1 AS is_internal, 'start' AS discovered_via FROM n WHERE x < 0");
    }
  }
  EndlessUrls(const EndlessUrls&) = delete;
  EndlessUrls& operator=(const EndlessUrls&) = delete;
  ~EndlessUrls() { stop_registering(); }

  // Whether a statement got inside the view within `limit`; registration
  // ends here either way.
  bool wait_until_inside(std::chrono::seconds limit) {
    const bool inside = future_.wait_for(limit) == std::future_status::ready;
    stop_registering();
    return inside;
  }

 private:
  static std::atomic<std::promise<void>*>& reached_now() {
    static std::atomic<std::promise<void>*> reached{nullptr};
    return reached;
  }
  static int add_reached(sqlite3* db, const char**, const sqlite3_api_routines*) {
    return sqlite3_create_function(
        db, "reached", 0, SQLITE_UTF8, nullptr,
        [](sqlite3_context* ctx, int, sqlite3_value**) {
          if (std::promise<void>* reached = reached_now().exchange(nullptr)) reached->set_value();
          sqlite3_result_int(ctx, 1);
        },
        nullptr, nullptr);
  }
  void stop_registering() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&add_reached));
    std::promise<void>* mine = &reached_;
    reached_now().compare_exchange_strong(mine, nullptr);
  }

  std::promise<void> reached_;
  std::future<void> future_ = reached_.get_future();
};

// Drops the last reference to `held` on a thread of its own; whether that
// returned within `limit` (if not, the thread is left with what it holds).
template <typename T>
bool dropped_within(std::shared_ptr<T> held, std::chrono::seconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> returned = done->get_future();
  std::thread drop([held = std::move(held), done]() mutable {
    held.reset();
    done->set_value();
  });
  if (returned.wait_for(limit) != std::future_status::ready) {
    drop.detach();
    return false;
  }
  drop.join();
  return true;
}

}  // namespace pagewick_test
