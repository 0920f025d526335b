#include "pagewick_core/storage/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pagewick_core/platform/file_lock.h"
#include "pagewick_core/storage/log_vfs.h"
#include "pagewick_core/storage/migrations.h"
#include "pagewick_core/text/chars.h"

namespace pagewick_core::storage {

void SqliteClose::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void StmtFinalize::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

// Statements kept per connection, keyed by SQL text. An entry handed out is
// marked in use; the same SQL asked for again meanwhile (a nested use) gets
// a private statement instead. Entries stay in place, so a Stmt can point at
// its entry's flag.
class StmtCache {
 public:
  // Enough for every fixed statement of the writer and the readers; beyond
  // it an idle entry is finalized, so generated SQL cannot grow it.
  static constexpr std::size_t kCapacity = 64;

  struct Entry {
    StmtHandle stmt;
    bool in_use = false;
  };

  Entry* find(std::string_view sql) {
    auto it = map_.find(sql);
    return it == map_.end() ? nullptr : &it->second;
  }

  // Takes the statement, unless every entry is in use and the cache is full:
  // then it returns null and leaves the statement with the caller.
  Entry* insert(std::string_view sql, StmtHandle& stmt) {
    if (map_.size() >= kCapacity) {
      auto idle =
          std::find_if(map_.begin(), map_.end(), [](auto& kv) { return !kv.second.in_use; });
      if (idle == map_.end()) return nullptr;
      map_.erase(idle);
    }
    return &map_.emplace(std::string(sql), Entry{std::move(stmt)}).first->second;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> map_;
};

namespace {

Error sqlite_error(sqlite3* db) {
  return Error::storage(db ? sqlite3_errmsg(db) : "out of memory");
}

// A path as messages show it: a very long one (a caller's mistake, most
// likely) is cut, so an error stays readable.
std::string display(const std::filesystem::path& path) {
  constexpr std::size_t kShown = 200;
  std::string text = path.string();
  if (text.size() <= kShown + 20) return text;
  return text.substr(0, kShown) + "\u2026 (" + std::to_string(text.size()) + " bytes)";
}

std::string opening_context(const std::filesystem::path& path) {
  return "opening crawl file " + display(path);
}

}  // namespace

// ---- Stmt ----

Stmt::Stmt(sqlite3_stmt* stmt, bool* in_use) : stmt_(stmt), in_use_(in_use) {}

Stmt::Stmt(Stmt&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      in_use_(std::exchange(other.in_use_, nullptr)),
      bind_error_(std::move(other.bind_error_)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    in_use_ = std::exchange(other.in_use_, nullptr);
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

Stmt::~Stmt() { release(); }

void Stmt::release() {
  if (!stmt_) return;
  if (in_use_) {
    // Back to the cache, ready for its next use.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  in_use_ = nullptr;
}

Stmt& Stmt::fail_bind(std::string message) {
  if (!bind_error_) bind_error_ = Error::storage(std::move(message));
  return *this;
}

Stmt& Stmt::check_bind(int rc) {
  if (rc != SQLITE_OK) fail_bind(sqlite3_errmsg(sqlite3_db_handle(stmt_)));
  return *this;
}

Stmt& Stmt::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}
Stmt& Stmt::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}
Stmt& Stmt::bind(int index, bool value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value ? 1 : 0));
}
Stmt& Stmt::bind(int index, std::string_view text) {
  return check_bind(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Stmt& Stmt::bind(int index, Blob blob) {
  return check_bind(
      sqlite3_bind_blob64(stmt_, index, blob.bytes.data(), blob.bytes.size(), SQLITE_TRANSIENT));
}
Stmt& Stmt::bind(int index, std::nullopt_t) { return check_bind(sqlite3_bind_null(stmt_, index)); }
Stmt& Stmt::bind_pointer(int index, void* pointer, const char* type) {
  return check_bind(sqlite3_bind_pointer(stmt_, index, pointer, type, nullptr));
}

int Stmt::parameter_index(std::string_view name) const {
  return sqlite3_bind_parameter_index(stmt_, std::string(name).c_str());
}

Result<bool> Stmt::step() {
  if (bind_error_) return *bind_error_;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlite_error(sqlite3_db_handle(stmt_));
}

Status Stmt::run() {
  for (;;) {
    auto row = step();
    if (!row.has_value()) return std::move(row).error();
    if (!*row) return ok();
  }
}

void Stmt::reset() { sqlite3_reset(stmt_); }

int Stmt::column_count() const { return sqlite3_column_count(stmt_); }
ColumnType Stmt::column_type(int col) const {
  return static_cast<ColumnType>(sqlite3_column_type(stmt_, col));
}
std::int64_t Stmt::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::column_double(int col) const { return sqlite3_column_double(stmt_, col); }
std::string_view Stmt::column_text(int col) const {
  const auto* p = sqlite3_column_text(stmt_, col);
  if (!p) return {};
  return {reinterpret_cast<const char*>(p),
          static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))};
}
std::optional<std::string> Stmt::column_optional_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return std::string(column_text(col));
}
std::optional<std::int64_t> Stmt::column_optional_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return column_int64(col);
}
std::string_view Stmt::column_blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  if (!p) return {};
  return {static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))};
}

