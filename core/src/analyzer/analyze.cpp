#include "pagewick_core/analyzer.h"

#include <string>

#include "pagewick_core/analyzer/duplicates.h"
#include "pagewick_core/analyzer/graph.h"
#include "pagewick_core/analyzer/sqlfn.h"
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

}  // namespace

Result<std::uint64_t> analyze(storage::Db& db, const config::CrawlConfig& config,
                              events::EventSink& sink) {
  return analyze(db, config, sink, rules::all());
}

Result<std::uint64_t> analyze(storage::Db& db, const config::CrawlConfig& config,
                              events::EventSink& sink, std::span<const Rule* const> rules) {
  PW_TRY_VOID(sqlfn::register_functions(db), "");
  stage(sink, events::CrawlStage::LinkGraph);
  PW_TRY_VOID(graph::compute(db), "computing link graph");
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
    Result<std::uint64_t> inserted = rule->run(ctx);
    if (inserted.has_value()) {
      total += *inserted;
    } else {
      report_rule_failure(sink, *rule, inserted.error());
    }
  }

  stage(sink, events::CrawlStage::Finalising);
  PW_TRY_VOID(db.exec("ANALYZE;"), "");
  return total;
}

}  // namespace pagewick_core::analyzer
