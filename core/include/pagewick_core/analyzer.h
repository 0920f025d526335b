#pragma once
// The audit of a finished crawl: link-graph metrics, duplicate detection,
// the audit rules and the final statistics, run on the crawl file after its
// writer has ended.

#include <cstdint>
#include <optional>
#include <vector>

#include "pagewick_core/config.h"
#include "pagewick_core/error.h"
#include "pagewick_core/events.h"
#include "pagewick_core/models.h"
#include "pagewick_core/storage/db.h"

namespace pagewick_core::analyzer {

// Replaces the file's issues and returns how many it recorded. `db` is a
// read-write connection with the schema and migrations applied; the stages
// linkGraph, duplicates, rules and finalising are emitted as they are
// reached. One thread only: the caller's.
//
// For now the steps between the stages record nothing: the issue count is 0.
Result<std::uint64_t> analyze(storage::Db& db, const config::CrawlConfig& config,
                              events::EventSink& sink);

// The rules that found something, most severe first, then most issues,
// then catalogue order; issue rows of rules not in the catalogue are
// ignored. Any connection to the crawl file.
Result<std::vector<models::IssueSummary>> issue_summary(storage::Db& db);

// 100 minus ten times the average penalty of an indexable page (3 per
// error, 1 per warning, 0.25 per other issue, at most 10 a page), in 0..100,
// rounded to a whole number. None when the crawl has no indexable page.
// Issues on other URLs do not count. Any connection to the crawl file.
Result<std::optional<double>> health_score(storage::Db& db);

}  // namespace pagewick_core::analyzer
