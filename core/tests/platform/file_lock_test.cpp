#include "pagewick_core/platform/file_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace pagewick_core::platform {
namespace {

// The lock is the file's, seen alike by this process and another one: one
// holder at a time, released with its holder (also one that dies), kept
// across a rename, and tested without being taken.
TEST(FileLock, OneHolderPerFileInAnyProcess) {
  pagewick_test::TempDir dir;
  const auto path = dir.path() / "a.crawl";
  const auto other = dir.path() / "b.crawl";
  std::ofstream(path) << "x";
  std::ofstream(other) << "y";
  EXPECT_FALSE(FileLock::is_held(path));
  {
    auto lock = FileLock::try_acquire(path);
    ASSERT_TRUE(lock.has_value()) << lock.error().chain();
    EXPECT_TRUE(FileLock::is_held(path));
    EXPECT_FALSE(FileLock::is_held(other));
    auto second = FileLock::try_acquire(path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), ErrorKind::busy);
    EXPECT_TRUE(FileLock::is_held(path)) << "testing took nothing";
    EXPECT_TRUE(lock->still_names(path));
    const auto moved = dir.path() / "moved.crawl";
    std::filesystem::rename(path, moved);
    EXPECT_FALSE(lock->still_names(path));
    EXPECT_TRUE(lock->still_names(moved));
    EXPECT_TRUE(FileLock::is_held(moved));
    std::filesystem::rename(moved, path);
  }
  EXPECT_FALSE(FileLock::is_held(path));

  // Another process holds it, then dies without letting go.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = FileLock::try_acquire(path);
    const char byte = lock.has_value() ? '1' : '0';
    if (::write(ready[1], &byte, 1) != 1) _exit(2);
    ::pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, '1');
  EXPECT_TRUE(FileLock::is_held(path));
  EXPECT_FALSE(FileLock::try_acquire(path).has_value());
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_FALSE(FileLock::is_held(path));
  EXPECT_TRUE(FileLock::try_acquire(path).has_value());

  auto missing = FileLock::try_acquire(dir.path() / "missing.crawl");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
  EXPECT_FALSE(FileLock::is_held(dir.path() / "missing.crawl"));
}

// A lock held on a file deleted meanwhile is that file's alone, also when the
// file system gives its inode number to the next new file (ext4 does at once).
TEST(FileLock, ADeletedFileKeepsItsLockFromTheFileTakingItsInode) {
  pagewick_test::TempDir dir;
  const auto path = dir.path() / "a.crawl";
  std::ofstream(path) << "x";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const ino_t old_ino = st.st_ino;
  auto lock = FileLock::try_acquire(path);
  ASSERT_TRUE(lock.has_value()) << lock.error().chain();
  std::filesystem::remove(path);
  std::ofstream(path) << "y";
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  if (st.st_ino != old_ino) GTEST_SKIP() << "this file system gave the new file another inode";
  EXPECT_FALSE(lock->still_names(path));
  EXPECT_FALSE(FileLock::is_held(path)) << "the new file is nobody's";
  EXPECT_TRUE(FileLock::try_acquire(path).has_value());
}

}  // namespace
}  // namespace pagewick_core::platform
