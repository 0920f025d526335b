/*
 * Streams a table into an XLSX workbook: a zip archive of XML parts holding one sheet, compressed
 * as rows arrive so the whole sheet is never held in memory. The first header or row call makes
 * start() write the small fixed parts and open the sheet's entry. Rows then collect as XML in
 * xml_, which goes through ZipWriter's deflate stream to the staged file in chunks. finish()
 * closes the sheet, the entry and the archive, and must come last, since only its commit gives the
 * file its final name. Exceeding the format's rows, columns or 4 GiB ends in an error.
 */
#include "pagewick_core/exports/xlsx.h"

#include <zlib.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace pagewick_core::exports::xlsx {
namespace {

// The format's last column is XFD.
constexpr std::size_t kMaxColumns = 16384;
// Sheet XML is handed to the compressor in pieces of about this size.
constexpr std::size_t kXmlChunkBytes = 64 * 1024;
// Without the zip format's 64-bit extension no size or offset may pass this.
constexpr std::uint64_t kMaxZipBytes = 0xFFFFFFFFull;

constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Also the prefix of the relationship types built in start(), which append "/officeDocument",
// "/worksheet" or "/styles". kPackageRelNs is the namespace of the .rels documents themselves.
constexpr std::string_view kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kPackageRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";

// Called before a header or row adds any XML, so a refused width leaves no half-written row in the
// buffer. Exactly 16384 columns still pass.
Status check_columns(std::size_t count) {
  if (count <= kMaxColumns) return ok();
  return Error::invalid("this export has more columns than the XLSX format supports (" +
                        std::to_string(kMaxColumns) + ")");
}

// The byte length of text's first max_chars code points (continuation bytes
// are not counted as characters).
std::size_t prefix_bytes(std::string_view text, std::size_t max_chars) {
  // A code point takes at least one byte, so a text with no more bytes than max_chars needs no
  // scan.
  if (text.size() <= max_chars) return text.size();
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Stops at the lead byte of the first character too many, so a multi-byte character is never
    // split. With max_chars 2, "aéb" has lead bytes at 0, 1 and 3; the third one finds chars at 2
    // and returns 3, which keeps "aé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == max_chars) return i;
  }
  return text.size();
}

// Zero-based column to its letters, in a base 26 that has no zero digit, hence the n - 1 in both
// steps. Column 0 gives "A". Column 26 starts with n = 27: 26 % 26 gives 'A', n becomes 1 and
// gives another 'A', so "AA".
std::string column_letters(std::size_t col) {
  std::string out;
  for (std::size_t n = col + 1; n > 0; n = (n - 1) / 26) {
    out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
  }
  return out;
}

// Appends the low bytes of value, least significant first, as zip headers need: 0x0008 in two
// bytes becomes 08 00. Higher bytes are dropped silently, so callers must have checked that the
// value fits.
void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Frees zlib's internal state before the stream object that points to it. After a failed
// deflateInit2 the zeroed stream has no state, and deflateEnd then only returns an error code.
struct DeflateEnd {
  void operator()(z_stream* z) const {
    deflateEnd(z);
    delete z;
  }
};

}  // namespace

