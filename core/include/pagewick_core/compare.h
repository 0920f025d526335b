#pragma once
// Comparison of two crawl files, normally of one site at two times: the
// "before" file is the main database of one read connection and the "after"
// file is attached to it read-only as the schema b. Eight sections, each one
// SQL statement matching URLs by their text (never by id). An issue of the
// before file that the after file lacks is resolved only when the after
// crawl checked its URL (and, for rules about link targets, those targets);
// otherwise it is listed apart, as not checked in the newer crawl.
//
// One caller at a time: the service hands a Comparison out behind its own
// mutex; every call runs on the caller's thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pagewick_core/error.h"
#include "pagewick_core/storage/db.h"

namespace pagewick_core::compare {

using Json = nlohmann::ordered_json;

// In summary order; the JSON form is the name as written.
enum class CompareSection : std::uint8_t {
  newUrls,
  removedUrls,
  changedStatus,
  newIssues,
  resolvedIssues,
  uncheckedIssues,
  titleChanges,
  descriptionChanges,
};
inline constexpr std::size_t kSectionCount = 8;

const std::array<CompareSection, kSectionCount>& all_sections();
std::string_view to_string(CompareSection section);
std::optional<CompareSection> section_from_string(std::string_view text);
std::string_view label(CompareSection section);
const std::array<std::string_view, 3>& columns(CompareSection section);

struct SectionSummary {
  CompareSection section;
  std::string_view label;
  std::uint64_t count = 0;
};

struct SectionPage {
  CompareSection section;
  std::array<std::string_view, 3> columns;
  std::vector<std::vector<Json>> rows;  // three cells each, as the grid converts them
  std::uint64_t total = 0;              // the section's rows before offset and limit
};

// {"section", "label", "count"} and {"section", "columns", "rows", "total"}.
Json to_json(const SectionSummary& summary);
Json to_json(const SectionPage& page);

// The URI that attaches path read-only: every byte outside letters, digits,
// "-._~/" percent-encoded, so no folder name can add a parameter, cut the
// path or name another file.
std::string attach_uri(const std::filesystem::path& path);

class Comparison {
 public:
  // Upgrades an older after file in place, opens the before file for
  // reading and attaches the after file. Errors: "crawl file not found:
  // <path>" (not_found) for either file; those of opening and migrating,
  // unchanged; "attaching <after>" over SQLite's.
  static Result<Comparison> open(const std::filesystem::path& before,
                                 const std::filesystem::path& after);

  // Every section's row count, in order; a count that fails reads 0.
  std::vector<SectionSummary> summary();

  // One page of a section in URL text order (limit brought into 1..500, a
  // negative offset read as 0) and its total. Errors: SQLite's, unchanged.
  Result<SectionPage> query(CompareSection section, std::int64_t offset, std::int64_t limit);

 private:
  explicit Comparison(storage::Db db) : db_(std::move(db)) {}
  storage::Db db_;
};

}  // namespace pagewick_core::compare
