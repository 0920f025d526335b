#pragma once
// The crawl file's format: the schema script, the format version and the
// upgrade of older files in place.
//
// Invariants of a migration:
// 1. A file of a newer format is refused before anything is written.
// 2. A database that holds tables but none of a crawl's is refused: opening
//    never turns someone else's SQLite file into a crawl file.
// 3. Every step is idempotent, so an interrupted migration simply runs again.
// 4. user_version is raised only after every column is in place.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "pagewick_core/error.h"
#include "pagewick_core/storage/db.h"

namespace pagewick_core::storage::migrations {

// The version this build writes and the highest it accepts.
inline constexpr std::int64_t kSupportedFormat = 13;
// The first format that keeps the notes of cut pages in responses.cut
// instead of responses.error; migrating an older file moves them.
inline constexpr std::int64_t kCutColumnFormat = 9;
// The first format whose responses.status_code is the URL's own status (a
// redirect's 3xx) with the chain's end in final_status_code; older files
// kept the end's status in status_code and are migrated from their hops.
inline constexpr std::int64_t kOwnStatusFormat = 12;
// The first format whose links carry generic_anchor (the anchor is one of
// PW_GENERIC_ANCHOR_TEXTS), written with the row; older files are migrated
// from their anchor texts.
inline constexpr std::int64_t kGenericAnchorFormat = 13;

// The whole current schema: 18 tables, three search indexes and 31 indexes, every statement
// IF NOT EXISTS, so it is safe to run on any crawl file of any version.
extern const std::string_view kSchemaScript;

// The statement kSchemaScript makes index `name` with, as SQLite keeps it in
// sqlite_master (without IF NOT EXISTS and the semicolon): what a file's
// own definition of it reads when the index is ours. None for an index the
// script does not make.
std::optional<std::string> schema_index_sql(std::string_view name);

// The anchor texts that say nothing of their target, trimmed and in lower
// case. Each link's row says whether its anchor is one of them
// (links.generic_anchor, from is_generic_anchor); migrating an older file
// tests its anchors with this list in SQL.
#define PW_GENERIC_ANCHOR_TEXTS                                                                 \
  "('click here','read more','here','link','more','learn more','this','more info','find out " \
  "more','continue','details')"

// Whether a hyperlink's anchor text is one of PW_GENERIC_ANCHOR_TEXTS as
// SQLite's lower(trim(text)) IN (…) tests it: spaces alone trimmed, ASCII
// letters alone folded. Computed where the row is written, since a test of
// every row in SQL made that index the slowest to build after a crawl.
bool is_generic_anchor(std::string_view text);

// A column that files of older versions may lack.
struct MigrationColumn {
  std::string_view table;
  std::string_view column;
  std::string_view declaration;
};
inline constexpr std::size_t kMigrationColumnCount = 51;
extern const MigrationColumn kMigrationColumns[kMigrationColumnCount];

// Runs the schema script in one transaction, after refusing a newer format or
// a foreign database (invariants 1 and 2). The columns of kMigrationColumns
// the file's tables lack are added first, in the same transaction, since
// the script's indexes may name them.
Status create_schema(Db& db);

// Indexes that only reads after a crawl need: the audit's groupings and the
// grid's sorts and filter counts. Each is updated at a random place for
// every page or link, so a crawl run drops them while it writes
// (WriterOptions::drop_after_crawl_indexes) and create_schema builds them
// again from the finished tables, which costs a fraction of that. Nothing
// the crawl itself reads, nor the live grid's per-row look-ups, uses them.
// The partial indexes of links with an empty anchor, with nofollow or with a
// rel stay: they hold a few links under a handful of keys, each added at the
// end of its key's run, where a build after the crawl reads every link.
inline constexpr std::string_view kAfterCrawlIndexes[] = {
    "idx_urls_host",       "idx_urls_type_internal", "idx_urls_internal",   "idx_urls_type",   "idx_responses_status",
    "idx_pages_title",     "idx_pages_desc",         "idx_pages_h1",        "idx_pages_simhash", "idx_pages_chash",
    "idx_pages_indexable", "idx_pages_url",          "idx_links_image",     "idx_links_anchor", "idx_links_alt",
};
// Drops them (those that exist), inside the caller's transaction if any.
Status drop_after_crawl_indexes(Db& db);

// The issues' indexes only their readers use (the audit's writes check the
// unique one): the audit drops them while it writes the issues and builds
// them again before it commits, each sorted once instead of updated at a
// random place for every issue. Part of kSchemaScript.
inline constexpr std::string_view kIssueReadIndexes[] = {"idx_issues_rule", "idx_issues_url"};
#define PW_ISSUE_READ_INDEXES                                   \
  "CREATE INDEX IF NOT EXISTS idx_issues_rule ON issues(rule);\n" \
  "CREATE INDEX IF NOT EXISTS idx_issues_url ON issues(url_id);\n"

// Built from a finished crawl for the grid's reads, the first two marked in
// crawl_meta under their keys with the file's extent when they were built
// (for the counts also the highest issue and link ids), and used only while
// the mark equals the extent:
// - the search indexes (search_text: address and title; search_page_text:
//   address and every page text the other tabs search; search_anchor_text:
//   the links' anchor texts, whose mark also holds the highest link id),
//   filled by build_search_index;
// - the stored filter counts (grid_counts), written by
//   queries::store_filter_counts after the audit, which clears their mark.
// - each image's link counts (image_link_counts), written by
//   queries::store_filter_counts.
// A Store clears both marks and the image counts when it opens the file
// (mark_read_indexes_stale), so a file being crawled is read without them.
struct SearchIndex {
  std::string_view table;
  std::string_view text_column;  // the one beside url
  std::string_view meta_key;
};
inline constexpr SearchIndex kTitleSearchIndex{"search_text", "title", "search_index"};
inline constexpr SearchIndex kTextSearchIndex{"search_page_text", "texts", "search_page_index"};
// Not of URLs: the distinct anchor texts of the links (search_anchor_text).
inline constexpr SearchIndex kAnchorSearchIndex{"search_anchor_text", "anchor", "search_anchor_index"};
inline constexpr std::string_view kGridCountsMetaKey = "grid_counts";
// The page columns search_page_text holds beside the address.
inline constexpr std::string_view kSearchIndexPageTexts[] = {
    "raw_title", "meta_description", "meta_keywords", "h1_1", "h2_1", "canonical", "meta_robots", "schema_types",
    "title",
};
// The highest URL and page ids, as text: rows added by any means since a
// mark was written put it out of use.
Result<std::string> file_extent(Db& db);
// Whether the search index covers the file as it is now.
Result<bool> search_index_current(Db& db, const SearchIndex& index = kTitleSearchIndex);
Status mark_read_indexes_stale(Db& db);
// The two search indexes of URLs (kTitleSearchIndex, kTextSearchIndex)
// filled ahead, on a thread and two connections of its own (one reading the
// file as it stands when this is made, one to a private database the
// indexes are filled in, row for row as build_search_index fills them),
// while the caller's connection does other work that leaves the URLs,
// pages and links as they are (a finished crawl's index builds and audit).
// Where the private database is in memory and the file under 256 MB, the
// anchors' index (kAnchorSearchIndex) is filled there too, unless its texts
// pass 32 MB. build_search_index then copies an index's rows in, instead of
// filling it, when the file's extent (and for the anchors' index its links)
// is still the one it was filled from. The private database is held in
// memory for a file of up to `in_memory_urls` URLs, in a temporary file
// (deleted when this is dropped) for a larger one. Nothing
// is filled ahead when a connection or the thread cannot be had. Dropped
// before filled() was asked, it stops the fill at its next steps.
class SearchIndexesAhead {
 public:
  static constexpr std::int64_t kMaxUrls = 100000;
  explicit SearchIndexesAhead(const std::filesystem::path& file, std::int64_t in_memory_urls = kMaxUrls);
  SearchIndexesAhead(const SearchIndexesAhead&) = delete;
  SearchIndexesAhead& operator=(const SearchIndexesAhead&) = delete;
  ~SearchIndexesAhead();

