#pragma once
// The crawl database's connection layer: a thin wrapper over SQLite (Db,
// Stmt, a per-connection statement cache, a transaction guard) and the few
// functions every subsystem opens a ".crawl" file with.
//
// Thread-safety: connections are opened without SQLite's internal mutex, so a
// Db and every Stmt taken from it belong to one thread at a time.
// Errors: every failure is an Error of kind storage whose root message is
// SQLite's own text; the open functions add "opening crawl file <path>".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "pagewick_core/error.h"
#include "pagewick_core/platform/file_lock.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_module;

namespace pagewick_core::storage {

struct SqliteClose {
  void operator()(sqlite3* db) const;
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* stmt) const;
};
using DbHandle = std::unique_ptr<sqlite3, SqliteClose>;
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

class StmtCache;
struct ConnectionHooks;

// Bytes bound as a BLOB (a plain string_view binds as TEXT).
struct Blob {
  std::string_view bytes;
};

// SQLite's storage classes, as sqlite3_column_type reports them.
enum class ColumnType { integer = 1, real = 2, text = 3, blob = 4, null = 5 };

// A prepared statement. Binds never fail on the spot: the first bind error is
// kept and returned by the next step() or run(), so binds chain. A statement
// taken from the cache goes back to it (reset, bindings cleared) when dropped;
// no Stmt may outlive its Db.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Positional binds; index is 1-based (?1, ?2, …).
  Stmt& bind(int index, std::int64_t value);
  Stmt& bind(int index, double value);
  Stmt& bind(int index, bool value);
  Stmt& bind(int index, std::string_view text);
  Stmt& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Stmt& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Stmt& bind(int index, Blob blob);
  Stmt& bind(int index, std::nullopt_t);
  // A pointer only SQL functions and virtual tables asking for `type` (a
  // string that outlives the statement) can read; the caller keeps what it
  // points to alive until the statement is reset.
  Stmt& bind_pointer(int index, void* pointer, const char* type);
  // Every other integer type binds as a 64-bit integer.
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
             !std::is_same_v<T, std::int64_t>)
  Stmt& bind(int index, T value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  // An absent value binds NULL.
  template <typename T>
  Stmt& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }

  // Named binds: name with its prefix (":key", "@key", "$key").
  template <typename T>
  Stmt& bind(std::string_view name, const T& value) {
    int index = parameter_index(name);
    if (index == 0) return fail_bind("no parameter named " + std::string(name));
    return bind(index, value);
  }

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, ignoring rows (INSERT, UPDATE, DELETE, PRAGMA).
  Status run();
  // Rewinds for another run; bindings stay.
  void reset();

  // Column readers for the current row; index is 0-based.
  int column_count() const;
  ColumnType column_type(int col) const;
  bool is_null(int col) const { return column_type(col) == ColumnType::null; }
  std::int64_t column_int64(int col) const;
  double column_double(int col) const;
  // TEXT as SQLite converts it (empty for NULL); valid until the next step.
  std::string_view column_text(int col) const;
  std::optional<std::string> column_optional_text(int col) const;
  std::optional<std::int64_t> column_optional_int64(int col) const;
  std::string_view column_blob(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Db;
  Stmt(sqlite3_stmt* stmt, bool* in_use);
  int parameter_index(std::string_view name) const;
  Stmt& fail_bind(std::string message);
  Stmt& check_bind(int rc);
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  bool* in_use_ = nullptr;  // the cache entry's flag; null: owned, finalized when dropped
  std::optional<Error> bind_error_;
};

// One SQLite connection. Move-only; closed when dropped.
class Db {
 public:
  Db(Db&&) noexcept;
  Db& operator=(Db&&) noexcept;
  ~Db();

  // Opens with SQLite flags (SQLITE_OPEN_*); no pragmas. With
  // `gather_log_writes`, on log_vfs, which writes the write-ahead log in few
  // large writes (a connection that writes). Failures carry no context: the
  // open functions below add it.
  static Result<Db> open(const std::string& path, int flags, bool gather_log_writes = false);

  // Runs one or more statements as a batch.
  Status exec(std::string_view sql);
  // A fresh statement, finalized when dropped.
  Result<Stmt> prepare(std::string_view sql);
  // A statement from this connection's cache, keyed by its SQL text;
  // prepared on first use.
  Result<Stmt> cached(std::string_view sql);

  // Makes a virtual table module (which must outlive the connection) known
  // under `name`.
  Status add_module(const char* name, const sqlite3_module& module);

  // Rows changed by the last INSERT, UPDATE or DELETE; the row id of the
  // last successful INSERT.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  bool is_read_only() const;
  // SQLite's busy handler, waiting up to `timeout` for a lock another
  // connection holds; the longest such wait so far is kept.
  Status set_busy_timeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds longest_lock_wait() const;
  // Instead of SQLite's automatic checkpoint: a commit that leaves at least
  // `frames` pages in the write-ahead log is followed by a passive
  // checkpoint, in the commit or, `when_asked`, once checkpoint_if_due() is
  // called, so that the caller first hands out what the commit made safe
  // (its replies wait for no copying and syncing); `when_asked`, a commit
  // that leaves twice `frames` checkpoints in the commit all the same, which
  // bounds the log where the asked-for ones fall behind. It waits for no
  // one; the log then starts again from its beginning at the next write once
  // no reader still reads from it.
  enum class Checkpoint { in_commit, when_asked };
  void checkpoint_beyond(std::int64_t frames, Checkpoint when);
  void checkpoint_if_due();
  // Whether a commit passed the bound since the last call (`when_asked`),
  // clearing it: for a caller that checkpoints on another connection.
  bool take_checkpoint_due();
  // Whether the file this connection opened was deleted, or another put in
  // its place, since (SQLite's own test of the path's inode).
  bool file_has_moved() const;
  // The most recent error text of this connection.
  std::string last_error() const;
  // A storage error with the connection's current error text.
  Error error() const;
  sqlite3* raw() const { return handle_.get(); }

