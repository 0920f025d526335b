#pragma once
// A lock named after a file's identity (its device, inode and birth time), held by one
// owner on the whole machine at a time and seen by every process: on Linux a
// datagram socket bound to that name in the abstract namespace. No
// descriptor of the file itself is opened: closing one would drop, for the
// whole process, the record locks SQLite holds on the file through its own.
// The lock goes with its owner, also when the process dies, and follows the
// file when it is renamed.
//
// Thread-safety: a FileLock is moved, not shared; the static functions may
// be called from any thread.

#include <cstdint>
#include <filesystem>

#include "pagewick_core/error.h"

namespace pagewick_core::platform {

// Which file a path names, as far as the file system tells it.
struct FileIdentity {
  unsigned long long dev = 0, ino = 0;
  std::int64_t born_s = 0;  // 0 where the file system keeps no birth time
  std::uint32_t born_ns = 0;
  bool linked = true;  // false once deleted
  bool same_file(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && born_s == o.born_s && born_ns == o.born_ns;
  }
};

class FileLock {
 public:
  // Takes the lock of the file at `path` without waiting. Errors: busy when
  // someone holds it, not_found when nothing is at the path, io otherwise.
  static Result<FileLock> try_acquire(const std::filesystem::path& path);
  // Whether anyone (this process or another) holds the lock of the file at
  // `path`; false when nothing is there. Takes nothing.
  static bool is_held(const std::filesystem::path& path);

  // Whether `path` still names the file whose lock this is: false once it
  // was deleted, or moved away and nothing or another file took its place.
  bool still_names(const std::filesystem::path& path) const;

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  FileLock(int fd, const FileIdentity& id) : fd_(fd), id_(id) {}
  int fd_ = -1;
  FileIdentity id_;  // the locked file's
};

}  // namespace pagewick_core::platform
