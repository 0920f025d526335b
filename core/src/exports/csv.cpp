/*
 * Streams export rows into a staged CSV file. Cells are turned into text and gathered in one
 * buffer, which goes to the file at record ends once it is large enough. The calls must run in
 * order: create, header and rows, then finish, which writes the remainder and commits the file.
 */
#include "pagewick_core/exports/csv.h"

#include <charconv>

namespace pagewick_core::exports::csv {
namespace {

constexpr std::size_t kBufferBytes = 8 * 1024;

bool needs_quotes(std::string_view text) {
  return text.find_first_of(",\"\r\n") != std::string_view::npos;
}

}  // namespace

Result<CsvSink> CsvSink::create(const std::filesystem::path& path) {
  PW_TRY(StagedFile file, StagedFile::create(path), "creating " + path.string());
  CsvSink sink(std::move(file));
  // The extra 1024 bytes let a record run past the flush threshold without the buffer having to
  // grow.
  sink.buffer_.reserve(kBufferBytes + 1024);
  return sink;
}

// Text holding both a formula and quotes gets both treatments: =A("x") becomes "'=A(""x"")", with
// the apostrophe inside the quotes so that it is part of the value.
void CsvSink::put_field(std::string_view text, bool first) {
  if (!first) buffer_ += ',';
  // A spreadsheet opening the file would run "=HYPERLINK(...)" found on a
  // crawled page; the apostrophe makes it plain text there.
  const bool neutralise = looks_like_formula(text);
  if (!neutralise && !needs_quotes(text)) {
    buffer_ += text;
    return;
  }
  const bool quoted = needs_quotes(text);
  if (quoted) buffer_ += '"';
  if (neutralise) buffer_ += '\'';
  if (!quoted) {
    buffer_ += text;
    return;
  }
  for (char c : text) {
    if (c == '"') buffer_ += '"';
    buffer_ += c;
  }
  buffer_ += '"';
}

Status CsvSink::end_record() {
  buffer_ += '\n';
  // Flushing is decided only here, so each write holds whole records.
  if (buffer_.size() < kBufferBytes) return ok();
  PW_TRY_VOID(file_.write(buffer_), "writing " + file_.destination().string());
  buffer_.clear();
  return ok();
}

Status CsvSink::header(std::span<const std::string> labels) {
  for (std::size_t i = 0; i < labels.size(); ++i) put_field(labels[i], i == 0);
  return end_record();
}

Status CsvSink::row(std::span<const Cell> cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const Cell& cell = cells[i];
    if (cell.is_string()) {
      put_field(cell.get_ref<const std::string&>(), i == 0);
    } else if (cell.is_number_integer()) {
      // Numbers are never neutralised: -5 is a value, not a formula.
      char digits[24];
      // 24 bytes are enough, as the longest 64-bit integer takes 20 characters. to_chars adds no
      // terminating null, hence the append by range below.
      auto end = cell.is_number_unsigned()
                     ? std::to_chars(digits, digits + sizeof digits, cell.get<std::uint64_t>()).ptr
                     : std::to_chars(digits, digits + sizeof digits, cell.get<std::int64_t>()).ptr;
      if (i != 0) buffer_ += ',';
      buffer_.append(digits, end);
    } else if (cell.is_number()) {
      if (i != 0) buffer_ += ',';
      buffer_ += cell_to_string(cell);
    } else {
      put_field(cell_to_string(cell), i == 0);
    }
  }
  return end_record();
}

Status CsvSink::finish() {
  Status written = file_.write(buffer_);
  if (written.has_value()) {
    buffer_.clear();
    written = file_.commit().context("writing " + file_.destination().string());
  }
  if (!written.has_value()) return std::move(written).error().context("flushing CSV export");
  return ok();
}

Result<std::uint64_t> export_file(storage::Db& db, const Target& target,
                                  const std::filesystem::path& path) {
  PW_TRY(CsvSink sink, CsvSink::create(path), "");
  PW_TRY(std::uint64_t rows, run_export(db, target, sink), "");
  // Reached only when every row was exported; an earlier failure returns without committing the
  // file.
  PW_TRY_VOID(sink.finish(), "");
  return rows;
}

}  // namespace pagewick_core::exports::csv
