#include "pagewick_core/storage/db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "pagewick_core/crawler/fetcher.h"
#include "pagewick_core/storage/migrations.h"
#include "pagewick_core/storage/writer.h"
#include "storage_test_util.h"
#include "support/temp_dir.h"

namespace pagewick_core::storage {
namespace {

using ::testing::HasSubstr;
using testing::make_db;
using testing::must;
using testing::scalar_int;
using testing::scalar_text;

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Stored HTML as the fetcher compresses it.
std::string gzip(std::string_view data) { return must(crawler::fetcher::gzip(data)); }

TEST(Connections, ReadWriteAndReadOnlySettings) {
  pagewick_test::TempDir dir;
  auto path = dir.crawl_file();
  {
    Db rw = must(open_rw(path));
    struct Case {
      const char* pragma;
      const char* want;
    };
    const std::vector<Case> cases = {
        {"PRAGMA page_size", "8192"},     {"PRAGMA journal_mode", "wal"},
        {"PRAGMA synchronous", "1"},      {"PRAGMA cache_size", "-32000"},
        {"PRAGMA mmap_size", "0"},        {"PRAGMA temp_store", "1"},
        {"PRAGMA foreign_keys", "0"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.pragma);
      EXPECT_EQ(scalar_text(rw, c.pragma), c.want);
    }
    must(migrations::migrate(rw));
  }
  Db ro = must(open_ro(path));
  for (const char* pragma : {"PRAGMA cache_size", "PRAGMA mmap_size"}) {
    SCOPED_TRACE(pragma);
    EXPECT_NE(scalar_text(ro, pragma), "0");
  }
  EXPECT_EQ(scalar_text(ro, "PRAGMA temp_store"), "1");
  Status write = ro.exec("INSERT INTO crawl_meta VALUES ('k', 'v')");
  ASSERT_FALSE(write.has_value());
  EXPECT_THAT(write.error().chain(), HasSubstr("readonly"));
}

TEST(Connections, OpenForReadMigratesThenReadsOnly) {
  pagewick_test::TempDir dir;
  auto path = dir.crawl_file();
  {
    // A crawl file that names an older format.
    Db rw = must(open_rw(path));
    must(migrations::create_schema(rw));
    must(rw.exec("PRAGMA user_version = 0"));
  }
  Db ro = must(open_for_read(path));
  EXPECT_EQ(scalar_int(ro, "PRAGMA user_version"), migrations::kSupportedFormat);
  // 18 tables, the two contentless search indexes with three tables each
  // and the anchors' with four.
  EXPECT_EQ(scalar_int(ro, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), 31);
  EXPECT_TRUE(ro.is_read_only());
}

// Every way a file can be unusable gives a storage error that names it, and
// none of them creates, changes or crashes on the file.
TEST(Connections, UnusableFilesGiveErrorsNamingTheFile) {
  pagewick_test::TempDir dir;
  auto not_db = dir.path() / "notes.crawl";
  write_file(not_db, std::string(4096, 'x'));

  auto newer = dir.crawl_file("newer");
  make_db(newer, "PRAGMA user_version = " + std::to_string(migrations::kSupportedFormat + 1));

  auto foreign = dir.crawl_file("foreign");
  make_db(foreign, "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
  // A browser's history file has a urls table too, but no crawl metadata.
  auto history = dir.crawl_file("history");
  make_db(history, "CREATE TABLE urls (id INTEGER PRIMARY KEY, url TEXT, title TEXT)");

  // A crawl file whose schema page is overwritten.
  auto corrupt = dir.crawl_file("corrupt");
  {
    Db db = must(open_rw(corrupt));
    must(migrations::migrate(db));
    must(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  {
    std::string bytes = read_file(corrupt);
    for (std::size_t i = 100; i < 8192 && i < bytes.size(); ++i) bytes[i] = '\xA5';
    write_file(corrupt, bytes);
  }
  auto missing = dir.crawl_file("missing");

  const std::string newer_message =
      "this crawl was made by a newer version of Pagewick (file format " +
      std::to_string(migrations::kSupportedFormat + 1) + ", this build supports " +
      std::to_string(migrations::kSupportedFormat) + ") \u2014 please update";
  struct Case {
    const char* name;
    std::filesystem::path path;
    Result<Db> (*open)(const std::filesystem::path&);
    const char* message;
  };
  const std::vector<Case> cases = {
      {"not a database, read-write", not_db, open_rw, "file is not a database"},
      {"not a database, for reading", not_db, open_for_read, "not a crawl file"},
      {"newer format", newer, open_for_read, newer_message.c_str()},
      {"foreign database", foreign, open_for_read, "not a crawl file"},
      {"foreign urls table", history, open_for_read, "not a crawl file"},
      {"corrupt schema", corrupt, open_for_read, "malformed"},
      {"missing, read-only", missing, open_ro, "crawl file not found: "},
      {"missing, for reading", missing, open_for_read, "crawl file not found: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = std::filesystem::exists(c.path) ? read_file(c.path) : "";
    auto db = c.open(c.path);
    ASSERT_FALSE(db.has_value());
    EXPECT_THAT(db.error().chain(), HasSubstr(c.message));
    EXPECT_THAT(db.error().chain(), HasSubstr(c.path.string()));
    if (c.path == missing) {
      EXPECT_FALSE(std::filesystem::exists(c.path));
    } else if (c.path != corrupt) {
      EXPECT_EQ(read_file(c.path), before);
    }
  }
  // The refused files keep their version and their own tables only.
  Db n = must(open_rw(newer));
  EXPECT_EQ(scalar_int(n, "PRAGMA user_version"), migrations::kSupportedFormat + 1);
  EXPECT_EQ(scalar_int(n, "SELECT count(*) FROM sqlite_master"), 0);
  Db f = must(open_rw(foreign));
  EXPECT_EQ(scalar_text(f, "SELECT group_concat(name) FROM sqlite_master"), "notes");
}

TEST(Connections, PathWithNulByteIsRefused) {
  auto nul = open_rw(std::string("a\0b", 3));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().kind(), ErrorKind::storage);
  EXPECT_THAT(nul.error().chain(), HasSubstr("opening crawl file"));
  EXPECT_THAT(nul.error().chain(), HasSubstr("NUL"));
}

// What is not a regular file, and a path the system cannot take, is refused
// at once by every open (a FIFO would hang one for ever), and nothing at
// such a path changes.
TEST(Connections, OnlyRegularFilesAreOpened) {
  pagewick_test::TempDir dir;
  const auto fifo = dir.path() / "pipe.crawl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto folder = dir.path() / "folder.crawl";
  std::filesystem::create_directory(folder);
  const std::filesystem::path long_name = dir.path() / (std::string(300, 'n') + ".crawl");
  std::string long_path = dir.path().string();
  while (long_path.size() < 5000) long_path += "/sub";
  long_path += "/x.crawl";
  struct Case {
    const char* name;
    std::filesystem::path path;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"FIFO", fifo, "is a FIFO"},
      {"folder", folder, "is a folder"},
      {"device", "/dev/null", "is a device"},
      {"300-byte file name", long_name, "too long"},
      {"5,000-byte path", long_path, "too long"},
  };
  using Open = Result<Db> (*)(const std::filesystem::path&);
  const std::pair<const char*, Open> opens[] = {
      {"open_ro", open_ro}, {"open_for_read", open_for_read}, {"open_rw", open_rw}, {"open_rw_existing", open_rw_existing}};
  for (const Case& c : cases) {
    for (const auto& [name, open] : opens) {
      SCOPED_TRACE(std::string(c.name) + ", " + name);
      auto db = open(c.path);
      ASSERT_FALSE(db.has_value());
      EXPECT_EQ(db.error().kind(), ErrorKind::invalid) << db.error().chain();
      EXPECT_THAT(db.error().chain(), HasSubstr(c.message));
      EXPECT_LT(db.error().chain().size(), 1000u);
    }
  }
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  EXPECT_FALSE(std::filesystem::exists(fifo.string() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(folder.string() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(long_name, ec));
}

// A crawl file is written at its own path only: never through a symbolic
// link there (not even a dangling one), and never beside -wal or -shm files
// that are links or are not this user's own. A refused path is not changed.
TEST(Connections, WritingRefusesSymlinksAndCompanionsOfOthers) {
  pagewick_test::TempDir dir;
  // A shared folder, as /tmp is: anyone may put files there.
  const auto shared = dir.path() / "shared";
  std::filesystem::create_directory(shared);
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  std::filesystem::permissions(shared, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  const auto mine = dir.path() / "notes.txt";
  write_file(mine, "");  // empty: SQLite would take it for a new database
  ::chmod(mine.c_str(), 0644);
  std::filesystem::create_symlink(mine, shared / "link.crawl");
  std::filesystem::create_symlink(dir.path() / "nowhere.crawl", shared / "dangling.crawl");
  std::filesystem::create_hard_link(mine, shared / "hard.crawl-wal");
  std::filesystem::create_symlink(mine, shared / "linked.crawl-shm");
  std::vector<std::pair<std::string, const char*>> cases = {
      {"link.crawl", "symbolic link"},
      {"dangling.crawl", "symbolic link"},
      {"hard.crawl", "not this user's own file"},
      {"linked.crawl", "not this user's own file"},
  };
  // Another user's companions: planted by a second uid (as root only).
  if (::geteuid() == 0) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
      const int fd = ::open((shared / "planted.crawl-wal").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
      _exit(fd >= 0 && ::write(fd, "planted", 7) == 7 ? 0 : 11);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "10 setuid, 11 writing";
    cases.emplace_back("planted.crawl", "not this user's own file");
  }
  using Open = Result<Db> (*)(const std::filesystem::path&);
  for (const auto& [name, message] : cases) {
    for (Open open : {open_rw, open_rw_existing, open_for_read}) {
      SCOPED_TRACE(name);
      auto db = open(shared / name);
      ASSERT_FALSE(db.has_value());
      // The reading open follows a link (to an empty file, or to nothing);
      // nothing is at a path whose companions are refused.
      if (open == open_rw || (open == open_rw_existing && std::filesystem::is_symlink(shared / name))) {
        EXPECT_THAT(db.error().chain(), HasSubstr(message));
      }
    }
    auto store = writer::Store::open(shared / name);
    ASSERT_FALSE(store.has_value()) << name;
  }
  EXPECT_EQ(std::filesystem::file_size(mine), 0u);
  EXPECT_EQ(std::filesystem::status(mine).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere.crawl"));
  for (const char* made : {"hard.crawl", "linked.crawl", "planted.crawl", "link.crawl-wal", "dangling.crawl-wal"}) {
    EXPECT_FALSE(std::filesystem::exists(shared / made)) << made;
  }
  if (::geteuid() == 0) {
    EXPECT_EQ(read_file(shared / "planted.crawl-wal"), "planted");
  }
}

// A file its writer holds is read as it is: the reading open neither
// upgrades it nor waits for the writer. Once the writer is gone, it does.
TEST(Connections, AFileBeingWrittenIsReadWithoutUpkeep) {
  pagewick_test::TempDir dir;
  const auto path = dir.crawl_file();
  {
    // As a crawl's writer leaves it while it runs.
    Db rw = must(open_rw(path));
    must(migrations::migrate(rw));
    must(migrations::drop_after_crawl_indexes(rw));
  }
  const auto index_count = [&](Db& db) {
    return scalar_int(db, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_urls_host'");
  };
  {
    WriteLock lock = must(lock_for_writing(path));
    EXPECT_TRUE(is_being_written(path));
    auto second = lock_for_writing(path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), ErrorKind::busy);
    Db ro = must(open_for_read(path));
    EXPECT_TRUE(ro.is_read_only());
    EXPECT_EQ(index_count(ro), 0);
  }
  EXPECT_FALSE(is_being_written(path));
  Db ro = must(open_for_read(path));
  EXPECT_EQ(index_count(ro), 1);
}

TEST(Meta, GetMetaReadsOneValue) {
  pagewick_test::TempDir dir;
  Db db = must(open_rw(dir.crawl_file()));
  auto no_table = get_meta(db, "status");
  ASSERT_FALSE(no_table.has_value());
  EXPECT_THAT(no_table.error().chain(), HasSubstr("crawl_meta"));

  must(migrations::migrate(db));
  must(db.exec("INSERT INTO crawl_meta VALUES ('status', 'completed')"));
  EXPECT_EQ(must(get_meta(db, "status")), std::optional<std::string>("completed"));
  EXPECT_EQ(must(get_meta(db, "finished_at")), std::nullopt);
}

TEST(Meta, UnixSecondsDropsFractionsAndClampsBeforeEpoch) {
  using namespace std::chrono;
  EXPECT_EQ(unix_seconds(system_clock::time_point(milliseconds(1'500))), 1);
  EXPECT_EQ(unix_seconds(system_clock::time_point(seconds(-86'400))), 0);
  EXPECT_GT(now_unix(), 1'600'000'000);
}

TEST(Statements, NamedBindsAndBindErrorsSurfaceAtStep) {
  pagewick_test::TempDir dir;
  Db db = must(open_rw(dir.crawl_file()));
  must(db.exec("CREATE TABLE t (a INTEGER, b TEXT, c BLOB, d REAL)"));
  {
    Stmt ins = must(db.cached("INSERT INTO t VALUES (:a, :b, :c, :d)"));
    ins.bind(":a", std::int64_t{7})
        .bind(":b", std::string("x"))
        .bind(":c", Blob{std::string_view("\0\1", 2)})
        .bind(":d", std::optional<double>{});
    must(ins.run());
  }
  EXPECT_EQ(scalar_text(db, "SELECT a || b || length(c) || ifnull(d, 'null') FROM t"), "7x2null");

  Stmt bad = must(db.prepare("INSERT INTO t (a) VALUES (:a)"));
  bad.bind(":nope", 1);
  auto st = bad.run();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().chain(), HasSubstr(":nope"));
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM t"), 1);
}

TEST(Statements, CachedStatementsAreReusedAndMayNest) {
  pagewick_test::TempDir dir;
  Db db = must(open_rw(dir.crawl_file()));
  const char* sql = "SELECT ?1";
  sqlite3_stmt* first = nullptr;
  {
    Stmt a = must(db.cached(sql));
    first = a.raw();
    a.bind(1, 1);
    ASSERT_TRUE(must(a.step()));
    // The same SQL while the first is mid-row gets its own statement.
    Stmt b = must(db.cached(sql));
    EXPECT_NE(b.raw(), first);
    b.bind(1, 2);
    ASSERT_TRUE(must(b.step()));
    EXPECT_EQ(a.column_int64(0), 1);
    EXPECT_EQ(b.column_int64(0), 2);
  }
  Stmt again = must(db.cached(sql));
  EXPECT_TRUE(again.raw() != nullptr);
  // Returned statements come back reset with their bindings cleared.
  ASSERT_TRUE(must(again.step()));
  EXPECT_TRUE(again.is_null(0));
}

TEST(Statements, TransactionRollsBackUnlessCommitted) {
  pagewick_test::TempDir dir;
  Db db = must(open_rw(dir.crawl_file()));
  must(db.exec("CREATE TABLE t (a INTEGER)"));
  {
    Transaction tx = must(Transaction::begin(db));
    must(db.exec("INSERT INTO t VALUES (1)"));
  }
  EXPECT_FALSE(db.in_transaction());
  {
    Transaction tx = must(Transaction::begin(db));
    must(db.exec("INSERT INTO t VALUES (2)"));
    must(tx.commit());
  }
  EXPECT_EQ(scalar_text(db, "SELECT group_concat(a) FROM t"), "2");
}

// A commit past the log's bound is followed by a checkpoint: in the commit,
// or, asked for later, once the caller has handed out what the commit made
// safe, so those waiting on the commit wait for no copying into the file.
// Below the bound there is none; past twice the bound, where the checkpoints
// asked for fell behind, the commit makes one either way.
TEST(Checkpoints, ACommitPastTheBoundIsCheckpointedInItOrWhenAsked) {
  for (const Db::Checkpoint when : {Db::Checkpoint::in_commit, Db::Checkpoint::when_asked}) {
    const bool in_commit = when == Db::Checkpoint::in_commit;
    SCOPED_TRACE(in_commit ? "in the commit" : "when asked");
    pagewick_test::TempDir dir;
    auto path = dir.crawl_file();
    Db db = must(open_rw(path));
    must(db.exec("CREATE TABLE t (a BLOB)"));
    db.checkpoint_beyond(1000, when);
    must(db.exec("INSERT INTO t VALUES (zeroblob(100000))"));
    const auto before = std::filesystem::file_size(path);
    db.checkpoint_if_due();
    EXPECT_EQ(std::filesystem::file_size(path), before) << "below the bound";

    // The two rows' pages are about 26 frames: past 20, not past 40.
    db.checkpoint_beyond(20, when);
    must(db.exec("INSERT INTO t VALUES (zeroblob(100000))"));
    if (in_commit) {
      EXPECT_GE(std::filesystem::file_size(path), before + 200000) << "the commit left its pages in the log";
    } else {
      EXPECT_EQ(std::filesystem::file_size(path), before) << "the commit itself copied pages into the file";
    }
    db.checkpoint_if_due();
    const auto both = std::filesystem::file_size(path);
    EXPECT_GE(both, before + 200000) << "both rows' pages are in the file";

    // Asked for, but not run before the log holds twice the bound.
    db.checkpoint_beyond(3, when);
    must(db.exec("INSERT INTO t VALUES (zeroblob(100000))"));
    EXPECT_GE(std::filesystem::file_size(path), both + 90000) << "a commit past twice the bound left its pages";
  }
}

TEST(StoredHtml, DecompressesWithinTheCap) {
  const std::string html = "<html><body>caf\xC3\xA9</body></html>";
  std::string bomb = gzip(std::string(1 << 20, '\0'));  // 1 MiB of zeros in ~1 KiB
  std::string truncated = gzip(html);
  truncated.resize(truncated.size() / 2);

  struct Case {
    const char* name;
    std::string input;
    std::size_t cap;
    const char* error;  // null: decodes to html
  };
  const std::vector<Case> cases = {
      {"valid", gzip(html), kMaxStoredHtmlBytes, nullptr},
      {"exactly at the cap", gzip(html), html.size(), nullptr},
      {"expands past the cap", bomb, 64 * 1024, "larger than 65536 bytes"},
      {"not gzip", "<html>plain</html>", kMaxStoredHtmlBytes, "incorrect header check"},
      {"truncated", truncated, kMaxStoredHtmlBytes, "unexpected end"},
      {"empty", "", kMaxStoredHtmlBytes, "unexpected end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = gunzip_html(c.input, c.cap);
    if (!c.error) {
      ASSERT_TRUE(out.has_value()) << out.error().chain();
      EXPECT_EQ(*out, html);
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().kind(), ErrorKind::storage);
      EXPECT_THAT(out.error().chain(), HasSubstr(c.error));
    }
  }
}

}  // namespace
}  // namespace pagewick_core::storage
