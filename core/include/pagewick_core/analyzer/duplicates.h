#pragma once
// Duplicate detection over the fingerprints page analysis stored: exact
// duplicates share a content hash (SHA-256 of the main text), near duplicates
// have 64-bit simhashes at most 3 bits apart. Both write issues of the pass
// rules "content.duplicate_exact" and "content.near_duplicate" through
// INSERT OR IGNORE, on indexable pages only.
//
// Pages without main text (0 words) take part in neither: their hashes are
// all the hash of the empty text and would make every blank page a copy of
// every other.
//
// One thread: the connection's. Errors are SQLite's; rows inserted before an
// error stay.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "pagewick_core/analyzer/severity.h"
#include "pagewick_core/error.h"
#include "pagewick_core/storage/db.h"

namespace pagewick_core::analyzer::duplicates {

// Fewer words than this and a page is no near-duplicate candidate.
inline constexpr std::int64_t kNearMinWords = 50;
// Hamming distance below which two simhashes match.
inline constexpr int kNearMaxDistance = 3;
// Inside a bucket a candidate is compared with this many followers at most.
inline constexpr std::size_t kNearWindow = 32;
// A candidate's match list holds at most this many ids; the detail names
// the first kNearDetailIds of them.
inline constexpr std::size_t kNearMaxMatches = 16;
inline constexpr std::size_t kNearDetailIds = 10;

// The exact copies' rule and severity, for every writer of its rows.
inline constexpr std::string_view kExactRule = "content.duplicate_exact";
inline constexpr Severity kExactSeverity = Severity::error;

// Every page with words whose content hash another such indexable page
// shares gets an issue; detail {"matches": others in the group,
// "content_hash": the hash}. Returns the rows inserted.
Result<std::uint64_t> detect_exact(storage::Db& db);

// Indexable pages of at least kNearMinWords words with a simhash (not NULL,
// not 0) are banded into four 16-bit bands; only pages sharing a band value
// are compared, so the work is not quadratic. Each page with matches gets an
// issue; detail {"capped":…,"matches":n,"url_ids":[the ten smallest ids]}.
// Returns the rows inserted.
Result<std::uint64_t> detect_near(storage::Db& db);

// detect_exact's rows as its INSERT selects them, in that order: url_id and
// detail, for a caller that reads them on a connection of its own and
// inserts them as detect_exact does (INSERT OR IGNORE, kExactRule,
// kExactSeverity).
extern const std::string_view kExactRowsSql;

// detect_near in two steps: find() reads and matches the candidates (any
// connection to the file, one of its own say), insert() writes the issues
// as detect_near does, on the audit's connection. Moved between threads,
// used by one at a time.
class NearDuplicates {
 public:
  static Result<NearDuplicates> find(storage::Db& db);
  // The rows inserted.
  Result<std::uint64_t> insert(storage::Db& db) const;

  NearDuplicates(NearDuplicates&&) noexcept;
  NearDuplicates& operator=(NearDuplicates&&) noexcept;
  ~NearDuplicates();

 private:
  struct Data;
  explicit NearDuplicates(std::unique_ptr<Data> data);
  std::unique_ptr<Data> data_;
};

}  // namespace pagewick_core::analyzer::duplicates
