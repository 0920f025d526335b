#pragma once
// Crawl runs for the UI and the crawl-file summaries the service reads: the
// crawl task, the recent-crawl entry of a finished crawl, and the grouping
// queries behind a crawl summary's breakdowns.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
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

// A configuration read from a crawl file is data, not instructions: the file
// may come from anyone. It never names the program that runs: the browser is
// the one of `settings` (the user's default configuration), or the one found
// on the machine. What runs code in the crawled pages or sends them elsewhere
// (custom page scripts, the AI service) runs only when the user confirmed
// what the file asks for, else it is left out; the AI key is never the
// file's (it stores none) but the settings' own, and only for the settings'
// own AI service and address.
pagewick_core::config::CrawlConfig file_config_for_run(pagewick_core::config::CrawlConfig from_file,
                                                       const pagewick_core::config::CrawlConfig& settings,
                                                       bool confirmed);
// Whether a file's configuration asks for any of what needs confirming.
bool file_config_needs_confirmation(const pagewick_core::config::CrawlConfig& from_file);

// The figures of a crawl file that the summary, the top bar and the recent
// entry show, read together (the caller holds one read transaction, so they
// agree with each other). A count that fails reads 0.
struct CrawlFigures {
  std::optional<std::string> status;  // as stored
  std::int64_t internal_urls = 0;
  std::int64_t crawled_urls = 0;  // internal and fetched ('done')
  std::int64_t queued_urls = 0;   // internal and still waiting to be fetched
  std::int64_t total_issues = 0;
  // Internal URLs crawled when the issues were written (none: not known).
  std::optional<std::int64_t> audited_urls;
  // Pages whose render failed, stored from their raw HTML, as the crawl's
  // ended runs counted them (none: no run of this version ended on it).
  std::optional<std::int64_t> unrendered_pages;
};
AppResult<CrawlFigures> read_figures(pagewick_core::storage::Db& db);

// Why a crawl is partial, given its status as shown ("interrupted" for a
// file left "running") and its queued URLs: "stopped", "interrupted",
// "failed", or "urlLimit" for a completed run with URLs left; none for a
// crawl with nothing left to crawl, or one still running.
std::optional<std::string> partial_reason(std::string_view shown_status, std::int64_t queued_urls);

// The recent-crawl entry of an open crawl whose run has ended, read under
// its connection lock in one read transaction: internal URL and issue counts
// (0 when a count fails), whether it is partial (by its stored status) and
// how many URLs are left, the host of a start URL (empty when none),
// "finished_at" parsed as a signed decimal (absent when missing or not a
// number). Errors: "crawl connection is poisoned", or internal when the
// metadata read fails.
AppResult<misc::RecentCrawl> summarise_for_recent(state::OpenCrawl& crawl);
// The same from figures already read on the caller's connection, with the
// status as shown (partial_reason).
AppResult<misc::RecentCrawl> recent_entry(pagewick_core::storage::Db& db, const std::filesystem::path& path,
                                          const CrawlFigures& figures, std::string_view shown_status);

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
