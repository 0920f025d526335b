#include "pagewick_core/analyzer/rules.h"

#include <sqlite3.h>

#include <string>
#include <variant>

namespace pagewick_core::analyzer {

std::string_view to_string(Severity severity) {
  switch (severity) {
    case Severity::error: return "error";
    case Severity::warning: return "warning";
    case Severity::opportunity: return "opportunity";
  }
  return "error";
}

namespace {

struct Parameter {
  const char* name;
  std::variant<std::int64_t, double, std::string_view> value;
};

// Binds straight through SQLite, so a refused value is told apart from a
// failure of the run and returned as SQLite gives it.
struct Binder {
  sqlite3_stmt* stmt;
  int index;
  int operator()(std::int64_t v) const { return sqlite3_bind_int64(stmt, index, v); }
  int operator()(double v) const { return sqlite3_bind_double(stmt, index, v); }
  int operator()(std::string_view v) const {
    return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
};

}  // namespace

namespace {

// Binds the thresholds the statement mentions and the rule's id and
// severity (named :__rule and :__severity).
Status bind_parameters(storage::Db& conn, storage::Stmt& stmt, const config::CrawlConfig& config,
                       std::string_view rule, Severity severity) {
  const Parameter parameters[] = {
      {":slow_ms", std::int64_t{config.slow_response_ms}},
      {":title_min_len", std::int64_t{30}},
      {":title_max_len", std::int64_t{60}},
      {":title_max_px", std::int64_t{580}},
      {":desc_min_len", std::int64_t{70}},
      {":desc_max_len", std::int64_t{155}},
      {":desc_max_px", std::int64_t{990}},
      {":deep_threshold", std::int64_t{3}},
      {":thin_words", std::int64_t{200}},
      {":h2_min_words", std::int64_t{300}},
      {":max_outlinks", std::int64_t{300}},
      {":url_max_len", std::int64_t{115}},
      {":large_image_bytes", std::int64_t{300 * 1024}},
      {":min_text_ratio", 0.1},
      {":blocked_error", std::string_view("Blocked by robots.txt")},
      {":__rule", rule},
      {":__severity", to_string(severity)},
  };
  for (const Parameter& p : parameters) {
    int index = sqlite3_bind_parameter_index(stmt.raw(), p.name);
    if (index == 0) continue;  // the rule does not use it
    int rc = std::visit(Binder{stmt.raw(), index}, p.value);
    if (rc != SQLITE_OK) return conn.error();
  }
  return ok();
}

}  // namespace

Result<std::uint64_t> SqlRule::run(const RuleContext& ctx) const {
  const std::string id(this->id());
  std::string sql;
  sql.reserve(sql_.size() + 160);
  sql += "INSERT OR IGNORE INTO issues (url_id, rule, severity, detail)\n";
  sql += "SELECT url_id, :__rule, :__severity, detail FROM (\n";
  sql += sql_;
  sql += "\n)\nWHERE url_id IS NOT NULL";
  // A fresh statement each time: every rule runs once per audit, so caching
  // would only keep 123 statements alive for nothing.
  PW_TRY(storage::Stmt stmt, ctx.conn.prepare(sql), "preparing rule " + id);
  PW_TRY_VOID(bind_parameters(ctx.conn, stmt, ctx.config, this->id(), severity()), "");
  PW_TRY_VOID(stmt.run(), "running rule " + id);
  return static_cast<std::uint64_t>(ctx.conn.changes());
}

Result<storage::Stmt> SqlRule::select(storage::Db& conn, const config::CrawlConfig& config) const {
  std::string sql;
  sql.reserve(sql_.size() + 80);
  sql += "SELECT url_id, detail FROM (\n";
  sql += sql_;
  sql += "\n)\nWHERE url_id IS NOT NULL";
  PW_TRY(storage::Stmt stmt, conn.prepare(sql), "preparing rule " + std::string(id()));
  PW_TRY_VOID(bind_parameters(conn, stmt, config, id(), severity()), "");
  return stmt;
}

}  // namespace pagewick_core::analyzer
