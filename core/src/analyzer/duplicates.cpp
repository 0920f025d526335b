/*
 * Finds pages whose content repeats elsewhere in the crawl and writes rows for them into the
 * issues table. Exact copies are grouped and written by one SQL statement on content_hash. Near
 * copies are worked out in memory: the candidates' ids and simhashes are read, put into buckets by
 * one 16-bit band at a time, compared within a bucket by their differing bits, and recorded in
 * both directions. NearDuplicates holds that result, so the search only reads the database and a
 * later insert writes to it.
 */
#include "pagewick_core/analyzer/duplicates.h"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pagewick_core/analyzer/severity.h"

namespace pagewick_core::analyzer::duplicates {
namespace {

using storage::Db;
using storage::Stmt;

// The exact copies' rows, written by their INSERT or read on their own.
#define PW_EXACT_DETAIL "json_object('matches', g.n - 1, 'content_hash', p.content_hash)"
// The page filter is needed twice: inside, it decides what counts as a copy; outside, it keeps a
// non-indexable or wordless page from being reported for sharing a hash with two that qualify.
// Three qualifying pages with one hash give n = 3, so each of their rows says 2 matches.
#define PW_EXACT_FROM                                                                                   \
  "\nFROM pages p"                                                                                     \
  "\nJOIN (SELECT content_hash, COUNT(*) AS n FROM pages"                                              \
  "\n      WHERE indexable = 1 AND word_count > 0 AND content_hash IS NOT NULL AND content_hash <> ''" \
  "\n      GROUP BY content_hash HAVING COUNT(*) > 1) g ON g.content_hash = p.content_hash"            \
  "\nWHERE p.indexable = 1 AND p.word_count > 0\n"

constexpr std::string_view kExactSql =
    "INSERT OR IGNORE INTO issues (url_id, rule, severity, detail)\n"
    "SELECT p.url_id, ?2, ?1, " PW_EXACT_DETAIL PW_EXACT_FROM;

constexpr std::string_view kCandidatesSql =
    "SELECT url_id, simhash FROM pages"
    " WHERE indexable = 1 AND simhash IS NOT NULL AND simhash <> 0 AND word_count >= ?1";

constexpr std::string_view kNearInsertSql =
    "INSERT OR IGNORE INTO issues (url_id, rule, severity, detail)"
    " VALUES (?1, 'content.near_duplicate', ?2, ?3)";

// Four bands of 16 bits cover the 64-bit hash. Two hashes that differ in at most 3 bits agree in
// at least one band, as 3 bits cannot touch all four; a pair that differs in every band shares no
// bucket and is not compared.
constexpr int kBands = 4;
constexpr std::size_t kBandValues = 1u << 16;

// Parallel arrays: position i is the same page in both, and the matching below refers to pages by
// that position alone.
struct Candidates {
  std::vector<std::int64_t> url_ids;
  std::vector<std::uint64_t> hashes;
};

Result<Candidates> read_candidates(Db& db) {
  PW_TRY(Stmt stmt, db.prepare(kCandidatesSql), "");
  stmt.bind(1, kNearMinWords);
  Candidates out;
  for (;;) {
    PW_TRY(bool row, stmt.step(), "");
    if (!row) return out;
    if (stmt.column_type(0) != storage::ColumnType::integer ||
        stmt.column_type(1) != storage::ColumnType::integer) {
      return Error::storage("a page's url_id or simhash is not an integer");
    }
    out.url_ids.push_back(stmt.column_int64(0));
    // SQLite integers are signed, while std::popcount takes only unsigned types; the cast keeps
    // all 64 bits.
    out.hashes.push_back(static_cast<std::uint64_t>(stmt.column_int64(1)));
  }
}

// The matches of every candidate, as candidate positions in the order found,
// no repeats, at most kNearMaxMatches each; `capped` once a further match
// came while the list was full. One flat table of fixed slots: 4 bytes a
// slot and 2 a candidate, instead of a vector (and its allocation) each.
class NearMatches {
 public:
  explicit NearMatches(std::size_t candidates)
      : slots_(candidates * kNearMaxMatches), count_(candidates, 0), capped_(candidates, 0) {}

  void record(std::uint32_t candidate, std::uint32_t match) {
    std::uint32_t* first = &slots_[candidate * kNearMaxMatches];
    const std::uint8_t n = count_[candidate];
    // A pair can share a bucket in several bands. Looking for it before testing for a full list
    // keeps a repeat from setting capped_ when no match was left out.
    if (std::find(first, first + n, match) != first + n) return;
    if (n < kNearMaxMatches) {
      first[n] = match;
      ++count_[candidate];
    } else {
      capped_[candidate] = 1;
    }
  }
  bool capped(std::uint32_t candidate) const { return capped_[candidate] != 0; }
  std::span<const std::uint32_t> of(std::uint32_t candidate) const {
    return {&slots_[candidate * kNearMaxMatches], count_[candidate]};
  }

