/*
 * Starts the opener program for a URL as a detached grandchild and reports whether it could be
 * started. open() finds the program, forks twice, reaps the short-lived middle child, then reads a
 * close-on-exec pipe that tells a good exec from a failed one. What the program does afterwards,
 * its exit status included, is not seen.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/shell.h"

extern char** environ;

namespace pagewick_app::platform {

using pagewick_core::Error;
using pagewick_core::Status;

namespace {

// Gives the first executable match, or an empty string. With PATH "/a::/b" it tries /a, skips the
// empty entry, then tries /b. A name with a slash comes back unchecked, so a bad one shows up at
// exec.
std::string find_on_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {};
}

// Closes the descriptor on every return path; -1 means nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() { if (fd >= 0) ::close(fd); }
};

}  // namespace

Status ProgramOpener::open(const std::string& url) {
  const std::string exe = find_on_path(program_);
  if (exe.empty()) return Error::not_found(program_ + " was not found on PATH");
  // Everything the children touch is prepared here: between fork and exec a
  // multi-threaded process may only make async-signal-safe calls.
  std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>(url.c_str()), nullptr};
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Error::io(std::string("pipe: ") + std::strerror(errno));
  Fd read_end{pipe_fds[0]};
  Fd write_end{pipe_fds[1]};
  const pid_t child = ::fork();
  if (child < 0) return Error::io(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    ::setsid();
    // The middle child exits at once, so the grandchild is adopted and reaped by the system and
    // leaves no zombie here.
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      const int devnull = ::open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
      }
      ::execve(exe.c_str(), argv.data(), environ);
      // Saved first, because write() may change errno.
      const int err = errno;
      [[maybe_unused]] auto n = ::write(pipe_fds[1], &err, sizeof err);
      ::_exit(127);
    }
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  ::close(write_end.fd);
  // Our write end has to be closed or the read below would never see the end of the pipe; -1 keeps
  // the destructor from closing the number twice.
  write_end.fd = -1;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Status 1 means the second fork failed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error::io("could not start " + exe);
  // The pipe closes on a successful exec (close-on-exec), or carries errno.
  int err = 0;
  ssize_t n;
  while ((n = ::read(read_end.fd, &err, sizeof err)) < 0 && errno == EINTR) {
  }
  // Zero bytes mean that exec closed the pipe; a whole int is the errno it failed with.
  if (n == static_cast<ssize_t>(sizeof err)) return Error::io("starting " + exe + ": " + std::strerror(err));
  return pagewick_core::ok();
}

}  // namespace pagewick_app::platform
