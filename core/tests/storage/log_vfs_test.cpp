#include "pagewick_core/storage/log_vfs.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "pagewick_core/storage/db.h"
#include "storage_test_util.h"
#include "support/power_loss_vfs.h"
#include "support/temp_dir.h"

namespace pagewick_core::storage {
namespace {

using testing::must;
using testing::scalar_int;
using testing::scalar_text;

// Rows of `bytes` each, numbered from `first`, in the writer's open transaction.
void add_rows(Db& db, int first, int count, int bytes) {
  Stmt insert = must(db.prepare("INSERT INTO t (id, body) VALUES (?1, randomblob(?2))"));
  for (int i = first; i < first + count; ++i) {
    insert.bind(1, i).bind(2, bytes);
    must(insert.run());
    insert.reset();
  }
}

// What a reader on a connection of its own sees of table t.
struct Seen {
  std::int64_t rows = 0;
  std::int64_t bytes = 0;
  std::string check;
  bool operator==(const Seen&) const = default;
};
void PrintTo(const Seen& s, std::ostream* out) {
  *out << s.rows << " rows, " << s.bytes << " bytes, check " << s.check;
}
Seen seen(Db& db) {
  return {scalar_int(db, "SELECT count(*) FROM t"), scalar_int(db, "SELECT total(length(body)) FROM t"),
          scalar_text(db, "PRAGMA quick_check")};
}

// A writer's commits of every size, and the log starting again: a reader on
// another connection sees each one whole as soon as it commits, and nothing
// of a transaction still open, whose pages the writer may have put into the
// log already (a cache too small for it) and reads back from there.
TEST(LogWrites, ReadersSeeEachCommitWholeAtOnce) {
  ASSERT_NE(log_vfs::name(), nullptr);
  pagewick_test::TempDir dir;
  const auto path = dir.crawl_file();
  Db writer = must(open_rw(path));
  must(writer.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB)"));
  Db reader = must(open_ro(path));
  struct Case {
    const char* name;
    int rows;
    int bytes;
    int cache_pages;  // the writer's cache while it writes them
    bool copy_first;  // the log copied into the file before: it starts again
  };
  const std::vector<Case> cases = {
      {"one small row", 1, 10, 2000, false},
      {"a few pages", 20, 3000, 2000, false},
      {"more than the writes held", 400, 6000, 2000, false},
      {"a transaction larger than the cache", 600, 6000, 50, false},
      {"after the log started again", 300, 5000, 2000, true},
      {"a large one after a restart", 500, 7000, 50, true},
  };
  int next = 1;
  Seen want{0, 0, "ok"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    must(writer.exec("PRAGMA cache_size = " + std::to_string(c.cache_pages)));
    if (c.copy_first) must(writer.exec("PRAGMA wal_checkpoint(PASSIVE)"));
    must(writer.exec("BEGIN"));
    add_rows(writer, next, c.rows, c.bytes);
    // Read back inside the transaction: pages it spilled into the log.
    EXPECT_EQ(scalar_int(writer, "SELECT count(*) FROM t"), next - 1 + c.rows);
    EXPECT_EQ(scalar_text(writer, "PRAGMA quick_check"), "ok");
    EXPECT_EQ(seen(reader), want);
    must(writer.exec("COMMIT"));
    next += c.rows;
    want.rows += c.rows;
    want.bytes += std::int64_t{c.rows} * c.bytes;
    EXPECT_EQ(seen(reader), want);
  }
}

// Commits of every number of frames, one more page each time: wherever the
// held writes fill up (around the commit frame's header, its page, or
// between frames), a reader on its own connection reads each commit's last
// pages as written, and a copy of the log into the file leaves it whole.
TEST(LogWrites, EveryCommitSizeReachesTheFileWhole) {
  pagewick_test::TempDir dir;
  const auto path = dir.crawl_file();
  Db writer = must(open_rw(path));
  must(writer.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB)"));
  Db reader = must(open_ro(path));
  Db copier = must(open_rw_existing(path));
  for (int pages = 0; pages <= 48; ++pages) {
    SCOPED_TRACE(pages);
    // A row of `pages` overflow pages: a commit of about pages + 2 frames.
    must(writer.exec("INSERT INTO t (id, body) VALUES (" + std::to_string(pages + 1) + ", randomblob(" +
                     std::to_string(pages * 8000 + 100) + "))"));
    const std::string row = "SELECT hex(body) FROM t WHERE id = " + std::to_string(pages + 1);
    // Not EXPECT_EQ: a failure would print both rows' hundreds of KB.
    EXPECT_TRUE(scalar_text(reader, row) == scalar_text(writer, row));
    if (pages % 7 == 6) {
      must(copier.exec("PRAGMA wal_checkpoint(PASSIVE)"));
      EXPECT_EQ(scalar_text(reader, "PRAGMA quick_check"), "ok");
    }
  }
  must(copier.exec("PRAGMA wal_checkpoint(PASSIVE)"));
  EXPECT_EQ(scalar_text(copier, "PRAGMA integrity_check"), "ok");
}

// A transaction rolled back after its pages went into the log (a small
// cache), then another connection's commit written where those pages were:
// whatever the first connection does next, up to its close, leaves the
// other's commit as written.
TEST(LogWrites, ARolledBackTransactionLeavesTheNextWritersCommitAlone) {
  pagewick_test::TempDir dir;
  const auto path = dir.crawl_file();
  std::optional<Db> first(must(open_rw(path)));
  must(first->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB)"));
  add_rows(*first, 1, 10, 3000);
  // Copied into the file: the rollback reads its pages back from there, not
  // from the log.
  must(first->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  must(first->exec("PRAGMA cache_size = 20"));
  must(first->exec("BEGIN"));
  add_rows(*first, 100, 300, 3000);
  must(first->exec("ROLLBACK"));
  {
    Db second = must(open_rw_existing(path));
    must(second.exec("BEGIN"));
    add_rows(second, 1000, 500, 3000);
    must(second.exec("COMMIT"));
  }
  EXPECT_EQ(scalar_int(*first, "SELECT count(*) FROM t"), 510);
  first.reset();
  Db reader = must(open_ro(path));
  EXPECT_EQ(scalar_text(reader, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar_int(reader, "SELECT count(*) FROM t"), 510);
  EXPECT_EQ(scalar_int(reader, "SELECT total(length(body)) FROM t"), 510 * 3000);
}

// Each frame of the log is two writes for SQLite, its header and its page;
// a commit of about 450 pages reaches the file in writes of many frames
// each. A file opened on the default VFS makes two writes a frame.
TEST(LogWrites, ACommitReachesTheFileInFewWrites) {
  pagewick_test::TempDir dir;
  const auto path = dir.crawl_file();
  // Under the writer's connection, which it counts the writes of.
  pagewick_test::PowerLossVfs counting({});
  Db writer = must(open_rw(path));
  must(writer.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB)"));
  must(writer.exec("BEGIN"));
  add_rows(writer, 1, 500, 7000);
  const std::uint64_t before = counting.events();
  const std::uintmax_t log_before = std::filesystem::file_size(path.string() + "-wal");
  must(writer.exec("COMMIT"));
  const std::uint64_t writes = counting.events() - before;
  const std::uintmax_t frames = (std::filesystem::file_size(path.string() + "-wal") - log_before) / (24 + 8192);
  EXPECT_GE(frames, 400u);
  EXPECT_LE(writes * 8, frames);
  Db reader = must(open_ro(path));
  EXPECT_EQ(scalar_int(reader, "SELECT count(*) FROM t"), 500);
}

// A writer killed inside a transaction, its frames partly held: the file
// opens whole, with every commit before and nothing of that transaction.
TEST(LogWrites, AWriterKilledMidTransactionLosesOnlyThatTransaction) {
  pagewick_test::TempDir dir;
  const auto path = dir.crawl_file();
  {
    Db writer = must(open_rw(path));
    must(writer.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB)"));
  }
  for (int spill : {0, 1}) {
    SCOPED_TRACE(spill ? "its pages partly in the log" : "its pages in the cache");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto db = open_rw(path);
      if (!db.has_value()) _exit(2);
      (void)db->exec("PRAGMA cache_size = " + std::string(spill ? "20" : "2000"));
      (void)db->exec("BEGIN");
      add_rows(*db, 1000 * (spill + 1), 100, 3000);
      if (!db->exec("COMMIT").has_value()) _exit(3);
      (void)db->exec("BEGIN");
      add_rows(*db, 1000 * (spill + 1) + 100, 300, 3000);
      _exit(0);  // no rollback, no close: as a kill would leave it
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    Db reader = must(open_rw(path));
    EXPECT_EQ(scalar_text(reader, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(scalar_int(reader, "SELECT count(*) FROM t"), 100 * (spill + 1));
  }
}

// The writer's commit in a transaction whose pages went into the log and
// were changed again there (a small cache): SQLite then writes the log's
// frame headers anew once all the frames are in. The writer dies at each
// of the commit's writes in turn: whatever a reader on another connection
// saw right then, the files left behind open with.
TEST(LogWrites, WhatAReaderSawOfACommitSurvivesTheWriterDyingThen) {
  // Before the transaction, and its commit: the same writes at each run.
  const auto write_all = [](Db& writer) {
    must(writer.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB)"));
    add_rows(writer, 1, 10, 3000);
    must(writer.exec("PRAGMA cache_size = 20"));
    must(writer.exec("BEGIN"));
    add_rows(writer, 100, 200, 3000);
    must(writer.exec("UPDATE t SET body = randomblob(3000) WHERE id % 4 = 0"));
  };
  std::uint64_t commit_first = 0;
  std::uint64_t commit_last = 0;
  {
    pagewick_test::TempDir dir;
    const auto path = dir.crawl_file();
    pagewick_test::PowerLossVfs counting({});
    Db writer = must(open_rw(path));
    write_all(writer);
    commit_first = counting.events() + 1;
    must(writer.exec("COMMIT"));
    commit_last = counting.events();
  }
  ASSERT_LT(commit_first, commit_last);
  for (std::uint64_t cut = commit_first; cut <= commit_last; ++cut) {
    SCOPED_TRACE(cut - commit_first);
    pagewick_test::TempDir dir;
    const auto path = dir.crawl_file();
    const auto left = dir.crawl_file("left");
    Seen saw;
    {
      pagewick_test::PowerLossVfs dying({.cut_at = cut});
      Db writer = must(open_rw(path));
      write_all(writer);
      Db reader = must(open_ro(path));
      (void)writer.exec("COMMIT");  // fails where the write that fails is the commit's own
      saw = seen(reader);
      // What the process leaves behind, were it killed now.
      std::filesystem::copy_file(path, left);
      std::filesystem::copy_file(path.string() + "-wal", left.string() + "-wal");
    }
    Db after = must(open_rw(left));
    EXPECT_EQ(seen(after), saw);
  }
}

}  // namespace
}  // namespace pagewick_core::storage
