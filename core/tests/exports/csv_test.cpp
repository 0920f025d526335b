/*
 * Checks CSV export at two levels: CsvSink alone, with cells and rows made by hand, and
 * export_file over the fixture crawl. The sink is used in a fixed order of create, header, rows
 * and finish, and the file appears under its final name only at the end. For whole exports, an
 * in-memory run of the same target serves as the reference. The failure tests check that an export
 * which cannot complete leaves the folder as it was.
 */
#include "pagewick_core/exports/csv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "export_test_support.h"
#include "pagewick_core/exports/reports.h"
#include "support/temp_dir.h"

namespace pagewick_core::exports::csv {
namespace {

using ::testing::ElementsAre;
using testing::must;

TEST(CsvSink, QuotesOnlyWhatNeedsItAndDisarmsFormulas) {
  struct Case {
    Cell cell;
    std::string field;  // as written between the commas
  };
  // Two rules combine here. Text whose first character could start a formula gets an apostrophe,
  // and a comma, quote or line break puts the field in quotes. "\r\n=1" needs both, while "a=1"
  // needs neither because its equals sign is not first. Numbers are exempt: -5 stays bare, but the
  // text "-2+3" does not.
  const Case cases[] = {
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"", ""},
      {nullptr, ""},
      {true, "TRUE"},
      {-5, "-5"},  // a number, not a formula
      {0.25, "0.25"},
      {87.0, "87.0"},
      {Json::array({"x", 1}), "\"[\"\"x\"\",1]\""},
      {"=HYPERLINK(\"http://evil/\",\"x\")", "\"'=HYPERLINK(\"\"http://evil/\"\",\"\"x\"\")\""},
      {"+1", "'+1"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tcmd", "'\tcmd"},
      {"\r\n=1", "\"'\r\n=1\""},
      {"a=1", "a=1"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  pagewick_test::TempDir dir;
  const auto path = dir.path() / "cells.csv";
  CsvSink sink = must(CsvSink::create(path));
  must(sink.header(std::vector<std::string>{"Name", "=Label"}));
  for (const Case& c : cases) must(sink.row(std::vector<Cell>{"k", c.cell}));
  // A row without cells still ends its line, so it adds one bare line feed.
  must(sink.row({}));
  must(sink.finish());

  std::string expected = "Name,'=Label\n";
  for (const Case& c : cases) expected += "k," + c.field + "\n";
  expected += "\n";
  EXPECT_EQ(testing::read_file(path), expected);
}

TEST(CsvSink, StreamsPastItsBufferAndReadsBack) {
  pagewick_test::TempDir dir;
  const auto path = dir.path() / "many.csv";
  CsvSink sink = must(CsvSink::create(path));
  must(sink.header(std::vector<std::string>{"n", "text"}));
  for (int i = 0; i < 3000; ++i) must(sink.row(std::vector<Cell>{i, "row, " + std::to_string(i)}));
  // Nothing under the final name until the export has finished.
  EXPECT_FALSE(std::filesystem::exists(path));
  must(sink.finish());
  auto records = testing::parse_csv(testing::read_file(path));
  // 3000 rows plus the header. Record 0 is the header, so record 2999 holds the row written for i
  // = 2998.
  ASSERT_EQ(records.size(), 3001u);
  EXPECT_THAT(records[0], ElementsAre("n", "text"));
  EXPECT_THAT(records[2999], ElementsAre("2998", "row, 2998"));
  EXPECT_THAT(testing::names_in(dir.path()), ElementsAre("many.csv"));
}

class CsvExportTest : public testing::FixtureCrawlTest {};

TEST_F(CsvExportTest, FileHoldsTheRunnersRowsAsText) {
  const Target targets[] = {AllIssuesTarget{}, ReportTarget{reports::Report::crawl_overview},
                            ReportTarget{reports::Report::http_headers},
                            TabTarget{{.tab = storage::queries::Tab::internal}}};
  for (const Target& target : targets) {
    SCOPED_TRACE(to_json(target).dump());
    testing::MemorySink memory;
    // The same target goes to memory first; its labels and cells are what the file must hold, once
    // each cell is turned into text.
    must(run_export(*db_, target, memory));
    const auto path = dir_.path() / "out.csv";
    // The returned count leaves out the header, hence one more record than rows below. The path is
    // reused by each target, so later rounds also replace an existing file.
    EXPECT_EQ(must(export_file(*db_, target, path)), memory.rows.size());
    auto records = testing::parse_csv(testing::read_file(path));
    ASSERT_EQ(records.size(), memory.rows.size() + 1);
    EXPECT_EQ(records[0], memory.labels);
    for (std::size_t r = 0; r < memory.rows.size(); ++r) {
      std::vector<std::string> texts;
      for (const Cell& c : memory.rows[r]) texts.push_back(cell_to_string(c));
      EXPECT_EQ(records[r + 1], texts) << "row " << r;
    }
  }
  // The health score is a whole real: 92.0, not 92.
  must(export_file(*db_, ReportTarget{reports::Report::crawl_overview}, dir_.path() / "o.csv"));
  auto records = testing::parse_csv(testing::read_file(dir_.path() / "o.csv"));
  // Index 26 is the 26th data row, as the label row takes index 0.
  EXPECT_THAT(records[26], ElementsAre("Site health score (0\u2013100)", "92.0"));
  EXPECT_THAT(records[4], ElementsAre("Finished (unix)", ""));
}

TEST_F(CsvExportTest, AFailedExportLeavesThePathAsItWas) {
  const auto path = out_ / "kept.csv";
  // The stream is a temporary, closed at the end of this statement, so the text is in the file
  // before the export starts.
  std::ofstream(path) << "earlier export\n";
  // The header is written before the filter is refused.
  auto r = export_file(*db_, TabTarget{{.tab = storage::queries::Tab::internal, .filter = "nope"}}, path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain(), "unknown filter 'nope' for this tab");
  EXPECT_EQ(testing::read_file(path), "earlier export\n");
  // The name check catches a partial file left beside the kept one, which comparing contents would
  // miss.
  EXPECT_THAT(testing::names_in(out_), ElementsAre("kept.csv"));
}

TEST_F(CsvExportTest, AnUnwritablePathIsAnIoError) {
  struct Case {
    std::filesystem::path path;
  };
  const Case cases[] = {{out_ / "missing" / "out.csv"},
                        {dir_.crawl_file() / "out.csv"},  // a file as its folder
                        {out_}};                          // a folder as the file
  for (const Case& c : cases) {
    auto r = export_file(*db_, AllIssuesTarget{}, c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().kind(), ErrorKind::io) << c.path;
    EXPECT_THAT(r.error().chain(), ::testing::HasSubstr(c.path.string()));
  }
  EXPECT_THAT(testing::names_in(out_), ::testing::IsEmpty());
  // This folder also holds the crawl file and the files SQLite may keep next to it, so those are
  // accepted by their common prefix.
  for (const std::string& name : testing::names_in(dir_.path())) {
    EXPECT_TRUE(name == "out" || name.starts_with("test.crawl")) << name;  // no temporary file left
  }
}

}  // namespace
}  // namespace pagewick_core::exports::csv
