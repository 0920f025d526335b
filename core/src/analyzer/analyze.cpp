#include "pagewick_core/analyzer.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "pagewick_core/analyzer/duplicates.h"
#include "pagewick_core/analyzer/graph.h"
#include "pagewick_core/analyzer/sqlfn.h"
#include "pagewick_core/storage/db.h"
#include "pagewick_core/storage/migrations.h"
#include "pagewick_core/storage/queries.h"
#include "pagewick_core/log.h"
#include "pagewick_core/platform/cpus.h"
#include "pagewick_core/platform/memory.h"
#include "pagewick_core/text/chars.h"

namespace pagewick_core::analyzer {

namespace {

void stage(events::EventSink& sink, events::CrawlStage s) {
  sink.emit(events::CrawlEvent::Stage{s, std::nullopt});
}

// A rule's failure is reported and then dropped: one broken rule must not
// cost the user the other rules' findings.
void report_rule_failure(events::EventSink& sink, const Rule& rule, const Error& error) {
  const std::string prefix = "rule " + std::string(rule.id()) + " failed: ";
  log::get("pagewick_core::analyzer")->error("{}{}", prefix, error.chain());
  sink.emit(events::CrawlEvent::Error{prefix + error.phrases().front()});
}

Status set_audit_mark(storage::Db& db, std::string_view value) {
  return storage::put_meta(db, kAuditMetaKey, value);
}

// ---- the SQL rules read in parallel ----

// One value of a rule's row as SQLite gave it, bound again unchanged so the
// issues table converts it exactly as the rule's own INSERT would.
struct Value {
  storage::ColumnType type = storage::ColumnType::null;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;  // TEXT or BLOB
};

Value read_value(const storage::Stmt& stmt, int col) {
  Value v;
  v.type = stmt.column_type(col);
  switch (v.type) {
    case storage::ColumnType::integer: v.integer = stmt.column_int64(col); break;
    case storage::ColumnType::real: v.real = stmt.column_double(col); break;
    case storage::ColumnType::text: v.bytes = stmt.column_text(col); break;
    case storage::ColumnType::blob: v.bytes = stmt.column_blob(col); break;
    case storage::ColumnType::null: break;
  }
  return v;
}

void bind_value(storage::Stmt& stmt, int index, const Value& v) {
  switch (v.type) {
    case storage::ColumnType::integer: stmt.bind(index, v.integer); break;
    case storage::ColumnType::real: stmt.bind(index, v.real); break;
    case storage::ColumnType::text: stmt.bind(index, std::string_view(v.bytes)); break;
    case storage::ColumnType::blob: stmt.bind(index, storage::Blob{v.bytes}); break;
    case storage::ColumnType::null: stmt.bind(index, std::nullopt); break;
  }
}

struct IssueRow {
  Value url_id;
  Value detail;
};

constexpr std::size_t kChunkRows = 1024;
// Rows read ahead of the rule being written wait in memory up to this size;
// the readers of later rules then wait for the writer.
constexpr std::size_t kMaxBufferedBytes = std::size_t{32} << 20;
// The rule being written goes on past that size while fewer of its own
// chunks wait, so the writer always has rows to take, but no further: its
// reader outruns the writer, and a rule of every page held them all
// (2,000,000 pages: 220 MB of chunks).
constexpr std::size_t kMaxHeadChunks = 4;

std::size_t row_bytes(const IssueRow& row) {
  return sizeof(IssueRow) + row.url_id.bytes.capacity() + row.detail.bytes.capacity();
}

// The SQL rules' rows, read by a few threads, each on a read-only connection
// of its own, and handed to the audit's thread rule by rule in catalogue
// order, so that the audit writes exactly what running the rules one after
// another would. The rules do not read the issues table, so the snapshot
// the readers see (the file as the link graph committed it) is the one the
// rules would see inside the audit's transaction. They start while the
// graph is being stored: a rule whose statement reads a column the graph
// writes (SQLite's authorizer tells, as the statement is prepared) begins
// its reading only once graph_stored() is called; every other rule reads
// the same rows before the graph's commit as after it.
//
// Thread-safe: the audit's thread calls next(); the readers are internal.
class RuleReaders {
 public:
  // Starts reading on connections of their own to db's file; none (the
  // caller runs the rules itself) for a database without a file, on a
  // single core, or when a connection or thread cannot be had.
  static std::unique_ptr<RuleReaders> open(storage::Db& db, const std::vector<const SqlRule*>& rules,
                                           const config::CrawlConfig& config);

  RuleReaders(const RuleReaders&) = delete;
  RuleReaders& operator=(const RuleReaders&) = delete;
  ~RuleReaders() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
    // A long statement stops at once rather than at its next rows.
    for (storage::Db& conn : connections_) sqlite3_interrupt(conn.raw());
    for (std::thread& t : threads_) t.join();
  }

