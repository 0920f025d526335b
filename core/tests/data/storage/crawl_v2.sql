-- Format 2: hreflang, sitemaps and robots.txt; the first page checks.
ALTER TABLE pages ADD COLUMN meta_refresh TEXT;
ALTER TABLE pages ADD COLUMN head_tags_in_body TEXT;
ALTER TABLE pages ADD COLUMN insecure_forms INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN unsafe_cross_origin_links INTEGER NOT NULL DEFAULT 0;
CREATE TABLE hreflang (url_id INTEGER NOT NULL, lang TEXT NOT NULL, href TEXT NOT NULL,
  href_url_id INTEGER, source TEXT NOT NULL);
CREATE TABLE sitemaps (url TEXT PRIMARY KEY, status_code INTEGER, url_count INTEGER,
  is_index INTEGER NOT NULL DEFAULT 0, error TEXT);
CREATE TABLE sitemap_urls (sitemap_url TEXT NOT NULL, url_id INTEGER NOT NULL,
  PRIMARY KEY (sitemap_url, url_id)) WITHOUT ROWID;
CREATE TABLE robots (host TEXT PRIMARY KEY, body TEXT, status_code INTEGER, fetched_at INTEGER);
INSERT INTO hreflang VALUES (1, 'en', 'https://example.com/', 1, 'html');
PRAGMA user_version = 2;
