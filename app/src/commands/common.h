#pragma once
// Helpers the command modules share: finding an open crawl and locking its
// connection, path checks for arguments that name files, and the read
// transaction that lets a count and its page agree.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "pagewick_core/storage/db.h"
#include "pagewick_service/state.h"

namespace pagewick_app::commands {

using pagewick_service::error::AppResult;
using pagewick_service::state::OpenCrawl;
using pagewick_service::state::SharedCrawl;

// The refusal of a path no file can have (a NUL byte cuts it short for the
// system, so the file touched would not be the one named). Code "invalid".
std::optional<AppError> check_path(const std::filesystem::path& path);

// The refusal of a file path whose folder is missing (code "io": "the
// folder <folder> does not exist"), said before anything tries to write
// there and answers with a lower layer's less helpful text.
std::optional<AppError> check_folder_of(const std::filesystem::path& path);

// Whether two paths name the same file: the same inode when both exist,
// else the same absolute, normalised text.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The key of a path in Context::live_configs.
std::string path_key(const std::filesystem::path& path);

// A whole-call read snapshot on a read-only connection: every statement of
// the call sees the same commits, so a total and its page agree while a run
// writes. A failure to begin leaves the statements to run one by one.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(pagewick_core::storage::Db& db);
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  ~ReadSnapshot();

 private:
  pagewick_core::storage::Db& db_;
  bool open_ = false;
};

// Whether run_config takes a file's configuration for page scripts and the
// AI: only once the user confirmed what the file asks for.
enum class FileConfig : std::uint8_t { unconfirmed, confirmed };

// The live configuration of a crawl created in this process, else the
// file's own as a run may take it (crawls::file_config_for_run).
pagewick_core::config::CrawlConfig run_config(Context& ctx, const OpenCrawl& crawl,
                                              FileConfig file = FileConfig::unconfirmed);

// Whether a crawl has a live configuration in this process.
bool has_live_config(Context& ctx, const OpenCrawl& crawl);

// Forgets the kept comparison when it reads `path`.
void release_comparisons_of(Context& ctx, const std::filesystem::path& path);

}  // namespace pagewick_app::commands