  // The link graph's columns are committed: the rules that read them may
  // begin.
  void graph_stored() {
    {
      std::lock_guard lock(mu_);
      graph_stored_ = true;
    }
    cv_.notify_all();
  }

  // The next rows of rule `index` into `out`: true with rows, false once the
  // rule is done (then `error` holds its failure, if any). Rules are asked
  // for in increasing order, each until it is done.
  bool next(std::size_t index, std::vector<IssueRow>& out, std::optional<Error>& error) {
    std::unique_lock lock(mu_);
    if (head_ != index) {
      head_ = index;
      cv_.notify_all();  // readers held back for this rule may go on
    }
    Slot& slot = slots_[index];
    cv_.wait(lock, [&] { return !slot.chunks.empty() || slot.done; });
    if (!slot.chunks.empty()) {
      out = std::move(slot.chunks.front());
      slot.chunks.pop_front();
      for (const IssueRow& row : out) buffered_ -= row_bytes(row);
      cv_.notify_all();
      return true;
    }
    error = std::move(slot.error);
    return false;
  }

 private:
  struct Slot {
    std::deque<std::vector<IssueRow>> chunks;
    bool done = false;
    std::optional<Error> error;
  };

  RuleReaders(std::vector<const SqlRule*> rules, const config::CrawlConfig& config)
      : rules_(std::move(rules)), config_(config), slots_(rules_.size()) {}

  void start() {
    for (storage::Db& conn : connections_) threads_.emplace_back([this, &conn] { read_rules(conn); });
  }

  void read_rules(storage::Db& conn) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (cancelled_) return;
      }
      const std::size_t index = next_rule_.fetch_add(1);
      if (index >= rules_.size()) return;
      std::optional<Error> error;
      if (!read_rule(conn, index, error)) return;  // cancelled
      std::lock_guard lock(mu_);
      slots_[index].done = true;
      slots_[index].error = std::move(error);
      cv_.notify_all();
    }
  }

  // False when the audit went away meanwhile.
  bool read_rule(storage::Db& conn, std::size_t index, std::optional<Error>& error) {
    const SqlRule& rule = *rules_[index];
    bool reads_graph = false;
    sqlite3_set_authorizer(conn.raw(), &RuleReaders::note_graph_reads, &reads_graph);
    auto stmt = rule.select(conn, config_);
    sqlite3_set_authorizer(conn.raw(), nullptr, nullptr);
    if (!stmt.has_value()) {
      error = std::move(stmt).error();
      return true;
    }
    if (reads_graph) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return cancelled_ || graph_stored_; });
      if (cancelled_) return false;
    }
    std::vector<IssueRow> chunk;
    std::size_t chunk_bytes = 0;
    for (;;) {
      auto row = stmt->step();
      if (!row.has_value()) {
        error = std::move(row).error().context("running rule " + std::string(rule.id()));
        return true;
      }
      if (*row) {
        IssueRow& r = chunk.emplace_back(IssueRow{read_value(*stmt, 0), read_value(*stmt, 1)});
        chunk_bytes += row_bytes(r);
      }
      if (chunk.size() >= kChunkRows || (!*row && !chunk.empty())) {
        std::unique_lock lock(mu_);
        // The rule being written is held back only by its own rows, which
        // the writer takes, so it always gets on; later rules wait while
        // much is waiting already.
        cv_.wait(lock, [&] {
          return cancelled_ || buffered_ < kMaxBufferedBytes ||
                 (head_ == index && slots_[index].chunks.size() < kMaxHeadChunks);
        });
        if (cancelled_) return false;
        buffered_ += chunk_bytes;
        slots_[index].chunks.push_back(std::move(chunk));
        cv_.notify_all();
        chunk.clear();
        chunk_bytes = 0;
      }
      if (!*row) return true;
    }
  }

  // Sets *reads_graph when a statement being prepared reads a column the
  // link graph writes; allows everything.
  static int note_graph_reads(void* reads_graph, int action, const char* table, const char* column, const char*,
                              const char*) {
    if (action != SQLITE_READ || table == nullptr || column == nullptr) return SQLITE_OK;
    for (const graph::StoredColumn& stored : graph::kStoredColumns) {
      if (text::chars::equals_ascii_ci(table, stored.table) && text::chars::equals_ascii_ci(column, stored.column)) {
        *static_cast<bool*>(reads_graph) = true;
      }
    }
    return SQLITE_OK;
  }

  const std::vector<const SqlRule*> rules_;
  const config::CrawlConfig& config_;
  std::vector<storage::Db> connections_;  // one per thread, used by it alone
  std::atomic<std::size_t> next_rule_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> slots_;       // guarded by mu_
  std::size_t head_ = 0;          // guarded by mu_: the rule being written
  std::size_t buffered_ = 0;      // guarded by mu_: bytes of rows waiting
  bool cancelled_ = false;        // guarded by mu_
  bool graph_stored_ = false;     // guarded by mu_
  std::vector<std::thread> threads_;
};

