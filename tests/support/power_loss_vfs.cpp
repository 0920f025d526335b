/*
 * An SQLite VFS that wraps the default one and simulates a loss of power. Calls pass through to
 * the real files, while each named file also gets a durable image in memory and a list of writes
 * since its last sync; a sync moves the list into the image. Writes, truncates and syncs count as
 * events, and from event cut_at on they fail. power_cut() then rewrites the touched files from
 * their durable images, as a disk might hold them after the cut. One mutex guards this state
 * across all handles.
 */
#include "support/power_loss_vfs.h"

#include <sqlite3.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

namespace pagewick_test {

namespace {

// One write or truncate not yet covered by a sync.
struct Pending {
  bool truncate = false;
  std::int64_t offset = 0;  // the truncate's size
  // Empty for a truncate. Otherwise a copy of the data, since SQLite may reuse its buffer once
  // xWrite returns.
  std::string bytes;
};

// What the VFS knows of one file, shared by every handle on it (a sync on
// any handle makes the file's writes durable, as fsync does for the inode).
struct FileState {
  // The contents at the last sync, or as found on disk when the file was first opened.
  std::string durable;
  // In the order made: a later write may cover part of an earlier one.
  std::vector<Pending> pending;
  bool touched = false;  // written since the VFS knew it
};

void apply_pending(std::string& image, const Pending& p) {
  if (p.truncate) {
    // Cuts the image, or fills it with zeros when the new size is larger.
    image.resize(static_cast<std::size_t>(p.offset));
    return;
  }
  const auto end = static_cast<std::size_t>(p.offset) + p.bytes.size();
  // A write past the end leaves a gap of zeros. With an image of 10 bytes, 4 bytes at offset 12
  // grow it to 16, and bytes 10 and 11 read as zero.
  if (image.size() < end) image.resize(end, '\0');
  std::memcpy(image.data() + p.offset, p.bytes.data(), p.bytes.size());
}

std::string read_whole(const std::string& path) {
  // A file that cannot be opened gives an empty string, just as an empty file does.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct PlFile;

}  // namespace

struct PowerLossVfs::Impl {
  Options options;
  // SQLite keeps pointers to this table and to methods, so both live in the Impl on the heap,
  // whose address does not change.
  sqlite3_vfs vfs{};
  sqlite3_vfs* real = nullptr;
  sqlite3_io_methods methods{};

  mutable std::mutex mu;
  std::map<std::string, FileState> files;  // by full path; guarded by mu
  std::uint64_t events = 0;                 // guarded by mu
  std::uint64_t syncs = 0;                  // guarded by mu
  bool dead = false;                        // guarded by mu

