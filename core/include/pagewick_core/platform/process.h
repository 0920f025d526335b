#pragma once
// Child processes started from an argument vector (never through a shell), in
// a process group of their own so that the whole tree they spawn can be ended
// at once.
//
// One owner, one thread at a time: a ChildProcess is moved, not shared. The
// destructor kills the group and reaps the child, so no child outlives its
// owner.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pagewick_core/error.h"

namespace pagewick_core::platform {

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program path, run as given
  // Descriptors of ours that the child receives under other numbers, as
  // (our fd, child fd) pairs. Every other descriptor above 2 is closed in the
  // child; standard input and output are /dev/null.
  std::vector<std::pair<int, int>> fds;
  // Where the child's standard error goes; /dev/null when empty.
  std::filesystem::path stderr_path;
  // Descriptors of ours that become the child's standard input, output and
  // error instead of the above; -1 keeps the default.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the program as the leader of a new process group. Fails when it
  // cannot be started (a missing file, a folder, no permission).
  static Result<ChildProcess> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  int pid() const { return pid_; }

  // Waits until the child has exited or the deadline passes; true when it has
  // exited. The child is not reaped, so its process group stays addressable.
  bool wait_for_exit(Clock::time_point deadline);

  // Sends SIGKILL to every process of the group, then reaps the child.
  // Returns the exit status as waitpid reports it; idempotent.
  int kill_and_reap();

 private:
  ChildProcess(int pid, int exit_fd) : pid_(pid), exit_fd_(exit_fd) {}
  void release();

  int pid_ = -1;
  int exit_fd_ = -1;  // becomes readable when the child exits (Linux pidfd, macOS kqueue)
  std::optional<int> status_;
};

// Whether this process runs with an effective user id of 0.
bool running_as_root();

}  // namespace pagewick_core::platform
