#pragma once
// The crawl pipeline: one whole run on one crawl file. It opens the file's
// writer, runs the crawl loop, waits for the writer to commit everything and
// end, runs the audit on its own connection, and reports the finish (or the
// crawl loop's failure) through the run's sink.
//
// Invariant: the crawl file never has two writers; the audit opens its
// connection only after the writer thread has ended. The run holds the
// file's write lock (storage::lock_for_writing) from before the writer opens
// to after the audit closes, so readers leave the file's upkeep to it.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "pagewick_core/config.h"
#include "pagewick_core/crawler/control.h"
#include "pagewick_core/crawler/crawl_loop.h"
#include "pagewick_core/error.h"
#include "pagewick_core/events.h"

namespace pagewick_core::pipeline {

// Blocks the calling thread for the whole run. Errors: "creating crawl
// file: …" (nothing emitted; busy when another run writes the file), the
// crawl loop's error (emitted first as an Error event; no audit), "storage
// writer failed: …" (whatever the loop returned; nothing emitted), "the
// crawl file was deleted or moved" (nothing emitted, no audit, nothing made
// at the path), or the audit's error (no Finished). A run
// ended by stop or by the URL limit is a success: its audit runs and
// Finished carries the reason.
Result<crawler::CrawlOutcome> run(config::CrawlConfig config, const std::filesystem::path& path,
                                  events::SharedSink sink, crawler::CrawlControl control);

// Re-audits an existing crawl file, bringing it to the current format
// first, under its write lock. Returns the number of issues recorded.
// Errors: busy when the file is being written, opening the file,
// "creating crawl schema: …", the migration's, the audit's, or "analysis
// task panicked".
Result<std::uint64_t> run_analysis(const std::filesystem::path& path,
                                   const config::CrawlConfig& config, events::SharedSink sink);

// What run does after its crawl, on a file whose crawl has ended, with each
// step's wall and CPU time appended to `phases`: for measuring that work
// again on a kept file. Errors: as run_analysis's.
Result<std::uint64_t> analyse_crawled(const std::filesystem::path& path, const config::CrawlConfig& config,
                                      events::SharedSink sink, std::vector<crawler::PhaseTime>& phases);

// For a file being opened: runs the audit again when an earlier one never
// finished (the process was killed during it), so that what is shown and
// exported is a whole audit. Returns whether it ran; never for a file
// being written (its writer audits it). Errors: opening the file, and
// run_analysis's.
Result<bool> finish_unfinished_audit(const std::filesystem::path& path, const config::CrawlConfig& config,
                                     events::SharedSink sink);

}  // namespace pagewick_core::pipeline
