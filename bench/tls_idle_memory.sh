#!/bin/bash
# Opens N idle TLS connections (default 10000) to tls_idle_listener and reports the listener's
# resident memory per connection. Build the listener in a tree without sanitizers first:
#   cmake --build build/release --target tls_idle_listener
#   bench/tls_idle_memory.sh build/release/bench/tls_idle_listener 10000
set -euo pipefail
BIN=${1:-build/release/bench/tls_idle_listener}
N=${2:-10000}
ulimit -n "$(ulimit -Hn)"

coproc LISTENER { exec "$BIN"; }
LPID=$LISTENER_PID
CPID=
cleanup() {
  [ -n "$CPID" ] && kill "$CPID" 2>/dev/null || true
  kill "$LPID" 2>/dev/null || true
}
trap cleanup EXIT

read -r _ PORT <&"${LISTENER[0]}"
read -r _ _ _ BASE <&"${LISTENER[0]}"

/usr/bin/python3 - "$PORT" "$N" <<'PY' &
import socket, ssl, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
conns = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    conns.append(ctx.wrap_socket(s))
time.sleep(3600)
PY
CPID=$!

CONNS=0
RSS=$BASE
while [ "$CONNS" -lt "$N" ]; do
  read -r _ CONNS _ RSS <&"${LISTENER[0]}"
  kill -0 "$CPID" 2>/dev/null || { echo "client failed after $CONNS connections" >&2; exit 1; }
done
# Let the handshakes settle (session tickets, released buffers).
for _ in 1 2 3; do read -r _ CONNS _ RSS <&"${LISTENER[0]}"; done
echo "idle TLS connections: $CONNS"
echo "listener RSS: baseline ${BASE} KiB, with connections ${RSS} KiB"
awk -v b="$BASE" -v r="$RSS" -v n="$CONNS" 'BEGIN { printf "per connection: %.1f KiB\n", (r - b) / n }'
