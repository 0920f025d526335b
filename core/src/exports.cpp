/*
 * Streams parts of a crawl database as rows into a RowSink, and reads and writes the export
 * request as JSON. run_export chooses a writer by the alternative the Target holds; for tabs and
 * issues that writer settles the columns, sends the header, then steps an SQL statement and passes
 * on each row, returning the row count. Separately, StagedFile collects output in a temporary file
 * beside the destination: write, then commit to rename it into place. One dropped without a
 * successful commit removes its temporary file.
 */
#include "pagewick_core/exports.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

// Takes the code as an argument so that a caller can save errno before a later call overwrites it,
// as commit() does.
Error os_error(int code) { return Error::io(std::error_code(code, std::generic_category()).message()); }

// The header of the picked columns.
Status grid_header(std::span<const q::ColumnDef> columns, std::span<const std::size_t> picked, RowSink& sink) {
  std::vector<std::string> labels;
  labels.reserve(picked.size());
  for (std::size_t i : picked) labels.emplace_back(columns[i].label);
  return sink.header(labels);
}

// Every row of a grid statement, the picked columns only, as the grid shows them.
Result<std::uint64_t> stream_grid(storage::Stmt& stmt, std::span<const q::ColumnDef> columns,
                                  std::span<const std::size_t> picked, RowSink& sink) {
  // The indexes in `picked` serve both the statement and `columns`, so result column i must be the
  // one columns[i] describes. Extra result columns do no harm; missing ones would be read out of
  // range.
  if (stmt.column_count() < static_cast<int>(columns.size())) {
    return Error::storage("column index out of range");
  }
  // The same cells are refilled for each row, so a sink that needs the values after row() returns
  // has to copy them.
  std::vector<Cell> cells(picked.size());
  std::uint64_t count = 0;
  for (;;) {
    PW_TRY(bool more, stmt.step(), "");
    if (!more) return count;
    for (std::size_t c = 0; c < picked.size(); ++c) {
      const std::size_t at = picked[c];
      Cell value = q::to_json(stmt, static_cast<int>(at));
      // An issue's detail is written as the grid says it.
      if (columns[at].id == q::kIssueDetailColumn) value = q::issue_detail_cell(value);
      cells[c] = shown_cell(std::move(value), columns[at].kind);
    }
    PW_TRY_VOID(sink.row(cells), "");
    ++count;
  }
}

Result<std::uint64_t> export_tab(storage::Db& db, const TabTarget& target, RowSink& sink) {
  std::span<const q::ColumnDef> columns = q::tab_columns(target.spec.tab);
  PW_TRY(std::vector<std::size_t> picked, pick_columns(columns, target.columns), "");
  // The column list is checked before this point, so a bad one leaves the sink untouched. A
  // failure in the steps below reaches the caller with the header already sent.
  PW_TRY_VOID(grid_header(columns, picked, sink), "");
  PW_TRY(q::GridQuery query, q::build(target.spec), "");
  // Every row the grid would show, not one page of them.
  std::string sql = std::move(query.sql);
  // The last match is taken, so an earlier paging clause inside a subquery would stay. Everything
  // from the match on is dropped, its two placeholders included.
  if (std::size_t cut = sql.rfind("LIMIT ? OFFSET ?"); cut != std::string::npos) sql.resize(cut);
  PW_TRY(storage::Stmt stmt, db.prepare(sql), "");
  // Placeholders are numbered from 1, so params[0] goes to placeholder 1.
  for (std::size_t i = 0; i < query.params.size(); ++i) stmt.bind(static_cast<int>(i + 1), query.params[i]);
  return stream_grid(stmt, columns, picked, sink);
}

Result<std::uint64_t> export_issue(storage::Db& db, const IssueTarget& target, RowSink& sink) {
  const std::vector<q::ColumnDef> columns = q::issue_url_columns();
  PW_TRY(std::vector<std::size_t> picked, pick_columns(columns, target.columns), "");
  PW_TRY_VOID(grid_header(columns, picked, sink), "");
  // The sort has to be part of the SQL text, since a placeholder can stand for a value but not for
  // a column or a direction. The rule is a value and is bound below.
  PW_TRY(std::string sql, q::issue_urls_sql(target.sort), "");
  PW_TRY(storage::Stmt stmt, db.prepare(sql), "");
  stmt.bind(1, target.rule);
  return stream_grid(stmt, columns, picked, sink);
}

