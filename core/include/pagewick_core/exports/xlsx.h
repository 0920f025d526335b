#pragma once
// XLSX exports: one worksheet ("Sheet1") with a bold header row that stays in
// view and carries an autofilter; numbers as numeric cells written in the
// shortest form that reads back as the same double (as the CSV writes them),
// booleans as boolean cells, everything else as text cells, empty texts
// included (never formulas, so a text such as "=HYPERLINK(...)" from a
// crawled page stays inert). The workbook is streamed: each row is turned
// into sheet XML and deflated into the file as it comes, so memory does not
// grow with the row count.
//
// One thread only: the caller's.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pagewick_core/error.h"
#include "pagewick_core/exports.h"
#include "pagewick_core/storage/db.h"

namespace pagewick_core::exports::xlsx {

// A worksheet's rows, the header included (the format's own limit is one
// more).
inline constexpr std::uint32_t kMaxSheetRows = 1048575;
// A text cell holds at most this many characters; longer texts are cut.
inline constexpr std::size_t kMaxCellChars = 32767;

class ZipWriter;  // in xlsx.cpp

class XlsxSink : public RowSink {
 public:
  // Errors: "writing <path>" over the cause.
  static Result<XlsxSink> create(const std::filesystem::path& path);

  XlsxSink(XlsxSink&&) noexcept;
  XlsxSink& operator=(XlsxSink&&) = delete;
  ~XlsxSink() override;

  Status header(std::span<const std::string> labels) override;
  // Rows past the sheet's capacity are dropped here and fail finish().
  Status row(std::span<const Cell> cells) override;
  // Saves the workbook onto its path. Errors: the overflow message (and no
  // file), or "writing <path>" over the cause.
  Status finish();

 private:
  explicit XlsxSink(std::unique_ptr<ZipWriter> zip);
  Status start(std::size_t columns);
  const std::string& column_name(std::size_t col);
  void put_text(std::string_view text);
  Status flush_if_full();

  std::unique_ptr<ZipWriter> zip_;  // owns the staged file
  bool started_ = false;            // the small parts and the sheet's head are written
  std::size_t columns_ = 0;         // the header's
  std::uint32_t next_row_ = 1;
  bool overflow_ = false;
  std::string xml_;                        // sheet XML not yet deflated
  std::vector<std::string> column_names_;  // "A", "B", …, as far as used
};

// Exports the target to an XLSX file at path and returns the data row count.
// Errors: those of the runner, unchanged; "this export has more rows than the
// XLSX format supports (1048575); export as CSV instead"; "writing <path>"
// over the cause (a sheet past 4 GiB of XML among them). On any failure the
// path is left as it was.
Result<std::uint64_t> export_file(storage::Db& db, const Target& target,
                                  const std::filesystem::path& path);

}  // namespace pagewick_core::exports::xlsx
