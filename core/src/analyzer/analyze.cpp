#include "pagewick_core/analyzer.h"

namespace pagewick_core::analyzer {

namespace {

void stage(events::EventSink& sink, events::CrawlStage s) {
  sink.emit(events::CrawlEvent::Stage{s, std::nullopt});
}

}  // namespace

Result<std::uint64_t> analyze(storage::Db& db, const config::CrawlConfig& /*config*/,
                              events::EventSink& sink) {
  PW_TRY_VOID(db.exec("DELETE FROM issues"), "clearing issues");
  stage(sink, events::CrawlStage::LinkGraph);
  stage(sink, events::CrawlStage::Duplicates);
  stage(sink, events::CrawlStage::Rules);
  stage(sink, events::CrawlStage::Finalising);
  PW_TRY_VOID(db.exec("ANALYZE;"), "");
  return std::uint64_t{0};
}

}  // namespace pagewick_core::analyzer
