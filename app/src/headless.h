// The headless entry of one scheduled job (the "--schedule-run" road).
#pragma once

#include <filesystem>

namespace pagewick_app {

// Runs the job in the file to its end, writes one line about the outcome on
// standard error and answers the process exit status: 0 ran, 1 the run
// failed, 2 the job file was not read or parsed.
// Sends log records of the libraries (warnings by default) to standard error
// too. No window, state or event bus exists on this road.
int run_scheduled(const std::filesystem::path& job_file);

// The body of run_scheduled without its logging set-up: loads the job (2
// and the load error's text when it cannot), runs it, recording the outcome
// in that same file, and writes "[<end timestamp>] saved <run file>" (0) or
// "[<end timestamp>] <error>" (1).
int scheduled_run_body(const std::filesystem::path& job_file);

}  // namespace pagewick_app
