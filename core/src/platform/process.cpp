/*
 * Starts a program in its own process group and owns it until it is reaped. spawn() turns the
 * options into posix_spawn records, wait_for_exit() watches for the end up to a deadline, and
 * kill_and_reap() clears the group and yields the raw wait status. Call kill_and_reap() after a
 * normal exit too, since that is how the caller gets the status. Destroying or assigning over an
 * object that holds a child kills that child's group.
 */
#include "pagewick_core/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#if defined(__linux__)
#include <sys/syscall.h>
#elif defined(__APPLE__)
#include <sys/event.h>
#endif

extern char** environ;

namespace pagewick_core::platform {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// One owner for a posix_spawn helper record.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
struct Scoped {
  T value;
  Scoped() { Init(&value); }
  ~Scoped() { Destroy(&value); }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;
};
using FileActions =
    Scoped<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttr = Scoped<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// A descriptor that becomes readable when the child exits, without reaping it.
int open_exit_fd(int pid) {
#if defined(__linux__)
  // Through syscall(): glibc 2.36 declares pidfd_open without C linkage for C++.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#elif defined(__APPLE__)
  int kq = kqueue();
  if (kq < 0) return -1;
  struct kevent change;
  EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  // Without a registered event the queue would never become readable, so failure gives -1 and
  // wait_for_exit() falls back to waitpid.
  if (kevent(kq, &change, 1, nullptr, 0, nullptr) < 0) {
    ::close(kq);
    return -1;
  }
  return kq;
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return Error::invalid("no program to start");
  for (const auto& [ours, theirs] : options.fds) {
    // Slots 0 to 2 are filled from stdin_fd, stdout_fd and the stderr options below.
    if (theirs <= 2) return Error::internal("descriptors 0 to 2 are reserved");
    // A source on a slot number would be overwritten by an earlier dup2 or,
    // mapped onto itself, keep its close-on-exec flag.
    for (const auto& slot : options.fds) {
      // With the pairs 5 to 3 and 3 to 4, the first dup2 would replace descriptor 3 and slot 4
      // would receive the file behind 5.
      if (ours == slot.second) {
        return Error::internal("descriptor " + std::to_string(ours) + " sits on a child slot");
      }
    }
  }

  FileActions actions;
  if (options.stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions.value, options.stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions.value, options.stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions.value, 1, "/dev/null", O_WRONLY, 0);
  }
  const std::string err_path =
      options.stderr_path.empty() ? std::string("/dev/null") : options.stderr_path.string();
  // A descriptor wins over stderr_path; the path is opened, and its old content cut, only when no
  // descriptor is given.
  if (options.stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions.value, options.stderr_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions.value, 2, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  }
  int highest = 2;
  for (const auto& [ours, theirs] : options.fds) {
    posix_spawn_file_actions_adddup2(&actions.value, ours, theirs);
    highest = std::max(highest, theirs);
  }

  SpawnAttr attr;
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // only the descriptors named above reach the child
#else
  posix_spawn_file_actions_addclosefrom_np(&actions.value, highest + 1);
#endif
  posix_spawnattr_setflags(&attr.value, flags);
  // Group 0 means a new group whose id is the child's pid, which kill_and_reap() relies on when it
  // signals -pid_.
  posix_spawnattr_setpgroup(&attr.value, 0);
  sigset_t empty;
  sigemptyset(&empty);
  // The signal mask survives exec, so signals blocked in the calling thread would otherwise stay
  // blocked in the child.
  posix_spawnattr_setsigmask(&attr.value, &empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec; this puts the listed ones back to their default
  // action.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr.value, &defaults);

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  // The pointers borrow from options.argv, which must stay unchanged until posix_spawn returns.
  for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions.value, &attr.value, argv.data(), environ);
  // posix_spawn returns the error number itself, so errno is not consulted. It does no PATH search
  // either: argv[0] must already be a usable path.
  if (rc != 0) return Error::io("starting " + options.argv[0] + ": " + errno_text(rc));

  const int exit_fd = open_exit_fd(pid);
  return ChildProcess(pid, exit_fd);
}

// The source is left with pid -1 and descriptor -1, so its destructor neither kills nor closes
// anything.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exit_fd_(std::exchange(other.exit_fd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    exit_fd_ = std::exchange(other.exit_fd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  // If the child was already reaped, kill_and_reap() just returns the stored status and sends no
  // signal.
  if (pid_ > 0) kill_and_reap();
  if (exit_fd_ >= 0) ::close(exit_fd_);
  exit_fd_ = -1;
  pid_ = -1;
}

bool ChildProcess::wait_for_exit(Clock::time_point deadline) {
  if (pid_ <= 0 || status_) return true;
  if (exit_fd_ < 0) {
    // No exit descriptor on this system: reap when it is already done, else
    // report it as running; the caller then kills the group.
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      return true;
    }
    return false;
  }
  for (;;) {
    // The time left is worked out anew each round, so an interrupted poll does not extend the
    // deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{exit_fd_, POLLIN, 0};
    // A negative timeout would make poll wait without limit, so a deadline already past becomes 0,
    // a single check.
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    // The child has ended but is not reaped; its pid stays reserved until kill_and_reap() collects
    // it.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// A leader that has already exited keeps its own status; the signal then reaches just the
// processes it left behind in the group. The stored status makes a second call harmless.
int ChildProcess::kill_and_reap() {
  if (pid_ <= 0) return -1;
  if (status_) return *status_;
  // The leader is not reaped yet, so its pid cannot have been reused and the
  // group id still names our processes only.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  return status;
}

bool running_as_root() { return ::geteuid() == 0; }

}  // namespace pagewick_core::platform