// ---- Db ----

// What the connection's hooks keep: SQLite's own busy timeout, which also
// notes how long each wait for a lock lasted (the same pauses as
// sqlite3_busy_timeout), and the bound of the write-ahead log.
struct ConnectionHooks {
  std::chrono::milliseconds timeout{0};
  std::chrono::steady_clock::time_point began;
  std::chrono::milliseconds longest{0};
  std::int64_t checkpoint_frames = 0;
  bool checkpoint_when_asked = false;
  bool checkpoint_due = false;
};

namespace {

int on_busy(void* arg, int count) {
  static constexpr int kPauseMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  auto* waits = static_cast<ConnectionHooks*>(arg);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) waits->began = now;
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - waits->began);
  if (waited >= waits->timeout) return 0;
  const int pause = kPauseMs[std::min<std::size_t>(static_cast<std::size_t>(count), std::size(kPauseMs) - 1)];
  std::this_thread::sleep_for(std::min(std::chrono::milliseconds(pause), waits->timeout - waited));
  waits->longest = std::max(waits->longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - waits->began));
  return 1;
}

int on_wal_commit(void* arg, sqlite3* db, const char* name, int frames) {
  auto* hooks = static_cast<ConnectionHooks*>(arg);
  if (frames < hooks->checkpoint_frames) return SQLITE_OK;
  // Past twice the bound the log has not restarted since it was due: the
  // checkpoints asked for (on this connection later, or on another beside
  // this one's writes) could not catch up with the writes, and only one that
  // does lets the next transaction restart it. So the commit copies the rest
  // itself, as its writes wait.
  if (hooks->checkpoint_when_asked && frames / 2 < hooks->checkpoint_frames) {
    hooks->checkpoint_due = true;
  } else {
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

}  // namespace

Db::Db(DbHandle handle)
    : hooks_(std::make_unique<ConnectionHooks>()), handle_(std::move(handle)), cache_(std::make_unique<StmtCache>()) {}
Db::Db(Db&&) noexcept = default;
Db& Db::operator=(Db&&) noexcept = default;
Db::~Db() = default;

namespace {

// SQLite counts every allocation under one lock of the process, for figures
// nothing here reads: connections on several threads waited on each other
// there (the filter counts on six readers: a quarter of their CPU time). It
// can be turned off only before SQLite starts, which the first open does;
// where something started it earlier, the counting stays.
void stop_counting_allocations() {
  static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)configured;
}

}  // namespace

Result<Db> Db::open(const std::string& path, int flags, bool gather_log_writes) {
  if (path.find('\0') != std::string::npos) return Error::storage("path contains a NUL byte");
  stop_counting_allocations();
  // After the line above: registering the VFS starts SQLite.
  const char* vfs = gather_log_writes ? log_vfs::name() : nullptr;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, vfs);
  DbHandle handle(raw);  // closed on every path, even when the open failed
  if (rc != SQLITE_OK) return sqlite_error(raw);
  sqlite3_extended_result_codes(raw, 1);
  return Db(std::move(handle));
}

Status Db::exec(std::string_view sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(handle_.get(), std::string(sql).c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return ok();
  std::string text = message ? message : sqlite3_errmsg(handle_.get());
  sqlite3_free(message);
  return Error::storage(std::move(text));
}

namespace {

Result<StmtHandle> prepare_handle(sqlite3* db, std::string_view sql, unsigned flags) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr);
  StmtHandle handle(stmt);
  if (rc != SQLITE_OK) return sqlite_error(db);
  if (!handle) return Error::storage("empty SQL statement");
  return handle;
}

}  // namespace

