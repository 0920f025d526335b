#pragma once
// One run of a scheduled job, without any user interface: a new crawl file
// "<id>-<YYYYMMDD-HHMM>.crawl" in the job's output folder, the whole
// pipeline on it with an event sink that drops everything, the job's CSV
// exports into the folder of the same name, a WAL checkpoint, pruning of the
// job's oldest runs, and the outcome recorded in the job file.
//
// Blocks the calling thread for the whole run. Runs of several jobs (and of
// one job) may go on at once in one or several processes: each claims its
// own run file before it starts.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "pagewick_core/crawler/crawl_loop.h"
#include "pagewick_core/error.h"
#include "pagewick_core/schedule.h"

namespace pagewick_core::schedule {

// Seconds since the Unix epoch, UTC. Tests pass their own.
using Clock = std::function<std::int64_t()>;
std::int64_t system_seconds();

// YYYYMMDD-HHMM of a UTC instant; an instant before 1970 counts as 1970.
std::string format_timestamp(std::int64_t unix_seconds);
// The run timestamp of now.
std::string timestamp();

struct RunPaths {
  std::filesystem::path file;    // <outDir>/<stem>.crawl
  std::filesystem::path folder;  // <outDir>/<stem>
};

// The run names for one timestamp (read once for both).
RunPaths run_paths(const Job& job, std::string_view stamp);
RunPaths run_paths(const Job& job);

// Deletes the job's oldest runs beyond keep_last (0 keeps all). A run is an
// entry "<id>-<YYYYMMDD-HHMM>[-<n>].crawl" of the output folder: exactly this
// job's id, so job "shop" never matches the runs of "shop-eu". With it go its
// "-wal" and "-shm" files and its run folder; a symbolic link is removed
// itself, never followed, and only plain files, links and folders are
// touched. Errors: the folder cannot be listed.
Status prune(const Job& job);

// The run's verdict on its pipeline: its error, or "the crawl failed" for a
// crawl that ended with the reason failed; any other reason is a success.
Status crawl_verdict(Result<crawler::CrawlOutcome> outcome);

struct RunOptions {
  Clock clock = system_seconds;
  // The job file to record the outcome in; job_path(job.id) when empty.
  std::filesystem::path job_file;
};

// Runs the job once. On return `job` holds the new last_run and last_error
// (unless the output folder could not be created) and the job file has them
// too: the file is read again first, so edits saved during the run stay, and
// a job file removed during the run is not brought back. Errors: "creating
// <outDir>: …" (nothing else happens), the pipeline's, "the crawl failed"
// (a run that finished with the reason failed), the exports', and the run
// folder's.
Result<RunPaths> run_job(Job& job, const RunOptions& options = {});

}  // namespace pagewick_core::schedule
