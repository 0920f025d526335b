/*
 * Checks that two TempDirs get different folders under the system's temporary directory, and that
 * destruction removes the whole tree.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace pagewick_test {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, IsUniqueAndGoesWithEverythingInIt) {
  fs::path gone;
  {
    TempDir a;
    TempDir b;
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_EQ(a.path().parent_path(), fs::temp_directory_path());
    fs::create_directories(a.path() / "x" / "y");
    std::ofstream(a.path() / "x" / "y" / "file") << "data";
    EXPECT_EQ(a.crawl_file(), a.path() / "test.crawl");
    EXPECT_EQ(a.crawl_file("second"), a.path() / "second.crawl");
    // crawl_file names a path but creates nothing.
    EXPECT_FALSE(fs::exists(a.crawl_file()));
    // Copied out, since a dies at the brace below.
    gone = a.path();
  }
  EXPECT_FALSE(fs::exists(gone));
}

}  // namespace
}  // namespace pagewick_test
