#include "pagewick_core/pipeline.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pagewick_core/analyzer.h"
#include "pagewick_core/platform/cpus.h"
#include "pagewick_core/platform/memory.h"
#include "pagewick_core/storage/db.h"
#include "pagewick_core/storage/log_copier.h"
#include "pagewick_core/storage/migrations.h"
#include "pagewick_core/storage/queries.h"
#include "pagewick_core/storage/writer.h"

namespace pagewick_core::pipeline {

namespace {

constexpr std::string_view kFileGone = "the crawl file was deleted or moved";

double cpu_seconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Times the steps of a run one after another into `out` (nothing when null).
class PhaseClock {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PhaseClock(std::vector<crawler::PhaseTime>* out) : out_(out) { restart(); }
  // Ends the step that began at the last end (or the start) and returns it.
  crawler::PhaseTime end(std::string name) {
    crawler::PhaseTime phase{std::move(name), std::chrono::duration<double>(Clock::now() - wall_).count(),
                             cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_};
    add(phase);
    restart();
    return phase;
  }
  void add(crawler::PhaseTime phase) {
    if (out_ != nullptr) out_->push_back(std::move(phase));
  }
  Clock::time_point started() const { return wall_; }

 private:
  void restart() {
    wall_ = Clock::now();
    cpu_ = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  }
  std::vector<crawler::PhaseTime>* out_;
  Clock::time_point wall_;
  double cpu_ = 0;
};

// The audit, by the holder of the file's write lock, its steps timed by
// `clock` from its last end on. `after_crawl`: the file is one its writer
// has just finished, already of the current format; `copier` (when given,
// not started) copies its log meanwhile.
Result<std::uint64_t> analysis_job(const std::filesystem::path& path, const config::CrawlConfig& config,
                                   events::EventSink& sink, PhaseClock& clock, bool after_crawl,
                                   storage::LogCopier* copier = nullptr) {
  PW_TRY(storage::Db db, storage::open_rw_existing(path), "");
  // At once, what the crawl's writer left in the log.
  if (copier != nullptr && !copier->start(true)) copier = nullptr;
  // Between the job's steps (its commits are in them): a copy once the log
  // passed its bound.
  auto copy_if_due = [&] {
    if (copier != nullptr && db.take_checkpoint_due()) copier->ask();
  };
  // The indexes built after the crawl sort every link and page: on a big
  // file helper threads of SQLite's sorter take the sorting off the thread
  // that reads the table (2,000,000 pages: 105 s to 75 s for the links'
  // anchor index; 100,000 pages, a file of 409 MB: all of them 5.0 s to
  // 3.9 s), on a small one they cost CPU time for nothing (121 MB: as soon
  // done, 0.5 CPU-s more; 10,000 pages, 44 MB: 0.35 against 0.55 CPU-s).
  constexpr std::uintmax_t kSorterThreadsFrom = std::uintmax_t{256} << 20;
  std::error_code size_error;
  const std::uintmax_t bytes = std::filesystem::file_size(path, size_error);
  // Its migration leaves the tables as they are: the link graph and the
  // search indexes (in a database of their own; the anchors' one for a file
  // under 256 MB) are worked out on threads of their own while the indexes
  // are built, the latter also while the audit runs, which leaves the URLs,
  // their texts and the links as they are; on a file under that size also
  // the near duplicates (the javadoc's 10,000 alike pages: up to 0.3 s the
  // audit waited for), whose cores a bigger file's sorter threads take.
  std::optional<analyzer::LinkGraphAhead> graph;
  std::optional<storage::migrations::SearchIndexesAhead> search_ahead;
  std::optional<analyzer::NearDuplicatesAhead> near_ahead;
  if (after_crawl) {
    graph.emplace(path);
    search_ahead.emplace(path);
    if (!size_error && bytes < kSorterThreadsFrom) near_ahead.emplace(path);
  }
  const unsigned sorters =
      !size_error && bytes >= kSorterThreadsFrom ? std::clamp(platform::usable_cpus(), 1u, 4u) : 0;
  PW_TRY_VOID(db.exec("PRAGMA threads = " + std::to_string(sorters)), "");
  // The log is bounded as the crawl's writer bounds it, at half the file's
  // size, not checkpointed after each commit that leaves a thousand pages
  // in it: each checkpoint costs two syncs, and the job writes a good part
  // of the file again (10,000 pages: no checkpoint before the job's end).
  if (auto page = db.prepare("PRAGMA page_size"); !size_error && page.has_value()) {
    if (auto row = page->step(); row.has_value() && *row && page->column_int64(0) > 0) {
      const std::int64_t log_bytes = storage::writer::log_bound_bytes(static_cast<std::int64_t>(bytes));
      // In the commit, where no copier does it: no one waits on this job's
      // commits, but the job itself would.
      db.checkpoint_beyond(log_bytes / page->column_int64(0),
                           copier != nullptr ? storage::Db::Checkpoint::when_asked : storage::Db::Checkpoint::in_commit);
    }
  }
  PW_TRY_VOID(storage::migrations::create_schema(db), "creating crawl schema");
  PW_TRY_VOID(storage::migrations::migrate(db), "");
  clock.end("indexes");
  copy_if_due();
  PW_TRY(std::uint64_t issues, graph ? analyzer::analyze(db, config, sink, *graph, near_ahead ? &*near_ahead : nullptr)
                               : analyzer::analyze(db, config, sink),
         "");
  clock.end("audit");
  copy_if_due();
  // The grid's filter counts are taken on connections of their own, a few
  // tabs each, while this one builds the search indexes, which they do not
  // read; then stored here. What the link graph tallied as it read every
  // link is not read again (the audit leaves the links as they are).
  std::vector<storage::Db> readers = analyzer::open_audit_readers(
      path.c_str(), std::clamp(platform::usable_cpus(), 1u, analyzer::kMaxAuditReaders));
  storage::queries::GridCounts counts;
  const PhaseClock::Clock::time_point began = clock.started();
  PhaseClock::Clock::time_point counted = began;
  std::optional<std::jthread> counting;  // joined however this returns
  if (!readers.empty()) {
    try {
      counting.emplace([&] {
        counts = storage::queries::take_filter_counts(readers, graph ? graph->links() : nullptr);
        counted = PhaseClock::Clock::now();
      });
    } catch (const std::system_error&) {
      // Taken below on this connection.
    }
  }
  const double search_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  Status indexed = storage::migrations::build_search_index(db, search_ahead ? &*search_ahead : nullptr);
  crawler::PhaseTime search{"search_indexes", std::chrono::duration<double>(PhaseClock::Clock::now() - began).count(),
                            cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - search_cpu};
  if (counting) {
    counting->join();
  } else {
    counts = storage::queries::take_filter_counts(std::span(&db, 1), graph ? graph->links() : nullptr);
    counted = PhaseClock::Clock::now();
  }
  const crawler::PhaseTime both = clock.end("search_and_counts");
  clock.add(search);
  clock.add({"filter_counts", std::chrono::duration<double>(counted - began).count(), both.cpu_s - search.cpu_s});
  PW_TRY_VOID(std::move(indexed), "building the search index");
  copy_if_due();
  // The last commit is synced: the job's end is reported as the end of the
  // run, and at the normal level commits sit unsynced in the log while a
  // reader keeps the file open, lost at a power cut. Its sync takes the
  // job's earlier commits to the disk with it, so they are not synced one
  // by one (5 to 40 ms each beside other writers); a power cut before it
  // leaves the file as one of them left it.
  PW_TRY_VOID(db.exec("PRAGMA synchronous = FULL"), "");
  PW_TRY_VOID(storage::queries::store_filter_counts(db, counts), "counting the grid's filters");
  if (db.file_has_moved()) return Error::storage(std::string(kFileGone));
  clock.end("store_counts");
  return issues;
}

// run_analysis with the lock held, a throw taken as its failure.
Result<std::uint64_t> locked_analysis(const std::filesystem::path& path, const config::CrawlConfig& config,
                                      events::EventSink& sink, PhaseClock& clock, bool after_crawl = false,
                                      storage::LogCopier* copier = nullptr) {
  try {
    Result<std::uint64_t> audited = analysis_job(path, config, sink, clock, after_crawl, copier);
    // What the audit freed is kept by the heap until the process ends,
    // which may be many crawls later.
    platform::return_free_memory();
    return audited;
  } catch (const std::exception& e) {
    return Error::internal(e.what()).context("analysis task panicked");
  } catch (...) {
    return Error::internal("unknown exception").context("analysis task panicked");
  }
}

}  // namespace

Result<crawler::CrawlOutcome> run(config::CrawlConfig config, const std::filesystem::path& path,
                                  events::SharedSink sink, crawler::CrawlControl control) {
  std::vector<crawler::PhaseTime> phases;
  PhaseClock clock(&phases);
  // The indexes only the audit and the finished file's grid read are built
  // once by the audit instead of being updated for every page and link.
  // One lock from the writer's open to the audit's end: no reader upgrades
  // or audits the file in between.
  PW_TRY(storage::WriteLock lock, storage::lock_for_writing(path, true), "creating crawl file");
  storage::writer::WriterOptions options;
  options.drop_after_crawl_indexes = true;
  options.lock_held_by_caller = true;
  // The crawl's log is copied into the file beside the audit's first steps,
  // not by the writer's end, which the audit would wait for (10,000 pages:
  // 0.05 to 0.08 s, two syncs). Without a connection for it the writer's
  // end copies it. The copier's connection, open before the writer closes,
  // keeps that close from copying the log; closed last, it copies the rest
  // and removes the log. Asked from one thread at a time (the run's, its
  // audit's while the run waits for it).
  std::optional<storage::LogCopier> copier;
  if (auto copying = storage::open_rw_existing(path); copying.has_value()) {
    copier.emplace(std::move(copying).value(), false);
    options.leave_log_to_caller = true;
  }
  PW_TRY(auto opened, storage::writer::Store::open(path, std::move(options)), "creating crawl file");
  auto [store, writer] = std::move(opened);
  clock.end("open");

  // The loop keeps the only Store: when it returns, the channel closes and
  // the writer finishes what is queued.
  Result<crawler::CrawlOutcome> outcome =
      crawler::crawl_loop(config, std::move(store), sink, std::move(control));
  clock.end("crawl");

  PW_TRY_VOID(writer.join(), "storage writer failed");
  if (outcome.has_value()) outcome->writer_lock_wait_ms = static_cast<std::uint64_t>(writer.longest_lock_wait().count());
  // Nothing of the run is made at a path whose file went away.
  if (!lock.still_names(path)) return Error::storage(std::string(kFileGone));
  // The crawl's threads are gone, and the heap they freed stays in their
  // arenas, where the audit's threads never reuse it: handed back first.
  platform::return_free_memory();
  clock.end("drain");
  if (!outcome.has_value()) {
    // No audit follows: the dropped indexes come back now (best effort; the
    // next open builds them too).
    if (auto db = storage::open_rw_existing(path); db.has_value()) (void)storage::migrations::create_schema(*db);
    sink->emit(events::CrawlEvent::Error{outcome.error().chain()});
    return outcome;
  }
  // The audit runs on a thread of its own (its rules on more): the crawl
  // loop's thread is done with the crawl. It times its steps on this clock,
  // which then times the close.
  Result<std::uint64_t> audited = std::uint64_t{0};
  try {
    std::thread audit([&] { audited = locked_analysis(path, config, *sink, clock, true, copier ? &*copier : nullptr); });
    audit.join();
  } catch (const std::system_error&) {
    audited = locked_analysis(path, config, *sink, clock, true, copier ? &*copier : nullptr);
  }
  // Its close, the last, leaves the whole crawl in the file before the run
  // is reported finished.
  copier.reset();
  clock.end("close");
  PW_TRY(std::uint64_t issues, std::move(audited), "");
  (void)issues;
  outcome->phases = std::move(phases);
  sink->emit(events::CrawlEvent::Finished{outcome->reason, outcome->crawled, outcome->elapsed_ms,
                                          outcome->unrendered});
  return outcome;
}

// The calling thread is already a plain blocking thread (no task runtime to
// keep free), so the audit runs on it.
Result<std::uint64_t> run_analysis(const std::filesystem::path& path,
                                   const config::CrawlConfig& config, events::SharedSink sink) {
  PW_TRY(storage::WriteLock lock, storage::lock_for_writing(path), "");
  PhaseClock clock(nullptr);
  return locked_analysis(path, config, *sink, clock);
}

Result<std::uint64_t> analyse_crawled(const std::filesystem::path& path, const config::CrawlConfig& config,
                                      events::SharedSink sink, std::vector<crawler::PhaseTime>& phases) {
  PW_TRY(storage::WriteLock lock, storage::lock_for_writing(path), "");
  PhaseClock clock(&phases);
  return locked_analysis(path, config, *sink, clock, true);
}

Result<bool> finish_unfinished_audit(const std::filesystem::path& path, const config::CrawlConfig& config,
                                     events::SharedSink sink) {
  // A file being written is audited by its writer at its end.
  if (storage::is_being_written(path)) return false;
  bool unfinished = false;
  {
    PW_TRY(storage::Db db, storage::open_ro(path), "");
    PW_TRY(unfinished, analyzer::audit_is_unfinished(db), "");
  }
  if (!unfinished) return false;
  Result<std::uint64_t> audited = run_analysis(path, config, std::move(sink));
  // A writer that started meanwhile audits it itself.
  if (!audited.has_value() && audited.error().kind() == ErrorKind::busy) return false;
  PW_TRY(std::uint64_t issues, std::move(audited), "");
  (void)issues;
  return true;
}

}  // namespace pagewick_core::pipeline
