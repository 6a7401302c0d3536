-- Digest username toward the PBX; empty means the username.
ALTER TABLE users ADD COLUMN auth_username TEXT NOT NULL DEFAULT '';
