-- A small analysed crawl for the export and report tests: every row exists
-- to land in, or stay out of, particular reports. Ids are fixed so
-- expectations can name them.

INSERT INTO crawl_meta (key, value) VALUES
  ('status', 'finished'), ('started_at', '1700000000'), ('app_version', '0.1.0');

INSERT INTO urls (id, url, host, is_internal, type, depth, discovered_from, discovered_via, status) VALUES
  (1, 'https://s.test/', 's.test', 1, 'html', 0, NULL, 'start', 'done'),
  (2, 'https://s.test/a', 's.test', 1, 'html', 1, 1, 'link', 'done'),
  (3, 'https://s.test/old', 's.test', 1, 'html', 1, 1, 'link', 'done'),
  (4, 'https://s.test/r3', 's.test', 1, 'html', 1, 1, 'link', 'done'),
  (5, 'https://s.test/r3b', 's.test', 1, 'html', 2, 4, 'redirect', 'done'),
  (6, 'https://s.test/r3c', 's.test', 1, 'html', 2, 5, 'redirect', 'done'),
  (7, 'https://s.test/canon', 's.test', 1, 'html', 1, 1, 'link', 'done'),
  (8, 'https://s.test/b', 's.test', 1, 'html', 2, 2, 'link', 'done'),
  (9, 'http://s.test/logo.png', 's.test', 1, 'image', 1, 1, 'link', 'done'),
  (10, 'https://ext.test/', 'ext.test', 0, 'html', 1, 1, 'link', 'done'),
  (11, 'https://s.test/orphan', 's.test', 1, 'html', 1, NULL, 'sitemap', 'done'),
  (12, 'https://s.test/app.js', 's.test', 1, 'js', 1, 1, 'link', 'done');

INSERT INTO responses (url_id, status_code, final_url_id, redirect_count, content_type, response_ms,
                       x_robots_tag, x_content_type_options, x_frame_options, referrer_policy,
                       last_modified, error, final_status_code) VALUES
  (1, 200, NULL, 0, 'text/html', 100, NULL, 'nosniff', 'DENY', 'no-referrer',
   'Wed, 21 Oct 2015 07:28:00 GMT', NULL, NULL),
  (2, 200, NULL, 0, 'text/html', 50, 'noarchive', NULL, NULL, NULL, NULL, NULL, NULL),
  (3, 301, 2, 1, 'text/html', 30, NULL, NULL, NULL, NULL, NULL, NULL, 200),
  (4, 301, 2, 3, 'text/html', 40, NULL, NULL, NULL, NULL, NULL, NULL, 200),
  (7, 200, NULL, 0, 'text/html', 20, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (8, 200, NULL, 0, 'text/html', 20, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (9, 200, NULL, 0, 'image/png', 10, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (10, NULL, NULL, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'Connection refused', NULL),
  (11, 200, NULL, 0, 'text/html', 25, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (12, 404, NULL, 0, 'application/javascript', 5, NULL, NULL, NULL, NULL, NULL, NULL, NULL);

INSERT INTO redirects (from_url_id, to_url_id, hop, status_code) VALUES
  (3, 2, 0, 301),
  (4, 5, 0, 301),
  (4, 6, 1, 302),
  (4, 2, 2, 301);

INSERT INTO pages (url_id, title, meta_description, canonical_url_id, indexable, unique_inlinks) VALUES
  (1, 'Home', 'Welcome', 1, 1, 0),
  (2, 'A', 'About A', 8, 1, 3),
  (7, 'Canon', NULL, 2, 1, 1),
  (8, 'B', NULL, NULL, 1, 1),
  (11, 'Orphan', NULL, NULL, 1, 0);

INSERT INTO links (id, from_url_id, to_url_id, kind, anchor_text, alt_text, rel, nofollow, position) VALUES
  (1, 1, 2, 'anchor', 'About', NULL, NULL, 0, 'nav'),
  (2, 8, 2, 'anchor', 'A page', NULL, NULL, 0, 'content'),
  (3, 7, 2, 'anchor', 'About', NULL, NULL, 0, 'content'),
  (4, 1, 8, 'anchor', NULL, NULL, 'nofollow', 1, 'footer'),
  (5, 1, 9, 'image', NULL, 'Logo', NULL, 0, 'header'),
  (6, 1, 10, 'anchor', 'Partner', NULL, 'sponsored', 0, 'content'),
  (7, 1, 12, 'script', NULL, NULL, NULL, 0, 'head'),
  (8, 2, 1, 'anchor', 'Home', NULL, NULL, 0, 'nav');

INSERT INTO sitemaps (url, status_code, url_count, is_index, error) VALUES
  ('https://s.test/sitemap.xml', 200, 1, 0, NULL),
  ('https://s.test/missing.xml', 404, NULL, 0, 'HTTP 404');
INSERT INTO sitemap_urls (sitemap_url, url_id) VALUES ('https://s.test/sitemap.xml', 11);

INSERT INTO host_meta (host, key, value) VALUES ('s.test', 'hsts', 'max-age=31536000');

INSERT INTO extractions (url_id, extractor, position, value) VALUES
  (1, 'price', 1, '12'),
  (1, 'price', 0, '10'),
  (1, 'Author', 0, 'Ann'),
  (2, 'price', 0, NULL),
  (7, 'Author', 2, 'Cy'),
  (7, 'Author', 1, NULL),
  (7, 'Author', 0, 'Bo');

INSERT INTO structured_data (url_id, position, format, type, errors, warnings, rich_result) VALUES
  (1, 0, 'json-ld', 'Product', '["missing: offers"]', NULL, 1),
  (1, 1, 'json-ld', 'Organization', NULL, NULL, 0),
  (2, 0, 'microdata', 'Article', NULL, '["missing: image"]', 0);

INSERT INTO issues (url_id, rule, severity, detail) VALUES
  (1, 'title.short', 'warning', '{"chars":4}'),
  (2, 'x.error', 'error', NULL),
  (10, 'link.broken', 'error', 'Connection refused'),
  (8, 'img.opp', 'opportunity', NULL);
