/*
 * Relies on mkdtemp, which creates the folder as it picks the name, so tests running at the same
 * time get separate ones.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace pagewick_test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pagewick-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "creating a temporary folder");
  }
  // mkdtemp has replaced the X's in place, so pattern now holds the real name.
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;  // a destructor cannot report; a leftover folder is harmless
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::crawl_file(std::string_view name) const {
  return path_ / (std::string(name) + ".crawl");
}

}  // namespace pagewick_test
