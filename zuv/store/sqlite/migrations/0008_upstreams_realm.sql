-- Digest realm of a managed upstream; empty means its host.
ALTER TABLE upstreams ADD COLUMN realm TEXT NOT NULL DEFAULT '';
