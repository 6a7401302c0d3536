-- Web Push apps with their VAPID keys; a tenant has at most one web app.
ALTER TABLE apps ADD COLUMN vapid_public_key BLOB;
ALTER TABLE apps ADD COLUMN vapid_private_key_enc BLOB;
ALTER TABLE apps ADD COLUMN vapid_subject TEXT NOT NULL DEFAULT '';
CREATE UNIQUE INDEX apps_one_web_per_tenant ON apps (tenant_id) WHERE platform = 'web';
