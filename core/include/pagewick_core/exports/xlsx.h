#pragma once
// XLSX exports: one worksheet ("Sheet1") with a bold header row that stays in
// view and carries an autofilter; numbers as numeric cells, booleans as
// boolean cells, everything else as text cells (never formulas, so a text
// such as "=HYPERLINK(...)" from a crawled page stays inert). The workbook is
// written in libxlsxwriter's constant-memory mode: rows go to a temporary
// file as they come, so memory does not grow with the row count.
//
// One thread only: the caller's.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "pagewick_core/error.h"
#include "pagewick_core/exports.h"
#include "pagewick_core/storage/db.h"

struct lxw_workbook;
struct lxw_worksheet;
struct lxw_format;

namespace pagewick_core::exports::xlsx {

// A worksheet's rows, the header included (the format's own limit is one
// more).
inline constexpr std::uint32_t kMaxSheetRows = 1048575;
// A text cell holds at most this many characters; longer texts are cut.
inline constexpr std::size_t kMaxCellChars = 32767;

struct WorkbookFree {
  void operator()(lxw_workbook* workbook) const;
};
using WorkbookHandle = std::unique_ptr<lxw_workbook, WorkbookFree>;

class XlsxSink : public RowSink {
 public:
  // Errors: "writing <path>" over the cause.
  static Result<XlsxSink> create(const std::filesystem::path& path);

  Status header(std::span<const std::string> labels) override;
  // Rows past the sheet's capacity are dropped here and fail finish().
  Status row(std::span<const Cell> cells) override;
  // Saves the workbook onto its path. Errors: the overflow message (and no
  // file), or "writing <path>" over the cause.
  Status finish();

 private:
  XlsxSink(StagedFile file, WorkbookHandle workbook)
      : file_(std::move(file)), workbook_(std::move(workbook)) {}
  Status write_text(std::uint32_t row, std::uint16_t col, std::string_view text, lxw_format* format);

  StagedFile file_;
  WorkbookHandle workbook_;
  lxw_format* header_format_ = nullptr;  // owned by the workbook
  lxw_worksheet* sheet_ = nullptr;       // owned by the workbook
  std::uint32_t next_row_ = 1;
  bool overflow_ = false;
  std::string scratch_;  // a cut text, NUL-terminated for the C library
};

// Exports the target to an XLSX file at path and returns the data row count.
// Errors: those of the runner, unchanged; "this export has more rows than the
// XLSX format supports (1048575); export as CSV instead"; "writing <path>"
// over the cause. On any failure the path is left as it was.
Result<std::uint64_t> export_file(storage::Db& db, const Target& target,
                                  const std::filesystem::path& path);

}  // namespace pagewick_core::exports::xlsx
