-- Format 8: mobile and accessibility counts of pages. The column for the
-- notes of cut pages comes with format 9.
ALTER TABLE pages ADD COLUMN mobile_audited INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN mobile_overflow INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN mobile_small_text_pct INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN mobile_tap_targets INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN a11y_violations INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN a11y_critical INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN a11y_serious INTEGER NOT NULL DEFAULT 0;
PRAGMA user_version = 8;
