#pragma once
// Fixture files. Test binaries get their data folder as PW_TEST_DATA_DIR:
//   auto html = read_fixture(PW_TEST_DATA_DIR, "parser/basic.html");

#include <filesystem>
#include <string>

namespace pagewick_test {

// The file's bytes, unchanged. Throws std::runtime_error naming the path when
// it cannot be read, which fails the calling test with that message.
std::string read_fixture(const std::filesystem::path& data_dir,
                         const std::filesystem::path& relative);

// A file a test wrote or expects: its bytes, or empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace pagewick_test
