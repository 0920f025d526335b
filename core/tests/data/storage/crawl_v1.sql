-- A crawl file of format 1: the first tables, before the security headers,
-- hreflang, sitemaps and the later page columns. Holds a small crawl.
CREATE TABLE crawl_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE urls (
  id INTEGER PRIMARY KEY, url TEXT NOT NULL UNIQUE, host TEXT NOT NULL,
  is_internal INTEGER NOT NULL, type TEXT NOT NULL, depth INTEGER,
  discovered_from INTEGER REFERENCES urls(id), discovered_via TEXT,
  status TEXT NOT NULL DEFAULT 'queued', fetched_at INTEGER);
CREATE INDEX idx_urls_frontier ON urls(status, depth, id);
CREATE TABLE responses (
  url_id INTEGER PRIMARY KEY REFERENCES urls(id), status_code INTEGER,
  final_url_id INTEGER REFERENCES urls(id), redirect_count INTEGER NOT NULL DEFAULT 0,
  content_type TEXT, content_length INTEGER, response_ms INTEGER, ttfb_ms INTEGER,
  x_robots_tag TEXT, last_modified TEXT, error TEXT, html_gz BLOB);
CREATE TABLE redirects (
  from_url_id INTEGER NOT NULL, to_url_id INTEGER NOT NULL, hop INTEGER NOT NULL,
  status_code INTEGER NOT NULL, PRIMARY KEY (from_url_id, hop)) WITHOUT ROWID;
CREATE TABLE pages (
  url_id INTEGER PRIMARY KEY REFERENCES urls(id), title TEXT, title_len INTEGER,
  title_px INTEGER, title_count INTEGER NOT NULL DEFAULT 0, meta_description TEXT,
  meta_desc_len INTEGER, meta_desc_px INTEGER, meta_desc_count INTEGER NOT NULL DEFAULT 0,
  meta_keywords TEXT, h1_1 TEXT, h1_2 TEXT, h1_count INTEGER NOT NULL DEFAULT 0,
  h2_1 TEXT, h2_2 TEXT, h2_count INTEGER NOT NULL DEFAULT 0, meta_robots TEXT,
  canonical TEXT, canonical_url_id INTEGER, canonical_count INTEGER NOT NULL DEFAULT 0,
  indexable INTEGER NOT NULL DEFAULT 1, non_indexable_reason TEXT, lang TEXT,
  word_count INTEGER NOT NULL DEFAULT 0, text_ratio REAL, simhash INTEGER,
  content_hash TEXT, has_viewport INTEGER NOT NULL DEFAULT 0,
  has_jsonld INTEGER NOT NULL DEFAULT 0, jsonld_invalid INTEGER NOT NULL DEFAULT 0,
  schema_types TEXT, og_title TEXT, og_desc TEXT, og_image TEXT, twitter_card TEXT,
  images_missing_alt INTEGER NOT NULL DEFAULT 0,
  inlinks_count INTEGER NOT NULL DEFAULT 0, unique_inlinks INTEGER NOT NULL DEFAULT 0,
  outlinks_count INTEGER NOT NULL DEFAULT 0, external_outlinks INTEGER NOT NULL DEFAULT 0);
CREATE TABLE links (
  id INTEGER PRIMARY KEY, from_url_id INTEGER NOT NULL, to_url_id INTEGER NOT NULL,
  kind TEXT NOT NULL, anchor_text TEXT, alt_text TEXT, rel TEXT,
  nofollow INTEGER NOT NULL DEFAULT 0, position TEXT);
CREATE TABLE issues (
  id INTEGER PRIMARY KEY, url_id INTEGER NOT NULL, rule TEXT NOT NULL,
  severity TEXT NOT NULL, detail TEXT);

INSERT INTO crawl_meta VALUES ('status', 'completed'), ('started_at', '1700000000');
INSERT INTO urls (id, url, host, is_internal, type, depth, discovered_via, status) VALUES
  (1, 'https://example.com/', 'example.com', 1, 'html', 0, 'start', 'done'),
  (2, 'https://example.com/a', 'example.com', 1, 'html', 1, 'link', 'queued'),
  (3, 'https://other.example/', 'other.example', 0, 'html', 1, 'link', 'skipped');
INSERT INTO responses (url_id, status_code, content_type, response_ms)
  VALUES (1, 200, 'text/html', 42);
INSERT INTO pages (url_id, title, word_count, content_hash, inlinks_count)
  VALUES (1, 'Home', 120, 'abc', 2);
INSERT INTO links (from_url_id, to_url_id, kind, anchor_text) VALUES
  (1, 2, 'anchor', 'A'), (1, 3, 'anchor', 'Other');
INSERT INTO issues (url_id, rule, severity) VALUES (1, 'title_short', 'warning');
PRAGMA user_version = 1;
