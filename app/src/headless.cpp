// The "--schedule-run" road: one scheduled job, run headless in a process of
// its own, its outcome in the job file and one line on standard error, which
// the agent appends to the job's log.

#include "headless.h"

#include <cstdio>
#include <string>

#include "pagewick_core/log.h"
#include "pagewick_core/schedule.h"
#include "pagewick_core/schedule/run.h"
#include "pagewick_core/text/chars.h"

namespace pagewick_app {
namespace {

void line(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace

int scheduled_run_body(const std::filesystem::path& job_file) {
  namespace schedule = pagewick_core::schedule;
  auto job = schedule::load(job_file);
  if (!job.has_value()) {
    line(job.error().chain());
    return 2;
  }
  // The outcome goes back into the file that was run, which is the one the
  // agent names even where the environment would locate another jobs folder.
  schedule::RunOptions options;
  options.job_file = job_file;
  auto run = schedule::run_job(*job, options);
  const std::string stamp = "[" + schedule::timestamp() + "] ";
  if (!run.has_value()) {
    line(stamp + run.error().chain());
    return 1;
  }
  line(stamp + "saved " + pagewick_core::text::chars::to_valid_utf8(run->file.string()));
  return 0;
}

int run_scheduled(const std::filesystem::path& job_file) {
  // Warnings of the engine belong in the job's log beside the closing line;
  // standard output carries nothing.
  namespace log = pagewick_core::log;
  log::write_to_stderr();
  log::install(log::filter_from_env());
  return scheduled_run_body(job_file);
}

}  // namespace pagewick_app