// A zip archive written front to back into a staged file: each entry is
// deflated as its bytes come and followed by a data descriptor, so nothing
// is held back and the file is never re-read. No 64-bit extension: an
// archive whose sizes or offsets pass 4 GiB is refused instead.
class ZipWriter {
 public:
  // Takes ownership of the staged file. The entries must then be written one at a time, each as
  // begin, write any number of times, end, with commit after the last.
  static Result<std::unique_ptr<ZipWriter>> create(StagedFile file) {
    auto z = std::unique_ptr<z_stream, DeflateEnd>(new z_stream{});
    // Level 1: sheet XML is repetitive enough that higher levels buy little
    // size for much time.
    if (deflateInit2(z.get(), 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return Error::internal("cannot start the compressor");
    }
    return std::unique_ptr<ZipWriter>(new ZipWriter(std::move(file), std::move(z)));
  }

  const StagedFile& file() const { return file_; }

  Status begin(std::string_view name) {
    Entry entry;
    entry.name = std::string(name);
    // Taken before the header is emitted, because the central directory must point at the header's
    // first byte.
    entry.offset = offset_;
    std::string head;
    put_le(head, 0x04034b50, 4);
    put_le(head, 20, 2);      // version needed: deflate
    put_le(head, 0x0008, 2);  // sizes and CRC follow the data
    put_le(head, 8, 2);       // deflate
    put_le(head, dos_time_, 2);
    put_le(head, dos_date_, 2);
    put_le(head, 0, 4);  // CRC, then the two sizes: in the descriptor
    put_le(head, 0, 4);
    put_le(head, 0, 4);
    put_le(head, name.size(), 2);
    put_le(head, 0, 2);
    head += name;
    entries_.push_back(std::move(entry));
    return emit(head);
  }

  Status write(std::string_view bytes) {
    // Belongs to the entry begun last, so begin() must have run.
    Entry& entry = entries_.back();
    entry.size += bytes.size();
    // Checked before the compressor sees the bytes. It also keeps the piece within 32 bits, so the
    // cast to uInt below loses nothing.
    if (entry.size > kMaxZipBytes) return too_large();
    // The running checksum covers the uncompressed bytes and continues over successive writes from
    // its starting value of 0.
    entry.crc = crc32_z(entry.crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
    z_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z_->avail_in = static_cast<uInt>(bytes.size());
    while (z_->avail_in > 0) PW_TRY_VOID(deflate_step(Z_NO_FLUSH), "");
    return ok();
  }

  // Drains the compressor, then appends the descriptor with the checksum and sizes that begin()
  // had to leave as zero.
  Status end() {
    z_->next_in = nullptr;
    z_->avail_in = 0;
    // One call may fill the output buffer before the stream is done, so Z_FINISH is repeated until
    // zlib reports the end.
    for (;;) {
      PW_TRY(int rc, deflate_step(Z_FINISH), "");
      if (rc == Z_STREAM_END) break;
    }
    Entry& entry = entries_.back();
    // Must be read before deflateReset, which sets total_out back to zero. The reset keeps the
    // compression settings and lets the next entry start a fresh stream.
    entry.compressed = z_->total_out;
    deflateReset(z_.get());
    std::string tail;
    put_le(tail, 0x08074b50, 4);
    put_le(tail, entry.crc, 4);
    // Fits in four bytes: these bytes were all counted in offset_, which emit() holds to the
    // limit. entry.size was held to it in write().
    put_le(tail, entry.compressed, 4);
    put_le(tail, entry.size, 4);
    return emit(tail);
  }

  // For parts small enough to build as one string; the sheet itself uses begin, write and end
  // separately.
  Status add(std::string_view name, std::string_view content) {
    PW_TRY_VOID(begin(name), "");
    PW_TRY_VOID(write(content), "");
    return end();
  }

  // Writes the central directory and takes the destination's name.
  Status commit() {
    // Where the directory starts, saved now because emit() moves offset_ past it.
    const std::uint64_t directory = offset_;
    std::string out;
    for (const Entry& e : entries_) {
      put_le(out, 0x02014b50, 4);
      put_le(out, 20, 2);  // made by
      put_le(out, 20, 2);  // needed
      put_le(out, 0x0008, 2);
      put_le(out, 8, 2);
      put_le(out, dos_time_, 2);
      put_le(out, dos_date_, 2);
      put_le(out, e.crc, 4);
      put_le(out, e.compressed, 4);
      put_le(out, e.size, 4);
      put_le(out, e.name.size(), 2);
      put_le(out, 0, 8);  // extra and comment lengths, disk number, internal attributes
      put_le(out, 0, 4);  // external attributes
      put_le(out, e.offset, 4);
      out += e.name;
    }
    put_le(out, 0x06054b50, 4);
    put_le(out, 0, 4);
    put_le(out, entries_.size(), 2);
    put_le(out, entries_.size(), 2);
    // The directory's length: everything in out except the 12 bytes of the end record added just
    // above. One entry with a 5-byte name takes 46 + 5 = 51 bytes, so out holds 63 here and 63 -
    // 12 = 51.
    put_le(out, out.size() - 4 - 4 - 2 - 2, 4);
    put_le(out, directory, 4);
    put_le(out, 0, 2);
    PW_TRY_VOID(emit(out), "");
    return file_.commit();
  }

 private:
  // What the central directory needs to repeat about an entry. begin() sets name and offset,
  // write() adds to size and crc, end() sets compressed, and commit() reads them all.
  struct Entry {
    std::string name;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t compressed = 0;
    std::uint32_t crc = 0;
  };

  ZipWriter(StagedFile file, std::unique_ptr<z_stream, DeflateEnd> z) : file_(std::move(file)), z_(std::move(z)) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // tm_year counts from 1900 and the zip date from 1980, so an earlier clock would give a
    // negative year and keeps the default instead.
    if (localtime_r(&now, &local) != nullptr && local.tm_year >= 80) {
      // Hours, minutes and two-second steps packed in 16 bits: 13:45:30 is 13 * 2048 + 45 * 32 +
      // 15 = 28079.
      dos_time_ = static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
      dos_date_ = static_cast<std::uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    }
    out_.resize(256 * 1024);
  }

  static Error too_large() {
    return Error::invalid("this export is larger than an XLSX file holds (4 GiB of sheet data); export as CSV instead");
  }

  // Runs the compressor once into an emptied out_ and emits what came out, possibly nothing, as
  // zlib holds input back until it has enough. Returns zlib's code so that end() can see
  // Z_STREAM_END.
  Result<int> deflate_step(int flush) {
    z_->next_out = reinterpret_cast<Bytef*>(out_.data());
    z_->avail_out = static_cast<uInt>(out_.size());
    const int rc = deflate(z_.get(), flush);
    // Z_BUF_ERROR only means that this call could make no progress; the stream stays usable.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return Error::internal("compressor failed");
    const std::size_t produced = out_.size() - z_->avail_out;
    if (produced > 0) PW_TRY_VOID(emit(std::string_view(out_.data(), produced)), "");
    return rc;
  }

  // Each byte of the archive passes through here, which keeps offset_ equal to the position of the
  // next byte.
  Status emit(std::string_view bytes) {
    offset_ += bytes.size();
    if (offset_ > kMaxZipBytes) return too_large();
    return file_.write(bytes);
  }

  StagedFile file_;
  std::unique_ptr<z_stream, DeflateEnd> z_;  // its own address: zlib keeps a pointer back to it
  std::string out_;                          // the compressor's output buffer
  std::vector<Entry> entries_;
  std::uint64_t offset_ = 0;
  std::uint16_t dos_time_ = 0;
  std::uint16_t dos_date_ = (1 << 5) | 1;  // 1980-01-01 when the clock cannot say
};

namespace {

// The part names here must match the entry names used in start(), apart from the leading slash.
std::string content_types() {
  std::string x(kXmlHead);
  x += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
       "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
       "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
       "<Override PartName=\"/xl/workbook.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
       "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
       "<Override PartName=\"/xl/styles.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
       "</Types>";
  return x;
}

// Wraps finished Relationship elements. They are inserted unescaped, so callers must pass valid
// XML.
std::string relationships(std::string_view items) {
  std::string x(kXmlHead);
  x += "<Relationships xmlns=\"";
  x += kPackageRelNs;
  x += "\">";
  x += items;
  x += "</Relationships>";
  return x;
}

// The sheet's r:id must equal the Id that start() gives the worksheet relationship, and the name
// Sheet1 must match the one in filter_range.
std::string workbook(std::string_view filter_range) {
  std::string x(kXmlHead);
  x += "<workbook xmlns=\"";
  x += kMainNs;
  x += "\" xmlns:r=\"";
  x += kRelNs;
  x += "\"><bookViews><workbookView/></bookViews><sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/>"
       "</sheets><definedNames><definedName name=\"_xlnm._FilterDatabase\" localSheetId=\"0\" hidden=\"1\">";
  x += filter_range;
  x += "</definedName></definedNames></workbook>";
  return x;
}

// Style 0 is the default font; style 1, the header's, the same made bold.
std::string styles() {
  std::string x(kXmlHead);
  x += "<styleSheet xmlns=\"";
  x += kMainNs;
  x += "\"><fonts count=\"2\">"
       "<font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/><scheme val=\"minor\"/></font>"
       "<font><b/><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/><scheme val=\"minor\"/></font>"
       "</fonts><fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
       "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
       "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
       "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
       "<cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
       "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/></cellXfs>"
       "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
       "</styleSheet>";
  return x;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// The buffer holds exactly the seven characters of a four-digit escape and the terminator, so code
// must not pass 0xFFFF.
void put_escape(std::string& out, unsigned code) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "_x%04X_", code);
  out += buf;
}

}  // namespace

