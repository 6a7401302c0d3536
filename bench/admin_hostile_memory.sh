#!/bin/bash
# What hostile admin requests cost `zuv serve` in resident memory: the peak (VmHWM) of a fresh
# gateway for each case, its baseline, the answers and the time taken.
#
#   uploads   64 unauthenticated POSTs at once of 16 MiB bodies each (sent as fast as the
#             gateway takes them), to an API route and to an unknown path
#   stalled   64 unauthenticated POSTs that announce 16 MiB, send 64 KiB and wait
#   sync16    one authenticated dry-run sync of 16 MiB of empty apps
#             ({"snapshot":{"apps":[{},{},...]},"dry_run":true}, 5.6 million records)
#   sync3     the same with 3 MB
#
# Build the gateway in a tree without sanitizers first:
#
#   cmake --build build/release --target zuv
#   bench/admin_hostile_memory.sh build/release/cmd/zuv/zuv [CASES]
#
# Everything runs on 127.0.0.1, bounded in count and time; the gateway is stopped by its pid.
set -euo pipefail
BIN=$(realpath "${1:-build/release/cmd/zuv/zuv}")
CASES=${2:-"uploads stalled sync16 sync3"}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
ulimit -n "$(ulimit -Hn)"
# shellcheck source=tests/ports.sh
. "$ROOT/tests/ports.sh"

work=$(mktemp -d)
GPID=
stop() {
  if [ -n "$GPID" ]; then kill "$GPID" 2>/dev/null || true; wait "$GPID" 2>/dev/null || true; fi
  GPID=
  return 0
}
trap 'stop; rm -rf "$work"' EXIT
TOKEN=bench-operator-token-of-at-least-32-characters

status() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

# A fresh gateway with a tenant; sets GPID, ADMIN and KEY.
start_gw() {
  rm -rf "$work/gw" && mkdir -p "$work/gw"
  ADMIN=$(freeport)
  cat >"$work/gw/.env" <<EOF
ZUV_MASTER_KEY=$(head -c 32 /dev/urandom | base64)
ZUV_BOOTSTRAP_TOKEN=$TOKEN
ZUV_HOSTNAME=127.0.0.1
ZUV_DATA_DIR=$work/gw/data
ZUV_APP_LISTEN=127.0.0.1:$(freeport)
ZUV_UPSTREAM_LISTEN=127.0.0.1:$(freeport)
ZUV_ADMIN_LISTEN=127.0.0.1:$ADMIN
EOF
  chmod 600 "$work/gw/.env"
  (cd "$work/gw" && exec "$BIN" serve >"$work/gw.log" 2>&1) &
  GPID=$!
  for _ in $(seq 200); do grep -q '"zuv ready"' "$work/gw.log" 2>/dev/null && break; sleep 0.05; done
  grep -q '"zuv ready"' "$work/gw.log" || { tail -5 "$work/gw.log" >&2; exit 1; }
  local out
  out=$(curl -s -X POST -H "Authorization: Bootstrap $TOKEN" -d '{"name":"acme"}' \
    "http://127.0.0.1:$ADMIN/api/v1/bootstrap")
  KEY=$(sed -n 's/.*"api_key":"\([^"]*\)".*/\1/p' <<<"$out")
  [ -n "$KEY" ] || { echo "bootstrap: $out" >&2; exit 1; }
  sleep 0.5
}

# The requests of a case, from one Python process: prints what came back.
client() {
  exec /usr/bin/python3 - "$@" <<'PY'
import socket, sys, threading, time
case, port, key = sys.argv[1], int(sys.argv[2]), sys.argv[3]
MiB = 1 << 20

def answer(s, timeout=60):
    s.settimeout(timeout)
    got = b""
    try:
        while b"\r\n" not in got:
            b = s.recv(4096)
            if not b:
                break
            got += b
    except OSError as e:
        return "(%s)" % type(e).__name__
    return got.split(b"\r\n")[0].decode(errors="replace") or "(closed)"

def upload(path, stall, out, i):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               "Content-Length: %d\r\n\r\n" % (path, 16 * MiB)).encode())
    chunk = b"x" * (64 << 10)
    sent = 0
    try:
        while sent < (64 << 10 if stall else 16 * MiB):
            s.sendall(chunk)
            sent += len(chunk)
    except OSError:
        pass
    out[i] = answer(s, 10 if stall else 60)
    if stall:
        time.sleep(2)  # the connection stays while the memory is read
    s.close()

if case in ("uploads", "stalled"):
    out = [None] * 64
    ts = [threading.Thread(target=upload,
                           args=("/api/v1/apps" if i % 2 else "/nowhere", case == "stalled", out, i))
          for i in range(64)]
    t0 = time.time()
    for t in ts: t.start()
    for t in ts: t.join()
    counts = {}
    for a in out: counts[a] = counts.get(a, 0) + 1
    print("%.1fs %s" % (time.time() - t0, counts))
else:
    size = 16 * MiB if case == "sync16" else 3 * 1000 * 1000
    head, tail = b'{"snapshot":{"apps":[', b'{}]},"dry_run":true}'
    n = (size - len(head) - len(tail)) // 3
    body = head + b"{}," * n + tail
    s = socket.create_connection(("127.0.0.1", port))
    t0 = time.time()
    s.sendall(("POST /api/v1/config/sync HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n"
               "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
               % (key, len(body))).encode() + body)
    s.settimeout(120)
    got = b""
    while True:
        b = s.recv(65536)
        if not b: break
        got += b
        h, _, rest = got.partition(b"\r\n\r\n")
        if _ and b"Content-Length: " in h:
            ln = int(h.split(b"Content-Length: ")[1].split(b"\r\n")[0])
            if len(rest) >= ln: break
    print("%.1fs %s %s" % (time.time() - t0, got.split(b"\r\n")[0].decode(),
                           got.partition(b"\r\n\r\n")[2].decode().strip()[:120]))
PY
}

printf '%-8s %10s %10s  %s\n' case base_kib peak_kib answers
for c in $CASES; do
  start_gw
  base=$(status "$GPID" VmRSS)
  res=$(client "$c" "$ADMIN" "$KEY" 2>&1)
  peak=$(status "$GPID" VmHWM)
  printf '%-8s %10d %10d  %s\n' "$c" "$base" "$peak" "$res"
  stop
done
