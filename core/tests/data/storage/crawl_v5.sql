-- Format 5: microdata and RDFa, pagination, AMP; host facts, extraction and
-- source search. The security headers of responses are still missing.
ALTER TABLE pages ADD COLUMN has_microdata INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN has_rdfa INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN schema_errors INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN schema_warnings INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN rich_result_types TEXT;
ALTER TABLE pages ADD COLUMN pagination_next TEXT;
ALTER TABLE pages ADD COLUMN pagination_prev TEXT;
ALTER TABLE pages ADD COLUMN pagination_next_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN is_amp INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN amphtml TEXT;
CREATE TABLE host_meta (host TEXT NOT NULL, key TEXT NOT NULL, value TEXT,
  PRIMARY KEY (host, key)) WITHOUT ROWID;
CREATE TABLE extractions (url_id INTEGER NOT NULL, extractor TEXT NOT NULL,
  position INTEGER NOT NULL, value TEXT, PRIMARY KEY (url_id, extractor, position)) WITHOUT ROWID;
CREATE TABLE source_search (url_id INTEGER NOT NULL, search TEXT NOT NULL,
  matches INTEGER NOT NULL, PRIMARY KEY (url_id, search)) WITHOUT ROWID;
INSERT INTO host_meta VALUES ('example.com', 'hsts', 'max-age=600');
PRAGMA user_version = 5;
