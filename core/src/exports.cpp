#include "pagewick_core/exports.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pagewick_core/analyzer/rules.h"
#include "pagewick_core/exports/reports.h"
#include "pagewick_core/text/chars.h"

namespace pagewick_core::exports {
namespace {

namespace q = storage::queries;

Error os_error(int code) { return Error::io(std::error_code(code, std::generic_category()).message()); }

std::vector<std::string> labels_of(std::span<const q::ColumnDef> columns) {
  std::vector<std::string> labels;
  labels.reserve(columns.size());
  for (const q::ColumnDef& c : columns) labels.emplace_back(c.label);
  return labels;
}

Result<std::uint64_t> export_tab(storage::Db& db, const q::QuerySpec& spec, RowSink& sink) {
  std::span<const q::ColumnDef> columns = q::tab_columns(spec.tab);
  PW_TRY_VOID(sink.header(labels_of(columns)), "");
  PW_TRY(q::GridQuery query, q::build(spec), "");
  // Every row the grid would show, not one page of them.
  std::string sql = std::move(query.sql);
  if (std::size_t cut = sql.rfind("LIMIT ? OFFSET ?"); cut != std::string::npos) sql.resize(cut);
  PW_TRY(storage::Stmt stmt, db.prepare(sql), "");
  for (std::size_t i = 0; i < query.params.size(); ++i) stmt.bind(static_cast<int>(i + 1), query.params[i]);
  return stream_rows(stmt, columns.size(), sink);
}

Result<std::uint64_t> export_issue(storage::Db& db, std::string_view rule, RowSink& sink) {
  const std::vector<q::ColumnDef> columns = q::issue_url_columns();
  PW_TRY_VOID(sink.header(labels_of(columns)), "");
  PW_TRY(storage::Stmt stmt, db.prepare(q::issue_urls_sql()), "");
  stmt.bind(1, rule);
  return stream_rows(stmt, columns.size(), sink);
}

Result<std::uint64_t> export_all_issues(storage::Db& db, RowSink& sink) {
  static const std::vector<std::string> kLabels = {"Issue Name", "Issue Type", "Rule", "Address",
                                                   "Detail"};
  PW_TRY_VOID(sink.header(kLabels), "");
  struct Known {
    std::string_view name;
    std::string_view severity;
  };
  std::unordered_map<std::string_view, Known> catalogue;
  for (const analyzer::Rule* rule : analyzer::rules::all()) {
    catalogue.emplace(rule->id(), Known{rule->name(), analyzer::to_string(rule->severity())});
  }
  PW_TRY(storage::Stmt stmt,
         db.prepare("SELECT i.rule, u.url, i.detail FROM issues i JOIN urls u ON u.id = i.url_id"
                    " ORDER BY i.rule, u.url"),
         "");
  std::uint64_t count = 0;
  std::vector<Cell> cells(kLabels.size());
  for (;;) {
    PW_TRY(bool more, stmt.step(), "");
    if (!more) return count;
    Cell rule = q::to_json(stmt, 0);
    auto known = rule.is_string() ? catalogue.find(rule.get_ref<const std::string&>()) : catalogue.end();
    cells[0] = known == catalogue.end() ? "Unknown" : std::string(known->second.name);
    cells[1] = known == catalogue.end() ? "warning" : std::string(known->second.severity);
    cells[2] = std::move(rule);
    cells[3] = q::to_json(stmt, 1);
    cells[4] = q::to_json(stmt, 2);
    PW_TRY_VOID(sink.row(cells), "");
    ++count;
  }
}

Result<std::string> required_text(const Json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || !it->is_string()) {
    return Error::invalid(std::string("export target: \"") + key + "\" must be a string");
  }
  return it->get<std::string>();
}

}  // namespace

Result<std::uint64_t> stream_rows(storage::Stmt& stmt, std::size_t columns, RowSink& sink) {
  if (stmt.column_count() < static_cast<int>(columns)) {
    return Error::storage("column index out of range");
  }
  std::vector<Cell> cells(columns);
  std::uint64_t count = 0;
  for (;;) {
    PW_TRY(bool more, stmt.step(), "");
    if (!more) return count;
    for (std::size_t c = 0; c < columns; ++c) cells[c] = q::to_json(stmt, static_cast<int>(c));
    PW_TRY_VOID(sink.row(cells), "");
    ++count;
  }
}