  // Waits for the fill; the private database when both indexes were filled.
  Db* filled();

 private:
  friend Status build_search_index(Db& db, SearchIndexesAhead* ahead);
  std::optional<Db> filled_in_;  // written by the thread until it ends
  std::string extent_;           // the file's extent the indexes were filled from
  std::string anchors_extent_;   // the anchors' index's, when it was filled too
  bool filled_ = false;
  std::atomic<bool> stop_{false};  // set when dropped: the fill is not wanted
  std::thread thread_;
};

// Fills each search index anew in a transaction unless it is current, the
// URLs' two from `ahead` when it filled them from the file as it is. A
// read-write connection outside a transaction. Errors: SQLite's.
Status build_search_index(Db& db, SearchIndexesAhead* ahead = nullptr);

// Whether migrate and build_search_index would change the file: an older
// format, an index for reading missing (a crawl dropped it), a search index
// that does not cover the file. Reads only (a read-only connection does).
// Errors: the newer-version message, SQLite's.
Result<bool> needs_upkeep(Db& db);

// Brings the database on a read-write connection in autocommit mode to the
// current format: create_schema (which appends the missing columns to their
// tables), then each older format's own step, then user_version. Errors: the
// newer-version message, the refusal of a foreign database, or SQLite's own.
Status migrate(Db& db);

}  // namespace pagewick_core::storage::migrations
