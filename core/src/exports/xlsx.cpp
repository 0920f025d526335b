#include "pagewick_core/exports/xlsx.h"

#include <xlsxwriter.h>

namespace pagewick_core::exports::xlsx {
namespace {

constexpr std::size_t kMaxColumns = LXW_COL_MAX;

Error lxw_failure(lxw_error error) { return Error::io(lxw_strerror(error)); }

Status check_columns(std::size_t count) {
  if (count <= kMaxColumns) return ok();
  return Error::invalid("this export has more columns than the XLSX format supports (" +
                        std::to_string(kMaxColumns) + ")");
}

// The byte length of text's first max_chars code points (continuation bytes
// are not counted as characters).
std::size_t prefix_bytes(std::string_view text, std::size_t max_chars) {
  if (text.size() <= max_chars) return text.size();
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == max_chars) return i;
  }
  return text.size();
}

}  // namespace

void WorkbookFree::operator()(lxw_workbook* workbook) const { lxw_workbook_free(workbook); }

Result<XlsxSink> XlsxSink::create(const std::filesystem::path& path) {
  const std::string context = "writing " + path.string();
  PW_TRY(StagedFile file, StagedFile::create(path), context);
  // The library reopens the file by name when it saves.
  PW_TRY_VOID(file.close(), context);
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  WorkbookHandle workbook(workbook_new_opt(file.temp_path().c_str(), &options));
  if (!workbook) return Error::io("cannot create the workbook").context(context);
  XlsxSink sink(std::move(file), std::move(workbook));
  sink.sheet_ = workbook_add_worksheet(sink.workbook_.get(), nullptr);
  sink.header_format_ = workbook_add_format(sink.workbook_.get());
  if (!sink.sheet_ || !sink.header_format_) {
    return Error::io("cannot create the worksheet").context(context);
  }
  format_set_bold(sink.header_format_);
  format_set_font_name(sink.header_format_, "Calibri");
  format_set_font_size(sink.header_format_, 11);
  format_set_font_scheme(sink.header_format_, "minor");
  return sink;
}

Status XlsxSink::write_text(std::uint32_t row, std::uint16_t col, std::string_view text,
                            lxw_format* format) {
  // The library wants a C string and refuses texts longer than a cell holds.
  scratch_.assign(text.substr(0, prefix_bytes(text, kMaxCellChars)));
  lxw_error e = worksheet_write_string(sheet_, row, col, scratch_.c_str(), format);
  if (e != LXW_NO_ERROR) return lxw_failure(e);
  return ok();
}

Status XlsxSink::header(std::span<const std::string> labels) {
  PW_TRY_VOID(check_columns(labels.size()), "");
  for (std::size_t c = 0; c < labels.size(); ++c) {
    PW_TRY_VOID(write_text(0, static_cast<std::uint16_t>(c), labels[c], header_format_), "");
  }
  worksheet_freeze_panes(sheet_, 1, 0);
  const auto last = static_cast<lxw_col_t>(labels.empty() ? 0 : labels.size() - 1);
  if (lxw_error e = worksheet_autofilter(sheet_, 0, 0, 0, last); e != LXW_NO_ERROR) {
    return lxw_failure(e);
  }
  next_row_ = 1;
  return ok();
}

Status XlsxSink::row(std::span<const Cell> cells) {
  if (next_row_ >= kMaxSheetRows) {
    overflow_ = true;
    return ok();
  }
  PW_TRY_VOID(check_columns(cells.size()), "");
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const Cell& cell = cells[i];
    const auto col = static_cast<lxw_col_t>(i);
    lxw_error e = LXW_NO_ERROR;
    switch (cell.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded: break;
      case Json::value_t::boolean:
        e = worksheet_write_boolean(sheet_, next_row_, col, cell.get<bool>() ? 1 : 0, nullptr);
        break;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        e = worksheet_write_number(sheet_, next_row_, col, cell.get<double>(), nullptr);
        break;
      case Json::value_t::string:
        PW_TRY_VOID(write_text(next_row_, col, cell.get_ref<const std::string&>(), nullptr), "");
        break;
      default: PW_TRY_VOID(write_text(next_row_, col, cell_to_string(cell), nullptr), "");
    }
    if (e != LXW_NO_ERROR) return lxw_failure(e);
  }
  ++next_row_;
  return ok();
}

Status XlsxSink::finish() {
  if (overflow_) {
    return Error::invalid("this export has more rows than the XLSX format supports (" +
                          std::to_string(kMaxSheetRows) + "); export as CSV instead");
  }
  const std::string context = "writing " + file_.destination().string();
  // workbook_close frees the workbook whatever it returns.
  if (lxw_error e = workbook_close(workbook_.release()); e != LXW_NO_ERROR) {
    return lxw_failure(e).context(context);
  }
  PW_TRY_VOID(file_.commit(), context);
  return ok();
}

Result<std::uint64_t> export_file(storage::Db& db, const Target& target,
                                  const std::filesystem::path& path) {
  PW_TRY(XlsxSink sink, XlsxSink::create(path), "");
  PW_TRY(std::uint64_t rows, run_export(db, target, sink), "");
  PW_TRY_VOID(sink.finish(), "");
  return rows;
}

}  // namespace pagewick_core::exports::xlsx