std::unique_ptr<RuleReaders> RuleReaders::open(storage::Db& db, const std::vector<const SqlRule*>& rules,
                                               const config::CrawlConfig& config) {
  const char* file = sqlite3_db_filename(db.raw(), "main");
  const unsigned cores = platform::usable_cpus();
  const std::size_t count = std::min<std::size_t>({cores, kMaxAuditReaders, rules.size()});
  // An in-memory or temporary database has no file for others to read.
  if (file == nullptr || *file == '\0' || count < 2) return nullptr;
  std::unique_ptr<RuleReaders> readers(new RuleReaders(rules, config));
  readers->connections_ = open_audit_readers(file, count);
  if (readers->connections_.empty()) return nullptr;
  try {
    readers->start();
  } catch (const std::system_error&) {
    readers->next_rule_ = rules.size();  // those started stop; the caller runs every rule
    return nullptr;
  }
  return readers;
}

// Writes the rows of one SQL rule as its own INSERT would, inside the
// audit's transaction: INSERT OR IGNORE, so a URL's first row is kept.
constexpr std::string_view kInsertIssue =
    "INSERT OR IGNORE INTO issues (url_id, rule, severity, detail) VALUES (?1, ?2, ?3, ?4)";

Result<std::uint64_t> write_rows(storage::Db& db, storage::Stmt& insert, std::string_view rule, Severity severity,
                                 const std::vector<IssueRow>& rows) {
  std::uint64_t inserted = 0;
  for (const IssueRow& row : rows) {
    insert.reset();
    bind_value(insert, 1, row.url_id);
    insert.bind(2, rule).bind(3, to_string(severity));
    bind_value(insert, 4, row.detail);
    PW_TRY_VOID(insert.run(), "running rule " + std::string(rule));
    inserted += static_cast<std::uint64_t>(db.changes());
  }
  return inserted;
}

// ---- the statistics of the biggest tables, measured ahead ----

// The tables whose statistics are measured on other threads (those with a
// row per URL or per link), the first ones as soon as the audit starts:
// those the audit leaves as they are. The link graph writes the URLs'
// depths and the pages' link counts and scores, so those tables are
// measured once it is stored. ANALYZE itself reads the rest.
constexpr std::string_view kStatsBeforeGraph[] = {"links", "responses"};
constexpr std::string_view kStatsAfterGraph[] = {"urls", "pages"};

struct StatRow {
  std::string index;  // empty: the table's own row (NULL in sqlite_stat1)
  std::string stat;
};

std::string sql_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

Result<std::int64_t> count_of(storage::Db& conn, const std::string& sql) {
  PW_TRY(storage::Stmt stmt, conn.prepare(sql), "");
  PW_TRY(bool row, stmt.step(), "");
  return row ? stmt.column_int64(0) : 0;
}

// The condition of a partial index from our own CREATE INDEX statement: what
// follows the closing parenthesis of its columns, after WHERE.
std::optional<std::string> partial_condition(std::string_view sql) {
  std::size_t at = sql.find('(');
  if (at == std::string_view::npos) return std::nullopt;
  int depth = 0;
  for (; at < sql.size(); ++at) {
    if (sql[at] == '(') ++depth;
    if (sql[at] == ')' && --depth == 0) break;
  }
  if (at >= sql.size()) return std::nullopt;
  std::string_view rest = text::chars::trim_whitespace(sql.substr(at + 1));
  if (rest.size() < 6 || !text::chars::equals_ascii_ci(rest.substr(0, 5), "WHERE") ||
      !text::chars::is_whitespace(static_cast<unsigned char>(rest[5]))) {
    return std::nullopt;
  }
  return std::string(rest.substr(6));
}

