-- SIP users that the gateway holds itself for managed upstreams.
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

CREATE INDEX users_last_seen ON users (last_seen_at);
