/*
 * Reads whole files as raw bytes for tests; one reader throws when the file cannot be opened, the
 * other then returns an empty string.
 */
#include "support/fixtures.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace pagewick_test {

std::string read_fixture(const std::filesystem::path& data_dir,
                         const std::filesystem::path& relative) {
  const auto path = data_dir / relative;
  std::error_code ec;
  std::ifstream in;
  // A stream can open a directory on some platforms, so only a regular file is opened; ec keeps
  // the check itself from throwing.
  if (std::filesystem::is_regular_file(path, ec)) in.open(path, std::ios::binary);
  if (!in.is_open()) throw std::runtime_error("cannot open fixture " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read fixture " + path.string());
  return bytes;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace pagewick_test