Status Db::add_module(const char* name, const sqlite3_module& module) {
  if (sqlite3_create_module_v2(handle_.get(), name, &module, nullptr, nullptr) != SQLITE_OK) return error();
  return ok();
}

Result<Stmt> Db::prepare(std::string_view sql) {
  PW_TRY(StmtHandle stmt, prepare_handle(handle_.get(), sql, 0), "");
  return Stmt(stmt.release(), nullptr);
}

Result<Stmt> Db::cached(std::string_view sql) {
  StmtCache::Entry* entry = cache_->find(sql);
  if (entry && !entry->in_use) {
    entry->in_use = true;
    return Stmt(entry->stmt.get(), &entry->in_use);
  }
  PW_TRY(StmtHandle stmt, prepare_handle(handle_.get(), sql, SQLITE_PREPARE_PERSISTENT), "");
  if (!entry) entry = cache_->insert(sql, stmt);
  if (stmt) return Stmt(stmt.release(), nullptr);  // a nested use, or a cache full of them
  entry->in_use = true;
  return Stmt(entry->stmt.get(), &entry->in_use);
}

Status Db::set_busy_timeout(std::chrono::milliseconds timeout) {
  hooks_->timeout = timeout;
  if (sqlite3_busy_handler(handle_.get(), on_busy, hooks_.get()) != SQLITE_OK) return error();
  return ok();
}

std::chrono::milliseconds Db::longest_lock_wait() const { return hooks_->longest; }

void Db::checkpoint_beyond(std::int64_t frames, Checkpoint when) {
  hooks_->checkpoint_frames = std::max<std::int64_t>(frames, 1);
  hooks_->checkpoint_when_asked = when == Checkpoint::when_asked;
  sqlite3_wal_hook(handle_.get(), on_wal_commit, hooks_.get());
}

