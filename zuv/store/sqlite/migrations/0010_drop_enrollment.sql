-- Enrollment is gone; enrolled users stay as ordinary users.
DROP INDEX apps_enroll_key_hash;
ALTER TABLE apps DROP COLUMN enroll_key_hash;
ALTER TABLE users DROP COLUMN source;
