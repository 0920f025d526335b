/*
 * Writes workbooks through the sink and through the export function, then reads them back to
 * compare values, cell types and sheet settings. The sink takes a header, then rows, and puts the
 * file at its path when finished; the tests rely on that order and check that failures leave no
 * file behind. The larger comparison exports one sorted view as CSV and as XLSX and matches the
 * two cell by cell. Data row n of an export is row n + 1 in the workbook, after the header.
 */
#include "pagewick_core/exports/xlsx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "export_test_support.h"
#include "pagewick_core/exports/csv.h"
#include "pagewick_core/exports/reports.h"
#include "support/crawl_gen.h"
#include "support/temp_dir.h"

namespace pagewick_core::exports::xlsx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::must;

TEST(XlsxSink, TypesCellsAndKeepsFormulasInert) {
  struct Case {
    Cell cell;
    Json value;         // as openpyxl reads it back
    const char* type;   // openpyxl's data type: n, s, b
  };
  const std::string long_text(40000, 'x');
  // 9007199254740993 is 2^53 + 1, which a double would round to ...992, so it has to be written
  // from the integer. Texts that begin like formulas must come back unchanged and with type "s".
  // An array becomes its compact JSON text, and a text of 40000 characters is cut to the cell
  // limit.
  const Case cases[] = {
      {42, 42, "n"},
      {-5, -5, "n"},
      {0.25, 0.25, "n"},
      {87.0, 87, "n"},
      {0.49730312837108953, 0.49730312837108953, "n"},  // all 17 digits
      {1e-300, 1e-300, "n"},
      {9007199254740993, 9007199254740993, "n"},  // past a double: the digits as stored
      {"0042", "0042", "s"},  // a text that looks like a number stays a text
      {true, true, "b"},
      {false, false, "b"},
      {nullptr, nullptr, "n"},
      {"", "", "s"},  // an empty text is not a missing value
      {" padded\n", " padded\n", "s"},
      {"a\r\nb", "a\r\nb", "s"},
      {"=HYPERLINK(\"http://evil/\",\"x\")", "=HYPERLINK(\"http://evil/\",\"x\")", "s"},
      {"@SUM(A1)", "@SUM(A1)", "s"},
      {"caf\xc3\xa9 & <b>", "caf\xc3\xa9 & <b>", "s"},
      {Json::array({1, 2}), "[1,2]", "s"},
      {long_text, std::string(kMaxCellChars, 'x'), "s"},
  };
  pagewick_test::TempDir dir;
  const auto path = dir.path() / "cells.xlsx";
  XlsxSink sink = must(XlsxSink::create(path));
  must(sink.header(std::vector<std::string>{"Key", "Value"}));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The first column holds the case's index, so a cell of interest is always the second one.
    must(sink.row(std::vector<Cell>{static_cast<int>(i), cases[i].cell}));
  }
  // Nothing is visible under the final name until finish. Afterwards the folder holds the workbook
  // alone, with no temporary file beside it.
  EXPECT_FALSE(std::filesystem::exists(path));
  must(sink.finish());
  EXPECT_THAT(testing::names_in(dir.path()), ElementsAre("cells.xlsx"));

  Json book = testing::read_xlsx(path);
  ASSERT_TRUE(book.is_object());
  EXPECT_EQ(book["sheets"], Json::array({"Sheet1"}));
  // The header row stays in view while scrolling, and the filter spans its two labels.
  EXPECT_EQ(book["freeze"], "A2");
  EXPECT_EQ(book["filter"], "A1:B1");
  EXPECT_EQ(book["font"], Json({{"bold", true}, {"name", "Calibri"}, {"size", 11.0}, {"scheme", "minor"}}));
  // Counts cells stored as formulas; none of the texts with a leading "=" or "@" may become one.
  EXPECT_EQ(book["formulas"], 0);
  const Json& rows = book["rows"];
  ASSERT_EQ(rows.size(), std::size(cases) + 1);
  EXPECT_EQ(rows[0][0]["v"], "Key");
  EXPECT_EQ(rows[0][1]["v"], "Value");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Shortened because one case is 40000 characters long.
    SCOPED_TRACE(cases[i].cell.dump().substr(0, 60));
    const Json& cell = rows[i + 1][1];
    EXPECT_EQ(cell["v"], cases[i].value);
    EXPECT_EQ(cell["t"], cases[i].type);
  }
}

TEST(XlsxSink, FailsPastTheSheetsLastRowAndWritesNothing) {
  pagewick_test::TempDir dir;
  // Rows of no cells cost nothing to write, so the limit is cheap to reach.
  const auto fits = dir.path() / "fits.xlsx";
  {
    XlsxSink sink = must(XlsxSink::create(fits));
    must(sink.header({}));
    // Counting from 1 leaves room for the header, which takes a sheet row too: the sheet is filled
    // exactly.
    for (std::uint32_t i = 1; i < kMaxSheetRows; ++i) must(sink.row({}));
    must(sink.finish());
  }
  EXPECT_TRUE(std::filesystem::exists(fits));

  const auto over = dir.path() / "over.xlsx";
  XlsxSink sink = must(XlsxSink::create(over));
  must(sink.header({}));
  // One row too many. The row calls still succeed, and the error is held back until finish, so a
  // caller has to check that result.
  for (std::uint32_t i = 0; i < kMaxSheetRows; ++i) must(sink.row({}));
  auto r = sink.finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain(),
            "this export has more rows than the XLSX format supports (1048575); export as CSV instead");
  EXPECT_FALSE(std::filesystem::exists(over));
}

class XlsxExportTest : public testing::FixtureCrawlTest {};

