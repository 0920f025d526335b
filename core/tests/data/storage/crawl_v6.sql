-- Format 6: security headers of responses; page segments.
ALTER TABLE responses ADD COLUMN x_content_type_options TEXT;
ALTER TABLE responses ADD COLUMN x_frame_options TEXT;
ALTER TABLE responses ADD COLUMN content_security_policy TEXT;
ALTER TABLE responses ADD COLUMN referrer_policy TEXT;
ALTER TABLE pages ADD COLUMN segment TEXT;
UPDATE pages SET segment = 'blog' WHERE url_id = 1;
PRAGMA user_version = 6;
