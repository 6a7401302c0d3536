#!/usr/bin/env python3
"""Writes N passthrough (or managed) bindings straight into a stopped gateway's SQLite file, in
one transaction, with the schema the gateway made: each with its own AOR and its own flow
(10.x.y.z, registered now for an hour), under the first app and the first upstream of the mode.

    seed_bindings.py DB N [passthrough|managed]

Managed rows are all of the user alice (one registration per user at the PBX)."""
import random
import sqlite3
import string
import sys
import time

db, n = sys.argv[1], int(sys.argv[2])
mode = sys.argv[3] if len(sys.argv) > 3 else "passthrough"
c = sqlite3.connect(db)
tenant, app = c.execute("SELECT tenant_id, id FROM apps LIMIT 1").fetchone()
want = "managed" if mode == "managed" else "passthrough"
up = c.execute("SELECT id FROM upstreams WHERE mode = ? LIMIT 1", (want,)).fetchone()[0]
rng = random.Random(1)
alpha = string.ascii_letters + string.digits + "-_"


def text(k):
    return "".join(rng.choice(alpha) for _ in range(k))


now = int(time.time())


def rows():
    for i in range(n):
        ip = "10.%d.%d.%d" % (i // 65536 % 256, i // 256 % 256, i % 256)
        port = 10000 + i % 50000
        user = "alice" if mode == "managed" else "user%d" % i
        yield (text(22), tenant, app, up, "sip:%s@127.0.0.1" % user,
               "sip:%s@%s:%d;transport=tls" % (user, ip, port), "ios", "apns", 1,
               "TEAM.com.example.app.voip", text(64), "", text(22), "TLS", "%s:%d" % (ip, port),
               now + 3600, now + 3600, now, 0, "", int(mode == "managed"), "", "",
               "\"<urn:uuid:%s>\"" % text(36))


c.execute("BEGIN")
c.executemany(
    "INSERT INTO bindings (\"key\", tenant_id, app_id, upstream_id, aor, contact_uri, platform,"
    " provider, sandbox, param, call_token, remote_token, purr, transport, remote_addr,"
    " app_expires, upstream_expires, last_register_at, refresh_push_at, dead_reason, managed,"
    " call_str, feature_tags, instance) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?,"
    " ?, ?, ?, ?, ?, ?, ?, ?)", rows())
c.execute("COMMIT")
c.close()