Result<std::uint64_t> export_all_issues(storage::Db& db, RowSink& sink) {
  // The detail as the grid says it, and as the rule stored it for machines.
  static const std::vector<std::string> kLabels = {"Issue Name", "Issue Type", "Rule", "Address",
                                                   "Detail", "Detail Data"};
  PW_TRY_VOID(sink.header(kLabels), "");
  struct Known {
    std::string_view name;
    std::string_view severity;
  };
  // Holds views, not copies: the text behind the rules' ids and names must outlive the loop below.
  // If two rules shared an id, emplace would keep the first.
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
    // A stored rule that the catalogue lacks is still exported, as "Unknown" of type "warning",
    // with its id in the Rule column. The lookup has to come before `rule` is moved into cells[2].
    auto known = rule.is_string() ? catalogue.find(rule.get_ref<const std::string&>()) : catalogue.end();
    cells[0] = known == catalogue.end() ? "Unknown" : std::string(known->second.name);
    cells[1] = known == catalogue.end() ? "warning" : std::string(known->second.severity);
    cells[2] = std::move(rule);
    cells[3] = q::to_json(stmt, 1);
    // Filled ahead of cells[4], because the readable detail is derived from the stored one.
    cells[5] = q::to_json(stmt, 2);
    cells[4] = q::issue_detail_cell(cells[5]);
    PW_TRY_VOID(sink.row(cells), "");
    ++count;
  }
}

}  // namespace

// Sends the first `columns` result columns as they are read, without the Yes/No and issue detail
// wording of the grid exports. No header is sent here, so the caller has to do that first.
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

// Turns column ids into indexes into `all`, in the order they were asked for, so the request sets
// the column order of the export. An empty request means all columns in their defined order. With
// ids a, b, c defined, asking for {c, a} gives {2, 0}, while {a, a} and {x} are refused.
Result<std::vector<std::size_t>> pick_columns(std::span<const q::ColumnDef> all,
                                              std::span<const std::string> wanted) {
  std::vector<std::size_t> picked;
  if (wanted.empty()) {
    for (std::size_t i = 0; i < all.size(); ++i) picked.push_back(i);
    return picked;
  }
  for (const std::string& id : wanted) {
    auto found = std::find_if(all.begin(), all.end(), [&](const q::ColumnDef& c) { return c.id == id; });
    // Ids are echoed cut short: a hostile request may send megabytes.
    const std::string shown = id.size() > 64 ? id.substr(0, 64) + "..." : id;
    if (found == all.end()) return Error::invalid("unknown column '" + shown + "'");
    const auto at = static_cast<std::size_t>(found - all.begin());
    if (std::find(picked.begin(), picked.end(), at) != picked.end()) {
      return Error::invalid("column '" + shown + "' named twice");
    }
    picked.push_back(at);
  }
  return picked;
}

// Only boolean columns are reworded: 0 becomes "No" and any other integer "Yes", so 2 is "Yes" as
// well. Null and text pass through, so a flag with no value does not turn into "No".
Cell shown_cell(Cell value, q::ColumnType kind) {
  if (kind != q::ColumnType::boolean) return value;
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0 ? "Yes" : "No";
  if (value.is_boolean()) return value.get<bool>() ? "Yes" : "No";
  return value;
}

Result<std::uint64_t> run_export(storage::Db& db, const Target& target, RowSink& sink) {
  if (const auto* tab = std::get_if<TabTarget>(&target)) return export_tab(db, *tab, sink);
  if (const auto* issue = std::get_if<IssueTarget>(&target)) return export_issue(db, *issue, sink);
  if (std::holds_alternative<AllIssuesTarget>(target)) return export_all_issues(db, sink);
  // Takes whatever is left to be a report. A new kind of target needs its own test above, or
  // std::get throws.
  return reports::write(db, std::get<ReportTarget>(target).report, sink);
}

