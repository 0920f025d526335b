#pragma once
// Shared by the export, report, sitemap and comparison tests: crawl files
// made from SQL, a sink that keeps what it is given, a CSV reader, and the
// outside checkers (openpyxl for workbooks, xmllint for sitemaps) run as
// child processes from an argument vector.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../storage/storage_test_util.h"
#include "pagewick_core/analyzer/sqlfn.h"
#include "pagewick_core/exports.h"
#include "pagewick_core/platform/process.h"
#include "pagewick_core/storage/db.h"
#include "pagewick_core/storage/migrations.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace pagewick_core::exports::testing {

using storage::testing::must;

// A crawl file at path with the current schema and `sql` applied,
// checkpointed, opened read-only with the audit's functions as the service
// opens a crawl.
inline storage::Db make_crawl(const std::filesystem::path& path, std::string_view sql) {
  {
    storage::Db rw = must(storage::open_rw(path));
    must(storage::migrations::migrate(rw));
    must(rw.exec(sql));
    must(rw.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  storage::Db db = must(storage::open_ro(path));
  must(analyzer::sqlfn::register_functions(db));
  return db;
}

inline std::string fixture_sql() {
  return pagewick_test::read_fixture(PW_TEST_DATA_DIR, "exports/report_fixture.sql");
}

// The report fixture in a crawl file, and an empty folder beside it for
// the files a test writes.
class FixtureCrawlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.emplace(make_crawl(dir_.crawl_file(), fixture_sql()));
    std::filesystem::create_directory(out_);
  }
  pagewick_test::TempDir dir_;
  const std::filesystem::path out_ = dir_.path() / "out";
  std::optional<storage::Db> db_;
};

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A cell as one text: strings bare, null as "null", the rest as JSON.
inline std::string show(const Cell& cell) {
  return cell.is_string() ? cell.get<std::string>() : cell.dump();
}
inline std::string show_row(const std::vector<Cell>& row) {
  std::string out;
  for (std::size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + show(row[i]);
  return out;
}

// Keeps the header and rows; fails the row numbered fail_at (from 0) when set.
class MemorySink : public RowSink {
 public:
  std::vector<std::string> labels;
  std::vector<std::vector<Cell>> rows;
  int headers = 0;
  std::ptrdiff_t fail_at = -1;

  Status header(std::span<const std::string> l) override {
    ++headers;
    labels.assign(l.begin(), l.end());
    return ok();
  }
  Status row(std::span<const Cell> cells) override {
    if (static_cast<std::ptrdiff_t>(rows.size()) == fail_at) return Error::io("sink refused");
    EXPECT_EQ(cells.size(), labels.size()) << "row " << rows.size();
    rows.emplace_back(cells.begin(), cells.end());
    return ok();
  }
  std::vector<std::string> shown() const {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(show_row(r));
    return out;
  }
};

// Records of an RFC 4180 text; fails the test on a malformed one.
inline std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  bool quoted = false, field_started = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"' && field.empty()) {
      quoted = field_started = true;
    } else if (c == ',') {
      record.push_back(std::move(field));
      field.clear();
    } else if (c == '\n') {
      record.push_back(std::move(field));
      field.clear();
      records.push_back(std::move(record));
      record.clear();
    } else {
      EXPECT_NE(c, '"') << "bare quote at byte " << i;
      field += c;
    }
  }
  EXPECT_FALSE(quoted) << "unterminated quoted field";
  EXPECT_TRUE(field.empty() && record.empty()) << "last record without a line feed";
  return records;
}

// Runs a program to its end (at most a minute); its exit status, or -1 when
// it could not start. Standard error goes to stderr_path.
inline int run_program(std::vector<std::string> argv, const std::filesystem::path& stderr_path) {
  auto child = platform::ChildProcess::spawn({std::move(argv), {}, stderr_path});
  if (!child.has_value()) {
    ADD_FAILURE() << child.error().chain();
    return -1;
  }
  child->wait_for_exit(platform::ChildProcess::Clock::now() + std::chrono::minutes(1));
  int status = child->kill_and_reap();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The workbook as openpyxl reads it (see data/exports/read_xlsx.py).
inline Json read_xlsx(const std::filesystem::path& xlsx) {
  const auto out = std::filesystem::path(xlsx).replace_extension(".json");
  const auto err = std::filesystem::path(xlsx).replace_extension(".err");
  int rc = run_program({"/usr/bin/python3",
                        std::string(PW_TEST_DATA_DIR) + "/exports/read_xlsx.py", xlsx, out},
                       err);
  if (rc != 0) {
    ADD_FAILURE() << "openpyxl could not read " << xlsx << ": " << read_file(err);
    return Json();
  }
  return Json::parse(read_file(out));
}

// Whether xmllint finds file valid against the schema in data/exports;
// its complaints go to *errors.
inline bool xml_valid(const std::filesystem::path& file, std::string_view schema,
                      std::string* errors) {
  const auto err = std::filesystem::path(file).concat(".lint");
  int rc = run_program({"/usr/bin/xmllint", "--noout", "--nonet", "--schema",
                        std::string(PW_TEST_DATA_DIR) + "/exports/" + std::string(schema), file},
                       err);
  *errors = read_file(err);
  return rc == 0;
}

}  // namespace pagewick_core::exports::testing