  // Counts an event; false once the power is gone (this event included).
  bool count(bool is_sync) {
    // The caller holds mu. Counting goes on after the cut, so events and syncs include the calls
    // that failed.
    ++events;
    if (is_sync) ++syncs;
    // With cut_at = 3, events 1 and 2 go through and the third is the first to fail; 0 means no
    // cut.
    if (options.cut_at != 0 && events >= options.cut_at) dead = true;
    return !dead;
  }
};

namespace {

struct PlFile {
  // Must stay the first member: SQLite hands back a pointer to it, and pl() casts that to the
  // whole PlFile.
  sqlite3_file base;
  PowerLossVfs::Impl* owner;
  std::string path;   // empty for files without a name (temporary)
  sqlite3_file* real;  // follows this struct in the same allocation
};

PlFile* pl(sqlite3_file* f) { return reinterpret_cast<PlFile*>(f); }

int x_close(sqlite3_file* f) {
  int rc = pl(f)->real->pMethods ? pl(f)->real->pMethods->xClose(pl(f)->real) : SQLITE_OK;
  // v_open() built the string in memory that SQLite allocated and will free without running
  // destructors, so it is ended by hand.
  pl(f)->path.~basic_string();
  return rc;
}
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  // Reads see the real file, unsynced writes included, and still work after the cut.
  return pl(f)->real->pMethods->xRead(pl(f)->real, buf, n, off);
}
int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  PlFile* p = pl(f);
  // Held through the real write too, so that the order in pending is the order in which the writes
  // reach the file.
  std::lock_guard lock(p->owner->mu);
  if (!p->owner->count(false)) return SQLITE_IOERR_WRITE;
  // A file without a name counts its events, but has no path under which power_cut() could restore
  // it.
  if (!p->path.empty()) {
    FileState& st = p->owner->files[p->path];
    st.touched = true;
    st.pending.push_back({false, off, std::string(static_cast<const char*>(buf), static_cast<std::size_t>(n))});
  }
  return p->real->pMethods->xWrite(p->real, buf, n, off);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  PlFile* p = pl(f);
  std::lock_guard lock(p->owner->mu);
  if (!p->owner->count(false)) return SQLITE_IOERR_TRUNCATE;
  if (!p->path.empty()) {
    FileState& st = p->owner->files[p->path];
    st.touched = true;
    st.pending.push_back({true, size, {}});
  }
  return p->real->pMethods->xTruncate(p->real, size);
}
int x_sync(sqlite3_file* f, int flags) {
  PlFile* p = pl(f);
  std::lock_guard lock(p->owner->mu);
  // A sync that meets the cut makes nothing durable: the file's pending writes stay pending.
  if (!p->owner->count(true)) return SQLITE_IOERR_FSYNC;
  int rc = p->real->pMethods->xSync(p->real, flags);
  // Only a sync that the real file reports as done moves the writes into the durable image.
  if (rc == SQLITE_OK && !p->path.empty()) {
    FileState& st = p->owner->files[p->path];
    for (const Pending& w : st.pending) apply_pending(st.durable, w);
    st.pending.clear();
  }
  return rc;
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return pl(f)->real->pMethods->xFileSize(pl(f)->real, size); }
int x_lock(sqlite3_file* f, int level) { return pl(f)->real->pMethods->xLock(pl(f)->real, level); }
int x_unlock(sqlite3_file* f, int level) { return pl(f)->real->pMethods->xUnlock(pl(f)->real, level); }
int x_check_reserved(sqlite3_file* f, int* out) {
  return pl(f)->real->pMethods->xCheckReservedLock(pl(f)->real, out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  // A size hint or chunk growth writes zeros the VFS would not see: refused,
  // so every byte that lands goes through x_write.
  if (op == SQLITE_FCNTL_SIZE_HINT || op == SQLITE_FCNTL_CHUNK_SIZE) return SQLITE_OK;
  return pl(f)->real->pMethods->xFileControl(pl(f)->real, op, arg);
}
int x_sector_size(sqlite3_file* f) { return pl(f)->real->pMethods->xSectorSize(pl(f)->real); }
int x_device(sqlite3_file* f) { return pl(f)->real->pMethods->xDeviceCharacteristics(pl(f)->real); }
int x_shm_map(sqlite3_file* f, int pg, int pgsz, int extend, void volatile** out) {
  // Shared memory is neither counted nor recorded. It holds the WAL index, which SQLite can
  // rebuild from the WAL, so power_cut() deletes the file instead of restoring it.
  return pl(f)->real->pMethods->xShmMap(pl(f)->real, pg, pgsz, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return pl(f)->real->pMethods->xShmLock(pl(f)->real, offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { pl(f)->real->pMethods->xShmBarrier(pl(f)->real); }
int x_shm_unmap(sqlite3_file* f, int del) { return pl(f)->real->pMethods->xShmUnmap(pl(f)->real, del); }
// Memory-mapped reads of the real file see what the OS has, as they would.
int x_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return pl(f)->real->pMethods->xFetch(pl(f)->real, off, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return pl(f)->real->pMethods->xUnfetch(pl(f)->real, off, p);
}

PowerLossVfs::Impl* impl_of(sqlite3_vfs* vfs) { return static_cast<PowerLossVfs::Impl*>(vfs->pAppData); }

int v_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  PowerLossVfs::Impl* impl = impl_of(vfs);
  PlFile* p = pl(f);
  p->owner = impl;
  // SQLite allocates szOsFile bytes for each handle, which the constructor sets to a PlFile plus
  // the real VFS's own handle; that one starts right behind.
  p->real = reinterpret_cast<sqlite3_file*>(p + 1);
  new (&p->path) std::string(name ? name : "");
  p->real->pMethods = nullptr;
  // SQLite calls xClose only on a handle whose pMethods is set. It stays null until the open has
  // succeeded, so the failure path below has to clean up itself.
  f->pMethods = nullptr;
  int rc = impl->real->xOpen(impl->real, name, p->real, flags, out_flags);
  if (rc != SQLITE_OK || p->real->pMethods == nullptr) {
    if (p->real->pMethods) p->real->pMethods->xClose(p->real);
    p->path.~basic_string();
    return rc;
  }
  if (!p->path.empty()) {
    std::lock_guard lock(impl->mu);
    // Only the first open takes the disk's contents as durable. Reading them again at a later open
    // would count unsynced writes as safe.
    if (!impl->files.count(p->path)) impl->files[p->path].durable = read_whole(p->path);
  }
  f->pMethods = &impl->methods;
  return SQLITE_OK;
}
int v_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  PowerLossVfs::Impl* impl = impl_of(vfs);
  {
    std::lock_guard lock(impl->mu);
    // A delete fails after the cut, but is not counted as an event itself. Before the cut it is
    // taken as durable at once: with its entry gone, power_cut() will not bring the file back.
    if (impl->dead) return SQLITE_IOERR_DELETE;
    impl->files.erase(name);
  }
  return impl->real->xDelete(impl->real, name, sync_dir);
}
int v_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return impl_of(vfs)->real->xAccess(impl_of(vfs)->real, name, flags, out);
}
int v_full_pathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return impl_of(vfs)->real->xFullPathname(impl_of(vfs)->real, name, n, out);
}
void* v_dlopen(sqlite3_vfs* vfs, const char* name) { return impl_of(vfs)->real->xDlOpen(impl_of(vfs)->real, name); }
void v_dlerror(sqlite3_vfs* vfs, int n, char* out) { impl_of(vfs)->real->xDlError(impl_of(vfs)->real, n, out); }
void (*v_dlsym(sqlite3_vfs* vfs, void* h, const char* sym))(void) {
  return impl_of(vfs)->real->xDlSym(impl_of(vfs)->real, h, sym);
}
void v_dlclose(sqlite3_vfs* vfs, void* h) { impl_of(vfs)->real->xDlClose(impl_of(vfs)->real, h); }
int v_randomness(sqlite3_vfs* vfs, int n, char* out) {
  return impl_of(vfs)->real->xRandomness(impl_of(vfs)->real, n, out);
}
int v_sleep(sqlite3_vfs* vfs, int us) { return impl_of(vfs)->real->xSleep(impl_of(vfs)->real, us); }
int v_current_time(sqlite3_vfs* vfs, double* out) {
  return impl_of(vfs)->real->xCurrentTime(impl_of(vfs)->real, out);
}
int v_last_error(sqlite3_vfs* vfs, int n, char* out) {
  return impl_of(vfs)->real->xGetLastError(impl_of(vfs)->real, n, out);
}
int v_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return impl_of(vfs)->real->xCurrentTimeInt64(impl_of(vfs)->real, out);
}

}  // namespace

