#pragma once
// The audit of a finished crawl: link-graph metrics, duplicate detection,
// the audit rules and the final statistics, run on the crawl file after its
// writer has ended.

#include <cstdint>

#include "pagewick_core/config.h"
#include "pagewick_core/error.h"
#include "pagewick_core/events.h"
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

}  // namespace pagewick_core::analyzer
