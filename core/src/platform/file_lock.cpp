#include "pagewick_core/platform/file_lock.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace pagewick_core::platform {

namespace {

struct Name {
  sockaddr_un addr{};
  socklen_t size = 0;
  unsigned long long dev = 0, ino = 0;
};

// The abstract name of the file at `path`: a leading NUL, then the text.
Result<Name> lock_name(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return Error::not_found("nothing at " + path.string());
    return Error::io(std::strerror(err));
  }
  char text[96];
  const int n = std::snprintf(text, sizeof text, "pagewick-crawl-writer-%llx-%llx",
                              static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
  Name name;
  name.dev = static_cast<unsigned long long>(st.st_dev);
  name.ino = static_cast<unsigned long long>(st.st_ino);
  name.addr.sun_family = AF_UNIX;
  std::memcpy(name.addr.sun_path + 1, text, static_cast<std::size_t>(n));
  name.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(n));
  return name;
}

int datagram_socket() { return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

}  // namespace

Result<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
  PW_TRY(Name name, lock_name(path), "");
  const int fd = datagram_socket();
  if (fd < 0) return Error::io(std::strerror(errno));
  FileLock lock(fd, name.dev, name.ino);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&name.addr), name.size) != 0) {
    if (errno == EADDRINUSE) return Error::busy("held by another connection");
    return Error::io(std::strerror(errno));
  }
  return lock;
}

bool FileLock::is_held(const std::filesystem::path& path) {
  auto name = lock_name(path);
  if (!name.has_value()) return false;
  const int fd = datagram_socket();
  if (fd < 0) return false;
  // Connecting a datagram socket only names its peer: it succeeds when the
  // name is bound, and leaves nothing queued at the holder.
  const bool held = ::connect(fd, reinterpret_cast<const sockaddr*>(&name->addr), name->size) == 0;
  ::close(fd);
  return held;
}

bool FileLock::still_names(const std::filesystem::path& path) const {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_nlink > 0 && static_cast<unsigned long long>(st.st_dev) == dev_ &&
         static_cast<unsigned long long>(st.st_ino) == ino_;
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), dev_(other.dev_), ino_(other.ino_) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace pagewick_core::platform