PowerLossVfs::PowerLossVfs(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  sqlite3_initialize();
  // Must come before the registration below, after which the default VFS would be this one and
  // calls would go round in circles.
  impl_->real = sqlite3_vfs_find(nullptr);
  if (impl_->real == nullptr) throw std::runtime_error("no default SQLite VFS");
  sqlite3_io_methods& m = impl_->methods;
  // Version 3 tells SQLite that the shared memory methods (version 2) and xFetch and xUnfetch
  // (version 3) are there.
  m.iVersion = 3;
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
  m.xShmMap = x_shm_map;
  m.xShmLock = x_shm_lock;
  m.xShmBarrier = x_shm_barrier;
  m.xShmUnmap = x_shm_unmap;
  m.xFetch = x_fetch;
  m.xUnfetch = x_unfetch;

  sqlite3_vfs& v = impl_->vfs;
  // Version 2 ends with xCurrentTimeInt64; SQLite does not look for the system call methods of
  // version 3.
  v.iVersion = 2;
  v.szOsFile = static_cast<int>(sizeof(PlFile)) + impl_->real->szOsFile;
  v.mxPathname = impl_->real->mxPathname;
  v.zName = "pw-power-loss";
  v.pAppData = impl_.get();
  v.xOpen = v_open;
  v.xDelete = v_delete;
  v.xAccess = v_access;
  v.xFullPathname = v_full_pathname;
  v.xDlOpen = v_dlopen;
  v.xDlError = v_dlerror;
  v.xDlSym = v_dlsym;
  v.xDlClose = v_dlclose;
  v.xRandomness = v_randomness;
  v.xSleep = v_sleep;
  v.xCurrentTime = v_current_time;
  v.xGetLastError = v_last_error;
  v.xCurrentTimeInt64 = v_current_time_int64;
  // As the default, it serves connections opened from now on that name no VFS, so the code under
  // test needs no change.
  if (sqlite3_vfs_register(&v, /*makeDflt=*/1) != SQLITE_OK) throw std::runtime_error("registering the VFS");
}

