#pragma once
// The audit of a finished crawl: link-graph metrics, duplicate detection,
// the audit rules and the final statistics, run on the crawl file after its
// writer has ended; and the two read-only views of its result, the issue
// summary and the health score.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "pagewick_core/analyzer/duplicates.h"
#include "pagewick_core/analyzer/graph.h"
#include "pagewick_core/analyzer/rules.h"
#include "pagewick_core/config.h"
#include "pagewick_core/error.h"
#include "pagewick_core/events.h"
#include "pagewick_core/models.h"
#include "pagewick_core/storage/db.h"

namespace pagewick_core::analyzer {

// The crawl_meta key that tells whether the file's audit finished, and its
// two values. Files made before the mark existed have none: their audit
// counts as finished.
inline constexpr std::string_view kAuditMetaKey = "audit";
inline constexpr std::string_view kAuditUnfinished = "unfinished";
inline constexpr std::string_view kAuditComplete = "complete";
// The crawl_meta key of how many internal URLs were crawled ('done') when the
// issues were last written: what the issues and the health score cover
// while a later run adds pages. Committed with the issues; absent in files
// audited before it existed.
inline constexpr std::string_view kAuditedUrlsMetaKey = "audited_urls";

// Whether an audit of the file began and never committed (the process was
// killed or the audit failed): such a file is to be audited again when it
// is opened or resumed. Any connection to the crawl file.
Result<bool> audit_is_unfinished(storage::Db& db);

// Replaces the file's issues and returns how many it recorded (after a
// success, the number of rows the issues table holds). `db` is a read-write
// connection with the schema and migrations applied, lent for the call; it
// must not be inside a transaction. The audit is marked unfinished first;
// the link graph commits on its own; the duplicate findings and every
// rule's issues are then written in one transaction that also marks the
// audit complete, so a reader (an export, the issues pane) sees the whole
// earlier audit or the whole new one, and a process killed at any point
// leaves a file that opens and says whether it must be audited again.
// Emits the stages linkGraph, duplicates, rules and finalising as they are
// reached. The SQL rules' SELECTs run on a few threads of the call's own,
// each with a read-only connection to the file (`db`'s, when it has one),
// from the end of the link graph on; their rows are written here, rule by
// rule in the given order, as running each rule's INSERT in turn would. A
// rule that fails is logged ("rule <id> failed: <chain>"),
// reported as an Error event ("rule <id> failed: <outermost message>") and
// skipped; the others run. Errors: registering the SQL functions (nothing
// changed), "computing link graph: …", clearing the issues, "exact
// duplicate detection: …", "near-duplicate detection: …", ANALYZE's. No
// event is emitted for an error returned. One thread only: the caller's;
// `sink` is called from it alone.
Result<std::uint64_t> analyze(storage::Db& db, const config::CrawlConfig& config,
                              events::EventSink& sink);
// The same with the given rules, in their order, instead of the catalogue.
Result<std::uint64_t> analyze(storage::Db& db, const config::CrawlConfig& config,
                              events::EventSink& sink, std::span<const Rule* const> rules);

class ReadAhead;  // analyze.cpp's

// The link graph measured ahead, on a read-only connection and a thread of
// its own, from the file as it stands when its reading starts, while the caller
// goes on with work that leaves the file's URLs, pages, responses and links
// as they are (a finished crawl's index builds: the graph reads none of
// them). Given to analyze, which then stores these metrics instead of
// measuring them. Measured on the caller's thread by take() when no thread
// or connection could be had. Dropped before take(), it ends its reading of
// the file at the reader's next steps instead of waiting for the whole
// graph (a run that fails before its audit).
class LinkGraphAhead {
 public:
  explicit LinkGraphAhead(const std::filesystem::path& file);
  LinkGraphAhead(const LinkGraphAhead&) = delete;
  LinkGraphAhead& operator=(const LinkGraphAhead&) = delete;
  ~LinkGraphAhead();

  // Waits for the metrics; `db` measures them when nothing ran ahead.
  Result<graph::Metrics> take(storage::Db& db);
  // Every link of the file as the graph read it, tallied for the grid's
  // counts (storage::queries::take_filter_counts), once take() returned
  // metrics measured ahead; none otherwise.
  const storage::queries::LinkTally* links() const { return tallied_ ? links_.get() : nullptr; }

 private:
  std::unique_ptr<std::optional<Result<graph::Metrics>>> measured_;  // written by the reader until it ends
  std::unique_ptr<storage::queries::LinkTally> links_;                // likewise
  bool tallied_ = false;
  std::unique_ptr<ReadAhead> reader_;  // dropped first
};

// The near duplicates found ahead, on a read-only connection and a thread
// of its own, from the file as it stands when its reading starts, while the
// caller goes on with work that leaves the pages' text hashes, word counts
// and indexability as they are (a finished crawl's index builds, the link
// graph's storing: what a finding reads). Given to analyze, which then
// inserts these matches instead of finding them; found there when no
// thread or connection could be had. Dropped before it is taken, it ends
// its reading at the reader's next steps.
class NearDuplicatesAhead {
 public:
  explicit NearDuplicatesAhead(const std::filesystem::path& file);
  NearDuplicatesAhead(const NearDuplicatesAhead&) = delete;
  NearDuplicatesAhead& operator=(const NearDuplicatesAhead&) = delete;
  ~NearDuplicatesAhead();

  // Waits for the finding: none when it was not run (or was taken already).
  std::optional<Result<duplicates::NearDuplicates>> take();

 private:
  std::unique_ptr<std::optional<Result<duplicates::NearDuplicates>>> found_;  // written by the reader until it ends
  std::unique_ptr<ReadAhead> reader_;                                          // dropped first
};

// analyze with the link graph measured ahead, and the near duplicates when
// `near` is given.
Result<std::uint64_t> analyze(storage::Db& db, const config::CrawlConfig& config, events::EventSink& sink,
                              LinkGraphAhead& graph, NearDuplicatesAhead* near = nullptr);

// The most connections the audit reads the file on at once.
inline constexpr unsigned kMaxAuditReaders = 6;

// `count` read-only connections to the crawl file at `path` for reading it
// on other threads, each with the audit's SQL functions, a small page cache
// (growing with the file's size, 2 to 8 MB) and no memory map (readers
// scan the whole file, and a map each would make each its own resident copy
// of it); none when one cannot be had.
std::vector<storage::Db> open_audit_readers(const char* path, std::size_t count);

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