void Db::checkpoint_if_due() {
  if (!hooks_->checkpoint_due) return;
  hooks_->checkpoint_due = false;
  (void)sqlite3_wal_checkpoint_v2(handle_.get(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

bool Db::take_checkpoint_due() { return std::exchange(hooks_->checkpoint_due, false); }

bool Db::file_has_moved() const {
  int moved = 0;
  if (sqlite3_file_control(handle_.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved != 0;
}

std::int64_t Db::changes() const { return sqlite3_changes64(handle_.get()); }
std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(handle_.get()); }
bool Db::in_transaction() const { return sqlite3_get_autocommit(handle_.get()) == 0; }
bool Db::is_read_only() const { return sqlite3_db_readonly(handle_.get(), "main") == 1; }
std::string Db::last_error() const { return sqlite3_errmsg(handle_.get()); }
Error Db::error() const { return sqlite_error(handle_.get()); }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Db& db) {
  PW_TRY_VOID(db.exec("BEGIN DEFERRED"), "");
  return Transaction(db);
}

Transaction::~Transaction() {
  if (db_ && db_->in_transaction()) rollback();
}

Status Transaction::commit() {
  if (!db_) return Error::internal("transaction already finished");
  Status st = db_->exec("COMMIT");
  // A COMMIT that failed may leave the transaction open (SQLITE_BUSY); the
  // destructor then rolls it back.
  if (st.has_value()) db_ = nullptr;
  return st;
}

void Transaction::rollback() {
  if (!db_) return;
  if (db_->in_transaction()) (void)db_->exec("ROLLBACK");
  db_ = nullptr;
}

// ---- opening crawl files ----

namespace {

// Each setting is its own assignment, in this order, after the busy timeout.
// The writing connections (the crawl's writer, the audit) read the file
// through their page cache alone: a mapped file's pages count in the
// process's resident memory, 64 MB more for reads no slower that way
// (100,000 pages: the run's peak 284 -> 224 MB, the audit 9.5 s either way).
constexpr const char* kReadWritePragmas[] = {
    "PRAGMA page_size = 8192",    "PRAGMA journal_mode = WAL",   "PRAGMA synchronous = NORMAL",
    "PRAGMA cache_size = -32000", "PRAGMA mmap_size = 0", "PRAGMA temp_store = FILE",
    "PRAGMA foreign_keys = 0",
};
constexpr const char* kReadOnlyPragmas[] = {
    "PRAGMA cache_size = -32000",
    "PRAGMA mmap_size = 67108864",
    "PRAGMA temp_store = FILE",
};
constexpr std::chrono::milliseconds kBusyTimeout{30000};

template <std::size_t N>
Status configure(Db& db, const char* const (&pragmas)[N]) {
  // The time-out first: setting the journal mode takes a lock, which another
  // process's connection to the same file may hold a moment.
  PW_TRY_VOID(db.set_busy_timeout(kBusyTimeout), "");
  for (const char* pragma : pragmas) PW_TRY_VOID(db.exec(pragma), "");
  return ok();
}

bool has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

// What a failed stat or open of a crawl file's path tells the caller.
Error path_error(int err, const std::filesystem::path& path) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return Error::not_found("crawl file not found: " + display(path));
    case ENAMETOOLONG:
      return Error::invalid("the path or a name in it is too long: " + display(path));
    default:
      return Error::invalid("cannot use " + display(path) + ": " + std::strerror(err));
  }
}

Error not_regular(const std::filesystem::path& path, mode_t mode) {
  const char* what = S_ISDIR(mode)                    ? "a folder"
                     : S_ISFIFO(mode)                 ? "a FIFO"
                     : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                     : S_ISSOCK(mode)                 ? "a socket"
                     : S_ISLNK(mode)                  ? "a symbolic link"
                                                      : "not a regular file";
  return Error::invalid("not a crawl file: " + display(path) + " is " + what);
}

// SQLite reads a file's latest commits from the -wal beside it and keeps
// its readers' marks in the -shm: companions someone else put there would
// be read as the crawl's, or receive it. Each must be absent, or a regular
// file of one link owned by this user or by the file's own owner.
Status check_companions(const std::filesystem::path& path, uid_t owner) {
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::filesystem::path companion = path.string() + suffix;
    struct stat st {};
    if (::lstat(companion.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return path_error(errno, companion);
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_uid != ::geteuid() && st.st_uid != owner)) {
      return Error::invalid("refusing " + display(path) + ": " + display(companion) +
                            " beside it is not this user's own file");
    }
  }
  return ok();
}

// Ok when `path` names, through any symbolic links, a regular file whose
// companions are safe. Nothing is opened, so a FIFO or a device cannot
// hang the caller.
Status require_regular_file(const std::filesystem::path& path) {
  if (has_nul(path)) return Error::storage("path contains a NUL byte");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return path_error(errno, path);
  if (!S_ISREG(st.st_mode)) return not_regular(path, st.st_mode);
  return check_companions(path, st.st_uid);
}

template <std::size_t N>
Result<Db> open_configured(const std::filesystem::path& path, int flags,
                           const char* const (&pragmas)[N], bool gather_log_writes = false) {
  auto db = Db::open(path.string(), flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, gather_log_writes);
  if (!db.has_value()) return std::move(db).error().context(opening_context(path));
  // A file that is not a database (or is damaged in its header) fails here,
  // at the first pragma that reads it.
  Status st = configure(*db, pragmas);
  if (!st.has_value()) return std::move(st).error().context(opening_context(path));
  return db;
}

// A new crawl file, readable by its owner only (SQLite gives its -wal and
// -shm the same mode); never through a symbolic link, never over a file
// that appeared meanwhile. The descriptor closed here is of a file no
// connection has open.
Status create_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return ok();
  }
  const int err = errno;
  if (err == EEXIST) return Error::busy("another file appeared at " + display(path) + " meanwhile");
  if (err == ENOENT || err == ENOTDIR) {
    return Error::not_found("the folder of " + display(path) + " does not exist");
  }
  if (err == ENAMETOOLONG) return path_error(err, path);
  return Error::invalid("cannot create " + display(path) + ": " + std::strerror(err));
}

