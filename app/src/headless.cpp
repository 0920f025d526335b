// Until scheduled runs are built, every job file is one this entry cannot
// read: it answers as for a missing file, on the same line and status.
#include "headless.h"

#include <cstdio>
#include <string>

namespace pagewick_app {

int run_scheduled(const std::filesystem::path& job_file) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(job_file, ec);
  const std::string reason = exists ? "scheduled runs are not available in this build"
                                    : "No such file or directory";
  std::fprintf(stderr, "reading %s: %s\n", job_file.string().c_str(), reason.c_str());
  return 2;
}

}  // namespace pagewick_app
