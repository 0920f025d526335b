-- Format 7: spelling and grammar; accessibility findings. Mobile and
-- accessibility counts of pages come with format 8.
ALTER TABLE pages ADD COLUMN spelling_errors INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN spelling_sample TEXT;
ALTER TABLE pages ADD COLUMN grammar_errors INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN grammar_sample TEXT;
CREATE TABLE accessibility (url_id INTEGER NOT NULL, rule TEXT NOT NULL, impact TEXT,
  help TEXT, nodes INTEGER NOT NULL DEFAULT 0, tags TEXT, PRIMARY KEY (url_id, rule)) WITHOUT ROWID;
PRAGMA user_version = 7;
