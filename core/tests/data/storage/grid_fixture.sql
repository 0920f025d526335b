-- A small crawl for the grid tests: each row exists to land in, or stay out
-- of, particular filters. Ids are fixed so expectations can name them.

INSERT INTO urls (id, url, host, is_internal, type, depth, discovered_from, discovered_via, status) VALUES
  (1, 'https://a.test/', 'a.test', 1, 'html', 0, NULL, 'start', 'done'),
  (2, 'https://a.test/about', 'a.test', 1, 'html', 1, 1, 'link', 'done'),
  (3, 'http://a.test/old', 'a.test', 1, 'html', 1, 1, 'link', 'done'),
  (4, 'https://a.test/gone', 'a.test', 1, 'html', 1, 1, 'link', 'done'),
  (5, 'https://a.test/big.png', 'a.test', 1, 'image', 1, 1, 'link', 'done'),
  (6, 'https://a.test/private.png', 'a.test', 1, 'image', 1, 1, 'link', 'skipped'),
  (7, 'http://cdn.test/x.png', 'cdn.test', 0, 'image', 1, 1, 'link', 'error'),
  (8, 'https://other.test/', 'other.test', 0, 'html', 1, 1, 'link', 'queued'),
  (9, 'https://a.test/s_p/Shop/x/shop?q=1', 'a.test', 1, 'html', 2, 2, 'link', 'done'),
  (10, 'https://a.test/a%20b', 'a.test', 1, 'html', 2, 2, 'link', 'done'),
  (11, 'https://a.test/app.css', 'a.test', 1, 'css', 1, 1, 'link', 'done');

INSERT INTO responses (url_id, status_code, redirect_count, content_type, content_length, response_ms,
                       x_robots_tag, x_frame_options, content_security_policy, error) VALUES
  (1, 200, 0, 'text/html', 5000, 120, NULL, 'DENY', NULL, NULL),
  (2, 200, 0, 'text/html', 4000, 80, 'nofollow', NULL, 'frame-ancestors ''self''', NULL),
  (3, 301, 1, 'text/html', 3000, NULL, NULL, NULL, NULL, NULL),
  (4, 404, 0, 'text/html', 100, 30, NULL, NULL, NULL, NULL),
  (5, 200, 0, 'image/png', 307201, 40, NULL, NULL, NULL, NULL),
  (6, NULL, 0, NULL, NULL, NULL, NULL, NULL, NULL, 'Blocked by robots.txt'),
  (7, NULL, 0, NULL, NULL, NULL, NULL, NULL, NULL, 'Connection refused'),
  (9, 200, 0, 'text/html', 2000, 60, NULL, NULL, NULL, NULL),
  (10, 200, 0, 'text/html', 2000, 55, NULL, NULL, NULL, NULL),
  (11, 200, 0, 'text/css', 300, 10, NULL, NULL, NULL, NULL);
UPDATE responses SET final_url_id = 1, final_status_code = 200 WHERE url_id = 3;

INSERT INTO pages (url_id, title, title_len, h1_1, h1_count, h2_1, h2_count, meta_robots, canonical,
                   canonical_url_id, canonical_count, indexable, word_count, flesch_score,
                   meta_keywords, has_viewport, pagination_next, pagination_prev,
                   mobile_small_text_pct, text_ratio) VALUES
  (1, 'Home', 4, 'Home', 1, 'Welcome', 1, NULL, 'https://a.test/', 1, 1, 1, 500, 72.25,
   'shop, tools', 1, 'https://a.test/', NULL, 0, 0.12345),
  (2, 'About us', 8, NULL, 0, NULL, 0, 'noimageindex', '/about', 2, 1, 1, 150, 45.0,
   'shop, tools', 1, NULL, NULL, 40, NULL),
  (3, 'Old page 50% off', 16, 'Old', 2, NULL, 0, 'noindex, follow', 'https://a.test/', 1, 2, 0,
   80, 20.0, '', 0, NULL, 'https://a.test/', 39, NULL),
  (9, NULL, NULL, 'Shop', 1, NULL, 0, 'index', NULL, NULL, 0, 1, 300, NULL, NULL, 1, NULL, NULL,
   0, NULL),
  (10, 'Space', 5, 'Space', 1, NULL, 0, NULL, NULL, NULL, 0, 1, 250, 55.5, NULL, 1, NULL, NULL, 0,
   NULL);

INSERT INTO links (id, from_url_id, to_url_id, kind, anchor_text, alt_text, nofollow, position) VALUES
  (1, 1, 2, 'anchor', 'About', NULL, 0, 'nav'),
  (2, 1, 4, 'anchor', ' Click Here ', NULL, 0, 'content'),
  (3, 1, 7, 'image', NULL, NULL, 0, 'content'),
  (4, 1, 6, 'image', NULL, '', 0, 'content'),
  (5, 1, 8, 'anchor', '', NULL, 1, 'footer'),
  (6, 3, 7, 'image', NULL, 'logo', 0, 'content'),
  (7, 2, 1, 'anchor', 'Home', NULL, 0, 'nav'),
  (8, 1, 5, 'image', NULL,
   'An image whose alternative text goes on for far longer than anybody reading the page would want it to',
   0, 'content'),
  (9, 3, 11, 'stylesheet', NULL, NULL, 0, 'head');
-- As the crawl's writer marks it.
UPDATE links SET generic_anchor = 1 WHERE id = 2;

INSERT INTO hreflang (url_id, lang, href, href_url_id, source) VALUES
  (1, 'en', 'https://a.test/', 1, 'html'),
  (1, 'de_DE', 'https://a.test/about', 2, 'html'),
  (2, 'en-GB', 'https://a.test/', 1, 'sitemap');

INSERT INTO sitemaps (url, status_code, url_count, is_index, error) VALUES
  ('https://a.test/sitemap.xml', 200, 8, 1, NULL),
  ('https://a.test/sitemap-2.xml', 404, NULL, 0, 'HTTP 404');

INSERT INTO host_meta (host, key, value) VALUES ('a.test', 'hsts', 'max-age=31536000');

INSERT INTO accessibility (url_id, rule, impact, help, nodes, tags) VALUES
  (1, 'color-contrast', 'serious', 'Elements must have sufficient color contrast', 3, 'cat.color,wcag2aa,wcag143'),
  (1, 'target-size', 'minor', 'Touch targets must be large enough', 1, 'wcag22aa'),
  (2, 'image-alt', 'critical', 'Images must have alternative text', 2, 'cat.text-alternatives,wcag2a,wcag111'),
  (3, 'region', 'moderate', 'Content should be in landmarks', 5, 'cat.keyboard,best-practice'),
  (3, 'link-in-text', 'serious', 'Links must be distinguishable', 1, 'wcag2aaa');

INSERT INTO extractions (url_id, extractor, position, value) VALUES
  (1, 'price', 0, '10'),
  (1, 'price', 1, '12'),
  (1, 'ai:summary', 0, 'A home page'),
  (2, 'ai:summary', 0, 'error: rate limited');

INSERT INTO source_search (url_id, search, matches) VALUES
  (1, 'analytics', 2),
  (2, 'analytics', 0);

INSERT INTO issues (url_id, rule, severity, detail) VALUES
  (1, 'title.duplicate', 'warning', NULL),
  (3, 'title.duplicate', 'warning', 'Old page 50% off'),
  (7, 'image.broken', 'error', 'Connection refused');
