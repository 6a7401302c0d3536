-- Tenants, their apps and upstreams, the devices registered through them, the push log
-- and the admin API keys.

CREATE TABLE tenants (
    id         TEXT PRIMARY KEY,
    name       TEXT NOT NULL,
    data_key   BLOB NOT NULL,
    created_at INTEGER NOT NULL
);

CREATE TABLE apps (
    id                  TEXT PRIMARY KEY,
    tenant_id           TEXT NOT NULL REFERENCES tenants (id),
    platform            TEXT NOT NULL,
    bundle_id           TEXT NOT NULL,
    apns_team_id        TEXT NOT NULL DEFAULT '',
    apns_key_id         TEXT NOT NULL DEFAULT '',
    apns_key_enc        BLOB,
    apns_environment    TEXT NOT NULL DEFAULT '',
    fcm_project_id      TEXT NOT NULL DEFAULT '',
    fcm_project_number  TEXT NOT NULL DEFAULT '',
    fcm_service_acc_enc BLOB,
    delivery_mode       TEXT NOT NULL DEFAULT '',
    created_at          INTEGER NOT NULL,
    UNIQUE (tenant_id, platform, bundle_id)
);

CREATE TABLE upstreams (
    id                  TEXT PRIMARY KEY,
    tenant_id           TEXT NOT NULL REFERENCES tenants (id),
    name                TEXT NOT NULL,
    host                TEXT NOT NULL UNIQUE,
    port                INTEGER NOT NULL,
    transport           TEXT NOT NULL,
    mode                TEXT NOT NULL,
    contact_strategy    TEXT NOT NULL,
    max_expires         INTEGER NOT NULL,
    invite_source_cidrs TEXT NOT NULL,
    created_at          INTEGER NOT NULL
);

CREATE TABLE bindings (
    "key"            TEXT PRIMARY KEY,
    tenant_id        TEXT NOT NULL,
    app_id           TEXT NOT NULL,
    upstream_id      TEXT NOT NULL REFERENCES upstreams (id) ON DELETE CASCADE,
    aor              TEXT NOT NULL,
    contact_uri      TEXT NOT NULL,
    platform         TEXT NOT NULL,
    provider         TEXT NOT NULL,
    sandbox          INTEGER NOT NULL,
    param            TEXT NOT NULL,
    voip_token       TEXT NOT NULL,
    remote_token     TEXT NOT NULL,
    purr             TEXT NOT NULL,
    transport        TEXT NOT NULL,
    remote_addr      TEXT NOT NULL,
    app_expires      INTEGER NOT NULL,
    upstream_expires INTEGER NOT NULL,
    last_register_at INTEGER NOT NULL,
    refresh_push_at  INTEGER NOT NULL,
    dead_reason      TEXT NOT NULL DEFAULT ''
);

CREATE INDEX bindings_aor ON bindings (tenant_id, aor);
CREATE INDEX bindings_upstream_expires ON bindings (upstream_expires);
CREATE INDEX bindings_upstream ON bindings (upstream_id);

CREATE TABLE push_events (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    tenant_id   TEXT NOT NULL,
    binding_key TEXT NOT NULL,
    type        TEXT NOT NULL,
    provider    TEXT NOT NULL,
    push_type   TEXT NOT NULL,
    status_code INTEGER NOT NULL,
    latency_ms  INTEGER NOT NULL,
    error       TEXT NOT NULL,
    call_id     TEXT NOT NULL,
    created_at  INTEGER NOT NULL
);

CREATE INDEX push_events_tenant_created ON push_events (tenant_id, created_at DESC);
CREATE INDEX push_events_created ON push_events (created_at);

CREATE TABLE api_keys (
    hash       BLOB PRIMARY KEY,
    tenant_id  TEXT NOT NULL REFERENCES tenants (id),
    created_at INTEGER NOT NULL
);
