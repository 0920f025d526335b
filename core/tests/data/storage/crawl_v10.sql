-- Format 10: the grid's search index over address and title, and the
-- stored filter counts. The links' anchor index comes with format 11.
CREATE VIRTUAL TABLE search_text USING fts5(
  url, title, content='', detail=none, columnsize=0, tokenize='trigram case_sensitive 0');
CREATE TABLE grid_counts (
  tab TEXT NOT NULL,
  filter TEXT NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY (tab, filter)
) WITHOUT ROWID;
PRAGMA user_version = 10;
