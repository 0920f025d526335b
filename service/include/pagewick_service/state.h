#pragma once
// The one process-wide application state every command works on: the open
// crawl files and the comparisons by handle, the single running crawl with
// its control, the settings and the folder that holds them, the visible
// login browser, and the sending side of the event bus.
//
// Thread-safe: every operation may be called from any thread. Each field sits
// behind its own lock (Guarded), held only for the map or slot access itself;
// no operation holds two of them at once, so there is no lock order. A lock
// poisoned by an unwind stays poisoned; the operations report it ("state is
// poisoned") except where a comment says otherwise. Errors are AppErrors.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pagewick_core/compare.h"
#include "pagewick_core/config.h"
#include "pagewick_core/crawler/control.h"
#include "pagewick_core/storage/db.h"
#include "pagewick_service/error.h"
#include "pagewick_service/event_bus.h"
#include "pagewick_service/guarded.h"
#include "pagewick_service/misc.h"

namespace pagewick_service::login {
class LoginSession;  // login.h: the one visible login browser
}

namespace pagewick_service::state {

using error::AppError;
using error::AppResult;
using error::AppStatus;
using misc::RecentCrawl;
using misc::Settings;
using pagewick_core::compare::Comparison;
using pagewick_core::crawler::CrawlControl;
using pagewick_core::storage::Db;

// One crawl file held open for reading: its path as it was given, the
// configuration stored in it, and a read-only connection (with the audit's
// SQL functions) behind a mutex of its own.
//
// Thread-safe: path() and config() never change after open(); the connection
// is reached only through lock_conn(), so one statement runs at a time. Held
// shared (the state's map, commands, the crawl task); the connection closes
// with the last reference.
class OpenCrawl {
 public:
  using Conn = Guarded<Db>;
  using ConnLock = Conn::Lock;

  // Opens an existing file (storage::open_for_read: brought up to date
  // first unless a writer holds it), registers the SQL functions
  // and reads "config_json": absent or unreadable gives the default
  // configuration, never an error. Errors: "internal" with the failure's
  // chain ("crawl file not found: <path>").
  static AppResult<OpenCrawl> open(const std::filesystem::path& path);

  OpenCrawl(OpenCrawl&&) noexcept = default;
  OpenCrawl& operator=(OpenCrawl&&) noexcept = default;
  // Closes the connection, then lets the file's -wal and -shm go when no
  // other connection holds them (storage::release_companion_files), so that
  // a closed crawl, and every crawl after the application quits, is one file.
  ~OpenCrawl();

  // Opens a fresh read-only connection (storage::open_ro: it never writes)
  // outside the lock and swaps it in under it, so later reads see what a
  // run wrote. On failure the old connection stays:
  // "internal" with the chain, or "crawl connection is poisoned".
  AppStatus refresh();

  const std::filesystem::path& path() const { return path_; }
  const pagewick_core::config::CrawlConfig& config() const { return config_; }

  // The connection, locked for the caller's whole SQLite work of one call.
  // Poisoned: "internal" "crawl connection is poisoned".
  AppResult<ConnLock> lock_conn();
  // The raw guard, for callers that treat poisoning themselves.
  Conn& conn() { return *conn_; }

 private:
  OpenCrawl(std::filesystem::path path, pagewick_core::config::CrawlConfig config, Db db);

  std::filesystem::path path_;
  pagewick_core::config::CrawlConfig config_;
  std::unique_ptr<Conn> conn_;  // never null
};

using SharedCrawl = std::shared_ptr<OpenCrawl>;
using SharedComparison = std::shared_ptr<Guarded<Comparison>>;

// The one running crawl: its handle, a copy of its control, and the file it
// writes (to refuse a second writer on that file).
struct RunningCrawl {
  std::string handle;
  CrawlControl control;
  std::filesystem::path path;  // empty when the handle was not registered
};

class AppStateInner {
 public:
  AppStateInner();
  AppStateInner(const AppStateInner&) = delete;
  AppStateInner& operator=(const AppStateInner&) = delete;
  ~AppStateInner();

  // --- Open crawls and comparisons --------------------------------------
  // "crawl-N" / "cmp-N" from one counter starting at 1; a number is drawn
  // before the lock, so a registration that fails still uses it up.
  AppResult<std::string> register_crawl(OpenCrawl crawl);
  // not_found "that crawl is not open".
  AppResult<SharedCrawl> crawl(std::string_view handle);
  // An unknown handle is no error; a running crawl on it goes on.
  AppStatus close_crawl(std::string_view handle);
  AppResult<std::string> register_comparison(Comparison comparison);
  // not_found "that comparison is not open". Lock the comparison's own
  // Guarded to use it ("comparison is poisoned" when that is poisoned).
  AppResult<SharedComparison> comparison(std::string_view handle);

