-- Format 9: the notes of cut pages in a column of their own. The search
-- index and the stored filter counts come with format 10.
ALTER TABLE responses ADD COLUMN cut TEXT;
PRAGMA user_version = 9;