XlsxSink::XlsxSink(std::unique_ptr<ZipWriter> zip) : zip_(std::move(zip)) {}
// Defined here, where ZipWriter is a complete type, because moving or destroying the sink's
// unique_ptr may have to delete one.
XlsxSink::XlsxSink(XlsxSink&&) noexcept = default;
XlsxSink::~XlsxSink() = default;

Result<XlsxSink> XlsxSink::create(const std::filesystem::path& path) {
  const std::string context = "writing " + path.string();
  PW_TRY(StagedFile file, StagedFile::create(path), context);
  PW_TRY(std::unique_ptr<ZipWriter> zip, ZipWriter::create(std::move(file)), context);
  XlsxSink sink(std::move(zip));
  // Flushing happens only after a whole row, so the buffer runs past the chunk size; the extra
  // room absorbs ordinary rows without a reallocation.
  sink.xml_.reserve(kXmlChunkBytes + 4096);
  return sink;
}

// Builds names on first use and keeps them, so each row reuses the letters. The cache fills in
// order, with index equal to column.
const std::string& XlsxSink::column_name(std::size_t col) {
  while (column_names_.size() <= col) column_names_.push_back(column_letters(column_names_.size()));
  return column_names_[col];
}

// The package's small parts, then the sheet's head: they depend only on the
// header's width, so the rows can stream behind them.
Status XlsxSink::start(std::size_t columns) {
  const std::string context = "writing " + zip_->file().destination().string();
  columns_ = columns;
  // A range needs at least one cell, so a table without columns still names column A.
  const std::string last = column_name(columns == 0 ? 0 : columns - 1);
  PW_TRY_VOID(zip_->add("[Content_Types].xml", content_types()), context);
  PW_TRY_VOID(zip_->add("_rels/.rels",
                        relationships("<Relationship Id=\"rId1\" Type=\"" + std::string(kRelNs) +
                                      "/officeDocument\" Target=\"xl/workbook.xml\"/>")),
              context);
  // Three columns give Sheet1!$A$1:$C$1. finish() writes the same range as the sheet's autoFilter,
  // and both come from columns_.
  PW_TRY_VOID(zip_->add("xl/workbook.xml", workbook("Sheet1!$A$1:$" + last + "$1")), context);
  PW_TRY_VOID(zip_->add("xl/_rels/workbook.xml.rels",
                        relationships("<Relationship Id=\"rId1\" Type=\"" + std::string(kRelNs) +
                                      "/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
                                      "<Relationship Id=\"rId2\" Type=\"" + std::string(kRelNs) +
                                      "/styles\" Target=\"styles.xml\"/>")),
              context);
  PW_TRY_VOID(zip_->add("xl/styles.xml", styles()), context);
  // Left open on purpose: the rows go into this entry until finish() ends it, so no other part can
  // be added after it.
  PW_TRY_VOID(zip_->begin("xl/worksheets/sheet1.xml"), context);
  xml_ += kXmlHead;
  xml_ += "<worksheet xmlns=\"";
  xml_ += kMainNs;
  xml_ += "\" xmlns:r=\"";
  xml_ += kRelNs;
  // The header row stays in view.
  xml_ += "\"><sheetViews><sheetView tabSelected=\"1\" workbookViewId=\"0\">"
          "<pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/>"
          "<selection pane=\"bottomLeft\"/></sheetView></sheetViews>"
          "<sheetFormatPr defaultRowHeight=\"15\"/><sheetData>";
  started_ = true;
  return ok();
}

