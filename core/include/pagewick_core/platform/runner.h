#pragma once
// Runs a program to its end from an argument vector (never through a shell):
// the given text on its standard input, its standard output and error
// captured, and a time-out after which its whole process group is killed.
//
// ProcessRunner is the seam that lets callers (the schedule agents) be tested
// without the programs they drive; SystemRunner is the real one.
// run_program and SystemRunner: any thread, each call on its own.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "pagewick_core/error.h"

namespace pagewick_core::platform {

struct RunRequest {
  // argv[0] without a "/" is looked up on PATH.
  std::vector<std::string> argv;
  std::string input;  // written to standard input, which is then closed
  std::chrono::milliseconds timeout{60000};
};

struct RunOutput {
  std::optional<int> exit_code;  // none when a signal ended the program
  std::string out;
  std::string err;

  bool exited_zero() const { return exit_code == 0; }
};

// Either stream may hold at most this much; more is an error, never a cut.
inline constexpr std::size_t kMaxRunOutputBytes = 16u << 20;

// Errors (io): "starting <program>: <reason>" when it cannot be started,
// "<program> did not finish within <n> ms" (it is killed), "<program> wrote
// more than 16 MiB". A non-zero exit is not an error here: see exit_code.
Result<RunOutput> run_program(const RunRequest& request);

// The full path of an executable found on PATH (or the name itself when it
// holds a "/"); none when there is no such file.
std::optional<std::string> find_program(const std::string& name);

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual Result<RunOutput> run(const RunRequest& request) = 0;
};

class SystemRunner final : public ProcessRunner {
 public:
  Result<RunOutput> run(const RunRequest& request) override { return run_program(request); }
};

}  // namespace pagewick_core::platform