// The writer's open: onto a regular file only, never through a symbolic
// link, with safe companions; `may_create` makes a new file where nothing
// is, which takes no companions of an older one.
Result<Db> open_writable(const std::filesystem::path& path, bool may_create) {
  if (has_nul(path)) return Error::storage("path contains a NUL byte").context(opening_context(path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT || !may_create) return path_error(errno, path);
    // Checked before anything is made, so a refused path stays as it was.
    PW_TRY_VOID(check_companions(path, ::geteuid()), "");
    PW_TRY_VOID(create_file(path), "");
    std::error_code ec;
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(path.string() + suffix, ec);
    if (::lstat(path.c_str(), &st) != 0) return path_error(errno, path);
  }
  if (S_ISLNK(st.st_mode)) {
    return Error::invalid("refusing " + display(path) + ": it is a symbolic link, and a crawl is written to its own file");
  }
  if (!S_ISREG(st.st_mode)) return not_regular(path, st.st_mode);
  PW_TRY_VOID(check_companions(path, st.st_uid), "");
  // The writing connections' commits go to the log in few large writes.
  return open_configured(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, kReadWritePragmas, true);
}

}  // namespace

Result<Db> open_rw(const std::filesystem::path& path) { return open_writable(path, true); }

Result<Db> open_rw_existing(const std::filesystem::path& path) { return open_writable(path, false); }

Result<WriteLock> lock_for_writing(const std::filesystem::path& path, bool create) {
  if (create && !has_nul(path)) {
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0 && errno == ENOENT) {
      PW_TRY(Db made, open_rw(path), "");
    }
  }
  struct stat st {};
  if (has_nul(path)) return Error::storage("path contains a NUL byte");
  if (::stat(path.c_str(), &st) != 0) return path_error(errno, path);
  auto lock = platform::FileLock::try_acquire(path);
  if (lock.has_value()) return lock;
  if (lock.error().kind() == ErrorKind::busy) {
    return Error::busy("another crawl or audit is writing " + display(path) + " \u2014 try again when it ends");
  }
  if (lock.error().kind() == ErrorKind::not_found) return Error::not_found("crawl file not found: " + display(path));
  return std::move(lock).error().context("locking " + display(path) + " for writing");
}

bool is_being_written(const std::filesystem::path& path) { return platform::FileLock::is_held(path); }

Result<bool> is_sqlite_file(const std::filesystem::path& path) {
  PW_TRY_VOID(require_regular_file(path), "");
  // Through SQLite's own file layer, which keeps a descriptor of a file its
  // connections hold record locks on open instead of closing it.
  auto db = Db::open(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!db.has_value()) return false;
  auto version = db->prepare("PRAGMA schema_version");
  if (!version.has_value()) return version.error().root_message().find("not a database") == std::string::npos;
  auto row = version->step();
  return row.has_value() || row.error().root_message().find("not a database") == std::string::npos;
}

namespace {

// Ok when the file exists (else not_found) and may be opened as a crawl
// file: refused (invalid) when it is empty, not an SQLite database, or a
// readable one holding tables other than a crawl's, so looking never writes to someone
// else's file. A file SQLite cannot read, or of a newer format, passes: the
// opening itself names that fault without writing.
Status require_crawl_file(const std::filesystem::path& path) {
  PW_TRY_VOID(require_regular_file(path), "");
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) == 0 && !ec) {
    return Error::invalid("not a crawl file: " + display(path) + " is empty");
  }
  PW_TRY(bool sqlite, is_sqlite_file(path), "");
  if (!sqlite) return Error::invalid("not a crawl file: " + display(path));
  auto db = Db::open(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!db.has_value()) return ok();
  auto version = db->prepare("PRAGMA user_version");
  if (!version.has_value()) return ok();
  auto version_row = version->step();
  if (!version_row.has_value() || !*version_row || version->column_int64(0) > migrations::kSupportedFormat) return ok();
  auto tables = db->prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
  if (!tables.has_value()) return ok();
  bool others = false, has_urls = false, has_meta = false;
  for (;;) {
    auto row = tables->step();
    if (!row.has_value()) return ok();
    if (!*row) break;
    const std::string_view name = tables->column_text(0);
    if (name.starts_with("sqlite_")) continue;
    has_urls |= name == "urls";
    has_meta |= name == "crawl_meta";
    others |= name != "urls" && name != "crawl_meta";
  }
  // A database without any table is taken for a crawl file whose schema was
  // lost (a power cut before its first sync): it is given the schema.
  if ((has_urls && has_meta) || !others) return ok();
  return Error::invalid("not a crawl file: this SQLite database holds other tables").context(opening_context(path));
}

}  // namespace

