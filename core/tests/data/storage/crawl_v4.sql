-- Format 4: JavaScript rendering.
ALTER TABLE pages ADD COLUMN rendered INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN raw_title TEXT;
ALTER TABLE pages ADD COLUMN raw_h1 TEXT;
ALTER TABLE pages ADD COLUMN raw_canonical TEXT;
ALTER TABLE pages ADD COLUMN raw_word_count INTEGER;
ALTER TABLE pages ADD COLUMN raw_outlinks INTEGER;
ALTER TABLE pages ADD COLUMN js_errors INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN js_error_sample TEXT;
ALTER TABLE pages ADD COLUMN js_redirect TEXT;
ALTER TABLE pages ADD COLUMN render_error TEXT;
PRAGMA user_version = 4;
