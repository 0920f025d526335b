/*
 * Runs a program to its end under a time limit, feeding its input and collecting its output and
 * error text. find_program() resolves the name, ChildProcess starts it, and one poll loop serves
 * the three streams together, so that neither side gets stuck on a full buffer. Once the streams
 * are closed the child is awaited and reaped for its exit code. A timeout or too much output kills
 * the group at once, and other early returns leave that to the destructor of ChildProcess.
 */
#include "pagewick_core/platform/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "pagewick_core/platform/process.h"

namespace pagewick_core::platform {
namespace {

// One owner for a descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // Taking the descriptor through release() leaves -1 behind, so it is closed once.
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};


bool is_executable_file(const std::string& path) {
  struct stat st {};
  // Directories usually carry execute permission too, hence the test for a regular file.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

std::optional<std::string> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  // A name with a slash is taken as a path and never looked up in PATH.
  if (name.find('/') != std::string::npos) {
    return is_executable_file(name) ? std::optional<std::string>(name) : std::nullopt;
  }
  const char* env = std::getenv("PATH");
  const std::string_view path = env != nullptr && *env != '\0' ? env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // The bound includes path.size() so that a trailing colon counts as an empty entry: for "/bin:"
  // the second round starts at 5, finds nothing and tries the current directory.
  while (start <= path.size()) {
    std::size_t colon = path.find(':', start);
    if (colon == std::string_view::npos) colon = path.size();
    std::string dir(path.substr(start, colon - start));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    start = colon + 1;
  }
  return std::nullopt;
}

Result<RunOutput> run_program(const RunRequest& request) {
  if (request.argv.empty()) return Error::invalid("no program to run");
  const std::string& name = request.argv.front();
  const auto program = find_program(name);
  if (!program) return Error::io("starting " + name + ": " + std::strerror(ENOENT));

  // Standard input is a socket so that a child that stops reading early
  // gives EPIPE on send(MSG_NOSIGNAL) instead of a SIGPIPE for this process.
  std::array<int, 2> in{-1, -1}, out{-1, -1}, err{-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in.data()) != 0) {
    return Error::io("starting " + name + ": " + std::strerror(errno));
  }
  // Each pair gets its owners before the next call can fail, so an early return closes what was
  // opened.
  Fd in_ours(in[0]), in_theirs(in[1]);
  if (::pipe2(out.data(), O_CLOEXEC) != 0) return Error::io("starting " + name + ": " + std::strerror(errno));
  Fd out_ours(out[0]), out_theirs(out[1]);
  if (::pipe2(err.data(), O_CLOEXEC) != 0) return Error::io("starting " + name + ": " + std::strerror(errno));
  Fd err_ours(err[0]), err_theirs(err[1]);

  SpawnOptions options;
  options.argv = request.argv;
  // spawn() does not search PATH, so it needs the resolved path; the child sees that path as its
  // argv[0].
  options.argv.front() = *program;
  options.stdin_fd = in_theirs.get();
  options.stdout_fd = out_theirs.get();
  options.stderr_fd = err_theirs.get();
  auto spawned = ChildProcess::spawn(options);
  if (!spawned.has_value()) return std::move(spawned).error();
  ChildProcess child = std::move(spawned).value();
  // While this process held the child's ends, the reads would never reach end of file and a closed
  // input would go unnoticed.
  in_theirs.reset();
  out_theirs.reset();
  err_theirs.reset();
  ::shutdown(in_ours.get(), SHUT_RD);
  // Without this, a send larger than the free buffer space could block and the outputs would no
  // longer be drained.
  set_nonblocking(in_ours.get());
  set_nonblocking(out_ours.get());
  set_nonblocking(err_ours.get());

  // One deadline covers both the stream loop and the final wait for the exit.
  const auto deadline = ChildProcess::Clock::now() + request.timeout;
  auto timed_out = [&]() -> Error {
    child.kill_and_reap();
    return Error::io(name + " did not finish within " + std::to_string(request.timeout.count()) + " ms");
  };

  RunOutput result;
  std::size_t written = 0;
  // With nothing to send, closing now gives the child end of file on its first read.
  if (request.input.empty()) in_ours.reset();
  std::array<char, 8192> buf{};
  // A descendant that inherited an output keeps the loop going after the child itself has exited,
  // up to the deadline.
  while (out_ours.get() >= 0 || err_ours.get() >= 0 || in_ours.get() >= 0) {
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    if (in_ours.get() >= 0) fds[n++] = {in_ours.get(), POLLOUT, 0};
    if (out_ours.get() >= 0) fds[n++] = {out_ours.get(), POLLIN, 0};
    if (err_ours.get() >= 0) fds[n++] = {err_ours.get(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ChildProcess::Clock::now());
    // The cast drops fractions, so less than one millisecond left already counts as a timeout.
    if (left.count() <= 0) return timed_out();
    const int ready = ::poll(fds.data(), n, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Error::io("waiting for " + name + ": " + std::strerror(errno));
    }
    if (ready == 0) return timed_out();
    for (nfds_t i = 0; i < n; ++i) {
      // poll also reports hang-ups and errors that were not asked for; the send or read below then
      // tells which it was.
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      if (fd == in_ours.get()) {
        const std::string_view rest = std::string_view(request.input).substr(written);
        const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent > 0) written += static_cast<std::size_t>(sent);
        // A child that closed its input early is its own business: its exit
        // status tells whether it worked.
        if (written == request.input.size() || (sent < 0 && errno != EAGAIN && errno != EINTR)) {
          // Closing is what gives the child end of file, which a program that reads to the end
          // waits for.
          in_ours.reset();
        }
        continue;
      }
      Fd& owner = fd == out_ours.get() ? out_ours : err_ours;
      std::string& sink = fd == out_ours.get() ? result.out : result.err;
      const ssize_t got = ::read(fd, buf.data(), buf.size());
      if (got > 0) {
        // Tested before appending and per stream, so output and error text may each grow to the
        // limit.
        if (sink.size() + static_cast<std::size_t>(got) > kMaxRunOutputBytes) {
          child.kill_and_reap();
          return Error::io(name + " wrote more than 16 MiB");
        }
        sink.append(buf.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        owner.reset();
      }
    }
  }
  // Closed streams do not prove an exit: a child can close its outputs and keep running.
  if (!child.wait_for_exit(deadline)) return timed_out();
  const int status = child.kill_and_reap();
  // After death by a signal, exit_code keeps the value it had in a fresh RunOutput.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace pagewick_core::platform
