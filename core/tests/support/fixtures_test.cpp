/*
 * Checks that read_fixture returns a file's bytes exactly and throws std::runtime_error for a
 * missing file or a folder.
 */
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "support/temp_dir.h"

namespace pagewick_test {
namespace {

TEST(FixturesTest, ReadsTheBytesUnchangedOrThrows) {
  TempDir dir;
  // The explicit length keeps the NUL; without it the string would end after "a".
  const std::string bytes("a\0b\r\n\x1a\xff", 7);
  std::filesystem::create_directories(dir.path() / "sub");
  std::ofstream(dir.path() / "sub" / "f.bin", std::ios::binary) << bytes;

  EXPECT_EQ(read_fixture(dir.path(), "sub/f.bin"), bytes);
  EXPECT_THROW(read_fixture(dir.path(), "missing.bin"), std::runtime_error);
  EXPECT_THROW(read_fixture(dir.path(), "sub"), std::runtime_error);  // a folder
}

}  // namespace
}  // namespace pagewick_test
