#pragma once
// The 13 reports: fixed, named datasets over one crawl file, written into a
// RowSink (so as CSV or XLSX) by the export runner or a scheduled job.
//
// The catalogue is static and immutable. write() runs on the caller's thread
// and connection.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "pagewick_core/error.h"
#include "pagewick_core/exports.h"
#include "pagewick_core/storage/db.h"

namespace pagewick_core::exports::reports {

// In catalogue order; the JSON form is the id ("crawl_overview").
enum class Report : std::uint8_t {
  crawl_overview,
  issues_overview,
  all_inlinks,
  all_outlinks,
  all_anchor_text,
  redirect_chains,
  redirect_and_canonical_chains,
  canonical_chains,
  orphan_pages,
  insecure_content,
  http_headers,
  custom_extraction,
  structured_data_validation,
};
inline constexpr std::size_t kReportCount = 13;

struct ReportInfo {
  std::string_view id;
  std::string_view label;
  std::string_view description;
};

// Every report, in catalogue order.
const std::array<Report, kReportCount>& all();
ReportInfo info(Report report);
std::string_view to_string(Report report);
// The report whose id equals text exactly; none otherwise.
std::optional<Report> report_from_string(std::string_view text);
// {"id", "label", "description"}, as the export menu lists them.
Json to_json(const ReportInfo& info);

// Writes the report's header, then its rows; returns the row count. Errors
// of the sink, of SQLite and of the issue summary end the report unchanged
// (rows already handed over stay written). The crawl overview never fails on
// its data: a value that cannot be read is a null cell.
Result<std::uint64_t> write(storage::Db& db, Report report, RowSink& sink);

}  // namespace pagewick_core::exports::reports
