-- Per-upstream choice of registration at the PBX: '', 'per_user' or 'per_device'.
ALTER TABLE upstreams ADD COLUMN managed_registration TEXT NOT NULL DEFAULT '';
