-- One page with links in and out, a redirect chain and issues, for the URL
-- detail tests. Ids are fixed so expectations can name them.

INSERT INTO urls (id, url, host, is_internal, type, depth, status) VALUES
  (1, 'https://a.test/', 'a.test', 1, 'html', 0, 'done'),
  (2, 'https://a.test/a', 'a.test', 1, 'html', 1, 'done'),
  (3, 'https://a.test/b', 'a.test', 1, 'html', 1, 'done'),
  (4, 'https://a.test/c', 'a.test', 1, 'html', 1, 'error'),
  (5, 'https://a.test/logo.png', 'a.test', 1, 'image', 1, 'done'),
  (6, 'https://ext.test/', 'ext.test', 0, 'html', 1, 'queued'),
  (7, 'https://a.test/moved', 'a.test', 1, 'html', 1, 'done'),
  (8, 'https://a.test/moved-2', 'a.test', 1, 'html', 2, 'done');

INSERT INTO responses (url_id, status_code, redirect_count, content_type, error, html_gz) VALUES
  (1, 200, 0, 'text/html', NULL, x'00'),
  (2, 200, 0, 'text/html', NULL, NULL),
  (3, 200, 0, 'text/html', NULL, NULL),
  (4, NULL, 0, NULL, 'timed out', NULL),
  (5, 404, 0, 'image/png', NULL, NULL),
  (7, 301, 2, 'text/html', NULL, NULL);

INSERT INTO pages (url_id, title, indexable, word_count) VALUES
  (1, 'Home', 1, 300),
  (2, 'A', 1, 100),
  (3, 'B', 1, 100);

-- Stored in an order unlike their ids, so the id order is what the reader
-- must restore.
INSERT INTO links (id, from_url_id, to_url_id, kind, anchor_text, alt_text, nofollow, position) VALUES
  (12, 3, 1, 'anchor', 'home from b', NULL, 0, 'nav'),
  (10, 2, 1, 'anchor', 'home from a', NULL, 2, 'content'),
  (11, 4, 1, 'anchor', 'home from c', NULL, 0, 'footer'),
  (20, 1, 5, 'image', NULL, 'Logo', 0, 'head'),
  (21, 1, 6, 'anchor', 'out', NULL, 1, NULL),
  (22, 1, 2, 'anchor', NULL, NULL, 0, 'content');

INSERT INTO redirects (from_url_id, to_url_id, hop, status_code) VALUES
  (7, 1, 2, 302),
  (7, 8, 1, 301);

INSERT INTO issues (id, url_id, rule, severity, detail) VALUES
  (1, 1, 'test.opportunity', 'opportunity', NULL),
  (2, 1, 'test.warning_one', 'warning', '{"n":1}'),
  (3, 1, 'test.retired', 'error', NULL),
  (4, 1, 'test.error', 'error', 'broken'),
  (5, 1, 'test.warning_two', 'warning', NULL),
  (6, 2, 'test.error', 'error', NULL);
