CREATE TABLE schema_migrations (name TEXT PRIMARY KEY);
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
    created_at          INTEGER NOT NULL, vapid_public_key BLOB, vapid_private_key_enc BLOB, vapid_subject TEXT NOT NULL DEFAULT '', managed_refresh_push TEXT NOT NULL DEFAULT '',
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
, strict_path INTEGER NOT NULL DEFAULT 0, keepalive_seconds INTEGER NOT NULL DEFAULT 0, realm TEXT NOT NULL DEFAULT '', user_source TEXT NOT NULL DEFAULT 'zuv' CHECK (user_source IN ('zuv', 'kamailio')), kamailio_driver TEXT NOT NULL DEFAULT '' CHECK (kamailio_driver IN ('', 'mysql', 'postgres')), kamailio_host TEXT NOT NULL DEFAULT '', kamailio_port INTEGER NOT NULL DEFAULT 0, kamailio_user TEXT NOT NULL DEFAULT '', kamailio_database TEXT NOT NULL DEFAULT '', kamailio_tls TEXT NOT NULL DEFAULT 'verify' CHECK (kamailio_tls IN ('off', 'require', 'verify')), kamailio_password_enc BLOB, kamailio_use_domain INTEGER NOT NULL DEFAULT 1, kamailio_subscriber_table TEXT NOT NULL DEFAULT 'subscriber', kamailio_username_column TEXT NOT NULL DEFAULT 'username', kamailio_domain_column TEXT NOT NULL DEFAULT 'domain', kamailio_password_column TEXT NOT NULL DEFAULT 'password', kamailio_ha1_column TEXT NOT NULL DEFAULT 'ha1', kamailio_domain_table TEXT NOT NULL DEFAULT 'domain', kamailio_domain_table_column TEXT NOT NULL DEFAULT 'domain', app_auth TEXT NOT NULL DEFAULT 'digest' CHECK (app_auth IN ('digest', 'bearer', 'both')), bearer_issuer TEXT NOT NULL DEFAULT '', bearer_audience TEXT NOT NULL DEFAULT '', bearer_jwks_url TEXT NOT NULL DEFAULT '', managed_registration TEXT NOT NULL DEFAULT '');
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
    call_token       TEXT NOT NULL,
    remote_token     TEXT NOT NULL,
    purr             TEXT NOT NULL,
    transport        TEXT NOT NULL,
    remote_addr      TEXT NOT NULL,
    app_expires      INTEGER NOT NULL,
    upstream_expires INTEGER NOT NULL,
    last_register_at INTEGER NOT NULL,
    refresh_push_at  INTEGER NOT NULL,
    dead_reason      TEXT NOT NULL DEFAULT ''
, managed INTEGER NOT NULL DEFAULT 0, call_str TEXT NOT NULL DEFAULT '', feature_tags TEXT NOT NULL DEFAULT '', instance TEXT NOT NULL DEFAULT '');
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
CREATE TABLE sqlite_sequence(name,seq);
CREATE INDEX push_events_tenant_created ON push_events (tenant_id, created_at DESC);
CREATE INDEX push_events_created ON push_events (created_at);
CREATE TABLE api_keys (
    hash       BLOB PRIMARY KEY,
    tenant_id  TEXT NOT NULL REFERENCES tenants (id),
    created_at INTEGER NOT NULL
);
CREATE TABLE users (
    id           TEXT PRIMARY KEY,
    tenant_id    TEXT NOT NULL REFERENCES tenants (id),
    upstream_id  TEXT NOT NULL REFERENCES upstreams (id) ON DELETE CASCADE,
    username     TEXT NOT NULL,
    password_enc BLOB NOT NULL,
    enabled      INTEGER NOT NULL,
    last_seen_at INTEGER NOT NULL,
    created_at   INTEGER NOT NULL, auth_username TEXT NOT NULL DEFAULT '',
    UNIQUE (upstream_id, username)
);
CREATE INDEX users_last_seen ON users (last_seen_at);
CREATE UNIQUE INDEX apps_one_web_per_tenant ON apps (tenant_id) WHERE platform = 'web';
