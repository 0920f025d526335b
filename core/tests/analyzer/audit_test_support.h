#pragma once
// What the audit tests share: a sink that keeps the audit's events, and
// readers of a crawl file's issues.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pagewick_core/analyzer.h"
#include "pagewick_core/config.h"
#include "pagewick_core/events.h"
#include "pagewick_core/storage/db.h"
#include "pagewick_core/storage/migrations.h"
#include "../storage/storage_test_util.h"

namespace pagewick_core::analyzer::testing {

using storage::testing::must;

// Keeps the stage names and error messages, in order ("linkGraph",
// "error: rule x failed: …").
class AuditSink final : public events::EventSink {
 public:
  void emit(events::CrawlEvent event) override {
    std::lock_guard lock(mu_);
    if (auto* s = std::get_if<events::CrawlEvent::Stage>(&event.kind)) {
      seen_.emplace_back(events::to_string(s->stage));
    } else if (auto* e = std::get_if<events::CrawlEvent::Error>(&event.kind)) {
      seen_.push_back("error: " + e->message);
    } else {
      seen_.emplace_back("other");
    }
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& s : seen()) {
      if (s.starts_with("error: ")) out.push_back(s);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

// A read-write connection as the pipeline opens one for the audit.
inline storage::Db open_for_audit(const std::filesystem::path& path) {
  storage::Db db = must(storage::open_rw(path));
  must(storage::migrations::migrate(db));
  return db;
}

// Runs the whole audit on the file; fails the test on an error.
inline std::uint64_t audit(const std::filesystem::path& path, AuditSink& sink,
                           const config::CrawlConfig& config = {}) {
  storage::Db db = open_for_audit(path);
  return must(analyze(db, config, sink));
}

// Every issue row as "url_id|rule|severity|detail", in a stable order.
inline std::vector<std::string> all_issues(storage::Db& db) {
  return storage::testing::rows(
      db, "SELECT url_id, rule, severity, detail FROM issues ORDER BY rule, url_id");
}

// The detail of the URL's issue of the rule: none when it has no such
// issue, "NULL" for a NULL detail.
inline std::optional<std::string> issue_detail(storage::Db& db, std::int64_t url_id,
                                               std::string_view rule) {
  auto stmt = must(db.prepare("SELECT detail FROM issues WHERE url_id = ?1 AND rule = ?2"));
  stmt.bind(1, url_id).bind(2, rule);
  if (!must(stmt.step())) return std::nullopt;
  if (stmt.is_null(0)) return std::string("NULL");
  return std::string(stmt.column_text(0));
}

}  // namespace pagewick_core::analyzer::testing