// A text as cell XML: markup escaped, characters XML cannot carry (and the
// escape's own lead-in "_x") in the spreadsheet's _xHHHH_ form, cut to what
// a cell holds.
void XlsxSink::put_text(std::string_view text) {
  // Cut before escaping, so the limit counts the characters of the text and not the longer markup
  // they turn into.
  text = text.substr(0, prefix_bytes(text, kMaxCellChars));
  // XML readers may strip outer whitespace from the text unless xml:space tells them to keep it.
  const bool keep_spaces =
      !text.empty() && (std::isspace(static_cast<unsigned char>(text.front())) ||
                        std::isspace(static_cast<unsigned char>(text.back())));
  xml_ += keep_spaces ? "<is><t xml:space=\"preserve\">" : "<is><t>";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '&': xml_ += "&amp;"; break;
      case '<': xml_ += "&lt;"; break;
      case '>': xml_ += "&gt;"; break;
      case '\t':
      case '\n': xml_ += static_cast<char>(c); break;
      case '\r': xml_ += "&#13;"; break;  // a bare CR would read back as LF
      case '_':
        // Text that already looks like an escape would be decoded on reading, so its first
        // underscore is escaped: "_x0041_" becomes "_x005F_x0041_". Other underscores pass
        // unchanged.
        if (i + 6 < text.size() && text[i + 1] == 'x' && is_hex(text[i + 2]) && is_hex(text[i + 3]) &&
            is_hex(text[i + 4]) && is_hex(text[i + 5]) && text[i + 6] == '_') {
          put_escape(xml_, '_');
        } else {
          xml_ += '_';
        }
        break;
      case 0xEF:
        // U+FFFE and U+FFFF are not XML characters.
        if (i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
          // The two characters differ only in the last bit of their third byte: BE gives FFFE, BF
          // gives FFFF. The loop then skips the two bytes already used.
          put_escape(xml_, 0xFFFE | (static_cast<unsigned char>(text[i + 2]) & 1));
          i += 2;
        } else {
          xml_ += static_cast<char>(c);
        }
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          put_escape(xml_, c);
        } else {
          xml_ += static_cast<char>(c);
        }
    }
  }
  xml_ += "</t></is>";
}

