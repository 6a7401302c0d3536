-- Refuse a registration whose 2xx from the PBX dropped the gateway's Path.
ALTER TABLE upstreams ADD COLUMN strict_path INTEGER NOT NULL DEFAULT 0;
