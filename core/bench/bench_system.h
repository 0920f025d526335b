#pragma once
// What benchmarks need of the machine: memory figures of this process, and
// nginx on 127.0.0.1 started in the foreground with its own prefix under a
// temporary folder.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace pagewick_bench {

// A field of /proc/self/status in MB ("VmRSS:" now, "VmHWM:" at its peak).
inline double status_mb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::string(field).size())) / 1024.0;
  }
  return 0;
}

// Starts a new peak: VmHWM falls back to the present size.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

inline bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

inline constexpr const char* kNginx = "/usr/sbin/nginx";

// nginx serving dir/www on 127.0.0.1:port with keep-alive connections;
// `http_extra` joins its http block (logging, say: none by default). Stopped
// on destruction. One thread only.
class Nginx {
 public:
  using Clock = std::chrono::steady_clock;

  // `root`, when given, is served instead of dir/www (a folder nginx's
  // workers can already read: it is not touched).
  Nginx(const std::filesystem::path& dir, int port, std::string_view http_extra = "access_log off;\n",
        int workers = 2, const std::filesystem::path& root = {})
      : dir_(dir), root_(root.empty() ? dir / "www" : root) {
    namespace fs = std::filesystem;
    fs::create_directories(dir / "www");
    fs::create_directories(dir / "logs");
    // Workers run as nobody when started by root: they must read the folder.
    for (const auto& p : {dir.parent_path(), dir, dir / "www", dir / "logs"}) ::chmod(p.c_str(), 0777);
    std::ofstream conf(dir / "nginx.conf");
    conf << "worker_processes " << workers << ";\n"
         << "daemon off;\n"
         << "pid " << (dir / "nginx.pid").string() << ";\n"
         << "error_log " << (dir / "logs" / "error.log").string() << " warn;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n"
         << http_extra
         << "  keepalive_requests 1000000;\n"
         << "  keepalive_timeout 60s;\n"
         << "  client_body_temp_path " << (dir / "body").string() << ";\n"
         << "  proxy_temp_path " << (dir / "proxy").string() << ";\n"
         << "  fastcgi_temp_path " << (dir / "fastcgi").string() << ";\n"
         << "  uwsgi_temp_path " << (dir / "uwsgi").string() << ";\n"
         << "  scgi_temp_path " << (dir / "scgi").string() << ";\n"
         << "  types { text/html html; text/css css; application/javascript js; image/png png; image/gif gif;"
            " image/jpeg jpg; image/svg+xml svg; }\n"
         << "  server { listen 127.0.0.1:" << port << "; root " << root_.string() << "; }\n"
         << "}\n";
    conf.close();
    const std::string prefix = dir.string() + "/", conf_path = (dir / "nginx.conf").string(),
                      error_log = (dir / "logs" / "error.log").string();
    std::vector<std::string> args = {kNginx, "-p", prefix, "-c", conf_path, "-e", error_log};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, kNginx, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && !accepts(port) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ready_ = pid_ > 0 && accepts(port);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  ~Nginx() { stop(); }

  bool ready() const { return ready_; }
  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& www() const { return root_; }

  // Stops nginx (its workers flush their logs on a graceful quit).
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGQUIT);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path root_;  // what it serves
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace pagewick_bench
