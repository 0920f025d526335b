#pragma once
// Crawl runs for the UI and the crawl-file summaries the service reads: the
// crawl task, the recent-crawl entry of a finished crawl, and the grouping
// queries behind a crawl summary's breakdowns.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pagewick_core/config.h"
#include "pagewick_core/crawler/control.h"
#include "pagewick_core/storage/db.h"
#include "pagewick_service/error.h"
#include "pagewick_service/events.h"
#include "pagewick_service/misc.h"
#include "pagewick_service/state.h"

namespace pagewick_service::crawls {

using error::AppError;
using error::AppResult;

// What start_crawl hands the task; the task owns all of it. The caller has
// already claimed the running slot with begin_run(handle, a copy of control).
struct CrawlTaskArgs {
  pagewick_core::config::CrawlConfig config;  // a copy of the open crawl's
  std::filesystem::path path;                 // the open crawl's
  std::string handle;
  std::shared_ptr<events::BusSink> sink;      // for this handle and state
  pagewick_core::crawler::CrawlControl control;
  state::SharedCrawl crawl;
  state::AppState state;
};

// Runs one crawl to its end on the calling thread (spawn it on a thread of
// its own; nobody waits for it): the pipeline with the bus sink, then a
// refresh of the open crawl (failure ignored), then end_run. A failed run
// then gets a "crawl://error" {"handle", "message": the chain}, always after
// the slot is free, so it is the run's last event (a failed crawl loop was
// reported by the pipeline once before, with the same message); a run that
// succeeded, whatever its reason, is put first in the recent crawls (failures
// ignored); a failed run whose file is gone is dropped from them. Never
// throws: an exception from the run counts as its failure,
// and the slot is freed in every case.
void crawl_task(CrawlTaskArgs args);

// The recent-crawl entry of an open crawl, read under its connection lock:
// internal URL and issue counts (0 when a count fails), the host of a start
// URL (empty when none), "finished_at" parsed as a signed decimal (absent
// when missing or not a number). Errors: "crawl connection is poisoned", or
// internal when the metadata read fails.
AppResult<misc::RecentCrawl> summarise_for_recent(state::OpenCrawl& crawl);

// One row of a grouping query.
struct Bucket {
  std::string label;
  std::int64_t count = 0;
  friend bool operator==(const Bucket&, const Bucket&) = default;
};

// Runs `sql` (no parameters; label text in column 0, integer count in
// column 1) on the caller's locked connection. Errors: storage with the
// database's text, also for a null or non-text label or a non-integer count.
AppResult<std::vector<Bucket>> buckets(pagewick_core::storage::Db& db, std::string_view sql);

// The three breakdowns of a crawl summary, for buckets().
// Every URL by response class: "2xx Success", "3xx Redirection",
// "4xx Client Error", "5xx Server Error", "Error", "Not fetched", by label.
extern const std::string_view kStatusBucketsSql;
// URLs by resource type, the most frequent first.
extern const std::string_view kTypeBucketsSql;
// Issues by severity.
extern const std::string_view kSeverityBucketsSql;

// {"label", "count"} objects in list order.
nlohmann::ordered_json to_json(const std::vector<Bucket>& buckets);

}  // namespace pagewick_service::crawls