PowerLossVfs::~PowerLossVfs() {
  // Connections opened through this VFS must be closed by now: their handles point to the method
  // table and the Impl, which go away with this object.
  sqlite3_vfs_unregister(&impl_->vfs);
  // The earlier default goes back to the head of the list.
  sqlite3_vfs_register(impl_->real, 1);
}

std::uint64_t PowerLossVfs::events() const {
  std::lock_guard lock(impl_->mu);
  return impl_->events;
}

std::uint64_t PowerLossVfs::syncs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->syncs;
}

bool PowerLossVfs::cut() const {
  std::lock_guard lock(impl_->mu);
  return impl_->dead;
}

namespace {

void write_whole(const std::string& path, const std::string& bytes) {
  // Truncates first, so that a shorter image leaves no tail of the old contents.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("writing " + path);
}

}  // namespace

void PowerLossVfs::copy_durable(const std::filesystem::path& db, const std::filesystem::path& to) const {
  std::lock_guard lock(impl_->mu);
  // The files are keyed by the full names SQLite passed to xOpen, so a relative db has to be made
  // absolute to find its entry.
  const std::string full = std::filesystem::absolute(db).lexically_normal().string();
  for (const char* suffix : {"", "-wal"}) {
    auto it = impl_->files.find(full + suffix);
    std::error_code ec;
    if (it != impl_->files.end()) {
      // A file opened through this VFS is written as of its last sync; one it has not seen is
      // copied from disk as it is, and one that does not exist is skipped.
      write_whole(to.string() + suffix, it->second.durable);
    } else if (std::filesystem::exists(full + suffix)) {
      std::filesystem::copy_file(full + suffix, to.string() + suffix, std::filesystem::copy_options::overwrite_existing);
    }
  }
}

std::size_t PowerLossVfs::power_cut() {
  std::lock_guard lock(impl_->mu);
  // Seeded anew on each call, so the same seed and the same writes tear at the same place.
  std::mt19937_64 rng(impl_->options.seed);
  std::size_t changed = 0;
  for (auto& [path, st] : impl_->files) {
    // Files that were only read are left as they are on disk.
    if (!st.touched) continue;
    // Adds 1 for a file that had unsynced writes. One that was fully synced is rewritten below but
    // not counted.
    changed += !st.pending.empty();
    std::string image = st.durable;
    // Of the pending writes at most the last one survives, in part; the earlier ones are lost. A
    // truncate has no bytes to tear.
    if (impl_->options.tear_last_write && !st.pending.empty() && !st.pending.back().truncate &&
        !st.pending.back().bytes.empty()) {
      // The last write landed up to a point inside its last sector.
      Pending torn = st.pending.back();
      const std::size_t size = torn.bytes.size();
      // For a write of 4096 bytes the last sector starts at 4095 / 512 * 512 = 3584, and keep
      // falls between 3584 and 4095, so at least the last byte is lost. For 100 bytes the sector
      // starts at 0, and keep may be 0.
      const std::size_t sector_start = (size - 1) / 512 * 512;
      const std::size_t keep = sector_start + rng() % (size - sector_start);
      torn.bytes.resize(keep);
      apply_pending(image, torn);
    }
    write_whole(path, image);
    // What is on disk now, torn part included, is the starting point for a further cut.
    st.durable = image;
    st.pending.clear();
    st.touched = false;
    std::error_code ec;
    // The index may describe WAL frames that the cut removed. It belongs to the database file,
    // hence the test on the name; ec lets a missing -shm pass.
    if (!path.ends_with("-wal") && !path.ends_with("-journal")) std::filesystem::remove(path + "-shm", ec);
  }
  // Power is back and no further cut is set. A connection left open from before could now write to
  // the restored files again.
  impl_->dead = false;
  impl_->options.cut_at = 0;
  return changed;
}

}  // namespace pagewick_test
