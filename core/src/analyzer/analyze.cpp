#include "pagewick_core/analyzer.h"

#include <string>

#include "pagewick_core/analyzer/duplicates.h"
#include "pagewick_core/analyzer/graph.h"
#include "pagewick_core/analyzer/sqlfn.h"
#include "pagewick_core/storage/db.h"
#include "pagewick_core/log.h"

namespace pagewick_core::analyzer {

namespace {

void stage(events::EventSink& sink, events::CrawlStage s) {
  sink.emit(events::CrawlEvent::Stage{s, std::nullopt});
}

// A rule's failure is reported and then dropped: one broken rule must not
// cost the user the other rules' findings.
void report_rule_failure(events::EventSink& sink, const Rule& rule, const Error& error) {
  const std::string prefix = "rule " + std::string(rule.id()) + " failed: ";
  log::get("pagewick_core::analyzer")->error("{}{}", prefix, error.chain());
  sink.emit(events::CrawlEvent::Error{prefix + error.phrases().front()});
}

Status set_audit_mark(storage::Db& db, std::string_view value) {
  PW_TRY(storage::Stmt stmt,
         db.prepare("INSERT INTO crawl_meta (key, value) VALUES (?1, ?2)"
                    " ON CONFLICT(key) DO UPDATE SET value = excluded.value"),
         "");
  return stmt.bind(1, kAuditMetaKey).bind(2, value).run();
}

}  // namespace

Result<bool> audit_is_unfinished(storage::Db& db) {
  PW_TRY(std::optional<std::string> mark, storage::get_meta(db, kAuditMetaKey), "");
  return mark == kAuditUnfinished;
}

Result<std::uint64_t> analyze(storage::Db& db, const config::CrawlConfig& config,
                              events::EventSink& sink) {
  return analyze(db, config, sink, rules::all());
}

Result<std::uint64_t> analyze(storage::Db& db, const config::CrawlConfig& config,
                              events::EventSink& sink, std::span<const Rule* const> rules) {
  PW_TRY_VOID(sqlfn::register_functions(db), "");
  // Committed first: a process killed before the issues are swapped in
  // leaves a file that says its audit is unfinished.
  PW_TRY_VOID(set_audit_mark(db, kAuditUnfinished), "marking the audit unfinished");
  stage(sink, events::CrawlStage::LinkGraph);
  PW_TRY_VOID(graph::compute(db), "computing link graph");

  // The issues are replaced in one transaction, which also clears the mark:
  // a reader sees the old issues or the new ones, never a part.
  PW_TRY(storage::Transaction tx, storage::Transaction::begin(db), "");
  PW_TRY_VOID(db.exec("DELETE FROM issues"), "");

  stage(sink, events::CrawlStage::Duplicates);
  std::uint64_t total = 0;
  PW_TRY(std::uint64_t exact, duplicates::detect_exact(db), "exact duplicate detection");
  total += exact;
  PW_TRY(std::uint64_t near, duplicates::detect_near(db), "near-duplicate detection");
  total += near;

  stage(sink, events::CrawlStage::Rules);
  const RuleContext ctx{db, config};
  for (const Rule* rule : rules) {
    // A failed rule takes back only its own rows.
    PW_TRY_VOID(db.exec("SAVEPOINT audit_rule"), "");
    Result<std::uint64_t> inserted = rule->run(ctx);
    if (inserted.has_value()) {
      total += *inserted;
      PW_TRY_VOID(db.exec("RELEASE audit_rule"), "");
    } else {
      PW_TRY_VOID(db.exec("ROLLBACK TO audit_rule; RELEASE audit_rule"), "");
      report_rule_failure(sink, *rule, inserted.error());
    }
  }
  PW_TRY_VOID(set_audit_mark(db, kAuditComplete), "");
  PW_TRY_VOID(tx.commit(), "storing the audit's issues");

  stage(sink, events::CrawlStage::Finalising);
  PW_TRY_VOID(db.exec("ANALYZE;"), "");
  return total;
}

}  // namespace pagewick_core::analyzer
