#pragma once
// Tabular exports: the one runner that reads a crawl file for a target (a
// grid tab, one rule's issues, every issue, a report) and pushes the rows into
// a RowSink, which the CSV and XLSX writers implement; and the staged file
// through which every export reaches the disk.
//
// The namespace is `exports` because `export` is a C++ keyword.
//
// One thread only: the caller's, on the connection it passes in (held for the
// whole export). Nothing here starts a thread.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "pagewick_core/error.h"
#include "pagewick_core/storage/db.h"
#include "pagewick_core/storage/queries.h"

namespace pagewick_core::exports {

namespace reports {
enum class Report : std::uint8_t;  // exports/reports.h
}

using Json = nlohmann::ordered_json;
// One cell: null, boolean, number, text, array or object.
using Cell = Json;

// Where the rows of an export go. A runner calls header exactly once, before
// any row, and every row has as many cells as the header had labels. The
// first error ends the export.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual Status header(std::span<const std::string> labels) = 0;
  virtual Status row(std::span<const Cell> cells) = 0;
};

// What to export. `columns` names the columns to write, in that order (the
// grid's visible ones); empty writes every column of the target.
struct TabTarget {
  storage::queries::QuerySpec spec;  // offset and limit have no effect
  std::vector<std::string> columns;
};
struct IssueTarget {
  std::string rule;
  std::optional<storage::queries::Sort> sort;  // none: in URL id order
  std::vector<std::string> columns;
};
struct AllIssuesTarget {};
struct ReportTarget {
  reports::Report report;
};
using Target = std::variant<TabTarget, IssueTarget, AllIssuesTarget, ReportTarget>;

// {"kind": "tab", "spec": {...}}, {"kind": "issue", "rule": "..."},
// {"kind": "allIssues"}, {"kind": "report", "report": "<report id>"}, or an
// array of the kind and the variant's value (["allIssues"], ["tab", {...}]).
// The report id may also be {"<id>": null}. In the object form a tab or
// issue target may also carry "columns" (an array of column ids) and an
// issue target "sort" (as a grid request's); other keys are ignored. Errors (invalid) use the configuration reader's texts; an
// unknown kind lists the four kinds, an unknown report the 13 ids.
Result<Target> read_target(const config::json_read::Reader& r, config::json_read::View v);
// read_target over a tree.
Result<Target> target_from_json(const Json& json);
Json to_json(const Target& target);

// Reads the target's rows from `db` into `sink` and returns how many data
// rows it passed (the header not counted). Errors of the query builder, of
// SQLite and of the sink are returned unchanged. A tab whose columns call
// the audit's URL functions needs them registered on `db`.
Result<std::uint64_t> run_export(storage::Db& db, const Target& target, RowSink& sink);

// Steps a prepared, bound statement to its end and hands each row's first
// `columns` values to the sink as the grid converts them; returns the row
// count. A statement with fewer columns is an error.
Result<std::uint64_t> stream_rows(storage::Stmt& stmt, std::size_t columns, RowSink& sink);

// A grid target's columns as written: those of `wanted` in that order, or
// all of `all` when `wanted` is empty. Errors (invalid): "unknown column
// '<id>'", "column '<id>' named twice".
Result<std::vector<std::size_t>> pick_columns(std::span<const storage::queries::ColumnDef> all,
                                              std::span<const std::string> wanted);

// A grid cell as a spreadsheet user reads it: a boolean column's 1/0 as
// "Yes"/"No" (the grid's words); every other value unchanged, numbers
// unrounded so a spreadsheet still computes with them.
Cell shown_cell(Cell value, storage::queries::ColumnType kind);

// A cell's text: "" for null, "TRUE"/"FALSE", a text as it is, a number as
// JSON writes it (87.0 keeps its ".0"), arrays and objects as compact JSON.
std::string cell_to_string(const Cell& cell);

// Whether a spreadsheet would read the text as a formula when the file is
// opened (its first character is =, +, -, @, a tab or a carriage return).
// The writers neutralise such texts so that an opened export runs nothing
// the crawled site put into it.
bool looks_like_formula(std::string_view text);

// A file written under a temporary name in the destination's folder and
// renamed over the destination only when complete, so a failed or
// interrupted export never leaves a half-written file under the final name
// (an existing file there stays as it was). Dropped without commit(), the
// temporary file is removed. Move-only; one thread only.
class StagedFile {
 public:
  // Creates the empty temporary file, read and write for the user only
  // (0600, as crawl files are). Errors (io): the operating system's.
  static Result<StagedFile> create(const std::filesystem::path& destination);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();

  const std::filesystem::path& destination() const { return destination_; }
  // Names another final path (in the same folder) for commit().
  void set_destination(std::filesystem::path destination) { destination_ = std::move(destination); }
  // Where the bytes go until commit(), for writers that open files by name.
  const std::filesystem::path& temp_path() const { return temp_; }

  // Appends every byte. Errors (io): the operating system's.
  Status write(std::string_view bytes);
  // Closes the descriptor (for a writer that reopens temp_path()).
  Status close();
  // Flushes to disk, closes and renames onto the destination.
  Status commit();

 private:
  StagedFile(std::filesystem::path destination, std::filesystem::path temp, int fd)
      : destination_(std::move(destination)), temp_(std::move(temp)), fd_(fd) {}

  std::filesystem::path destination_;
  std::filesystem::path temp_;
  int fd_ = -1;
  bool done_ = false;  // committed, or moved from
};

}  // namespace pagewick_core::exports