// sqlite_stat1's rows for `table` as ANALYZE writes them, measured by SQL
// over each index on `conn`: the index's entries, then for each leading run
// of its columns the entries per distinct value of the run, rounded up
// except that a value under 1.1 counts as 1; no row for an index without
// entries; the table's own row count (when it has rows) when every index of
// it is partial. DISTINCT tells values apart as the index's comparison does,
// given the index and its columns compare in BINARY. None when an index is
// not our schema's own, is not of columns alone, compares otherwise, or the
// table has no rowid.
Result<std::optional<std::vector<StatRow>>> measure_stats(storage::Db& conn, std::string_view table) {
  using Measured = std::optional<std::vector<StatRow>>;
  const std::string from = sql_name(table);
  {
    PW_TRY(storage::Stmt kind, conn.prepare("SELECT type, wr FROM pragma_table_list(?1) WHERE schema = 'main'"), "");
    PW_TRY(bool row, kind.bind(1, table).step(), "");
    if (!row || kind.column_text(0) != "table" || kind.column_int64(1) != 0) return Measured{};
  }
  struct Index {
    std::string name;
    std::optional<std::string> where;
    std::vector<std::string> columns;
  };
  std::vector<Index> indexes;
  {
    PW_TRY(storage::Stmt list,
           conn.prepare("SELECT l.name, l.partial, l.origin, m.sql FROM pragma_index_list(?1) l"
                        " LEFT JOIN sqlite_master m ON m.type = 'index' AND m.name = l.name"),
           "");
    list.bind(1, table);
    for (;;) {
      PW_TRY(bool row, list.step(), "");
      if (!row) break;
      Index& index = indexes.emplace_back();
      index.name = list.column_text(0);
      // A constraint's own index has no statement; any other is measured only
      // when it is ours as our schema makes it, its condition taken from our
      // text: the file's is outside input.
      if (list.column_text(2) != "c") continue;
      const std::optional<std::string> own = storage::migrations::schema_index_sql(index.name);
      if (!own || list.column_text(3) != *own) return Measured{};
      if (list.column_int64(1) != 0) {
        index.where = partial_condition(*own);
        if (!index.where) return Measured{};
      }
    }
  }
  for (Index& index : indexes) {
    PW_TRY(storage::Stmt columns,
           conn.prepare("SELECT cid, name, coll FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno"), "");
    columns.bind(1, index.name);
    for (;;) {
      PW_TRY(bool row, columns.step(), "");
      if (!row) break;
      if (columns.column_int64(0) < 0 || columns.column_text(2) != "BINARY") return Measured{};
      const std::string column(columns.column_text(1));
      const char* collation = nullptr;
      if (sqlite3_table_column_metadata(conn.raw(), "main", std::string(table).c_str(), column.c_str(), nullptr,
                                        &collation, nullptr, nullptr, nullptr) != SQLITE_OK ||
          collation == nullptr || std::string_view(collation) != "BINARY") {
        return Measured{};
      }
      index.columns.push_back(sql_name(column));
    }
    if (index.columns.empty()) return Measured{};
  }
  std::vector<StatRow> rows;
  bool every_index_partial = true;
  for (const Index& index : indexes) {
    if (!index.where) every_index_partial = false;
    const std::string source =
        from + " INDEXED BY " + sql_name(index.name) + (index.where ? " WHERE " + *index.where : "");
    PW_TRY(std::int64_t entries, count_of(conn, "SELECT count(*) FROM " + source), "");
    if (entries <= 0) continue;
    std::string stat = std::to_string(entries);
    std::string run;
    for (const std::string& column : index.columns) {
      run += (run.empty() ? "" : ", ") + column;
      PW_TRY(std::int64_t distinct,
             count_of(conn, "SELECT count(*) FROM (SELECT DISTINCT " + run + " FROM " + source + ")"), "");
      if (distinct <= 0) return Measured{};
      std::int64_t per = (entries + distinct - 1) / distinct;
      if (per == 2 && entries * 10 <= distinct * 11) per = 1;
      stat += " " + std::to_string(per);
    }
    rows.push_back({index.name, std::move(stat)});
  }
  if (every_index_partial) {
    PW_TRY(std::int64_t count, count_of(conn, "SELECT count(*) FROM " + from), "");
    if (count > 0) rows.push_back({"", std::to_string(count)});
  }
  return Measured{std::move(rows)};
}

}  // namespace

// One thread only (the audit's) calls it. A job run on a connection and a
// thread of its own, reading the audit's file as it stands when the job
// starts; dropped before the job ends, it stops the job's statements at
// their next steps, sets the flag the job is given (for work of its own
// between statements) and waits for the job to return.
class ReadAhead {
 public:
  using Opener = std::function<std::optional<storage::Db>()>;
  using Job = std::function<void(storage::Db&, const std::atomic<bool>& cancelled)>;