 private:
  explicit Db(DbHandle handle);
  std::unique_ptr<ConnectionHooks> hooks_;  // SQLite's hooks' state, at a fixed address; outlives the handle
  DbHandle handle_;
  std::unique_ptr<StmtCache> cache_;  // destroyed first: finalizes before close
};

// Transaction guard: BEGIN DEFERRED on begin(); a guard dropped without a
// successful commit() rolls back if the connection is still in a transaction.
class Transaction {
 public:
  static Result<Transaction> begin(Db& db);
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // COMMIT; on failure the guard rolls back what is left when dropped.
  Status commit();
  // ROLLBACK now, ignoring its own result.
  void rollback();

 private:
  explicit Transaction(Db& db) : db_(&db) {}
  Db* db_;
};

// Opening a crawl file says what it will do. The writer's opens (a crawl's
// writer, its audit, an upgrade) may write and hold the file's write lock
// while their connection is open; the reading opens never write, and leave
// the upkeep of a file a writer holds to that writer.
//
// Every open refuses, before SQLite touches the path, anything but a
// regular file (a folder, a FIFO, a device: invalid, "not a crawl file:
// <path> is a FIFO"), a path the system cannot take (invalid, "the path or
// a name in it is too long"), and -wal or -shm companions that are not this
// user's (or the file owner's) own regular files. Nothing at the path:
// not_found "crawl file not found: <path>".

// Opens or creates a crawl file read-write (WAL, synchronous NORMAL, page
// size 8192, foreign keys off, busy timeout 30 s). Never through a symbolic
// link at the path (invalid); a new file is made 0600 with O_EXCL, and
// companions left by an older file there are removed first. SQLite falls
// back to read-only for a file it may not write (is_read_only() tells).
Result<Db> open_rw(const std::filesystem::path& path);
// The same for an existing file only: nothing at the path is not_found,
// and nothing is created there.
Result<Db> open_rw_existing(const std::filesystem::path& path);
// Opens an existing crawl file read-only; never migrates, never writes.
Result<Db> open_ro(const std::filesystem::path& path);
// The reading open of a crawl file: refuses an empty file and a foreign
// database (invalid). A file of an older format, or without its indexes for
// reading, is brought up to date first on a brief read-write connection,
// under the write lock; when a writer holds the file it is read as it is.
// Returns a read-only connection.
Result<Db> open_for_read(const std::filesystem::path& path);

// The one writer's lock of a crawl file, held by whoever writes it (a
// crawl's writer and then its audit, a re-audit, an upgrade on open) for as
// long as it does, and tested by readers, in this process or another.
using WriteLock = platform::FileLock;
// Takes it without waiting; with `create`, a new file is made first where
// nothing is (as open_rw makes it). Errors: busy "another crawl or audit is
// writing <path> — try again when it ends", not_found, open_rw's.
Result<WriteLock> lock_for_writing(const std::filesystem::path& path, bool create = false);
// Whether someone holds it now.
bool is_being_written(const std::filesystem::path& path);

// Whether the regular file at `path` is an SQLite database (an empty file
// is one), read through SQLite. Errors: the open's path refusals.
Result<bool> is_sqlite_file(const std::filesystem::path& path);

// For after the last connection of this process to a crawl file has closed:
// opens it read-write and closes it again, so that SQLite, finding no other
// connection, checkpoints the write-ahead log into the file and removes the
// -wal and -shm files beside it (which a read-only connection cannot do),
// and the file alone is the whole crawl. Nothing happens when the file is
// gone, has no companion or is being written; a failure leaves them (the
// file stays whole).
void release_companion_files(const std::filesystem::path& path);

// One crawl_meta value: none when the key is absent or its value unreadable;
// an error only when the statement cannot be prepared (no crawl_meta table).
Result<std::optional<std::string>> get_meta(Db& db, std::string_view key);
// Sets one crawl_meta value, replacing the key's value if any. Errors: SQLite's.
Status put_meta(Db& db, std::string_view key, std::string_view value);

// Whole seconds since the Unix epoch; 0 for a time before it.
std::int64_t unix_seconds(std::chrono::system_clock::time_point t);
std::int64_t now_unix();

// Stored HTML is decompressed at most to this size: the value comes from a
// file that may be hostile, so it must not expand without bound.
inline constexpr std::size_t kMaxStoredHtmlBytes = 64u << 20;

// Decompresses one gzip stream of stored HTML; bytes that are not UTF-8 come
// back as U+FFFD, one per maximal ill-formed part. Errors carry the
// decoder's text or say that the output exceeds max_bytes.
Result<std::string> gunzip_html(std::string_view gz, std::size_t max_bytes = kMaxStoredHtmlBytes);

}  // namespace pagewick_core::storage
