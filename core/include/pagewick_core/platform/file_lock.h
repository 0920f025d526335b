#pragma once
// A lock named after a file's identity (its device and inode), held by one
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
  FileLock(int fd, unsigned long long dev, unsigned long long ino) : fd_(fd), dev_(dev), ino_(ino) {}
  int fd_ = -1;
  unsigned long long dev_ = 0, ino_ = 0;  // the locked file's identity
};

}  // namespace pagewick_core::platform