  // Starts `job` on the connection `open` gives on the new thread; the job
  // is not run at all when no connection or thread can be had.
  ReadAhead(Opener open, Job job) {
    try {
      thread_ = std::thread([this, open = std::move(open), job = std::move(job)] {
        std::optional<storage::Db> conn = open();
        if (!conn) return;
        // Asked by every statement, also one begun after the drop (which
        // sqlite3_interrupt would miss between two statements).
        sqlite3_progress_handler(conn->raw(), kStepsPerCheck, &ReadAhead::stop_asked, &cancelled_);
        if (cancelled_.load(std::memory_order_relaxed)) return;
        job(*conn, cancelled_);
      });
    } catch (const std::system_error&) {
      // Not run.
    }
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() {
    cancelled_.store(true, std::memory_order_relaxed);
    wait();
  }

  // Until the job has ended (or was never run).
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  // A few microseconds of a statement's work.
  static constexpr int kStepsPerCheck = 1000;
  // Non-zero ends the statement with SQLITE_INTERRUPT.
  static int stop_asked(void* cancelled) {
    return static_cast<const std::atomic<bool>*>(cancelled)->load(std::memory_order_relaxed) ? 1 : 0;
  }

  std::atomic<bool> cancelled_{false};
  std::thread thread_;
};

namespace {

// The audit's readers' connection (open_audit_readers).
ReadAhead::Opener audit_reader(std::string file) {
  return [file = std::move(file)]() -> std::optional<storage::Db> {
    std::vector<storage::Db> conn = open_audit_readers(file.c_str(), 1);
    if (conn.empty()) return std::nullopt;
    return std::move(conn.front());
  };
}

std::optional<std::string> audit_file(storage::Db& db) {
  const char* file = sqlite3_db_filename(db.raw(), "main");
  // An in-memory or temporary database has no file for others to read; a
  // single core gains nothing.
  if (file == nullptr || *file == '\0' || platform::usable_cpus() < 2) return std::nullopt;
  return std::string(file);
}

// One thread only (the audit's) calls it. ANALYZE's reads of the biggest
// tables, each on a ReadAhead of its own, while the audit's connection
// writes what leaves the table as it is (the issues). Tables not measured
// (no thread or connection, a failure, an index of a kind not measured) are
// left to ANALYZE.
class StatsAhead {
 public:
  explicit StatsAhead(std::string file) : file_(std::move(file)) {}

  // Starts measuring `table` (one that lives as long as this).
  void measure(std::string_view table) {
    auto rows = std::make_unique<std::optional<std::vector<StatRow>>>();
    jobs_.push_back({table, std::move(rows), nullptr});
    Job& job = jobs_.back();
    job.reader = std::make_unique<ReadAhead>(
        audit_reader(file_), [table, out = job.rows.get()](storage::Db& conn, const std::atomic<bool>&) {
          auto measured = measure_stats(conn, table);
          if (measured.has_value()) *out = std::move(*measured);
        });
  }

  // Waits for the measurements: (table, its rows) for each table measured.
  std::vector<std::pair<std::string_view, std::vector<StatRow>>> take() {
    std::vector<std::pair<std::string_view, std::vector<StatRow>>> out;
    for (Job& job : jobs_) {
      job.reader->wait();
      if (*job.rows) out.emplace_back(job.table, std::move(**job.rows));
    }
    jobs_.clear();
    return out;
  }

 private:
  struct Job {
    std::string_view table;
    std::unique_ptr<std::optional<std::vector<StatRow>>> rows;  // written by the reader until it ends
    std::unique_ptr<ReadAhead> reader;                           // dropped first
  };
  std::string file_;
  std::vector<Job> jobs_;
};

// One thread only (the audit's) calls it. The duplicate passes' reads, on a
// ReadAhead of their own while the audit's connection stores the link
// graph, which changes nothing they read: the exact copies' rows (none when
// they would take more than kMaxBufferedBytes: the pass then runs on the
// audit's connection) and the near copies' matches.
class DuplicatesAhead {
 public:
  struct Found {
    std::optional<Result<std::vector<IssueRow>>> exact;  // none: not read
    std::optional<Result<duplicates::NearDuplicates>> near;
  };

  // `near`: the near copies are found elsewhere (NearDuplicatesAhead).
  DuplicatesAhead(std::string file, bool near) : found_(std::make_unique<Found>()) {
    reader_ = std::make_unique<ReadAhead>(
        audit_reader(std::move(file)), [found = found_.get(), near](storage::Db& conn, const std::atomic<bool>&) {
          found->exact = read_exact(conn);
          if (found->exact && !found->exact->has_value()) return;  // the audit ends there
          if (near) found->near = duplicates::NearDuplicates::find(conn);
        });
  }

  // Waits for the reads.
  Found& take() {
    reader_->wait();
    return *found_;
  }