Result<Db> open_ro(const std::filesystem::path& path) {
  PW_TRY_VOID(require_regular_file(path), "");
  return open_configured(path, SQLITE_OPEN_READONLY, kReadOnlyPragmas);
}

Result<Db> open_for_read(const std::filesystem::path& path) {
  PW_TRY_VOID(require_crawl_file(path), "");
  {
    PW_TRY(Db ro, open_ro(path), "");
    PW_TRY(bool upkeep, migrations::needs_upkeep(ro), opening_context(path));
    if (!upkeep) return ro;
  }
  // The upgrade writes: it runs only under the file's write lock. A file
  // that a crawl or an audit writes is read as it is (their end does the
  // same), and one that may not be written is read as it is too: without
  // the search index it still reads, its search is slower.
  if (auto lock = lock_for_writing(path); lock.has_value()) {
    PW_TRY(Db rw, open_rw_existing(path), "");
    PW_TRY_VOID(migrations::migrate(rw), opening_context(path));
    if (!rw.is_read_only()) (void)migrations::build_search_index(rw);
  }  // the read-write connection is closed before the read-only one opens
  return open_ro(path);
}

void release_companion_files(const std::filesystem::path& path) {
  std::error_code ec;
  const std::string base = path.string();
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return;
  if (!std::filesystem::exists(base + "-wal", ec) && !std::filesystem::exists(base + "-shm", ec)) return;
  // Not while a crawl or an audit writes the file: its own end does this.
  // The lock is not taken: this writes no row, and whichever thread lets
  // the last handle go would hold it against a writer about to start.
  if (is_being_written(path)) return;
  // The close does the work (and waits for no one): with another connection
  // open anywhere it is a plain close.
  (void)open_rw_existing(path);
}

Result<std::optional<std::string>> get_meta(Db& db, std::string_view key) {
  PW_TRY(Stmt stmt, db.cached("SELECT value FROM crawl_meta WHERE key = ?1"), "");
  stmt.bind(1, key);
  auto row = stmt.step();
  if (!row.has_value() || !*row || stmt.is_null(0)) return std::optional<std::string>{};
  return std::optional<std::string>{std::string(stmt.column_text(0))};
}

Status put_meta(Db& db, std::string_view key, std::string_view value) {
  PW_TRY(Stmt stmt,
         db.cached("INSERT INTO crawl_meta (key, value) VALUES (?1, ?2)"
                   " ON CONFLICT(key) DO UPDATE SET value = excluded.value"),
         "");
  return stmt.bind(1, key).bind(2, value).run();
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return std::max<std::int64_t>(secs, 0);
}

std::int64_t now_unix() { return unix_seconds(std::chrono::system_clock::now()); }

// ---- stored HTML ----

namespace {

struct InflateEnd {
  void operator()(z_stream* z) const {
    inflateEnd(z);
    delete z;
  }
};

}  // namespace

Result<std::string> gunzip_html(std::string_view gz, std::size_t max_bytes) {
  std::unique_ptr<z_stream, InflateEnd> z(new z_stream{});
  // 16 + MAX_WBITS: a gzip wrapper only, as the fetcher writes it.
  if (inflateInit2(z.get(), 16 + MAX_WBITS) != Z_OK) {
    delete z.release();
    return Error::storage("cannot start the gzip decoder");
  }
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z->avail_in = static_cast<uInt>(std::min<std::size_t>(gz.size(), UINT32_MAX));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    z->next_out = reinterpret_cast<Bytef*>(buf);
    z->avail_out = sizeof buf;
    int rc = inflate(z.get(), Z_NO_FLUSH);
    std::size_t produced = sizeof buf - z->avail_out;
    if (out.size() + produced > max_bytes) {
      return Error::storage("decompressed HTML is larger than " + std::to_string(max_bytes) +
                            " bytes");
    }
    out.append(buf, produced);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR) {
      return Error::storage(z->msg ? z->msg : "corrupt deflate stream");
    }
    if (rc == Z_BUF_ERROR || (rc == Z_OK && z->avail_in == 0 && produced == 0)) {
      return Error::storage("unexpected end of the gzip stream");
    }
  }
  // The bytes are the page's own: a page that is not UTF-8 is shown with
  // U+FFFD where it breaks, as a browser would, rather than refused.
  if (!text::chars::is_valid_utf8(out)) return text::chars::to_valid_utf8(out);
  return out;
}

}  // namespace pagewick_core::storage