  // --- The running slot ---------------------------------------------------
  // busy "a crawl is already running — stop it before starting another"
  // when the slot is taken (the given control is dropped).
  AppStatus begin_run(std::string handle, CrawlControl control);
  // Empties the slot whatever it holds and wakes stop_and_wait(); poisoned:
  // nothing happens.
  void end_run();
  // None when nothing runs or the lock is poisoned.
  std::optional<std::string> running_handle();
  // not_found "no crawl is running".
  AppResult<CrawlControl> control();
  // busy when the running crawl writes `path` (compared as files): a
  // re-analysis, or a new file created there, would be a second writer.
  AppStatus refuse_if_written(const std::filesystem::path& path);
  // Stops the running crawl (if any) and waits, without polling, until its
  // task frees the slot (end_run) or `timeout` passes. True when no crawl
  // runs at the return. For the shell's exit.
  bool stop_and_wait(std::chrono::milliseconds timeout);
  // The same wait without stopping.
  bool wait_until_idle(std::chrono::milliseconds timeout);

  // --- Settings (misc.h) ---------------------------------------------------
  // Makes `dir` the folder of "settings.json"; creates and loads nothing.
  void set_config_dir(std::filesystem::path dir);
  // The folder joined with "settings.json"; none without a folder.
  std::optional<std::filesystem::path> settings_path();
  // Reads "settings.json" once at start. A missing file leaves the defaults.
  // A file that is there but cannot be read as settings is renamed aside
  // ("settings.json.corrupt-<unix seconds>") and logged once, so the next
  // write does not destroy what the user had.
  void load_settings();
  // A copy; the defaults when the lock is poisoned.
  Settings settings();
  // Replaces the record and writes the file. The recent list given is not
  // taken: the service's own list stays (a screen that loaded an older copy
  // must neither drop crawls finished since nor bring back forgotten ones);
  // use forget_recent_crawl to remove entries. Errors: "state is poisoned",
  // or io with the system's text (the record in memory is replaced then).
  AppStatus set_settings(Settings settings);
  // Removes every recent entry with that path, then writes the file.
  AppStatus forget_recent_crawl(const std::filesystem::path& path);
  // Writes the current record: to a temporary file in the same folder,
  // flushed, mode 0600, renamed over "settings.json". Writers are
  // serialised. Without a folder: success, nothing written. Errors: io.
  AppStatus persist_settings();
  // Puts the entry first (same path removed, at most 12), then writes.
  AppStatus remember_crawl(RecentCrawl entry);
  // Replaces the entry with the same path where it stands, and writes only
  // when it changed; a path not in the list is not added.
  AppStatus refresh_recent_crawl(RecentCrawl entry);

  // --- Browser login ---------------------------------------------------------
  // The one visible login browser (login.h). Its mutex may be held across
  // waits (starting the browser, loading pages); others take it with a
  // deadline (try_lock_for).
  std::timed_mutex login_mu;
  std::shared_ptr<login::LoginSession> login;  // guarded by login_mu

  // --- Bus (events.h) ------------------------------------------------------
  events::Bus& bus() { return events_; }

  // The fields, for the few callers that need their locks themselves (tests
  // poison them). Use the operations above otherwise.
  Guarded<std::map<std::string, SharedCrawl, std::less<>>> crawls;
  Guarded<std::map<std::string, SharedComparison, std::less<>>> comparisons;
  Guarded<std::optional<RunningCrawl>> running;
  Guarded<Settings> current_settings;
  Guarded<std::optional<std::filesystem::path>> config_dir;

 private:
  std::string next_handle(std::string_view prefix);

  events::Bus events_{events::kBusSlots};
  std::atomic<std::uint64_t> next_handle_{1};
  std::mutex persist_mu_;  // serialises writes of the settings file
};

// A shared handle on the one AppStateInner; copies share it.
class AppState {
 public:
  // The state with its initial values (no crawls, defaults, counter at 1).
  static AppState create();

  // Sends an event on the bus; never waits. Dropped without receivers.
  void emit(std::string_view name, nlohmann::json payload) const;
  // A receiver of every event sent after this call.
  events::Receiver subscribe() const;

  AppStateInner* operator->() const { return inner_.get(); }
  AppStateInner& operator*() const { return *inner_; }
  const std::shared_ptr<AppStateInner>& shared() const { return inner_; }

 private:
  explicit AppState(std::shared_ptr<AppStateInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<AppStateInner> inner_;
};

}  // namespace pagewick_service::state