// Accepts an object tagged by `kind`, or an array of the kind and its value:
// {"kind":"issue","rule":"x"} and ["issue","x"] give the same target. Only the object form can
// carry `columns` and `sort` beside the value. Column ids are not checked against the real columns
// here; pick_columns does that when the export runs.
Result<Target> read_target(const config::json_read::Reader& r, config::json_read::View v) {
  namespace jr = config::json_read;
  static constexpr std::array<std::string_view, 4> kKinds = {"tab", "issue", "allIssues", "report"};
  // Built once in the order of reports::all(), so the position of a matched name is also the index
  // of its report.
  static const std::array<std::string_view, reports::kReportCount> kReportIds = [] {
    std::array<std::string_view, reports::kReportCount> ids{};
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = reports::to_string(reports::all()[i]);
    return ids;
  }();
  // These values index kKinds and kValueKeys, so the three must keep one order: "issue" is at 1,
  // kIssue is 1, and kValueKeys[1] is "rule", the member that holds its value.
  enum Kind : std::size_t { kTab, kIssue, kAllIssues, kReport };
  // More than any tab has; a longer list is refused before it is read.
  constexpr std::size_t kMaxColumns = 256;

  auto read_kind = [&](jr::View tag) -> Result<std::size_t> {
    if (tag.kind() == jr::Kind::missing) return r.syntax();
    if (tag.kind() != jr::Kind::string) return r.invalid_type(tag, "variant identifier");
    auto found = std::find(kKinds.begin(), kKinds.end(), tag.string());
    if (found == kKinds.end()) return r.unknown_variant(tag, tag.string(), kKinds);
    return static_cast<std::size_t>(found - kKinds.begin());
  };
  // Must not be called for kAllIssues, which has no value and would be read as a report by the
  // default branch. Both callers return before that.
  auto read_value = [&](std::size_t kind, jr::View value) -> Result<Target> {
    switch (kind) {
      case kTab: {
        PW_TRY(q::QuerySpec spec, q::read_query_spec(r, value), "");
        return Target{TabTarget{std::move(spec)}};
      }
      case kIssue: {
        PW_TRY(std::string rule, r.string(value), "");
        return Target{IssueTarget{std::move(rule)}};
      }
      default: {
        PW_TRY(std::size_t id, jr::read_name(r, value, kReportIds), "");
        return Target{ReportTarget{reports::all()[id]}};
      }
    }
  };
  static constexpr std::array<std::string_view, 4> kValueKeys = {"spec", "rule", "", "report"};

  if (v.kind() == jr::Kind::missing) return r.syntax();
  if (v.kind() == jr::Kind::object) {
    const auto members = v.members();
    std::optional<std::size_t> kind;
    // Members may come in any order and the kind decides which of them holds the value, so the
    // kind is looked for first. The scan goes on after a match to catch a second `kind`.
    for (const auto& m : members) {
      if (m.key != "kind") continue;
      if (kind) return r.at_byte(m.key_end - 1, "duplicate field `kind`");
      PW_TRY(kind, read_kind(m.value), "");
    }
    if (!kind) return r.at_close(v, "missing field `kind`");
    if (*kind == kAllIssues) return Target{AllIssuesTarget{}};
    const std::string_view key = kValueKeys[*kind];
    const jr::View* value = nullptr;
    for (const auto& m : members) {
      if (m.key != key) continue;
      if (value) return r.at_byte(m.key_end - 1, "duplicate field `" + std::string(key) + "`");
      value = &m.value;
    }
    if (!value) return r.at_close(v, "missing field `" + std::string(key) + "`");
    PW_TRY(Target target, read_value(*kind, *value), "");
    // Read last, because where these members go depends on the target already built. Null counts
    // as not given. For a report, `columns` is checked for its form and then dropped; `sort` is
    // read for an issue alone.
    for (const auto& m : members) {
      if (m.key == "columns" && m.value.kind() != jr::Kind::null) {
        if (m.value.kind() != jr::Kind::array) return r.invalid_type(m.value, "a sequence");
        if (m.value.size() > kMaxColumns) return r.too_long(m.value, kMaxColumns);
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < m.value.size(); ++i) {
          PW_TRY(std::string id, r.string(m.value.element(i)), "");
          ids.push_back(std::move(id));
        }
        if (auto* tab = std::get_if<TabTarget>(&target)) tab->columns = std::move(ids);
        if (auto* issue = std::get_if<IssueTarget>(&target)) issue->columns = std::move(ids);
      } else if (m.key == "sort" && m.value.kind() != jr::Kind::null) {
        if (auto* issue = std::get_if<IssueTarget>(&target)) {
          PW_TRY(q::Sort sort, q::read_sort(r, m.value), "");
          issue->sort = std::move(sort);
        }
      }
    }
    return target;
  }
  if (v.kind() == jr::Kind::array) {
    // Refused first, because element 0 is read next and the length error below subtracts one from
    // the size.
    if (v.size() == 0) return r.invalid_length(v, 0, "struct variant Target with 1 or 2 elements");
    PW_TRY(std::size_t kind, read_kind(v.element(0)), "");
    // The lengths in the error leave out the kind itself: ["issue","x","y"] has size 3 and is
    // reported as 2 where 1 was expected.
    const std::size_t want = kind == kAllIssues ? 1 : 2;
    if (v.size() != want) {
      return r.invalid_length(v, v.size() - 1,
                              want == 1 ? "0 elements in sequence" : "1 element in sequence");
    }
    if (kind == kAllIssues) return Target{AllIssuesTarget{}};
    return read_value(kind, v.element(1));
  }
  return r.invalid_type(v, "internally tagged enum Target");
}

Result<Target> target_from_json(const Json& json) {
  // The reader's view is built on this type. The tree is a named local so that it lives through
  // the whole read.
  const nlohmann::json tree = json;
  return read_target(config::json_read::Reader::tree(), config::json_read::View(tree));
}

