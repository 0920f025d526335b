#include "pagewick_core/storage/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <unordered_map>
#include <utility>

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

std::string display(const std::filesystem::path& path) { return path.string(); }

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

Db::Db(DbHandle handle) : handle_(std::move(handle)), cache_(std::make_unique<StmtCache>()) {}
Db::Db(Db&&) noexcept = default;
Db& Db::operator=(Db&&) noexcept = default;
Db::~Db() = default;

Result<Db> Db::open(const std::string& path, int flags) {
  if (path.find('\0') != std::string::npos) return Error::storage("path contains a NUL byte");
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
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

// Each setting is its own assignment, in this order; the busy timeout last.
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
constexpr int kBusyTimeoutMs = 30000;

template <std::size_t N>
Status configure(Db& db, const char* const (&pragmas)[N]) {
  for (const char* pragma : pragmas) PW_TRY_VOID(db.exec(pragma), "");
  if (sqlite3_busy_timeout(db.raw(), kBusyTimeoutMs) != SQLITE_OK) return db.error();
  return ok();
}

Status require_existing(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec || st.type() == std::filesystem::file_type::not_found) {
    return Error::not_found("crawl file not found: " + display(path));
  }
  return ok();
}

template <std::size_t N>
Result<Db> open_configured(const std::filesystem::path& path, int flags,
                           const char* const (&pragmas)[N]) {
  auto db = Db::open(path.string(), flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!db.has_value()) return std::move(db).error().context(opening_context(path));
  // A file that is not a database (or is damaged in its header) fails here,
  // at the first pragma that reads it.
  Status st = configure(*db, pragmas);
  if (!st.has_value()) return std::move(st).error().context(opening_context(path));
  return db;
}

}  // namespace

Result<Db> open_rw(const std::filesystem::path& path) {
  // A crawl file holds what was crawled behind logins and its stored HTML:
  // a new one is readable by its owner only, and SQLite gives its -wal and
  // -shm companions the same mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  return open_configured(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kReadWritePragmas);
}

namespace {

// Ok when the file exists (else not_found) and may be opened as a crawl
// file: refused (invalid) when it is a readable SQLite database holding
// tables other than a crawl's, so looking never writes to someone else's
// file (the read-write open would set its journal mode). A file SQLite
// cannot read, or of a newer format, passes: the opening itself names that
// fault without writing.
Status require_crawl_file(const std::filesystem::path& path) {
  PW_TRY_VOID(require_existing(path), "");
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
  PW_TRY_VOID(require_existing(path), "");
  return open_configured(path, SQLITE_OPEN_READONLY, kReadOnlyPragmas);
}

Result<Db> open_for_read(const std::filesystem::path& path) {
  PW_TRY_VOID(require_crawl_file(path), "");
  {
    PW_TRY(Db rw, open_rw(path), "");
    PW_TRY_VOID(migrations::migrate(rw), opening_context(path));
    // A file of an older format, or one whose crawl ended without its
    // audit, gets its search index here; not while a crawl writes the file
    // (its writer would wait), whose end builds it. Without the index the
    // file still reads (its search is slower), so a file that may not be
    // written, or a failure here, does not keep it from opening.
    PW_TRY(std::optional<std::string> status, get_meta(rw, "status"), opening_context(path));
    if (status != "running" && !rw.is_read_only()) (void)migrations::build_search_index(rw);
  }  // the read-write connection is closed before the read-only one opens
  return open_ro(path);
}

void release_companion_files(const std::filesystem::path& path) {
  std::error_code ec;
  const std::string base = path.string();
  if (!std::filesystem::is_regular_file(path, ec)) return;
  if (!std::filesystem::exists(base + "-wal", ec) && !std::filesystem::exists(base + "-shm", ec)) return;
  // The close does the work (and waits for no one): with another connection
  // open anywhere it is a plain close.
  (void)open_rw(path);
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
  if (!text::chars::is_valid_utf8(out)) return Error::storage("stream did not contain valid UTF-8");
  return out;
}

}  // namespace pagewick_core::storage
