-- Format 3: link scores, content checks and structured data.
ALTER TABLE pages ADD COLUMN link_score REAL;
ALTER TABLE pages ADD COLUMN flesch_score REAL;
ALTER TABLE pages ADD COLUMN has_lorem_ipsum INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN headings_skip_level INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN canonical_conflicting INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN images_empty_alt INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN images_alt_too_long INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN images_missing_size INTEGER NOT NULL DEFAULT 0;
CREATE TABLE structured_data (url_id INTEGER NOT NULL, position INTEGER NOT NULL,
  format TEXT NOT NULL, type TEXT NOT NULL, errors TEXT, warnings TEXT,
  rich_result INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (url_id, position)) WITHOUT ROWID;
UPDATE pages SET link_score = 55.5 WHERE url_id = 1;
PRAGMA user_version = 3;
