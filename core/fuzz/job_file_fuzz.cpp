// Schedule job files. Property: a job that reads writes a file text that
// reads back equal, and its command form reads back equal too.
#include "fuzz_target.h"
#include "pagewick_core/schedule.h"

namespace schedule = pagewick_core::schedule;

PW_FUZZ_TARGET(job_file) {
  auto job = schedule::parse_job(pagewick_fuzz::as_text(data, size));
  if (!job.has_value()) return 0;
  auto again = schedule::parse_job(schedule::job_file_text(*job));
  PW_FUZZ_CHECK(again.has_value(), "a job's file text reads");
  PW_FUZZ_CHECK(*again == *job, "a job's file text reads back equal");
  auto tree = schedule::job_from_json(nlohmann::json::parse(schedule::to_json(*job).dump()));
  PW_FUZZ_CHECK(tree.has_value() && *tree == *job, "a job's command form reads back equal");
  return 0;
}
