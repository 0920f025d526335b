#include "pagewick_core/platform/file_lock.h"

#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
  FileIdentity id;
};

// Device and inode name a file only while it exists: ext4 gives a freed inode
// number to the next new file at once, so a lock outliving its deleted file
// would be taken for the new file's. The birth time, where the file system
// keeps one, tells the two apart.
Result<FileIdentity> identify(const std::filesystem::path& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return Error::not_found("nothing at " + path.string());
    return Error::io(std::strerror(err));
  }
  FileIdentity id;
  id.dev = makedev(st.stx_dev_major, st.stx_dev_minor);
  id.ino = st.stx_ino;
  if ((st.stx_mask & STATX_BTIME) != 0) {
    id.born_s = st.stx_btime.tv_sec;
    id.born_ns = st.stx_btime.tv_nsec;
  }
  id.linked = st.stx_nlink > 0;
  return id;
}

// The abstract name of the file at `path`: a leading NUL, then the text.
Result<Name> lock_name(const std::filesystem::path& path) {
  PW_TRY(FileIdentity id, identify(path), "");
  char text[128];
  const int n = std::snprintf(text, sizeof text, "pagewick-crawl-writer-%llx-%llx-%llx.%x",
                              static_cast<unsigned long long>(id.dev), static_cast<unsigned long long>(id.ino),
                              static_cast<unsigned long long>(id.born_s), static_cast<unsigned>(id.born_ns));
  Name name;
  name.id = id;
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
  FileLock lock(fd, name.id);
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
  auto now = identify(path);
  return now.has_value() && now->linked && now->same_file(id_);
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), id_(other.id_) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    id_ = other.id_;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace pagewick_core::platform
