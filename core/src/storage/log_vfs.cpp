#include "pagewick_core/storage/log_vfs.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

namespace pagewick_core::storage::log_vfs {

namespace {

// The log's layout: a 32-byte header (the page size at bytes 8 to 11),
// then frames of a 24-byte header (the file's size in pages after the
// commit at bytes 4 to 7, zero for a frame that commits nothing) and a page.
constexpr std::int64_t kLogHeaderBytes = 32;
constexpr std::int64_t kFrameHeaderBytes = 24;
// Held writes: fourteen frames of 8 KB in each write. SQLite's own VFS
// takes no write of 128 KB or more (it keeps a write's size in 17 bits).
constexpr std::int64_t kHeldBytes = 120 << 10;

std::uint32_t big_endian32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// 0 when the bytes do not name a page size SQLite can have.
std::int64_t page_size_of(const unsigned char* header) {
  const std::uint32_t size = big_endian32(header + 8);
  if (size < 512 || size > 65536 || (size & (size - 1)) != 0) return 0;
  return size;
}

sqlite3_vfs g_vfs{};
sqlite3_io_methods g_methods[3]{};  // one per version of the underlying file's methods

// The default VFS now, under this one: what a file is opened on, and what
// the VFS's own calls go to.
sqlite3_vfs* under() {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  return vfs == &g_vfs ? static_cast<sqlite3_vfs*>(g_vfs.pAppData) : vfs;
}

struct File {
  sqlite3_file base;
  sqlite3_file* real = nullptr;  // allocated by us, opened by the underlying VFS
  bool is_log = false;
  // A connection's database file and its log, each the other's while both
  // are open (used by that connection's thread only).
  File* log = nullptr;
  File* db = nullptr;
  const char* name = nullptr;  // a database file's, as registered in open_databases()
  std::int64_t page_bytes = 0;   // the log's page size; 0 while unknown: nothing is held
  std::unique_ptr<unsigned char[]> held;
  std::int64_t held_at = 0;      // the file offset of held[0]
  std::int64_t held_bytes = 0;
  std::int64_t commit_end = -1;  // where the held commit frame ends; -1: none held
  // The end of the furthest write since the log started again or the
  // connection last let go of its write lock: where a write that extends
  // the log begins.
  std::int64_t appended_end = 0;

  const sqlite3_io_methods& m() const { return *real->pMethods; }

  // Writes what is held (invariant 2). What failed to land is dropped: it
  // belongs to the write that now fails, and SQLite undoes that write's
  // transaction.
  int write_held() {
    if (held_bytes == 0) return SQLITE_OK;
    const int rc = m().xWrite(real, held.get(), static_cast<int>(held_bytes), held_at);
    landed(rc, held_at + held_bytes);
    held_bytes = 0;
    return rc;
  }

  // The file holds what was written up to `end` (or the write failed, and
  // its transaction with it). A commit frame ending further on still waits
  // for its page: a flush between its header and its page (the held bytes
  // full) must not let that page stay held once SQLite publishes the commit.
  void landed(int rc, std::int64_t end) {
    if (rc != SQLITE_OK || commit_end <= end) commit_end = -1;
  }

  int write_through(const void* data, int n, std::int64_t offset) {
    const int rc = m().xWrite(real, data, n, offset);
    landed(rc, offset + n);
    return rc;
  }

  // A frame header at `offset` that ends a commit: its frame must land at
  // once (invariant 1).
  void note_frame(const unsigned char* data, int n, std::int64_t offset) {
    if (page_bytes == 0 || n < kFrameHeaderBytes || offset < kLogHeaderBytes) return;
    if ((offset - kLogHeaderBytes) % (kFrameHeaderBytes + page_bytes) != 0) return;
    if (big_endian32(data + 4) != 0) commit_end = offset + kFrameHeaderBytes + page_bytes;
  }