TEST_F(XlsxExportTest, WorkbookHoldsTheRunnersRows) {
  const Target target = ReportTarget{reports::Report::crawl_overview};
  testing::MemorySink memory;
  must(run_export(*db_, target, memory));
  const auto path = dir_.path() / "overview.xlsx";
  // The export returns the number of data rows, 29, while the sheet has 30 with its header.
  EXPECT_EQ(must(export_file(*db_, target, path)), 29u);
  Json book = testing::read_xlsx(path);
  ASSERT_TRUE(book.is_object());
  const Json& rows = book["rows"];
  ASSERT_EQ(rows.size(), 30u);
  for (std::size_t r = 0; r < memory.rows.size(); ++r) {
    SCOPED_TRACE(memory.rows[r][0].dump());
    EXPECT_EQ(rows[r + 1][0]["v"], memory.rows[r][0]);
    // JSON numbers compare by value across integer and floating-point types, so the score's 92.0
    // in memory equals the 92 read from the workbook.
    EXPECT_EQ(rows[r + 1][1]["v"], memory.rows[r][1]);
  }
  // The health score, 92.0 in CSV, is the number 92 here.
  EXPECT_EQ(rows[26][1]["t"], "n");
  EXPECT_EQ(rows[26][1]["v"], 92);
}

// What a user compares: one sorted view as CSV and as XLSX, cell by cell.
TEST(XlsxRoundTrip, EveryCellReadsBackAsTheCsvHasIt) {
  namespace q = storage::queries;
  pagewick_test::TempDir dir;
  const auto crawl = dir.crawl_file("gen");
  must(pagewick_test::generate_crawl(crawl, {.urls = 400, .links_per_page = 4, .html_every = 0}));
  {
    storage::Db rw = must(storage::open_rw(crawl));
    // Empty texts beside missing ones.
    must(rw.exec("UPDATE pages SET meta_description = '' WHERE url_id % 7 = 0"));
    // Moves the changes from the write-ahead log into the database file before it is opened again
    // read-only.
    must(rw.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  storage::Db db = must(storage::open_ro(crawl));
  // SQLite keeps custom functions per connection, so they are registered on this one as well.
  must(analyzer::sqlfn::register_functions(db));
  // Status codes tie by the hundred: the order of ties must hold too.
  const Target target = TabTarget{{.tab = q::Tab::internal, .sort = q::Sort{"status_code", q::SortDir::desc}}};
  const auto csv_path = dir.path() / "view.csv", xlsx_path = dir.path() / "view.xlsx";
  const std::uint64_t rows = must(csv::export_file(db, target, csv_path));
  ASSERT_EQ(must(export_file(db, target, xlsx_path)), rows);
  const auto records = testing::parse_csv(testing::read_file(csv_path));
  const Json book = testing::read_xlsx(xlsx_path);
  ASSERT_TRUE(book.is_object());
  const Json& cells = book["rows"];
  ASSERT_EQ(cells.size(), records.size());
  ASSERT_EQ(records.size(), rows + 1);
  // Count the interesting cells met on the way. Without them the loop could pass on data that has
  // neither long numbers nor empty texts.
  int seventeen_digits = 0, empty_texts = 0;
  for (std::size_t r = 0; r < records.size(); ++r) {
    ASSERT_EQ(cells[r].size(), records[r].size()) << "row " << r;
    for (std::size_t c = 0; c < records[r].size(); ++c) {
      const std::string& text = records[r][c];
      const Json& value = cells[r][c]["v"];
      const std::string type = cells[r][c]["t"];
      SCOPED_TRACE("row " + std::to_string(r) + " column " + records[0][c] + ": " + text);
      if (value.is_null()) {
        // In CSV a missing value and an empty text look the same; the workbook keeps them apart,
        // and an empty text takes the last branch.
        EXPECT_EQ(text, "");
      } else if (type == "n") {
        ASSERT_TRUE(value.is_number());
        EXPECT_EQ(value.get<double>(), std::strtod(text.c_str(), nullptr));
        if (value.is_number_float() && text.find_first_of("123456789") != std::string::npos) {
          // Leading zeros are not significant, so counting starts at the first non-zero digit:
          // 0.49730312837108953 gives 17.
          const std::string digits = text.substr(text.find_first_of("123456789"));
          seventeen_digits += std::count_if(digits.begin(), digits.end(), ::isdigit) == 17;
        }
      } else {
        ASSERT_EQ(type, "s");
        const std::string shown = value.get<std::string>();
        // CSV puts an apostrophe before a text that looks like a formula. The workbook needs none,
        // as its cell type already marks the text.
        EXPECT_EQ(text, looks_like_formula(shown) ? "'" + shown : shown);
        empty_texts += shown.empty();
      }
    }
  }
  EXPECT_GT(seventeen_digits, 0);
  EXPECT_GT(empty_texts, 0);
}

TEST_F(XlsxExportTest, AFailedExportLeavesThePathAsItWas) {
  const auto kept = out_ / "kept.xlsx";
  std::ofstream(kept) << "earlier export";
  // The unknown sort column makes the query fail, and the file from before must keep its content.
  auto r = export_file(*db_, TabTarget{{.tab = storage::queries::Tab::internal, .sort = storage::queries::Sort{"nope"}}},
                       kept);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain(), "unknown sort column 'nope'");
  EXPECT_EQ(testing::read_file(kept), "earlier export");

  const auto missing = out_ / "missing" / "out.xlsx";
  // The parent folder does not exist and is not created, so this fails as an I/O error that names
  // the target path.
  auto w = export_file(*db_, AllIssuesTarget{}, missing);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), ErrorKind::io);
  EXPECT_THAT(w.error().chain(), HasSubstr("writing " + missing.string()));
  EXPECT_THAT(testing::names_in(out_), ElementsAre("kept.xlsx"));
}

}  // namespace
}  // namespace pagewick_core::exports::xlsx
