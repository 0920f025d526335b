#pragma once
// A SQLite VFS over the process's default one that gathers the writes of a
// write-ahead log into few large ones. SQLite writes each frame of the log
// as two calls, its 24-byte header and its page: a commit of a thousand
// pages made two thousand system calls (about 9 us a frame on this kind of
// virtual machine, against under 2 us in writes of a hundred kilobytes).
//
// Invariants:
// 1. A commit's frames all reach the file (the OS) in the write of its
//    commit frame, before SQLite makes the commit visible to readers in
//    the shared index: a reader on its own connection never reads a frame
//    that is still held here. An error of that write is the commit's.
// 2. Writes are held only while they continue each other; any other write,
//    read, size, truncation, sync or file control of the log, and its
//    close, first writes what is held, in order.
// 3. What a transaction that ends without committing left held (its pages
//    spilled into the log, then rolled back) is written as its connection
//    lets go of the log's locks, before another connection may write
//    there; a log whose connection's database file is not known holds
//    nothing.
// 4. Only the log's writes are held; every other file, and everything else
//    of the log, goes to the underlying VFS (the default one when the file
//    was opened) as it came.
// A crash loses at most frames of a transaction not yet committed, which
// the log's recovery ignores as it does a transaction cut short.
//
// Thread-safety: registration is; each file is used by its connection's
// thread only, as SQLite uses files.

namespace pagewick_core::storage::log_vfs {

// The VFS's name for sqlite3_open_v2, registered on first use (never as the
// default); null when SQLite could not register it, and connections are
// then opened on the default VFS.
const char* name();

}  // namespace pagewick_core::storage::log_vfs