  int write(const void* data, int n, std::int64_t offset) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (offset == 0 && n >= kLogHeaderBytes) {
      // The log starts again: its header says the page size of its frames.
      if (const int rc = write_held(); rc != SQLITE_OK) return rc;
      page_bytes = page_size_of(bytes);
      commit_end = -1;
      appended_end = n;
      return m().xWrite(real, data, n, offset);
    }
    // Held only while the log's connection tells when its transactions end,
    // and only what extends the log. SQLite writes again over frames it has
    // written (a page changed again, then every later frame header's
    // checksum, the commit frame's last, once its page is in; a savepoint's
    // frames undone): no page follows such a header, and it would stay held
    // after SQLite published the commit, which recovery then would not find.
    const bool extends = offset >= appended_end;
    if (offset + n > appended_end) appended_end = offset + n;
    if (page_bytes == 0 || n > kHeldBytes || db == nullptr || !extends) {
      if (const int rc = write_held(); rc != SQLITE_OK) return rc;
      return write_through(data, n, offset);
    }
    if (held_bytes > 0 && (offset != held_at + held_bytes || held_bytes + n > kHeldBytes)) {
      if (const int rc = write_held(); rc != SQLITE_OK) return rc;
    }
    if (!held) {
      held.reset(new (std::nothrow) unsigned char[kHeldBytes]);
      if (!held) return write_through(data, n, offset);
    }
    if (held_bytes == 0) held_at = offset;
    std::memcpy(held.get() + held_bytes, data, static_cast<std::size_t>(n));
    held_bytes += n;
    note_frame(bytes, n, offset);
    if (commit_end >= 0 && held_at + held_bytes >= commit_end) return write_held();
    return SQLITE_OK;
  }
};

File* file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

// The log's calls that read or change it beyond the held writes see them
// first (invariant 2).
int settle(sqlite3_file* f) { return file(f)->is_log ? file(f)->write_held() : SQLITE_OK; }

// The open database files by the name SQLite opened them with: a pointer
// its log's name leads back to (sqlite3_filename_database), one per
// connection.
struct OpenDatabases {
  std::mutex lock;
  std::unordered_map<const char*, File*> by_name;
};
OpenDatabases& open_databases() {
  static auto* open = new OpenDatabases;  // lives as long as the process: files close until its end
  return *open;
}

int x_close(sqlite3_file* f) {
  File* p = file(f);
  (void)settle(f);
  if (p->is_log) {
    if (p->db != nullptr) p->db->log = nullptr;
  } else if (p->name != nullptr) {
    if (p->log != nullptr) {
      (void)p->log->write_held();
      p->log->db = nullptr;
    }
    std::lock_guard hold(open_databases().lock);
    open_databases().by_name.erase(p->name);
  }
  const int rc = p->m().xClose(p->real);
  sqlite3_free(p->real);
  p->~File();
  return rc;
}
int x_read(sqlite3_file* f, void* out, int n, sqlite3_int64 offset) {
  if (const int rc = settle(f); rc != SQLITE_OK) return rc;
  return file(f)->m().xRead(file(f)->real, out, n, offset);
}
int x_write(sqlite3_file* f, const void* data, int n, sqlite3_int64 offset) {
  File* p = file(f);
  if (!p->is_log) return p->m().xWrite(p->real, data, n, offset);
  return p->write(data, n, offset);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (const int rc = settle(f); rc != SQLITE_OK) return rc;
  return file(f)->m().xTruncate(file(f)->real, size);
}
int x_sync(sqlite3_file* f, int flags) {
  if (const int rc = settle(f); rc != SQLITE_OK) return rc;
  return file(f)->m().xSync(file(f)->real, flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  if (const int rc = settle(f); rc != SQLITE_OK) return rc;
  return file(f)->m().xFileSize(file(f)->real, size);
}
int x_lock(sqlite3_file* f, int level) { return file(f)->m().xLock(file(f)->real, level); }
int x_unlock(sqlite3_file* f, int level) { return file(f)->m().xUnlock(file(f)->real, level); }
int x_check_reserved(sqlite3_file* f, int* out) { return file(f)->m().xCheckReservedLock(file(f)->real, out); }
int x_file_control(sqlite3_file* f, int op, void* arg) {
  if (const int rc = settle(f); rc != SQLITE_OK) return rc;
  return file(f)->m().xFileControl(file(f)->real, op, arg);
}
int x_sector_size(sqlite3_file* f) { return file(f)->m().xSectorSize(file(f)->real); }
int x_device(sqlite3_file* f) { return file(f)->m().xDeviceCharacteristics(file(f)->real); }
int x_shm_map(sqlite3_file* f, int page, int page_bytes, int extend, void volatile** out) {
  return file(f)->m().xShmMap(file(f)->real, page, page_bytes, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  // A transaction's end, its commit's frames written already: what its log
  // still holds are frames of a transaction rolled back, whose place in the
  // log the next writer, on any connection, takes. Written now, while this
  // connection still has the log to itself, as SQLite would have written
  // them, not later over the next writer's frames.
  // The lock is let go of whether or not they land: SQLite takes no error
  // from an unlock, and a lock kept would stop every writer of the file.
  if (File* log = file(f)->log; log != nullptr && (flags & SQLITE_SHM_UNLOCK) != 0) {
    const int written = log->write_held();
    // The write lock's release (its slot is the first): the next
    // transaction's frames, on whichever connection, extend the log from
    // wherever it then ends.
    if (offset == 0) log->appended_end = 0;
    const int rc = file(f)->m().xShmLock(file(f)->real, offset, n, flags);
    return written != SQLITE_OK ? written : rc;
  }
  return file(f)->m().xShmLock(file(f)->real, offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { file(f)->m().xShmBarrier(file(f)->real); }
int x_shm_unmap(sqlite3_file* f, int remove) { return file(f)->m().xShmUnmap(file(f)->real, remove); }
int x_fetch(sqlite3_file* f, sqlite3_int64 offset, int n, void** out) {
  return file(f)->m().xFetch(file(f)->real, offset, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  return file(f)->m().xUnfetch(file(f)->real, offset, page);
}

int v_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  f->pMethods = nullptr;
  sqlite3_vfs* vfs = under();
  auto* real = static_cast<sqlite3_file*>(sqlite3_malloc(vfs->szOsFile));
  if (real == nullptr) return SQLITE_NOMEM;
  std::memset(real, 0, static_cast<std::size_t>(vfs->szOsFile));
  const int rc = vfs->xOpen(vfs, name, real, flags, out_flags);
  if (rc != SQLITE_OK || real->pMethods == nullptr) {
    if (real->pMethods != nullptr) real->pMethods->xClose(real);
    sqlite3_free(real);
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  File* p = new (f) File;
  p->real = real;
  p->is_log = (flags & SQLITE_OPEN_WAL) != 0;
  if (p->is_log) {
    // A log that already holds frames says their page size in its header;
    // one that does not is given it when its header is written.
    sqlite3_int64 size = 0;
    unsigned char header[kLogHeaderBytes];
    if (p->m().xFileSize(real, &size) == SQLITE_OK && size >= kLogHeaderBytes &&
        p->m().xRead(real, header, kLogHeaderBytes, 0) == SQLITE_OK) {
      p->page_bytes = page_size_of(header);
    }
    if (name != nullptr) {
      std::lock_guard hold(open_databases().lock);
      auto it = open_databases().by_name.find(sqlite3_filename_database(name));
      if (it != open_databases().by_name.end() && it->second->log == nullptr) {
        p->db = it->second;
        p->db->log = p;
      }
    }
  } else if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr) {
    p->name = name;
    std::lock_guard hold(open_databases().lock);
    open_databases().by_name.insert_or_assign(name, p);
  }
  const int version = real->pMethods->iVersion;
  f->pMethods = &g_methods[version >= 3 ? 2 : version <= 1 ? 0 : 1];
  return SQLITE_OK;
}
int v_delete(sqlite3_vfs*, const char* name, int sync_dir) { return under()->xDelete(under(), name, sync_dir); }
int v_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return under()->xAccess(under(), name, flags, out);
}
int v_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return under()->xFullPathname(under(), name, n, out);
}
void* v_dlopen(sqlite3_vfs*, const char* name) { return under()->xDlOpen(under(), name); }
void v_dlerror(sqlite3_vfs*, int n, char* out) { under()->xDlError(under(), n, out); }
void (*v_dlsym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return under()->xDlSym(under(), handle, symbol);
}
void v_dlclose(sqlite3_vfs*, void* handle) { under()->xDlClose(under(), handle); }
int v_randomness(sqlite3_vfs*, int n, char* out) { return under()->xRandomness(under(), n, out); }
int v_sleep(sqlite3_vfs*, int us) { return under()->xSleep(under(), us); }
int v_current_time(sqlite3_vfs*, double* out) { return under()->xCurrentTime(under(), out); }
int v_last_error(sqlite3_vfs*, int n, char* out) { return under()->xGetLastError(under(), n, out); }
int v_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  sqlite3_vfs* vfs = under();
  if (vfs->iVersion >= 2 && vfs->xCurrentTimeInt64 != nullptr) return vfs->xCurrentTimeInt64(vfs, out);
  double days = 0;
  const int rc = vfs->xCurrentTime(vfs, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

const char* register_vfs() {
  if (sqlite3_initialize() != SQLITE_OK) return nullptr;
  sqlite3_vfs* first = sqlite3_vfs_find(nullptr);
  if (first == nullptr) return nullptr;
  for (int version = 1; version <= 3; ++version) {
    sqlite3_io_methods& m = g_methods[version - 1];
    m.iVersion = version;
    m.xClose = x_close;
    m.xRead = x_read;
    m.xWrite = x_write;
    m.xTruncate = x_truncate;
    m.xSync = x_sync;
    m.xFileSize = x_file_size;
    m.xLock = x_lock;
    m.xUnlock = x_unlock;
    m.xCheckReservedLock = x_check_reserved;
    m.xFileControl = x_file_control;
    m.xSectorSize = x_sector_size;
    m.xDeviceCharacteristics = x_device;
    if (version >= 2) {
      m.xShmMap = x_shm_map;
      m.xShmLock = x_shm_lock;
      m.xShmBarrier = x_shm_barrier;
      m.xShmUnmap = x_shm_unmap;
    }
    if (version >= 3) {
      m.xFetch = x_fetch;
      m.xUnfetch = x_unfetch;
    }
  }
  g_vfs.iVersion = 2;
  g_vfs.szOsFile = static_cast<int>(sizeof(File));
  g_vfs.mxPathname = first->mxPathname;
  g_vfs.zName = "pagewick-log";
  g_vfs.pAppData = first;  // what under() falls back to should this VFS ever become the default
  g_vfs.xOpen = v_open;
  g_vfs.xDelete = v_delete;
  g_vfs.xAccess = v_access;
  g_vfs.xFullPathname = v_full_pathname;
  g_vfs.xDlOpen = v_dlopen;
  g_vfs.xDlError = v_dlerror;
  g_vfs.xDlSym = v_dlsym;
  g_vfs.xDlClose = v_dlclose;
  g_vfs.xRandomness = v_randomness;
  g_vfs.xSleep = v_sleep;
  g_vfs.xCurrentTime = v_current_time;
  g_vfs.xGetLastError = v_last_error;
  g_vfs.xCurrentTimeInt64 = v_current_time_int64;
  if (sqlite3_vfs_register(&g_vfs, 0) != SQLITE_OK) return nullptr;
  return g_vfs.zName;
}

}  // namespace

const char* name() {
  static const char* const registered = register_vfs();
  return registered;
}

}  // namespace pagewick_core::storage::log_vfs
