#pragma once
// A temporary folder for one test: created unique under the system's
// temporary folder, removed with everything in it on destruction.
// The constructor throws std::system_error when the folder cannot be made.
// One thread only (the test's).

#include <filesystem>
#include <string_view>

namespace pagewick_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path()/"<name>.crawl"; the file is not created.
  std::filesystem::path crawl_file(std::string_view name = "test") const;

 private:
  std::filesystem::path path_;
};

}  // namespace pagewick_test