 private:
  std::vector<std::uint32_t> slots_;
  std::vector<std::uint8_t> count_, capped_;
};
// A full list's length must fit the 8 bits of count_: at 256 it would wrap to 0 and the list would
// look empty.
static_assert(kNearMaxMatches < 256);

// Buckets of one band as a counting sort: the candidates' indexes ordered by
// band value (ascending indexes within a value) and where each value starts.
// Flat arrays instead of a map keep 100,000 candidates in a few megabytes.
struct Band {
  std::vector<std::uint32_t> start;  // kBandValues + 1 offsets into order
  std::vector<std::uint32_t> order;
};

Band band(const std::vector<std::uint64_t>& hashes, int b) {
  Band out;
  out.start.assign(kBandValues + 1, 0);
  auto value = [&](std::size_t i) { return (hashes[i] >> (16 * b)) & 0xffff; };
  // Counting one place up makes the running sum yield starts. Values 5, 2, 5 give start[3] = 1 and
  // start[6] = 2, then start[2] = 0, start[5] = 1 and start[6] = 3: value 5 owns order[1] and
  // order[2], and order is 1, 0, 2.
  for (std::size_t i = 0; i < hashes.size(); ++i) ++out.start[value(i) + 1];
  for (std::size_t v = 0; v < kBandValues; ++v) out.start[v + 1] += out.start[v];
  out.order.resize(hashes.size());
  // The write positions advance in a copy, because match() still needs start unchanged.
  std::vector<std::uint32_t> next(out.start.begin(), out.start.end() - 1);
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    out.order[next[value(i)]++] = static_cast<std::uint32_t>(i);
  }
  return out;
}

NearMatches match(const Candidates& c) {
  NearMatches matches(c.hashes.size());
  for (int b = 0; b < kBands; ++b) {
    const Band bucketed = band(c.hashes, b);
    for (std::size_t v = 0; v < kBandValues; ++v) {
      const std::uint32_t* first = bucketed.order.data() + bucketed.start[v];
      const std::size_t size = bucketed.start[v + 1] - bucketed.start[v];
      if (size < 2) continue;
      for (std::size_t i = 0; i < size; ++i) {
        const std::uint32_t a = first[i];
        if (matches.capped(a)) continue;
        // Each candidate meets at most the next kNearWindow of its bucket, which bounds the work
        // when very many pages share a band value. Looking forward is enough, since a match is
        // recorded for both sides.
        const std::size_t last = std::min(size - 1, i + kNearWindow);
        for (std::size_t j = i + 1; j <= last; ++j) {
          const std::uint32_t other = first[j];
          if (std::popcount(c.hashes[a] ^ c.hashes[other]) > kNearMaxDistance) continue;
          matches.record(a, other);
          matches.record(other, a);
          if (matches.capped(a)) break;
        }
      }
    }
  }
  return matches;
}

// {"capped":false,"matches":2,"url_ids":[3,9]}: keys in name order, compact.
std::string detail(const NearMatches& m, std::uint32_t candidate, const Candidates& c) {
  std::array<std::int64_t, kNearMaxMatches> ids{};
  const auto found = m.of(candidate);
  for (std::size_t i = 0; i < found.size(); ++i) ids[i] = c.url_ids[found[i]];
  // Sorted before the cut to kNearDetailIds, so the ids listed are the smallest ones found, while
  // "matches" still counts the whole list.
  std::sort(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(found.size()));
  std::string out = "{\"capped\":";
  out += m.capped(candidate) ? "true" : "false";
  out += ",\"matches\":" + std::to_string(found.size()) + ",\"url_ids\":[";
  for (std::size_t i = 0; i < found.size() && i < kNearDetailIds; ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  out += "]}";
  return out;
}

}  // namespace

const std::string_view kExactRowsSql = "SELECT p.url_id, " PW_EXACT_DETAIL PW_EXACT_FROM;

Result<std::uint64_t> detect_exact(Db& db) {
  PW_TRY(Stmt stmt, db.prepare(kExactSql), "");
  stmt.bind(1, to_string(kExactSeverity));
  stmt.bind(2, kExactRule);
  PW_TRY_VOID(stmt.run(), "");
  return static_cast<std::uint64_t>(db.changes());
}

struct NearDuplicates::Data {
  Candidates candidates;
  std::optional<NearMatches> matches;  // none for fewer than two candidates
};

// The special members are defined here, where Data is complete, as unique_ptr needs for deleting
// it.
NearDuplicates::NearDuplicates(std::unique_ptr<Data> data) : data_(std::move(data)) {}
NearDuplicates::NearDuplicates(NearDuplicates&&) noexcept = default;
NearDuplicates& NearDuplicates::operator=(NearDuplicates&&) noexcept = default;
NearDuplicates::~NearDuplicates() = default;

Result<NearDuplicates> NearDuplicates::find(Db& db) {
  auto data = std::make_unique<Data>();
  PW_TRY(data->candidates, read_candidates(db), "");
  if (data->candidates.hashes.size() >= 2) data->matches = match(data->candidates);
  return NearDuplicates(std::move(data));
}

// Opens no transaction: if a row fails, the earlier ones stay unless the caller holds one. Must
// not be called on a moved-from object, whose data_ is null.
Result<std::uint64_t> NearDuplicates::insert(Db& db) const {
  if (!data_->matches) return std::uint64_t{0};
  const Candidates& candidates = data_->candidates;
  const NearMatches& matches = *data_->matches;
  PW_TRY(Stmt insert, db.prepare(kNearInsertSql), "");
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < candidates.url_ids.size(); ++i) {
    if (matches.of(i).empty()) continue;
    insert.reset();
    insert.bind(1, candidates.url_ids[i])
        .bind(2, to_string(Severity::warning))
        .bind(3, detail(matches, i, candidates));
    PW_TRY_VOID(insert.run(), "");
    total += static_cast<std::uint64_t>(db.changes());
  }
  return total;
}

Result<std::uint64_t> detect_near(Db& db) {
  PW_TRY(NearDuplicates found, NearDuplicates::find(db), "");
  return found.insert(db);
}

}  // namespace pagewick_core::analyzer::duplicates
