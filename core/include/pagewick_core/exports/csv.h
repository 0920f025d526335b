#pragma once
// CSV exports: comma-separated records, a field holding a comma, a double
// quote, a carriage return or a line feed enclosed in double quotes (its
// quotes doubled), every record ended by one line feed, no byte-order mark.
// Texts a spreadsheet would run as a formula get a leading apostrophe.
//
// One thread only: the caller's.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "pagewick_core/error.h"
#include "pagewick_core/exports.h"
#include "pagewick_core/storage/db.h"

namespace pagewick_core::exports::csv {

// Streams records through an 8 KiB buffer into a staged file that takes its
// name in finish(); dropped unfinished, it leaves nothing behind.
class CsvSink : public RowSink {
 public:
  // Errors: "creating <path>" over the operating system's.
  static Result<CsvSink> create(const std::filesystem::path& path);

  Status header(std::span<const std::string> labels) override;
  Status row(std::span<const Cell> cells) override;
  // Flushes and renames the file onto its path. Errors: "flushing CSV
  // export" over the cause.
  Status finish();

 private:
  explicit CsvSink(StagedFile file) : file_(std::move(file)) {}
  void put_field(std::string_view text, bool first);
  Status end_record();

  StagedFile file_;
  std::string buffer_;
};

// Exports the target to a CSV file at path and returns the data row count.
// Errors: those of the runner, unchanged; "creating <path>", "writing <path>"
// and "flushing CSV export" over the file system's. On any failure the path
// is left as it was.
Result<std::uint64_t> export_file(storage::Db& db, const Target& target,
                                  const std::filesystem::path& path);

}  // namespace pagewick_core::exports::csv
