/*
 * Turns stored issues into two report figures: a list with one counted entry per rule, and a
 * single score for the whole crawl. Both functions do their counting in SQL on the caller's
 * database and pass a storage error straight back.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

#include "pagewick_core/analyzer.h"
#include "pagewick_core/analyzer/rules.h"

namespace pagewick_core::analyzer {

Result<std::vector<models::IssueSummary>> issue_summary(storage::Db& db) {
  PW_TRY(storage::Stmt stmt, db.prepare("SELECT rule, COUNT(*) FROM issues GROUP BY rule"), "");
  std::unordered_map<std::string, std::int64_t> counts;
  for (;;) {
    PW_TRY(bool more, stmt.step(), "");
    if (!more) break;
    counts[std::string(stmt.column_text(0))] = stmt.column_int64(1);
  }
  std::vector<models::IssueSummary> out;
  // Walking the registered rules, not the counts, supplies the texts and leaves out stored ids
  // that no rule has.
  for (const Rule* rule : rules::all()) {
    auto it = counts.find(std::string(rule->id()));
    if (it == counts.end() || it->second <= 0) continue;
    out.push_back({std::string(rule->id()), std::string(rule->name()), rule->severity(),
                   std::string(rule->description()), std::string(rule->how_to_fix()), it->second});
  }
  // The stable sort keeps registry order between rules of equal severity and count.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.severity != b.severity) return a.severity < b.severity;
    return a.count > b.count;
  });
  return out;
}

// Gives no score when no page is indexable, which also avoids a division by zero. With 10 such
// pages, one with four errors (12, capped at 10) and one with a warning (1), p is 11 and the score
// 100 - 110 / 10 = 89.
Result<std::optional<double>> health_score(storage::Db& db) {
  PW_TRY(storage::Stmt pages, db.prepare("SELECT COUNT(*) FROM pages WHERE indexable = 1"), "");
  PW_TRY(bool row, pages.step(), "");
  const double n = row ? static_cast<double>(pages.column_int64(0)) : 0.0;
  if (n == 0) return std::optional<double>();
  PW_TRY(storage::Stmt penalty,
         db.prepare("SELECT COALESCE(SUM(MIN(10.0, penalty)), 0.0) FROM ("
                    " SELECT SUM(CASE i.severity WHEN 'error' THEN 3.0 WHEN 'warning' THEN 1.0"
                    " ELSE 0.25 END) AS penalty FROM issues i JOIN pages p ON p.url_id = i.url_id"
                    " WHERE p.indexable = 1 GROUP BY i.url_id)"),
         "");
  PW_TRY(bool got, penalty.step(), "");
  const double p = got ? penalty.column_double(0) : 0.0;
  const double score = std::clamp(100.0 - 10.0 * p / n, 0.0, 100.0);
  return std::optional<double>(std::round(score));
}

}  // namespace pagewick_core::analyzer