// Writes the object form that read_target accepts. An empty column list and an unset sort are left
// out, which read_target takes as not given.
Json to_json(const Target& target) {
  Json j;
  if (const auto* tab = std::get_if<TabTarget>(&target)) {
    j["kind"] = "tab";
    j["spec"] = q::to_json(tab->spec);
    if (!tab->columns.empty()) j["columns"] = tab->columns;
  } else if (const auto* issue = std::get_if<IssueTarget>(&target)) {
    j["kind"] = "issue";
    j["rule"] = issue->rule;
    if (issue->sort) {
      j["sort"] = Json{{"column", issue->sort->column},
                       {"dir", issue->sort->dir == q::SortDir::asc ? "asc" : "desc"}};
    }
    if (!issue->columns.empty()) j["columns"] = issue->columns;
  } else if (std::holds_alternative<AllIssuesTarget>(target)) {
    j["kind"] = "allIssues";
  } else {
    j["kind"] = "report";
    j["report"] = reports::to_string(std::get<ReportTarget>(target).report);
  }
  return j;
}

// Strings come back without JSON quotes, so the text 5 and the number 5 look alike, and null
// becomes empty text. TRUE and FALSE are for cells that are still booleans; shown_cell has already
// made "Yes" or "No" of those in boolean columns.
std::string cell_to_string(const Cell& cell) {
  switch (cell.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return {};
    case Json::value_t::boolean: return cell.get<bool>() ? "TRUE" : "FALSE";
    case Json::value_t::string: return cell.get_ref<const std::string&>();
    // Numbers, and arrays or objects on one line. Invalid UTF-8 inside them is replaced, where
    // dump's default handler would throw.
    default: return cell.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// Tells whether a spreadsheet could take the text for a formula, going by its first byte alone:
// "-5" counts, "a=1" does not. The text is not changed; acting on the answer is up to the caller.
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
  // A bare file name has an empty parent path; the dot stands for the working directory.
  if (folder.empty()) folder = ".";
  std::random_device random;
  // O_EXCL makes the open fail with EEXIST when the name is taken, the one error a new random name
  // can cure. Others, such as a missing folder, are returned at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x%08x.tmp", random(), random());
    std::filesystem::path temp = folder / ("." + destination.filename().string() + suffix);
    // Exports hold what the crawl file holds, so they get its mode: the
    // user's alone, whatever the umask (the rename keeps it).
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return StagedFile(destination, std::move(temp), fd);
    if (errno != EEXIST) return os_error(errno);
  }
  return os_error(EEXIST);
}

// Leaves the source with no descriptor and marked done, so its destructor neither closes the file
// nor unlinks it. Without that, the object moved from would delete the file the new one is still
// writing.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : destination_(std::move(other.destination_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)),
      done_(std::exchange(other.done_, true)) {}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  // Covers an export that stopped midway and a commit that failed. After a successful commit the
  // temporary name is gone and must not be touched.
  if (!done_) ::unlink(temp_.c_str());
}

Status StagedFile::write(std::string_view bytes) {
  if (fd_ < 0) return Error::internal("staged file is closed");
  // One call may take only part of the bytes: if 60 of 100 are taken, the next call sends the
  // other 40. A call interrupted by a signal wrote nothing and is repeated.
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
  // The member is cleared before the result is known, so the destructor cannot close the same
  // number again; by then it may belong to another file. It also makes a second close() do
  // nothing.
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return os_error(errno);
  return ok();
}

Status StagedFile::commit() {
  // An object that was moved from is marked done too and is refused here.
  if (done_) return Error::internal("staged file already committed");
  // On disk before it takes the final name, so a crash cannot leave an
  // empty file there.
  int fd = fd_ >= 0 ? fd_ : ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  // If close() was called earlier, this descriptor was reopened by name just for the sync, which
  // flushes the file's data whichever descriptor wrote it.
  int synced = ::fsync(fd);
  // Saved now, because closing the descriptor may overwrite errno.
  int sync_errno = errno;
  if (fd != fd_) ::close(fd);
  if (synced != 0) return os_error(sync_errno);
  // Comes before the rename, so that a write error reported only at close keeps the file from
  // taking the final name.
  PW_TRY_VOID(close(), "");
  // Replaces an existing destination in one step, so a reader finds either the old file or the
  // complete new one.
  if (::rename(temp_.c_str(), destination_.c_str()) != 0) return os_error(errno);
  // Set only once the rename has worked. After an earlier failure the destructor still removes the
  // temporary file, and commit() may be called again.
  done_ = true;
  return ok();
}

}  // namespace pagewick_core::exports
