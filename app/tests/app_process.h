#pragma once
// Test helpers that start the real pagewick executable and talk to it: a
// child with chosen arguments and environment whose standard output and
// error are read line by line with deadlines, and a raw HTTP/1.1 request for
// cases an HTTP library would "correct" (a missing Host, a foreign one).
//
// One thread only (the test's). Header-only: the test binary is built from
// its *_test.cpp files alone.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace pagewick_app_test {

using Clock = std::chrono::steady_clock;

inline std::string app_binary() { return PW_APP_BINARY; }

class AppProcess {
 public:
  // Starts `binary args...` with the environment of this process changed by
  // `env` (an empty value removes the variable).
  AppProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const std::string& binary = app_binary()) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      const auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
      if (v.empty()) vars.erase(k);
      else vars[k] = v;
    }
    std::vector<std::string> env_text;
    for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{binary};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);

    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = posix_spawn(&pid_, binary.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (rc != 0) throw std::runtime_error("posix_spawn: " + std::string(std::strerror(rc)));
  }

  ~AppProcess() {
    if (!status_) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(out_fd_);
    ::close(err_fd_);
  }
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  int pid() const { return pid_; }

  // The next whole line of standard output, or none at the deadline or end.
  std::optional<std::string> read_stdout_line(Clock::time_point deadline) {
    return read_line(out_fd_, out_buf_, deadline);
  }
  // The first stdout line starting with `prefix`; the lines before it are kept.
  std::optional<std::string> wait_for_stdout(const std::string& prefix, Clock::time_point deadline) {
    while (auto line = read_stdout_line(deadline)) {
      stdout_lines.push_back(*line);
      if (line->rfind(prefix, 0) == 0) return line;
    }
    return std::nullopt;
  }

  // Waits for exit (reading both streams meanwhile); the status as waitpid
  // gives it, or none at the deadline.
  std::optional<int> wait_exit(Clock::time_point deadline) {
    while (!status_) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = status;
        break;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      drain(std::chrono::milliseconds(20));
    }
    drain(std::chrono::milliseconds(0));
    return status_;
  }

  // The exit code when it exited normally, -1 for a signal, none at the deadline.
  std::optional<int> exit_code(Clock::time_point deadline) {
    auto status = wait_exit(deadline);
    if (!status) return std::nullopt;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // What the streams carried so far (after wait_exit, everything).
  std::string all_stdout() const { return out_seen_; }
  std::string all_stderr() const { return err_seen_; }

  std::vector<std::string> stdout_lines;

 private:
  void drain(std::chrono::milliseconds wait) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) return;
    char buf[4096];
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      const ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n > 0) {
        out_buf_.append(buf, static_cast<std::size_t>(n));
        out_seen_.append(buf, static_cast<std::size_t>(n));
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      const ssize_t n = ::read(err_fd_, buf, sizeof buf);
      if (n > 0) err_seen_.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::optional<std::string> read_line(int fd, std::string& buf, Clock::time_point deadline) {
    while (true) {
      const auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf.append(chunk, static_cast<std::size_t>(n));
      if (fd == out_fd_) out_seen_.append(chunk, static_cast<std::size_t>(n));
      // stderr is also drained while waiting on stdout, so a chatty child cannot block on a full pipe.
      drain_stderr();
    }
  }

  void drain_stderr() {
    pollfd pfd{err_fd_, POLLIN, 0};
    while (::poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN)) {
      char chunk[4096];
      const ssize_t n = ::read(err_fd_, chunk, sizeof chunk);
      if (n <= 0) break;
      err_seen_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_buf_;
  std::string out_seen_;
  std::string err_seen_;
  std::optional<int> status_;
};

// The port and token of a ready line "Pagewick is ready at http://127.0.0.1:<port>/?t=<token>".
struct ReadyUrl {
  int port = 0;
  std::string token;
};
inline std::optional<ReadyUrl> parse_ready_line(const std::string& line) {
  static const std::string kPrefix = "Pagewick is ready at http://127.0.0.1:";
  if (line.rfind(kPrefix, 0) != 0) return std::nullopt;
  const std::string rest = line.substr(kPrefix.size());
  const auto slash = rest.find("/?t=");
  if (slash == std::string::npos) return std::nullopt;
  return ReadyUrl{std::stoi(rest.substr(0, slash)), rest.substr(slash + 4)};
}
// The ready line, past the log lines the app may write before it (a build
// without the user interface warns that it has none).
inline std::optional<std::string> read_ready_line(AppProcess& app, Clock::time_point deadline) {
  return app.wait_for_stdout("Pagewick is ready at ", deadline);
}

struct RawResponse {
  int status = 0;  // 0 when nothing readable came back
  std::string head;
  std::string body;
};

// Sends `request` as written (it should ask for "Connection: close") and
// reads the answer until the server closes.
inline RawResponse raw_http(int port, const std::string& request, std::chrono::seconds timeout = std::chrono::seconds(30)) {
  RawResponse response;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return response;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return response;
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string all;
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 1000) <= 0) continue;
    char buf[8192];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto end = all.find("\r\n\r\n");
  response.head = all.substr(0, end);
  if (end != std::string::npos) response.body = all.substr(end + 4);
  if (all.rfind("HTTP/1.1 ", 0) == 0 && all.size() >= 12) response.status = std::stoi(all.substr(9, 3));
  return response;
}

}  // namespace pagewick_app_test