// Passes the collected XML on once it reaches the chunk size, and keeps it buffered otherwise.
// finish() writes whatever remains.
Status XlsxSink::flush_if_full() {
  if (xml_.size() < kXmlChunkBytes) return ok();
  PW_TRY_VOID(zip_->write(xml_), "writing " + zip_->file().destination().string());
  xml_.clear();
  return ok();
}

Status XlsxSink::header(std::span<const std::string> labels) {
  PW_TRY_VOID(check_columns(labels.size()), "");
  if (!started_) PW_TRY_VOID(start(labels.size()), "");
  xml_ += "<row r=\"1\">";
  for (std::size_t c = 0; c < labels.size(); ++c) {
    xml_ += "<c r=\"";
    xml_ += column_name(c);
    xml_ += "1\" s=\"1\" t=\"inlineStr\">";
    put_text(labels[c]);
    xml_ += "</c>";
  }
  xml_ += "</row>";
  // Counts the rows already written, so the first data row is numbered 2.
  next_row_ = 1;
  return flush_if_full();
}

Status XlsxSink::row(std::span<const Cell> cells) {
  // Too many rows are not an error yet: the excess is dropped, the flag set, and finish() then
  // refuses the export before anything is committed.
  if (next_row_ >= kMaxSheetRows) {
    overflow_ = true;
    return ok();
  }
  PW_TRY_VOID(check_columns(cells.size()), "");
  if (!started_) PW_TRY_VOID(start(cells.size()), "");
  char row_digits[16];
  // A view into row_digits, used for the row and again for each cell's reference.
  const std::string_view row_number(
      row_digits, static_cast<std::size_t>(std::to_chars(row_digits, row_digits + sizeof row_digits, next_row_ + 1).ptr -
                                           row_digits));
  xml_ += "<row r=\"";
  xml_ += row_number;
  xml_ += "\">";
  char number[40];
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const Cell& cell = cells[i];
    // Skipping is enough because each written cell carries its own reference: 1, null, 3 in row 2
    // yields only A2 and C2.
    if (cell.is_null() || cell.is_discarded()) continue;  // an empty cell
    std::to_chars_result end{number, std::errc()};
    // Unsigned is tested first, so values above the signed 64-bit maximum keep their digits.
    if (cell.is_number_unsigned()) {
      end = std::to_chars(number, number + sizeof number, cell.get<std::uint64_t>());
    } else if (cell.is_number_integer()) {
      end = std::to_chars(number, number + sizeof number, cell.get<std::int64_t>());
    } else if (cell.is_number_float()) {
      const double d = cell.get<double>();
      // Infinities and NaN have no numeric cell form and are left empty like null. This must
      // happen before the cell's opening tag is written.
      if (!std::isfinite(d)) continue;
      // The shortest text that reads back as the same double, as the CSV has it.
      end = std::to_chars(number, number + sizeof number, d);
    }
    xml_ += "<c r=\"";
    xml_ += column_name(i);
    xml_ += row_number;
    if (cell.is_boolean()) {
      xml_ += cell.get<bool>() ? "\" t=\"b\"><v>1</v></c>" : "\" t=\"b\"><v>0</v></c>";
    } else if (cell.is_number()) {
      xml_ += "\"><v>";
      xml_.append(number, end.ptr);
      xml_ += "</v></c>";
    } else {
      // Empty texts too: an empty string is not a missing value.
      xml_ += "\" t=\"inlineStr\">";
      if (cell.is_string()) {
        put_text(cell.get_ref<const std::string&>());
      } else {
        // Values that are neither text, number nor boolean are stored as the text cell_to_string()
        // gives.
        put_text(cell_to_string(cell));
      }
      xml_ += "</c>";
    }
  }
  xml_ += "</row>";
  ++next_row_;
  return flush_if_full();
}

