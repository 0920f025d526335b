#pragma once
// A SQLite VFS for tests that simulates losing power: it wraps the default
// VFS and, while installed, becomes the default of the process, so the real
// writer, readers, audit and migrations go through it unchanged.
//
// It counts every write, truncate and sync that reaches a file (events).
// Writes reach the real file at once, as they reach the OS page cache; what
// a file holds as of its last sync is its durable image. At the chosen cut
// event the power goes: that event and every later one fail with an I/O
// error and change nothing, as if the process had died there. Once every
// connection is closed, power_cut() puts every file back to its durable
// image (optionally with the last write torn: a prefix of it landed, cut
// within its last 512-byte sector) and removes the shared-memory files, so
// the test reopens what a machine would find after the reboot.
//
// Directory entries are taken as durable (a file created or deleted stays
// so); only file contents are lost.
//
// Thread-safe: SQLite calls it from every connection's thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3_vfs;

namespace pagewick_test {

class PowerLossVfs {
 public:
  struct Options {
    std::uint64_t cut_at = 0;  // the event at which the power goes; 0: never
    bool tear_last_write = false;
    std::uint64_t seed = 1;    // where a torn write is cut
  };

  // Registers the VFS as the process default. One at a time.
  explicit PowerLossVfs(Options options);
  // Unregisters it; the earlier default is the default again.
  ~PowerLossVfs();
  PowerLossVfs(const PowerLossVfs&) = delete;
  PowerLossVfs& operator=(const PowerLossVfs&) = delete;

  // Events so far (writes, truncates, syncs).
  std::uint64_t events() const;
  // Whether the cut was reached.
  bool cut() const;
  // Events that were syncs.
  std::uint64_t syncs() const;

  // Writes what a power cut now would leave of the database `db` (and its
  // write-ahead log) to `to` (and "<to>-wal"), while connections stay open.
  void copy_durable(const std::filesystem::path& db, const std::filesystem::path& to) const;

  // Puts every file the VFS wrote back to its durable image. Call only when
  // no connection is open. Returns how many files lost writes.
  std::size_t power_cut();

  struct Impl;  // the state SQLite's callbacks reach

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pagewick_test
