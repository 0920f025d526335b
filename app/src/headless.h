// The headless entry of one scheduled job (the "--schedule-run" road).
#pragma once

#include <filesystem>

namespace pagewick_app {

// Runs the job in the file to its end, writes one line about the outcome on
// standard error and answers the process exit status: 0 ran, 1 the run
// failed, 2 the job file was not read or parsed.
int run_scheduled(const std::filesystem::path& job_file);

}  // namespace pagewick_app
