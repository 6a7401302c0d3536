-- Enrollment keys of apps.
ALTER TABLE apps ADD COLUMN enroll_key_hash BLOB;
CREATE UNIQUE INDEX apps_enroll_key_hash ON apps (enroll_key_hash);
