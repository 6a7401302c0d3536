-- Bindings that the gateway registers at the PBX itself.
ALTER TABLE bindings ADD COLUMN hybrid INTEGER NOT NULL DEFAULT 0;
