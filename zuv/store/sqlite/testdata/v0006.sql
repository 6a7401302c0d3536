PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE schema_migrations (name TEXT PRIMARY KEY);
INSERT INTO schema_migrations VALUES('0001_init.sql');
INSERT INTO schema_migrations VALUES('0002_upstreams_strict_path.sql');
INSERT INTO schema_migrations VALUES('0003_upstreams_keepalive.sql');
INSERT INTO schema_migrations VALUES('0004_users.sql');
INSERT INTO schema_migrations VALUES('0005_bindings_hybrid.sql');
INSERT INTO schema_migrations VALUES('0006_apps_enroll_key.sql');
CREATE TABLE tenants (
    id         TEXT PRIMARY KEY,
    name       TEXT NOT NULL,
    data_key   BLOB NOT NULL,
    created_at INTEGER NOT NULL
);
INSERT INTO tenants VALUES('t1','Acme',X'0102',1700000000);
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
    created_at          INTEGER NOT NULL, enroll_key_hash BLOB,
    UNIQUE (tenant_id, platform, bundle_id)
);
INSERT INTO apps VALUES('a1','t1','ios','com.acme.phone','TEAM','KEY',X'c0ffee','sandbox','','',NULL,'always_push',1700000001,X'0909');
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
, strict_path INTEGER NOT NULL DEFAULT 0, keepalive_seconds INTEGER NOT NULL DEFAULT 0);
INSERT INTO upstreams VALUES('u1','t1','old pure','pbx1.example',5060,'udp','pure','path',3600,'10.0.0.0/8,192.0.2.1/32',1700000002,1,30);
INSERT INTO upstreams VALUES('u2','t1','old hybrid','pbx2.example',5080,'tcp','hybrid','masquerade',600,'',1700000003,0,0);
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
, hybrid INTEGER NOT NULL DEFAULT 0);
INSERT INTO bindings VALUES('b1','t1','a1','u2','sip:alice@pbx2.example','sip:alice@192.0.2.9:5061;transport=tls','ios','apns',1,'TEAM.com.acme.phone.voip','voiptoken1','remotetoken1','purr1','TLS','192.0.2.9:40000',1700003600,1700000600,1700000004,0,'',1);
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
INSERT INTO push_events VALUES(1,'t1','b1','call','apns','voip',200,42,'','call-1',1700000006);
CREATE TABLE api_keys (
    hash       BLOB PRIMARY KEY,
    tenant_id  TEXT NOT NULL REFERENCES tenants (id),
    created_at INTEGER NOT NULL
);
INSERT INTO api_keys VALUES(X'aabb','t1',1700000000);
CREATE TABLE users (
    id           TEXT PRIMARY KEY,
    tenant_id    TEXT NOT NULL REFERENCES tenants (id),
    upstream_id  TEXT NOT NULL REFERENCES upstreams (id) ON DELETE CASCADE,
    username     TEXT NOT NULL,
    password_enc BLOB NOT NULL,
    enabled      INTEGER NOT NULL,
    source       TEXT NOT NULL,
    last_seen_at INTEGER NOT NULL,
    created_at   INTEGER NOT NULL,
    UNIQUE (upstream_id, username)
);
INSERT INTO users VALUES('s1','t1','u2','alice',X'5eed',1,'enroll',1700000005,1700000005);
DELETE FROM sqlite_sequence;
INSERT INTO sqlite_sequence VALUES('push_events',1);
CREATE INDEX bindings_aor ON bindings (tenant_id, aor);
CREATE INDEX bindings_upstream_expires ON bindings (upstream_expires);
CREATE INDEX bindings_upstream ON bindings (upstream_id);
CREATE INDEX push_events_tenant_created ON push_events (tenant_id, created_at DESC);
CREATE INDEX push_events_created ON push_events (created_at);
CREATE INDEX users_last_seen ON users (last_seen_at);
CREATE UNIQUE INDEX apps_enroll_key_hash ON apps (enroll_key_hash);
COMMIT;
