#include "pagewick_core/storage/migrations.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>
#include <string>

namespace pagewick_core::storage::migrations {

const std::string_view kSchemaScript = R"sql(
CREATE TABLE IF NOT EXISTS crawl_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS urls (
  id INTEGER PRIMARY KEY,
  url TEXT NOT NULL UNIQUE,
  host TEXT NOT NULL,
  is_internal INTEGER NOT NULL,
  type TEXT NOT NULL,
  depth INTEGER,
  discovered_from INTEGER REFERENCES urls(id),
  discovered_via TEXT,
  status TEXT NOT NULL DEFAULT 'queued',
  fetched_at INTEGER
);
-- The frontier query, the hot path of a crawl.
CREATE INDEX IF NOT EXISTS idx_urls_frontier ON urls(status, depth, id);
CREATE INDEX IF NOT EXISTS idx_urls_host ON urls(host);
CREATE INDEX IF NOT EXISTS idx_urls_type_internal ON urls(type, is_internal);
-- The grid's tabs of one side or one type of URL read in id order: the
-- external and images tabs of a site of millions of pages hold a few.
CREATE INDEX IF NOT EXISTS idx_urls_internal ON urls(is_internal);
CREATE INDEX IF NOT EXISTS idx_urls_type ON urls(type);

CREATE TABLE IF NOT EXISTS responses (
  url_id INTEGER PRIMARY KEY REFERENCES urls(id),
  status_code INTEGER,
  final_url_id INTEGER REFERENCES urls(id),
  redirect_count INTEGER NOT NULL DEFAULT 0,
  content_type TEXT,
  content_length INTEGER,
  response_ms INTEGER,
  ttfb_ms INTEGER,
  x_robots_tag TEXT,
  x_content_type_options TEXT,
  x_frame_options TEXT,
  content_security_policy TEXT,
  referrer_policy TEXT,
  last_modified TEXT,
  error TEXT,
  html_gz BLOB,
  cut TEXT,
  final_status_code INTEGER
);
CREATE INDEX IF NOT EXISTS idx_responses_status ON responses(status_code);

CREATE TABLE IF NOT EXISTS redirects (
  from_url_id INTEGER NOT NULL REFERENCES urls(id),
  to_url_id INTEGER NOT NULL REFERENCES urls(id),
  hop INTEGER NOT NULL,
  status_code INTEGER NOT NULL,
  PRIMARY KEY (from_url_id, hop)
) WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS pages (
  url_id INTEGER PRIMARY KEY REFERENCES urls(id),
  title TEXT,
  title_len INTEGER,
  title_px INTEGER,
  title_count INTEGER NOT NULL DEFAULT 0,
  meta_description TEXT,
  meta_desc_len INTEGER,
  meta_desc_px INTEGER,
  meta_desc_count INTEGER NOT NULL DEFAULT 0,
  meta_keywords TEXT,
  h1_1 TEXT,
  h1_2 TEXT,
  h1_count INTEGER NOT NULL DEFAULT 0,
  h2_1 TEXT,
  h2_2 TEXT,
  h2_count INTEGER NOT NULL DEFAULT 0,
  meta_robots TEXT,
  canonical TEXT,
  canonical_url_id INTEGER REFERENCES urls(id),
  canonical_count INTEGER NOT NULL DEFAULT 0,
  indexable INTEGER NOT NULL DEFAULT 1,
  non_indexable_reason TEXT,
  lang TEXT,
  word_count INTEGER NOT NULL DEFAULT 0,
  text_ratio REAL,
  simhash INTEGER,
  content_hash TEXT,
  has_viewport INTEGER NOT NULL DEFAULT 0,
  has_jsonld INTEGER NOT NULL DEFAULT 0,
  jsonld_invalid INTEGER NOT NULL DEFAULT 0,
  schema_types TEXT,
  og_title TEXT,
  og_desc TEXT,
  og_image TEXT,
  twitter_card TEXT,
  images_missing_alt INTEGER NOT NULL DEFAULT 0,
  meta_refresh TEXT,
  head_tags_in_body TEXT,
  insecure_forms INTEGER NOT NULL DEFAULT 0,
  unsafe_cross_origin_links INTEGER NOT NULL DEFAULT 0,
  link_score REAL,
  flesch_score REAL,
  has_lorem_ipsum INTEGER NOT NULL DEFAULT 0,
  headings_skip_level INTEGER NOT NULL DEFAULT 0,
  canonical_conflicting INTEGER NOT NULL DEFAULT 0,
  images_empty_alt INTEGER NOT NULL DEFAULT 0,
  images_alt_too_long INTEGER NOT NULL DEFAULT 0,
  images_missing_size INTEGER NOT NULL DEFAULT 0,
  rendered INTEGER NOT NULL DEFAULT 0,
  raw_title TEXT,
  raw_h1 TEXT,
  raw_canonical TEXT,
  raw_word_count INTEGER,
  raw_outlinks INTEGER,
  js_errors INTEGER NOT NULL DEFAULT 0,
  js_error_sample TEXT,
  js_redirect TEXT,
  render_error TEXT,
  has_microdata INTEGER NOT NULL DEFAULT 0,
  has_rdfa INTEGER NOT NULL DEFAULT 0,
  schema_errors INTEGER NOT NULL DEFAULT 0,
  schema_warnings INTEGER NOT NULL DEFAULT 0,
  rich_result_types TEXT,
  pagination_next TEXT,
  pagination_prev TEXT,
  pagination_next_count INTEGER NOT NULL DEFAULT 0,
  is_amp INTEGER NOT NULL DEFAULT 0,
  amphtml TEXT,
  segment TEXT,
  spelling_errors INTEGER NOT NULL DEFAULT 0,
  spelling_sample TEXT,
  grammar_errors INTEGER NOT NULL DEFAULT 0,
  grammar_sample TEXT,
  mobile_audited INTEGER NOT NULL DEFAULT 0,
  mobile_overflow INTEGER NOT NULL DEFAULT 0,
  mobile_small_text_pct INTEGER NOT NULL DEFAULT 0,
  mobile_tap_targets INTEGER NOT NULL DEFAULT 0,
  a11y_violations INTEGER NOT NULL DEFAULT 0,
  a11y_critical INTEGER NOT NULL DEFAULT 0,
  a11y_serious INTEGER NOT NULL DEFAULT 0,
  inlinks_count INTEGER NOT NULL DEFAULT 0,
  unique_inlinks INTEGER NOT NULL DEFAULT 0,
  outlinks_count INTEGER NOT NULL DEFAULT 0,
  external_outlinks INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_pages_title ON pages(title);
CREATE INDEX IF NOT EXISTS idx_pages_desc ON pages(meta_description);
CREATE INDEX IF NOT EXISTS idx_pages_h1 ON pages(h1_1);
CREATE INDEX IF NOT EXISTS idx_pages_simhash ON pages(simhash);
CREATE INDEX IF NOT EXISTS idx_pages_chash ON pages(content_hash);
CREATE INDEX IF NOT EXISTS idx_pages_indexable ON pages(indexable);
-- The ids alone, for the grid's deep pages of URLs with pages.
CREATE INDEX IF NOT EXISTS idx_pages_url ON pages(url_id);

CREATE TABLE IF NOT EXISTS links (
  id INTEGER PRIMARY KEY,
  from_url_id INTEGER NOT NULL REFERENCES urls(id),
  to_url_id INTEGER NOT NULL REFERENCES urls(id),
  kind TEXT NOT NULL,
  anchor_text TEXT,
  alt_text TEXT,
  rel TEXT,
  nofollow INTEGER NOT NULL DEFAULT 0,
  position TEXT,
  generic_anchor INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_links_to ON links(to_url_id, kind);
CREATE INDEX IF NOT EXISTS idx_links_from ON links(from_url_id, kind);
-- The images tab's inlink and alt-text checks, without reading link rows.
CREATE INDEX IF NOT EXISTS idx_links_image ON links(to_url_id, kind, alt_text) WHERE kind = 'image';
-- The links tab's counts of three filters that only a few links meet. Each
-- partial index is keyed by a column its filter compares for equality, so
-- that SQLite takes it even before the file has statistics (a crawl still
-- running). SQLite takes a partial index only for a query condition written
-- as its WHERE is, so these stay the same as the tab's filters.
CREATE INDEX IF NOT EXISTS idx_links_empty_anchor ON links(kind, anchor_text)
  WHERE kind = 'anchor' AND (anchor_text IS NULL OR anchor_text = '');
CREATE INDEX IF NOT EXISTS idx_links_nofollow ON links(nofollow) WHERE nofollow = 1;
-- Kept while a crawl writes: it holds only the few links with a generic
-- anchor, each added at the end of the one key.
CREATE INDEX IF NOT EXISTS idx_links_generic_anchor ON links(generic_anchor) WHERE generic_anchor = 1;
-- The links tab's search (through search_anchor_text) and its sort by anchor.
CREATE INDEX IF NOT EXISTS idx_links_anchor ON links(anchor_text) WHERE anchor_text IS NOT NULL;
-- The links tab sorted by rel or by alt text: most links have neither, so
-- the values alone are kept in order and the nulls read from the table.
CREATE INDEX IF NOT EXISTS idx_links_rel ON links(rel) WHERE rel IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_links_alt ON links(alt_text) WHERE alt_text IS NOT NULL;

CREATE TABLE IF NOT EXISTS hreflang (
  url_id INTEGER NOT NULL REFERENCES urls(id),
  lang TEXT NOT NULL,
  href TEXT NOT NULL,
  href_url_id INTEGER REFERENCES urls(id),
  source TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_hreflang_url ON hreflang(url_id);
CREATE INDEX IF NOT EXISTS idx_hreflang_target ON hreflang(href_url_id);

CREATE TABLE IF NOT EXISTS sitemaps (
  url TEXT PRIMARY KEY,
  status_code INTEGER,
  url_count INTEGER,
  is_index INTEGER NOT NULL DEFAULT 0,
  error TEXT
);

CREATE TABLE IF NOT EXISTS sitemap_urls (
  sitemap_url TEXT NOT NULL,
  url_id INTEGER NOT NULL REFERENCES urls(id),
  PRIMARY KEY (sitemap_url, url_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_sitemap_urls_url ON sitemap_urls(url_id);

CREATE TABLE IF NOT EXISTS robots (
  host TEXT PRIMARY KEY,
  body TEXT,
  status_code INTEGER,
  fetched_at INTEGER
);

CREATE TABLE IF NOT EXISTS host_meta (
  host TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT,
  PRIMARY KEY (host, key)
) WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS structured_data (
  url_id INTEGER NOT NULL REFERENCES urls(id),
  position INTEGER NOT NULL,
  format TEXT NOT NULL,
  type TEXT NOT NULL,
  errors TEXT,
  warnings TEXT,
  rich_result INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (url_id, position)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_sd_type ON structured_data(type);

CREATE TABLE IF NOT EXISTS accessibility (
  url_id INTEGER NOT NULL REFERENCES urls(id),
  rule TEXT NOT NULL,
  impact TEXT,
  help TEXT,
  nodes INTEGER NOT NULL DEFAULT 0,
  tags TEXT,
  PRIMARY KEY (url_id, rule)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_a11y_rule ON accessibility(rule);

CREATE TABLE IF NOT EXISTS source_search (
  url_id INTEGER NOT NULL REFERENCES urls(id),
  search TEXT NOT NULL,
  matches INTEGER NOT NULL,
  PRIMARY KEY (url_id, search)
) WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS extractions (
  url_id INTEGER NOT NULL REFERENCES urls(id),
  extractor TEXT NOT NULL,
  position INTEGER NOT NULL,
  value TEXT,
  PRIMARY KEY (url_id, extractor, position)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_extractions_extractor ON extractions(extractor);

CREATE TABLE IF NOT EXISTS issues (
  id INTEGER PRIMARY KEY,
  url_id INTEGER NOT NULL REFERENCES urls(id),
  rule TEXT NOT NULL,
  severity TEXT NOT NULL,
  detail TEXT
);
)sql" PW_ISSUE_READ_INDEXES R"sql(CREATE UNIQUE INDEX IF NOT EXISTS idx_issues_unique ON issues(url_id, rule);

-- The grid search's index over every URL's address and page title: rows
-- keyed by urls.id, no copy of the text (contentless), no positions. It
-- only narrows the rows the search's LIKE then tests, so it may hold more
-- than matches; it is filled after a crawl (build_search_index) and used
-- only while crawl_meta says it is complete.
CREATE VIRTUAL TABLE IF NOT EXISTS search_text USING fts5(
  url, title, content='', detail=none, columnsize=0, tokenize='trigram case_sensitive 0');
-- The same over the address and every page text the other tabs search
-- (kSearchIndexPageTexts, joined by spaces), for those tabs: their texts
-- would make the first index far less selective for a title search.
CREATE VIRTUAL TABLE IF NOT EXISTS search_page_text USING fts5(
  url, texts, content='', detail=none, columnsize=0, tokenize='trigram case_sensitive 0');
-- Every anchor text of the links, once each, with its text (the links tab
-- finds the links that carry a matching one through idx_links_anchor):
-- links share their anchors (menus, "read more"), so it holds far fewer
-- rows than there are links.
CREATE VIRTUAL TABLE IF NOT EXISTS search_anchor_text USING fts5(
  anchor, detail=none, columnsize=0, tokenize='trigram case_sensitive 0');

-- Every grid tab's filter counts as they stood after the audit, read instead
-- of counting while crawl_meta says they cover the file.
CREATE TABLE IF NOT EXISTS grid_counts (
  tab TEXT NOT NULL,
  filter TEXT NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY (tab, filter)
) WITHOUT ROWID;

-- Each image's inlinks and those without alt text, as they stood after the
-- audit: an image on every page has millions of links to count. The images
-- tab counts an image without a row here; a Store empties it when it opens
-- the file, so a file being crawled is counted live.
CREATE TABLE IF NOT EXISTS image_link_counts (
  url_id INTEGER PRIMARY KEY,
  inlinks INTEGER NOT NULL,
  missing_alt INTEGER NOT NULL
);
)sql";

const MigrationColumn kMigrationColumns[kMigrationColumnCount] = {
    {"responses", "x_content_type_options", "TEXT"},
    {"responses", "x_frame_options", "TEXT"},
    {"responses", "content_security_policy", "TEXT"},
    {"responses", "referrer_policy", "TEXT"},
    {"pages", "meta_refresh", "TEXT"},
    {"pages", "head_tags_in_body", "TEXT"},
    {"pages", "insecure_forms", "INTEGER NOT NULL DEFAULT 0"},
    {"pages", "unsafe_cross_origin_links", "INTEGER NOT NULL DEFAULT 0"},
    {"pages", "link_score", "REAL"},
    {"pages", "flesch_score", "REAL"},
    {"pages", "has_lorem_ipsum", "INTEGER NOT NULL DEFAULT 0"},
    {"pages", "headings_skip_level", "INTEGER NOT NULL DEFAULT 0"},
    {"pages", "canonical_conflicting", "INTEGER NOT NULL DEFAULT 0"},
    {"pages", "images_empty_alt", "INTEGER NOT NULL DEFAULT 0"},
    {"pages", "images_alt_too_long", "INTEGER NOT NULL DEFAULT 0"},
    {"pages", "images_missing_size", "INTEGER NOT NULL DEFAULT 0"},
    {"pages", "rendered", "INTEGER NOT NULL DEFAULT 0"},
    {"pages", "raw_title", "TEXT"},
    {"pages", "raw_h1", "TEXT"},
    {"pages", "raw_canonical", "TEXT"},
    {"pages", "raw_word_count", "INTEGER"},
    {"pages", "raw_outlinks", "INTEGER"},
    {"pages", "js_errors", "INTEGER NOT NULL DEFAULT 0"},
    {"pages", "js_error_sample", "TEXT"},
    {"pages", "js_redirect", "TEXT"},
    {"pages", "render_error", "TEXT"},
    {"pages", "has_microdata", "INTEGER NOT NULL DEFAULT 0"},
    {"pages", "has_rdfa", "INTEGER NOT NULL DEFAULT 0"},
    {"pages", "schema_errors", "INTEGER NOT NULL DEFAULT 0"},
    {"pages", "schema_warnings", "INTEGER NOT NULL DEFAULT 0"},
    {"pages", "rich_result_types", "TEXT"},
    {"pages", "pagination_next", "TEXT"},
    {"pages", "pagination_prev", "TEXT"},
    {"pages", "pagination_next_count", "INTEGER NOT NULL DEFAULT 0"},
    {"pages", "is_amp", "INTEGER NOT NULL DEFAULT 0"},
    {"pages", "amphtml", "TEXT"},
    {"pages", "segment", "TEXT"},
    {"pages", "spelling_errors", "INTEGER NOT NULL DEFAULT 0"},
    {"pages", "spelling_sample", "TEXT"},
    {"pages", "grammar_errors", "INTEGER NOT NULL DEFAULT 0"},
    {"pages", "grammar_sample", "TEXT"},
    {"pages", "mobile_audited", "INTEGER NOT NULL DEFAULT 0"},
    {"pages", "mobile_overflow", "INTEGER NOT NULL DEFAULT 0"},
    {"pages", "mobile_small_text_pct", "INTEGER NOT NULL DEFAULT 0"},
    {"pages", "mobile_tap_targets", "INTEGER NOT NULL DEFAULT 0"},
    {"pages", "a11y_violations", "INTEGER NOT NULL DEFAULT 0"},
    {"pages", "a11y_critical", "INTEGER NOT NULL DEFAULT 0"},
    {"pages", "a11y_serious", "INTEGER NOT NULL DEFAULT 0"},
    {"responses", "cut", "TEXT"},
    {"responses", "final_status_code", "INTEGER"},
    {"links", "generic_anchor", "INTEGER NOT NULL DEFAULT 0"},
};

namespace {

// PW_GENERIC_ANCHOR_TEXTS' entries, between the quotes of "('a','b',…)",
// taken apart at compile time: the writer tests every link's anchor.
constexpr std::size_t kGenericAnchorCount = [] {
  std::size_t quotes = 0;
  for (char c : std::string_view(PW_GENERIC_ANCHOR_TEXTS)) quotes += c == '\'' ? 1 : 0;
  return quotes / 2;
}();
constexpr std::array<std::string_view, kGenericAnchorCount> kGenericAnchors = [] {
  std::array<std::string_view, kGenericAnchorCount> entries{};
  const std::string_view list = PW_GENERIC_ANCHOR_TEXTS;
  std::size_t n = 0;
  for (std::size_t open = list.find('\''); open != std::string_view::npos && n < entries.size();) {
    const std::size_t close = list.find('\'', open + 1);
    entries[n++] = list.substr(open + 1, close - open - 1);
    open = list.find('\'', close + 1);
  }
  return entries;
}();
constexpr std::size_t kLongestGenericAnchor = [] {
  std::size_t longest = 0;
  for (std::string_view entry : kGenericAnchors) longest = std::max(longest, entry.size());
  return longest;
}();

}  // namespace

bool is_generic_anchor(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return false;
  text = text.substr(first, text.find_last_not_of(' ') - first + 1);
  if (text.size() > kLongestGenericAnchor) return false;
  for (std::string_view entry : kGenericAnchors) {
    if (entry.size() == text.size() &&
        std::equal(entry.begin(), entry.end(), text.begin(), [](char want, char got) {
          return want == (got >= 'A' && got <= 'Z' ? static_cast<char>(got - 'A' + 'a') : got);
        })) {
      return true;
    }
  }
  return false;
}

namespace {

// Not through the statement cache: a pragma's plan depends on the file.
Result<std::int64_t> read_pragma(Db& db, std::string_view name) {
  PW_TRY(Stmt stmt, db.prepare("PRAGMA " + std::string(name)), "");
  PW_TRY(bool row, stmt.step(), "");
  if (!row) return Error::storage("PRAGMA " + std::string(name) + " returned no row");
  return stmt.column_int64(0);
}

Result<std::int64_t> read_version(Db& db) { return read_pragma(db, "user_version"); }

// Runs `work` with the connection's page cache at `kib`; its own size comes
// back afterwards, whether `work` succeeds or not.
Status with_cache_kib(Db& db, std::int64_t kib, const std::function<Status()>& work) {
  PW_TRY(std::int64_t usual, read_pragma(db, "cache_size"), "");
  PW_TRY_VOID(db.exec("PRAGMA cache_size = -" + std::to_string(kib)), "");
  Status done = work();
  PW_TRY_VOID(db.exec("PRAGMA cache_size = " + std::to_string(usual)), "");
  return done;
}

// A database with tables of its own but not a crawl's is someone else's.
Status refuse_foreign(Db& db) {
  PW_TRY(Stmt stmt, db.prepare("SELECT name FROM sqlite_master WHERE type = 'table'"), "");
  bool any = false, has_urls = false, has_meta = false;
  for (;;) {
    PW_TRY(bool row, stmt.step(), "");
    if (!row) break;
    std::string_view name = stmt.column_text(0);
    if (name.starts_with("sqlite_")) continue;
    any = true;
    has_urls |= name == "urls";
    has_meta |= name == "crawl_meta";
  }
  if (any && !(has_urls && has_meta)) {
    return Error::storage("not a crawl file: this SQLite database holds other tables");
  }
  return ok();
}

Result<bool> has_column(Db& db, std::string_view table, std::string_view column) {
  PW_TRY(Stmt stmt, db.prepare("PRAGMA table_info(" + std::string(table) + ")"), "");
  for (;;) {
    PW_TRY(bool row, stmt.step(), "");
    if (!row) return false;
    if (stmt.column_text(1) == column) return true;
  }
}

// The columns of kMigrationColumns that the file's tables lack, appended to
// them; a table the file does not have yet is left to the schema script.
Status add_missing_columns(Db& db) {
  PW_TRY(Stmt table, db.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1"), "");
  for (const MigrationColumn& entry : kMigrationColumns) {
    table.bind(1, entry.table);
    PW_TRY(bool row, table.step(), "");
    const bool exists = row && table.column_int64(0) > 0;
    table.reset();
    if (!exists) continue;
    PW_TRY(bool present, has_column(db, entry.table, entry.column), "");
    if (present) continue;
    PW_TRY_VOID(db.exec("ALTER TABLE " + std::string(entry.table) + " ADD COLUMN " + std::string(entry.column) +
                        " " + std::string(entry.declaration) + ";"),
                "");
  }
  return ok();
}

// Files before generic_anchor tested every link's anchor text in SQL, in
// the links tab's filter, the audit's rule and a partial index of that
// condition: the rows are marked from their texts by the same test and that
// index goes. One transaction; idempotent.
Status mark_generic_anchors(Db& db) {
  PW_TRY(Transaction tx, Transaction::begin(db), "");
  PW_TRY_VOID(db.exec("DROP INDEX IF EXISTS idx_links_generic;"
                      "UPDATE links SET generic_anchor = 1"
                      " WHERE kind = 'anchor' AND lower(trim(anchor_text)) IN " PW_GENERIC_ANCHOR_TEXTS),
              "");
  return tx.commit();
}

// Files before the cut column noted a cut page in responses.error, where
// every failure test took it for a failed fetch: the notes move to the cut
// column, and the audit is owed again (the next open runs it), since its
// findings were made on the old reading. One transaction, so a kill leaves
// either form whole; idempotent.
Status move_cut_notes(Db& db) {
  PW_TRY(Transaction tx, Transaction::begin(db), "");
  PW_TRY_VOID(db.exec("UPDATE responses SET cut = error, error = NULL"
                      " WHERE error = 'page cut by the parse budget' OR error GLOB 'body cut at *'"),
              "");
  // The analyzer's mark of an owed audit (analyzer::kAuditMetaKey, kAuditUnfinished).
  if (db.changes() > 0) {
    PW_TRY_VOID(db.exec("INSERT INTO crawl_meta (key, value) VALUES ('audit', 'unfinished')"
                        " ON CONFLICT(key) DO UPDATE SET value = excluded.value"),
                "");
  }
  return tx.commit();
}

// Files before own statuses kept on a redirecting URL the status where its
// chain ended, and its own 3xx only in its first hop. The rows the worker
// stored from another URL's chain (they have no response time: nothing was
// requested for them) held their own status already, and their chain's end
// is that of the fetched row with the same final URL. Both statuses move to
// their places, both URLs of a loop end as errors, and the audit is owed
// again. One transaction that also raises the version (to this step's own,
// so a later step still runs): a kill leaves either form whole, and the
// step never runs twice.
Status keep_own_statuses(Db& db) {
  {
    PW_TRY(Stmt any, db.prepare("SELECT EXISTS (SELECT 1 FROM responses WHERE redirect_count > 0)"), "");
    PW_TRY(bool row, any.step(), "");
    // Without a redirect the file reads the same either way (a new file too).
    if (!row || any.column_int64(0) == 0) return ok();
  }
  PW_TRY(Transaction tx, Transaction::begin(db), "");
  PW_TRY_VOID(db.exec(R"sql(
DROP TABLE IF EXISTS temp.chain_end;
CREATE TEMP TABLE chain_end (final_url_id INTEGER PRIMARY KEY, status_code INTEGER);
INSERT INTO temp.chain_end
  SELECT final_url_id, status_code FROM responses
  WHERE redirect_count > 0 AND response_ms IS NOT NULL AND error IS NULL AND final_url_id IS NOT NULL
  GROUP BY final_url_id;
UPDATE responses SET final_status_code = CASE
    WHEN response_ms IS NOT NULL THEN (CASE WHEN error IS NULL THEN status_code END)
    ELSE (SELECT e.status_code FROM temp.chain_end e WHERE e.final_url_id = responses.final_url_id)
  END
WHERE redirect_count > 0 AND error IS NOT 'redirect loop';
DROP TABLE temp.chain_end;
UPDATE responses SET status_code = COALESCE(
    (SELECT d.status_code FROM redirects d WHERE d.from_url_id = responses.url_id AND d.hop = 1), status_code)
WHERE redirect_count > 0 AND response_ms IS NOT NULL;
UPDATE urls SET status = 'error'
WHERE status = 'done' AND id IN (SELECT url_id FROM responses WHERE error = 'redirect loop');
)sql"),
              "");
  // The analyzer's mark of an owed audit (analyzer::kAuditMetaKey,
  // kAuditUnfinished); the stored filter counts were counted the old way.
  PW_TRY_VOID(db.exec("INSERT INTO crawl_meta (key, value) VALUES ('audit', 'unfinished')"
                      " ON CONFLICT(key) DO UPDATE SET value = excluded.value;"
                      "DELETE FROM crawl_meta WHERE key = '" +
                      std::string(kGridCountsMetaKey) + "'"),
              "");
  PW_TRY_VOID(db.exec("PRAGMA user_version = " + std::to_string(kOwnStatusFormat)), "");
  return tx.commit();
}

}  // namespace

namespace {

Status refuse_newer(std::int64_t version) {
  if (version <= kSupportedFormat) return ok();
  return Error::storage("this crawl was made by a newer version of Pagewick (file format " +
                        std::to_string(version) + ", this build supports " + std::to_string(kSupportedFormat) +
                        ") \u2014 please update");
}

}  // namespace

namespace {

// The schema's "<kind> IF NOT EXISTS <name><joint>…;" as SQLite keeps it in
// sqlite_master: without IF NOT EXISTS and the semicolon. None when the
// schema has no such statement.
std::optional<std::string> schema_statement_sql(std::string_view kind, std::string_view name,
                                                std::string_view joint) {
  const std::string head = std::string(kind) + " IF NOT EXISTS " + std::string(name) + std::string(joint);
  const std::size_t at = kSchemaScript.find(head);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t rest = at + head.size() - joint.size();
  const std::size_t end = kSchemaScript.find(';', rest);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(kind) + " " + std::string(name) + std::string(kSchemaScript.substr(rest, end - rest));
}

}  // namespace

std::optional<std::string> schema_index_sql(std::string_view name) {
  for (std::string_view kind : {std::string_view("CREATE INDEX"), std::string_view("CREATE UNIQUE INDEX")}) {
    if (std::optional<std::string> sql = schema_statement_sql(kind, name, " ON ")) return sql;
  }
  return std::nullopt;
}

Status create_schema(Db& db) {
  PW_TRY(std::int64_t version, read_version(db), "");
  PW_TRY_VOID(refuse_newer(version), "");
  if (version < kSupportedFormat) PW_TRY_VOID(refuse_foreign(db), "");
  // An index the script builds is sorted in runs of the connection's cache
  // size, one buffer for each of SQLite's helper threads: 4 MB each build
  // them no slower than 32 MB (2,000,000 pages, the anchors' index: 48 s
  // against 53 s), in a sixth of the memory. A file under kSmallRunsBelow
  // is sorted in SQLite's smallest runs (250 pages, 2 MB), which the
  // processor's caches hold better and which a single merge still joins
  // (10,000 pages: the anchors' index 0.25 against 0.19 s, all of them
  // 0.42 against 0.31 s).
  constexpr std::int64_t kSmallRunsBelow = std::int64_t{256} << 20;
  PW_TRY(std::int64_t pages, read_pragma(db, "page_count"), "");
  PW_TRY(std::int64_t page_size, read_pragma(db, "page_size"), "");
  const std::int64_t sort_kib = pages * page_size < kSmallRunsBelow ? 1024 : 4096;
  return with_cache_kib(db, sort_kib, [&]() -> Status {
    // One transaction, so a process killed half-way leaves no partial schema
    // (which would later look like a foreign database).
    PW_TRY(Transaction tx, Transaction::begin(db), "");
    PW_TRY_VOID(add_missing_columns(db), "");
    PW_TRY_VOID(db.exec(kSchemaScript), "");
    return tx.commit();
  });
}

Result<std::string> file_extent(Db& db) {
  PW_TRY(Stmt stmt,
         db.cached("SELECT (SELECT COALESCE(max(id), 0) FROM urls) || ' ' ||"
                    " (SELECT COALESCE(max(url_id), 0) FROM pages)"),
         "");
  PW_TRY(bool row, stmt.step(), "");
  if (!row) return Error::storage("no extent of the file");
  return std::string(stmt.column_text(0));
}

namespace {

// What an index's mark records: the file's extent, and for the anchors'
// index also the highest link id (links come without new URLs).
Result<std::string> index_extent(Db& db, const SearchIndex& index) {
  PW_TRY(std::string extent, file_extent(db), "");
  if (index.table != kAnchorSearchIndex.table) return extent;
  PW_TRY(Stmt stmt, db.cached("SELECT COALESCE(max(id), 0) FROM links"), "");
  PW_TRY(bool row, stmt.step(), "");
  return extent + " " + std::to_string(row ? stmt.column_int64(0) : 0);
}

}  // namespace

Result<bool> search_index_current(Db& db, const SearchIndex& index) {
  PW_TRY(std::optional<std::string> mark, get_meta(db, index.meta_key), "");
  if (!mark) return false;
  PW_TRY(std::string extent, index_extent(db, index), "");
  return *mark == extent;
}

Status mark_read_indexes_stale(Db& db) {
  PW_TRY(Stmt stmt, db.prepare("DELETE FROM crawl_meta WHERE key IN (?1, ?2, ?3, ?4)"), "");
  PW_TRY_VOID(stmt.bind(1, kTitleSearchIndex.meta_key)
                  .bind(2, kTextSearchIndex.meta_key)
                  .bind(3, kAnchorSearchIndex.meta_key)
                  .bind(4, kGridCountsMetaKey)
                  .run(),
              "");
  return db.exec("DELETE FROM image_link_counts");
}

namespace {

// Fills `index` anew by `fill` in one transaction, unless it is current: a
// reader sees the old mark (none) or the whole index.
Status build_one_search_index(Db& db, const SearchIndex& index, const std::string& fill) {
  PW_TRY(bool current, search_index_current(db, index), "");
  if (current) return ok();
  PW_TRY(Transaction tx, Transaction::begin(db), "");
  PW_TRY_VOID(db.exec(fill), "");
  PW_TRY(std::string extent, index_extent(db, index), "");
  PW_TRY_VOID(put_meta(db, index.meta_key, extent), "");
  return tx.commit();
}

// What an index of URLs holds of each: the address and the index's texts
// over the URL's page (rowid, url, texts), in the order it is filled.
std::string url_index_rows(const SearchIndex& index) {
  std::string texts = "p.title";
  if (index.table == kTextSearchIndex.table) {
    // The page's texts joined by spaces: a literal run of a search never
    // holds a space, so it stands within one of them, and its trigrams with it.
    texts.clear();
    for (std::string_view column : kSearchIndexPageTexts) {
      if (!texts.empty()) texts += " || ' ' || ";
      texts += "COALESCE(p." + std::string(column) + ", '')";
    }
  }
  return "SELECT u.id, u.url, " + texts + " FROM urls u LEFT JOIN pages p ON p.url_id = u.id ORDER BY u.id";
}

std::string url_index_emptying(const SearchIndex& index) {
  const std::string table(index.table);
  return "INSERT INTO " + table + "(" + table + ") VALUES ('delete-all')";
}

std::string url_index_insert(const SearchIndex& index) {
  return "INSERT INTO " + std::string(index.table) + "(rowid, url, " + std::string(index.text_column) + ") ";
}

// The fill of an index of URLs in place.
std::string url_index_fill(const SearchIndex& index) {
  return url_index_emptying(index) + "; " + url_index_insert(index) + url_index_rows(index);
}

// What the anchors' index holds: each anchor text once; an empty anchor
// holds no search run.
std::string anchor_index_rows() {
  return "SELECT DISTINCT anchor_text FROM links WHERE anchor_text IS NOT NULL AND anchor_text <> ''";
}

std::string anchor_index_insert() { return "INSERT INTO search_anchor_text(anchor) " + anchor_index_rows(); }

// The anchors' index is filled ahead, in memory, for a file under this size
// and as long as its texts come to no more than kMaxAnchorBytesAhead (the
// javadoc's 1,000,000 links: 56,000 texts, 1.5 MB).
constexpr std::int64_t kAnchorsAheadBelow = std::int64_t{256} << 20;
constexpr std::int64_t kMaxAnchorBytesAhead = std::int64_t{32} << 20;

// FTS5's own tables of an index of URLs that hold its rows (contentless,
// without sizes: its data and its segments' terms), with their columns; the
// anchors' index also keeps its texts.
struct ShadowTable {
  std::string_view suffix;
  std::string_view columns;
};
constexpr ShadowTable kUrlIndexShadows[] = {{"_data", "id, block"}, {"_idx", "segid, term, pgno"}};
constexpr ShadowTable kAnchorIndexShadows[] = {
    {"_data", "id, block"}, {"_idx", "segid, term, pgno"}, {"_content", "id, c0"}};

// The version of FTS5's format an index was made with.
Result<std::string> fts_version(Db& db, const SearchIndex& index) {
  PW_TRY(Stmt stmt, db.prepare("SELECT v FROM " + std::string(index.table) + "_config WHERE k = 'version'"), "");
  PW_TRY(bool row, stmt.step(), "");
  return row ? std::string(stmt.column_text(0)) : std::string();
}

// Puts the rows of an index filled in `from` (its tables `shadows`) in
// place of the file's, as its own fill would have written them, and marks
// it current. One transaction. False (nothing done) when the two were made
// by different FTS5 formats. Other connections read the index anew once it
// commits; this one must not have read it before (FTS5 keeps what it read
// of an index on the connection and finds no change the connection itself
// made).
Result<bool> copy_index(Db& db, Db& from, const SearchIndex& index, std::span<const ShadowTable> shadows,
                        const std::string& extent) {
  PW_TRY(std::string version, fts_version(db, index), "");
  PW_TRY(std::string theirs, fts_version(from, index), "");
  if (version.empty() || version != theirs) return false;
  PW_TRY(Transaction tx, Transaction::begin(db), "");
  for (const ShadowTable& shadow : shadows) {
    const std::string table = std::string(index.table) + std::string(shadow.suffix);
    const std::string columns(shadow.columns);
    const int count = static_cast<int>(std::count(columns.begin(), columns.end(), ',')) + 1;
    PW_TRY_VOID(db.exec("DELETE FROM " + table), "");
    PW_TRY(Stmt read, from.prepare("SELECT " + columns + " FROM " + table), "");
    std::string values = "?1";
    for (int i = 2; i <= count; ++i) values += ", ?" + std::to_string(i);
    PW_TRY(Stmt write, db.prepare("INSERT INTO " + table + " (" + columns + ") VALUES (" + values + ")"), "");
    for (;;) {
      PW_TRY(bool row, read.step(), "");
      if (!row) break;
      write.reset();
      for (int i = 0; i < count; ++i) sqlite3_bind_value(write.raw(), i + 1, sqlite3_column_value(read.raw(), i));
      PW_TRY_VOID(write.run(), "");
    }
  }
  PW_TRY_VOID(put_meta(db, index.meta_key, extent), "");
  PW_TRY_VOID(tx.commit(), "");
  return true;
}

// A virtual table's statement as our schema makes it, as SQLite keeps it in
// sqlite_master (without IF NOT EXISTS).
std::optional<std::string> schema_virtual_table_sql(std::string_view name) {
  return schema_statement_sql("CREATE VIRTUAL TABLE", name, " USING ");
}

// The page cache the search indexes are filled with in a database of
// `file_bytes`: FTS5 merges its segments as they fill, and reads them back
// again and again when they do not fit the cache, so a larger one, growing
// with the file up to 128 MB (2,000,000 URLs: the title index 28 s with
// 32 MB, 16 s with 128 MB), and never under `usual_kib`.
std::int64_t search_fill_cache_kib(std::int64_t file_bytes, std::int64_t usual_kib) {
  return std::max(usual_kib, std::min<std::int64_t>(file_bytes / 64 / 1024, 131072));
}

// The database the URLs' indexes of a file of `urls` URLs and `file_bytes`
// are filled in ahead: in memory up to `in_memory_urls` URLs, else a
// temporary file of its own, which SQLite deletes when it closes (a big
// file's indexes are hundreds of MB), with a cache as the fill in place has
// and no journal: a failed fill is thrown away whole.
Result<Db> open_fill_database(std::int64_t urls, std::int64_t file_bytes, std::int64_t in_memory_urls) {
  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (urls <= in_memory_urls) return Db::open(":memory:", kFlags);
  PW_TRY(Db db, Db::open("", kFlags), "");
  PW_TRY_VOID(db.exec("PRAGMA temp_store = FILE; PRAGMA journal_mode = OFF; PRAGMA cache_size = -" +
                      std::to_string(search_fill_cache_kib(file_bytes, 0))),
              "");
  return db;
}

// The anchors' index filled from the links of `file` in `into` as
// fill_search_indexes fills it in place: each text once, in byte order (as
// idx_links_anchor gives them there), from one pass over the links
// straight through and a sort of the distinct texts alone (the javadoc:
// 1,000,000 links, 56,000 texts) instead of SQLite's sort of every link,
// which the file may not have an index for yet. False, the index left
// unused, when the file has no such index, holds an anchor that is not text
// (a foreign file), or the texts with their entries come to more than
// `max_bytes`.
Result<bool> fill_anchors_ahead(Db& file, Db& into, std::int64_t max_bytes) {
  const std::optional<std::string> own = schema_virtual_table_sql(kAnchorSearchIndex.table);
  PW_TRY(Stmt schema, file.prepare("SELECT sql FROM sqlite_master WHERE name = ?1"), "");
  PW_TRY(bool found, schema.bind(1, kAnchorSearchIndex.table).step(), "");
  if (!found || !own || schema.column_text(0) != *own) return false;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> texts;
  {
    // What a text costs beside its bytes: its node, string and bucket.
    constexpr std::int64_t kEntryBytes = 64;
    std::int64_t bytes = 0;
    PW_TRY(Stmt rows, file.prepare("SELECT anchor_text FROM links WHERE anchor_text IS NOT NULL AND anchor_text <> ''"),
           "");
    for (;;) {
      PW_TRY(bool row, rows.step(), "");
      if (!row) break;
      if (sqlite3_column_type(rows.raw(), 0) != SQLITE_TEXT) return false;
      const auto* chars = reinterpret_cast<const char*>(sqlite3_column_text(rows.raw(), 0));
      const std::string_view text(chars, static_cast<std::size_t>(sqlite3_column_bytes(rows.raw(), 0)));
      if (texts.find(text) != texts.end()) continue;
      bytes += static_cast<std::int64_t>(text.size()) + kEntryBytes;
      if (bytes > max_bytes) return false;
      texts.emplace(text);
    }
  }
  std::vector<std::string_view> sorted(texts.begin(), texts.end());
  // std::string_view compares as memcmp does, SQLite's binary order.
  std::sort(sorted.begin(), sorted.end());
  PW_TRY_VOID(into.exec(*own), "");
  PW_TRY(Transaction fill, Transaction::begin(into), "");
  PW_TRY(Stmt insert, into.prepare("INSERT INTO search_anchor_text(anchor) VALUES (?1)"), "");
  for (std::string_view text : sorted) {
    insert.reset();
    PW_TRY_VOID(insert.bind(1, text).run(), "");
  }
  PW_TRY_VOID(fill.commit(), "");
  return true;
}

// Fills the URLs' two indexes in a database of their own (`into`) from the
// file on `file`, whose extent they then cover; also the anchors' index
// where it is held in memory (of a file under kAnchorsAheadBelow bytes),
// whose extent then goes to `anchors_extent` (left empty when it was not
// filled). False when the file has no index of URLs.
Result<bool> fill_ahead(Db& file, std::optional<Db>& into, std::string& extent, std::string& anchors_extent,
                        std::int64_t in_memory_urls) {
  std::int64_t urls = 0;
  {
    PW_TRY(Stmt stmt, file.prepare("SELECT COALESCE(max(id), 0) FROM urls"), "");
    PW_TRY(bool any, stmt.step(), "");
    if (!any) return false;
    urls = stmt.column_int64(0);
  }
  PW_TRY(std::int64_t pages, read_pragma(file, "page_count"), "");
  PW_TRY(std::int64_t page_size, read_pragma(file, "page_size"), "");
  PW_TRY(Db opened, open_fill_database(urls, pages * page_size, in_memory_urls), "");
  into = std::move(opened);
  Db& memory = *into;
  // One pass over the URLs and pages: the operating system's cache serves
  // it as well as a map, which would add to the fill's own cache in memory.
  if (urls > in_memory_urls) PW_TRY_VOID(file.exec("PRAGMA mmap_size = 0"), "");
  // The extent is read in the transaction the rows are: what the indexes cover.
  PW_TRY(Transaction read, Transaction::begin(file), "");
  PW_TRY(extent, file_extent(file), "");
  for (const SearchIndex* index : {&kTitleSearchIndex, &kTextSearchIndex}) {
    // Made as the file made it, from our own statement: the file's text is
    // outside input, and run here it could be any SQL at all.
    const std::optional<std::string> own = schema_virtual_table_sql(index->table);
    PW_TRY(Stmt schema, file.prepare("SELECT sql FROM sqlite_master WHERE name = ?1"), "");
    PW_TRY(bool found, schema.bind(1, index->table).step(), "");
    if (!found || !own || schema.column_text(0) != *own) return false;
    PW_TRY_VOID(memory.exec(*own), "");
    PW_TRY(Transaction fill, Transaction::begin(memory), "");
    PW_TRY_VOID(memory.exec(url_index_emptying(*index)), "");
    PW_TRY(Stmt rows, file.prepare(url_index_rows(*index)), "");
    PW_TRY(Stmt insert, memory.prepare(url_index_insert(*index) + "VALUES (?1, ?2, ?3)"), "");
    for (;;) {
      PW_TRY(bool row, rows.step(), "");
      if (!row) break;
      insert.reset();
      for (int i = 0; i < 3; ++i) sqlite3_bind_value(insert.raw(), i + 1, sqlite3_column_value(rows.raw(), i));
      PW_TRY_VOID(insert.run(), "");
    }
    PW_TRY_VOID(fill.commit(), "");
  }
  // A bigger file's anchors are filled in place, as before, their texts
  // bounded by what the file holds: in memory here they would add to the
  // run's peak.
  if (urls <= in_memory_urls && pages * page_size < kAnchorsAheadBelow) {
    // Without it the URLs' indexes still serve.
    Result<std::string> anchors = index_extent(file, kAnchorSearchIndex);
    Result<bool> anchored = anchors.has_value() ? fill_anchors_ahead(file, memory, kMaxAnchorBytesAhead) : false;
    if (anchored.has_value() && *anchored) anchors_extent = std::move(anchors).value();
  }
  return true;
}

// The URLs' two indexes copied from `filled` (when given and filled from the
// file's extent `filled_extent`) or filled here; then the anchors' index,
// copied from there too when it was filled from `anchors_extent` (none:
// not filled).
Status fill_search_indexes(Db& db, Db* filled, const std::string& filled_extent, const std::string& anchors_extent) {
  for (const SearchIndex* index : {&kTitleSearchIndex, &kTextSearchIndex}) {
    PW_TRY(bool current, search_index_current(db, *index), "");
    if (current) continue;
    if (filled != nullptr) {
      PW_TRY(std::string extent, file_extent(db), "");
      if (extent == filled_extent) {
        PW_TRY(bool copied, copy_index(db, *filled, *index, kUrlIndexShadows, extent), "");
        if (copied) continue;
      }
    }
    PW_TRY_VOID(build_one_search_index(db, *index, url_index_fill(*index)), "");
  }
  PW_TRY(bool current, search_index_current(db, kAnchorSearchIndex), "");
  if (current) return ok();
  if (filled != nullptr && !anchors_extent.empty()) {
    PW_TRY(std::string extent, index_extent(db, kAnchorSearchIndex), "");
    if (extent == anchors_extent) {
      PW_TRY(bool copied, copy_index(db, *filled, kAnchorSearchIndex, kAnchorIndexShadows, extent), "");
      if (copied) return ok();
    }
  }
  // Read in idx_links_anchor's order, which makes the texts distinct without
  // sorting the links; an empty anchor holds no search run.
  return build_one_search_index(db, kAnchorSearchIndex, "DELETE FROM search_anchor_text; " + anchor_index_insert());
}

}  // namespace

SearchIndexesAhead::SearchIndexesAhead(const std::filesystem::path& file, std::int64_t in_memory_urls) {
  try {
    thread_ = std::thread([this, file, in_memory_urls] {
      auto reader = open_ro(file);
      if (!reader.has_value()) return;
      // Every row the fill takes is a step of the reader's: a run that fails
      // before it copies the indexes in does not wait for a whole fill (tens
      // of seconds at 2,000,000 URLs).
      sqlite3_progress_handler(
          reader->raw(), 1000,
          [](void* stop) { return static_cast<const std::atomic<bool>*>(stop)->load(std::memory_order_relaxed) ? 1 : 0; },
          &stop_);
      auto filled = fill_ahead(*reader, filled_in_, extent_, anchors_extent_, in_memory_urls);
      filled_ = filled.has_value() && *filled;
      if (!filled_) filled_in_.reset();
    });
  } catch (const std::system_error&) {
    // Filled in place.
  }
}

SearchIndexesAhead::~SearchIndexesAhead() {
  stop_.store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
}

Db* SearchIndexesAhead::filled() {
  if (thread_.joinable()) thread_.join();
  return filled_ ? &*filled_in_ : nullptr;
}

Status build_search_index(Db& db, SearchIndexesAhead* ahead) {
  PW_TRY(std::int64_t usual, read_pragma(db, "cache_size"), "");
  PW_TRY(std::int64_t pages, read_pragma(db, "page_count"), "");
  PW_TRY(std::int64_t page_size, read_pragma(db, "page_size"), "");
  const std::int64_t usual_kib = usual < 0 ? -usual : usual * page_size / 1024;
  const std::int64_t kib = search_fill_cache_kib(pages * page_size, usual_kib);
  Db* filled = ahead != nullptr ? ahead->filled() : nullptr;
  return with_cache_kib(db, kib, [&] {
    return fill_search_indexes(db, filled, filled ? ahead->extent_ : "", filled ? ahead->anchors_extent_ : "");
  });
}

Status drop_after_crawl_indexes(Db& db) {
  for (std::string_view name : kAfterCrawlIndexes) {
    PW_TRY_VOID(db.exec("DROP INDEX IF EXISTS " + std::string(name)), "");
  }
  return ok();
}

Result<bool> needs_upkeep(Db& db) {
  PW_TRY(std::int64_t version, read_version(db), "");
  PW_TRY_VOID(refuse_newer(version), "");
  if (version != kSupportedFormat) return true;
  PW_TRY(Stmt indexes, db.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?1"), "");
  for (std::string_view name : kAfterCrawlIndexes) {
    indexes.bind(1, name);
    PW_TRY(bool row, indexes.step(), "");
    if (!row || indexes.column_int64(0) == 0) return true;
    indexes.reset();
  }
  for (const SearchIndex* index : {&kTitleSearchIndex, &kTextSearchIndex, &kAnchorSearchIndex}) {
    PW_TRY(bool current, search_index_current(db, *index), "");
    if (!current) return true;
  }
  return false;
}

Status migrate(Db& db) {
  PW_TRY(std::int64_t version, read_version(db), "");
  // Also adds the columns the file lacks.
  PW_TRY_VOID(create_schema(db), "");
  if (version < kCutColumnFormat) PW_TRY_VOID(move_cut_notes(db), "moving the notes of cut pages");
  if (version < kOwnStatusFormat) PW_TRY_VOID(keep_own_statuses(db), "keeping each URL's own status");
  if (version < kGenericAnchorFormat) PW_TRY_VOID(mark_generic_anchors(db), "marking the generic anchors");
  if (version != kSupportedFormat) {
    PW_TRY_VOID(db.exec("PRAGMA user_version = " + std::to_string(kSupportedFormat)), "");
  }
  return ok();
}

}  // namespace pagewick_core::storage::migrations
