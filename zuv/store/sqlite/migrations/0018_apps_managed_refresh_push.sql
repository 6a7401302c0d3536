-- Per-app choice of refresh pushes for managed bindings: '', 'on' or 'off'.
ALTER TABLE apps ADD COLUMN managed_refresh_push TEXT NOT NULL DEFAULT '';