 private:
  static std::optional<Result<std::vector<IssueRow>>> read_exact(storage::Db& conn) {
    auto stmt = conn.prepare(duplicates::kExactRowsSql);
    if (!stmt.has_value()) return Result<std::vector<IssueRow>>(std::move(stmt).error());
    std::vector<IssueRow> rows;
    std::size_t bytes = 0;
    for (;;) {
      auto row = stmt->step();
      if (!row.has_value()) return Result<std::vector<IssueRow>>(std::move(row).error());
      if (!*row) return Result<std::vector<IssueRow>>(std::move(rows));
      bytes += row_bytes(rows.emplace_back(IssueRow{read_value(*stmt, 0), read_value(*stmt, 1)}));
      if (bytes > kMaxBufferedBytes) return std::nullopt;
    }
  }

  std::unique_ptr<Found> found_;       // written by the reader until it ends
  std::unique_ptr<ReadAhead> reader_;  // dropped first
};

// The exact copies' rows read ahead, inserted as detect_exact's INSERT does.
Result<std::uint64_t> write_exact(storage::Db& db, const std::vector<IssueRow>& rows) {
  PW_TRY(storage::Stmt insert, db.prepare(kInsertIssue), "");
  return write_rows(db, insert, duplicates::kExactRule, duplicates::kExactSeverity, rows);
}

// What ANALYZE writes and loads, with the tables measured ahead (when
// given) taken from `ahead` and ANALYZE reading each other table: the same
// rows (in another order), the same statistics in the planner after. One
// transaction.
Status analyze_tables(storage::Db& db, StatsAhead* ahead) {
  std::vector<std::pair<std::string_view, std::vector<StatRow>>> measured;
  if (ahead != nullptr) measured = ahead->take();
  if (measured.empty()) return db.exec("ANALYZE");
  std::vector<std::string> others;
  {
    PW_TRY(storage::Stmt tables,
           db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"
                      " AND sql NOT LIKE 'CREATE VIRTUAL TABLE%'"),
           "");
    for (;;) {
      PW_TRY(bool row, tables.step(), "");
      if (!row) break;
      std::string name(tables.column_text(0));
      const bool ahead_of = std::any_of(measured.begin(), measured.end(), [&](const auto& m) { return m.first == name; });
      if (!ahead_of) others.push_back(std::move(name));
    }
  }
  PW_TRY(storage::Transaction tx, storage::Transaction::begin(db), "");
  // ANALYZE of the whole file drops every earlier row; ANALYZE of the
  // schema alone makes the table when there is none.
  PW_TRY_VOID(db.exec("ANALYZE sqlite_schema; DELETE FROM sqlite_stat1"), "");
  for (const std::string& table : others) PW_TRY_VOID(db.exec("ANALYZE " + sql_name(table)), "");
  PW_TRY(storage::Stmt insert, db.prepare("INSERT INTO sqlite_stat1 (tbl, idx, stat) VALUES (?1, ?2, ?3)"), "");
  for (const auto& [table, rows] : measured) {
    for (const StatRow& row : rows) {
      insert.reset();
      insert.bind(1, table).bind(3, row.stat);
      if (row.index.empty()) {
        insert.bind(2, std::nullopt);
      } else {
        insert.bind(2, row.index);
      }
      PW_TRY_VOID(insert.run(), "");
    }
  }
  // Loads the rows written here into this connection's planner.
  PW_TRY_VOID(db.exec("ANALYZE sqlite_schema"), "");
  return tx.commit();
}

}  // namespace

std::vector<storage::Db> open_audit_readers(const char* path, std::size_t count) {
  // The operating system's cache serves what a reader's own does not hold
  // (six readers with a map each: six times the file in the RSS). Each page
  // a reader's cache holds is memory it touches for the first time, which
  // costs a page fault per 4 KB: a small file's readers need far less than
  // a big one's to keep the pages they read again (10,000 pages, a 60 MB
  // file: the after-crawl steps took 35,000 faults with 8 MB each, 23,000
  // with 2 MB).
  // A thirty-second of the file, 2 to 8 MB.
  constexpr std::uintmax_t kMinKib = 2048, kMaxKib = 8192;
  std::error_code size_error;
  const std::uintmax_t bytes = std::filesystem::file_size(path, size_error);
  const std::uintmax_t kib = size_error ? kMaxKib : std::clamp<std::uintmax_t>(bytes / 32 / 1024, kMinKib, kMaxKib);
  const std::string cache = "PRAGMA cache_size = -" + std::to_string(kib) + "; PRAGMA mmap_size = 0";
  std::vector<storage::Db> readers;
  for (std::size_t i = 0; i < count; ++i) {
    auto conn = storage::open_ro(path);
    if (!conn.has_value() || !conn->exec(cache).has_value() ||
        !sqlfn::register_functions(*conn).has_value()) {
      return {};
    }
    readers.push_back(std::move(conn).value());
  }
  return readers;
}

Result<bool> audit_is_unfinished(storage::Db& db) {
  PW_TRY(std::optional<std::string> mark, storage::get_meta(db, kAuditMetaKey), "");
  return mark == kAuditUnfinished;
}