Status XlsxSink::finish() {
  // Returning here skips commit(), so an incomplete table never takes the destination's name.
  if (overflow_) {
    return Error::invalid("this export has more rows than the XLSX format supports (" +
                          std::to_string(kMaxSheetRows) + "); export as CSV instead");
  }
  // With no header and no rows the package parts are still unwritten; this yields a valid workbook
  // with an empty sheet.
  if (!started_) PW_TRY_VOID(start(0), "");
  const std::string context = "writing " + zip_->file().destination().string();
  xml_ += "</sheetData><autoFilter ref=\"A1:";
  xml_ += column_name(columns_ == 0 ? 0 : columns_ - 1);
  xml_ += "1\"/><pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\""
          " footer=\"0.3\"/></worksheet>";
  PW_TRY_VOID(zip_->write(xml_), context);
  xml_.clear();
  // Ends the sheet's entry, so its descriptor is in place before commit() appends the directory.
  PW_TRY_VOID(zip_->end(), context);
  PW_TRY_VOID(zip_->commit(), context);
  return ok();
}

Result<std::uint64_t> export_file(storage::Db& db, const Target& target,
                                  const std::filesystem::path& path) {
  PW_TRY(XlsxSink sink, XlsxSink::create(path), "");
  // The count returned is run_export()'s own. It reaches the caller only if finish() succeeds too.
  PW_TRY(std::uint64_t rows, run_export(db, target, sink), "");
  PW_TRY_VOID(sink.finish(), "");
  return rows;
}

}  // namespace pagewick_core::exports::xlsx