Result<std::uint64_t> run_export(storage::Db& db, const Target& target, RowSink& sink) {
  if (const auto* tab = std::get_if<TabTarget>(&target)) return export_tab(db, tab->spec, sink);
  if (const auto* issue = std::get_if<IssueTarget>(&target)) return export_issue(db, issue->rule, sink);
  if (std::holds_alternative<AllIssuesTarget>(target)) return export_all_issues(db, sink);
  return reports::write(db, std::get<ReportTarget>(target).report, sink);
}

Result<Target> target_from_json(const Json& json) {
  if (!json.is_object()) return Error::invalid("export target must be an object");
  PW_TRY(std::string kind, required_text(json, "kind"), "");
  if (kind == "tab") {
    auto spec = json.find("spec");
    if (spec == json.end()) return Error::invalid("export target: \"spec\" is missing");
    PW_TRY(q::QuerySpec parsed, q::query_spec_from_json(*spec), "export target spec");
    return Target{TabTarget{std::move(parsed)}};
  }
  if (kind == "issue") {
    PW_TRY(std::string rule, required_text(json, "rule"), "");
    return Target{IssueTarget{std::move(rule)}};
  }
  if (kind == "allIssues") return Target{AllIssuesTarget{}};
  if (kind == "report") {
    PW_TRY(std::string id, required_text(json, "report"), "");
    auto report = reports::report_from_string(id);
    if (!report) return Error::invalid("unknown report '" + text::chars::to_valid_utf8(id) + "'");
    return Target{ReportTarget{*report}};
  }
  return Error::invalid("unknown export target kind '" + text::chars::to_valid_utf8(kind) + "'");
}

Json to_json(const Target& target) {
  Json j;
  if (const auto* tab = std::get_if<TabTarget>(&target)) {
    j["kind"] = "tab";
    j["spec"] = q::to_json(tab->spec);
  } else if (const auto* issue = std::get_if<IssueTarget>(&target)) {
    j["kind"] = "issue";
    j["rule"] = issue->rule;
  } else if (std::holds_alternative<AllIssuesTarget>(target)) {
    j["kind"] = "allIssues";
  } else {
    j["kind"] = "report";
    j["report"] = reports::to_string(std::get<ReportTarget>(target).report);
  }
  return j;
}

std::string cell_to_string(const Cell& cell) {
  switch (cell.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return {};
    case Json::value_t::boolean: return cell.get<bool>() ? "TRUE" : "FALSE";
    case Json::value_t::string: return cell.get_ref<const std::string&>();
    default: return cell.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

bool looks_like_formula(std::string_view text) {
  if (text.empty()) return false;
  switch (text.front()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r': return true;
    default: return false;
  }
}

// ---- StagedFile ----

Result<StagedFile> StagedFile::create(const std::filesystem::path& destination) {
  std::filesystem::path folder = destination.parent_path();
  if (folder.empty()) folder = ".";
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x%08x.tmp", random(), random());
    std::filesystem::path temp = folder / ("." + destination.filename().string() + suffix);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return StagedFile(destination, std::move(temp), fd);
    if (errno != EEXIST) return os_error(errno);
  }
  return os_error(EEXIST);
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : destination_(std::move(other.destination_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)),
      done_(std::exchange(other.done_, true)) {}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!done_) ::unlink(temp_.c_str());
}

Status StagedFile::write(std::string_view bytes) {
  if (fd_ < 0) return Error::internal("staged file is closed");
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Status StagedFile::close() {
  if (fd_ < 0) return ok();
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return os_error(errno);
  return ok();
}

Status StagedFile::commit() {
  if (done_) return Error::internal("staged file already committed");
  // On disk before it takes the final name, so a crash cannot leave an
  // empty file there.
  int fd = fd_ >= 0 ? fd_ : ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  int synced = ::fsync(fd);
  int sync_errno = errno;
  if (fd != fd_) ::close(fd);
  if (synced != 0) return os_error(sync_errno);
  PW_TRY_VOID(close(), "");
  if (::rename(temp_.c_str(), destination_.c_str()) != 0) return os_error(errno);
  done_ = true;
  return ok();
}

}  // namespace pagewick_core::exports