LinkGraphAhead::LinkGraphAhead(const std::filesystem::path& file)
    : measured_(std::make_unique<std::optional<Result<graph::Metrics>>>()),
      links_(std::make_unique<storage::queries::LinkTally>()) {
  // open_ro's page cache and map: the graph reads the links once, straight
  // through, and is the only reader while the indexes are built.
  reader_ = std::make_unique<ReadAhead>(
      [file]() -> std::optional<storage::Db> {
        auto conn = storage::open_ro(file);
        if (!conn.has_value()) return std::nullopt;
        return std::move(conn).value();
      },
      [out = measured_.get(), links = links_.get()](storage::Db& conn, const std::atomic<bool>& cancelled) {
        *out = graph::measure(conn, {}, &cancelled, links);
      });
}

LinkGraphAhead::~LinkGraphAhead() = default;

NearDuplicatesAhead::NearDuplicatesAhead(const std::filesystem::path& file)
    : found_(std::make_unique<std::optional<Result<duplicates::NearDuplicates>>>()) {
  reader_ = std::make_unique<ReadAhead>(audit_reader(file.string()),
                                        [out = found_.get()](storage::Db& conn, const std::atomic<bool>&) {
                                          *out = duplicates::NearDuplicates::find(conn);
                                        });
}

NearDuplicatesAhead::~NearDuplicatesAhead() = default;

std::optional<Result<duplicates::NearDuplicates>> NearDuplicatesAhead::take() {
  if (reader_) {
    reader_->wait();
    reader_.reset();
  }
  return std::exchange(*found_, std::nullopt);
}

Result<graph::Metrics> LinkGraphAhead::take(storage::Db& db) {
  if (reader_) {
    reader_->wait();
    reader_.reset();
  }
  if (*measured_) {
    Result<graph::Metrics> out = std::move(**measured_);
    measured_->reset();
    tallied_ = out.has_value();
    return out;
  }
  return graph::measure(db);
}

