-- Interval of keepalive OPTIONS toward the PBX; 0 sends none.
ALTER TABLE upstreams ADD COLUMN keepalive_seconds INTEGER NOT NULL DEFAULT 0;