namespace {

Result<std::uint64_t> run_audit(storage::Db& db, const config::CrawlConfig& config, events::EventSink& sink,
                                std::span<const Rule* const> rules, LinkGraphAhead* ahead,
                                NearDuplicatesAhead* near_ahead) {
  PW_TRY_VOID(sqlfn::register_functions(db), "");
  // Committed first: a process killed before the issues are swapped in
  // leaves a file that says its audit is unfinished.
  PW_TRY_VOID(set_audit_mark(db, kAuditUnfinished), "marking the audit unfinished");
  // The biggest tables' statistics are read on other threads while this one
  // audits, each once the audit has written what it changes in it. A SQLite
  // that keeps samples (sqlite_stat4) runs ANALYZE itself: the measuring
  // writes sqlite_stat1 alone.
  const std::optional<std::string> file = audit_file(db);
  std::optional<StatsAhead> stats;
  std::optional<DuplicatesAhead> copies;
  if (file) {
    if (sqlite3_compileoption_used("ENABLE_STAT4") == 0) {
      stats.emplace(*file);
      for (std::string_view table : kStatsBeforeGraph) stats->measure(table);
    }
    copies.emplace(*file, near_ahead == nullptr);
  }
  stage(sink, events::CrawlStage::LinkGraph);
  // The SQL rules are read on other threads from the file as the link graph
  // leaves it, already while it is stored and the duplicates are detected;
  // every other rule, and all the writing, stays on this thread.
  std::vector<const SqlRule*> sql_rules;
  for (const Rule* rule : rules) {
    if (const auto* sql = dynamic_cast<const SqlRule*>(rule)) sql_rules.push_back(sql);
  }
  std::unique_ptr<RuleReaders> readers;
  {
    PW_TRY(graph::Metrics metrics, ahead != nullptr ? ahead->take(db) : graph::measure(db),
           "computing link graph");
    readers = RuleReaders::open(db, sql_rules, config);
    PW_TRY_VOID(graph::store(db, metrics), "computing link graph");
    if (readers) readers->graph_stored();
  }
  // The graph's arrays, freed on this thread, would stay in its arena, which
  // the rule readers' threads do not take memory from.
  platform::return_free_memory();
  if (stats) {
    for (std::string_view table : kStatsAfterGraph) stats->measure(table);
  }

  // The issues are replaced in one transaction, which also clears the mark:
  // a reader sees the old issues or the new ones, never a part.
  PW_TRY(storage::Transaction tx, storage::Transaction::begin(db), "");
  // Built again, sorted once, when every issue is in.
  for (std::string_view index : storage::migrations::kIssueReadIndexes) {
    PW_TRY_VOID(db.exec("DROP INDEX IF EXISTS " + std::string(index)), "");
  }
  PW_TRY_VOID(db.exec("DELETE FROM issues"), "");
  // Filters count issues: the stored counts go with the old ones.
  PW_TRY(storage::Stmt unmark, db.prepare("DELETE FROM crawl_meta WHERE key = ?1"), "");
  PW_TRY_VOID(unmark.bind(1, storage::migrations::kGridCountsMetaKey).run(), "");

  stage(sink, events::CrawlStage::Duplicates);
  std::uint64_t total = 0;
  {
    DuplicatesAhead::Found none;
    DuplicatesAhead::Found& found = copies ? copies->take() : none;
    if (near_ahead != nullptr) found.near = near_ahead->take();
    constexpr const char* kExact = "exact duplicate detection";
    constexpr const char* kNear = "near-duplicate detection";
    if (found.exact) {
      PW_TRY(std::vector<IssueRow> rows, std::move(*found.exact), kExact);
      PW_TRY(std::uint64_t exact, write_exact(db, rows), kExact);
      total += exact;
    } else {
      PW_TRY(std::uint64_t exact, duplicates::detect_exact(db), kExact);
      total += exact;
    }
    if (found.near) {
      PW_TRY(duplicates::NearDuplicates near, std::move(*found.near), kNear);
      PW_TRY(std::uint64_t inserted, near.insert(db), kNear);
      total += inserted;
    } else {
      PW_TRY(std::uint64_t near, duplicates::detect_near(db), kNear);
      total += near;
    }
  }
  copies.reset();
  platform::return_free_memory();

  stage(sink, events::CrawlStage::Rules);
  const RuleContext ctx{db, config};
  PW_TRY(storage::Stmt insert, db.prepare(kInsertIssue), "");
  std::size_t sql_index = 0;
  for (const Rule* rule : rules) {
    // A failed rule takes back only its own rows.
    PW_TRY_VOID(db.exec("SAVEPOINT audit_rule"), "");
    const auto* sql = dynamic_cast<const SqlRule*>(rule);
    Result<std::uint64_t> inserted = std::uint64_t{0};
    if (readers && sql != nullptr) {
      std::vector<IssueRow> chunk;
      std::optional<Error> failure;
      while (readers->next(sql_index, chunk, failure)) {
        if (!inserted.has_value()) continue;  // the rest of a failed rule's rows
        auto written = write_rows(db, insert, sql->id(), sql->severity(), chunk);
        if (written.has_value()) {
          inserted = *inserted + *written;
        } else {
          inserted = std::move(written).error();
        }
      }
      if (failure) inserted = std::move(*failure);
      ++sql_index;
    } else {
      inserted = rule->run(ctx);
    }
    if (inserted.has_value()) {
      total += *inserted;
      PW_TRY_VOID(db.exec("RELEASE audit_rule"), "");
    } else {
      PW_TRY_VOID(db.exec("ROLLBACK TO audit_rule; RELEASE audit_rule"), "");
      report_rule_failure(sink, *rule, inserted.error());
    }
  }
  {
    PW_TRY(storage::Stmt crawled, db.prepare("SELECT COUNT(*) FROM urls WHERE is_internal = 1 AND status = 'done'"),
           "");
    PW_TRY(bool row, crawled.step(), "");
    const std::int64_t n = row ? crawled.column_int64(0) : 0;
    PW_TRY_VOID(storage::put_meta(db, kAuditedUrlsMetaKey, std::to_string(n)), "");
  }
  PW_TRY_VOID(db.exec(PW_ISSUE_READ_INDEXES), "indexing the issues");
  PW_TRY_VOID(set_audit_mark(db, kAuditComplete), "");
  PW_TRY_VOID(tx.commit(), "storing the audit's issues");

  stage(sink, events::CrawlStage::Finalising);
  PW_TRY_VOID(analyze_tables(db, stats ? &*stats : nullptr), "");
  return total;
}

}  // namespace

Result<std::uint64_t> analyze(storage::Db& db, const config::CrawlConfig& config,
                              events::EventSink& sink) {
  return run_audit(db, config, sink, rules::all(), nullptr, nullptr);
}

Result<std::uint64_t> analyze(storage::Db& db, const config::CrawlConfig& config,
                              events::EventSink& sink, std::span<const Rule* const> rules) {
  return run_audit(db, config, sink, rules, nullptr, nullptr);
}

Result<std::uint64_t> analyze(storage::Db& db, const config::CrawlConfig& config, events::EventSink& sink,
                              LinkGraphAhead& graph, NearDuplicatesAhead* near) {
  return run_audit(db, config, sink, rules::all(), &graph, near);
}

}  // namespace pagewick_core::analyzer
