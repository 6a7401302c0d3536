#!/bin/bash
# What app connections cost in resident memory, per state: N connections (default 2000) held in
# one state while the server's resident memory is read, a fresh server for each state.
#
#   tcp        a TCP connection to the TLS listener that sends nothing (a stalled handshake)
#   hello      a whole ClientHello sent, then nothing (the handshake stalled after it)
#   tls        a TLS connection whose handshake completed and that sends no SIP (idle TLS)
#   wss-head   a TLS connection to the WSS listener that sent half of its upgrade request
#   wss        a WebSocket connection whose upgrade completed (idle WSS)
#   reg        a TLS connection over which an app registered (REGISTER of its own AOR with a
#              VoIP token, relayed to the PBX and answered 200), then idle: the gateway only,
#              with Kamailio as its PBX (a passthrough upstream) and its binding stored
#
# The server is either the transports alone (bench/tls_idle_listener.cc) or the gateway itself
# (`zuv serve`, with its app listeners' wrappers), built in a tree without sanitizers:
#
#   cmake --build build/release --target tls_idle_listener zuv
#   bench/tls_idle_memory.sh build/release/bench/tls_idle_listener [N] [STATES]
#   bench/tls_idle_memory.sh build/release/cmd/zuv/zuv [N] [STATES]
#
# The gateway runs with app_handshake_timeout 59s (its most), so that stalled connections stay
# for the reading. MEM=pss reads the proportional set size instead of RSS. With the transports'
# listener the last column is its heap per connection: in use, and held free by the allocator
# (tcmalloc's figures in a release tree), so that resident memory the program holds is told from
# memory the allocator keeps. The default states
# are those above but reg; name it to measure it (it needs kamailio, curl and openssl).
# Everything runs on 127.0.0.1; every process started is stopped by its pid.
set -euo pipefail
BIN=$(realpath "${1:-build/release/bench/tls_idle_listener}")
N=${2:-2000}
STATES=${3:-"tcp hello tls wss-head wss"}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
ulimit -n "$(ulimit -Hn)"
# shellcheck source=tests/ports.sh
. "$ROOT/tests/ports.sh"
# shellcheck source=tests/serve/lib.sh
. "$ROOT/tests/serve/lib.sh"  # the PBX and the provisioning of the reg state

work=$(mktemp -d)
SPID= CPID=
pids=()  # the PBX's, stopped at exit
stop() {
  if [ -n "$CPID" ]; then kill "$CPID" 2>/dev/null || true; wait "$CPID" 2>/dev/null || true; fi
  if [ -n "$SPID" ]; then kill "$SPID" 2>/dev/null || true; wait "$SPID" 2>/dev/null || true; fi
  CPID= SPID=
  return 0
}
trap 'stop; set +e; cleanup' EXIT

# Resident memory in KiB: PSS (pages shared with other processes counted by share) with
# MEM=pss, else RSS.
rss() {
  if [ "${MEM:-rss}" = pss ]; then
    awk '/^Pss:/ { print $2 }' "/proc/$SPID/smaps_rollup"
  else
    awk '/^VmRSS:/ { print $2 }' "/proc/$SPID/status"
  fi
}
fds() { ls "/proc/$SPID/fd" | wc -l; }
# The listener's heap in use and held free (KiB), from its latest line (the gateway: "- -").
heap() {
  local line
  line=$(grep '^conns ' "$work/listener.log" 2>/dev/null | tail -1)
  [ -n "$line" ] && [ "$(basename "$BIN")" != zuv ] || { echo "- -"; return; }
  set -- $line
  echo "$6 $8"
}

# Starts the server; sets SPID, TLS and WSS (the two ports).
start_server() {
  if [ "$(basename "$BIN")" = zuv ]; then
    mkdir -p "$work/gw" && rm -rf "$work/gw/data"
    TLS=$(freeport) WSS=$(freeport) ADMIN=$(freeport)
    TOKEN=idle-memory-operator-token-of-at-least-32-characters
    cat >"$work/gw/.env" <<EOF
ZUV_MASTER_KEY=$(head -c 32 /dev/urandom | base64)
ZUV_HOSTNAME=127.0.0.1
ZUV_DATA_DIR=$work/gw/data
ZUV_APP_LISTEN=127.0.0.1:$TLS
ZUV_APP_WSS_LISTEN=127.0.0.1:$WSS
ZUV_UPSTREAM_LISTEN=127.0.0.1:$(freeport)
ZUV_ADMIN_LISTEN=127.0.0.1:$ADMIN
ZUV_BOOTSTRAP_TOKEN=$TOKEN
ZUV_REGISTER_RATE_PER_IP=0
ZUV_APP_HANDSHAKE_TIMEOUT=59s
ZUV_HOLD_SECONDS=60
ZUV_APP_MAX_CONNECTIONS=1000000
EOF
    chmod 600 "$work/gw/.env"
    (cd "$work/gw" && exec "$BIN" serve >"$work/gw.log" 2>&1) &
    SPID=$!
    for _ in $(seq 200); do grep -q '"zuv ready"' "$work/gw.log" 2>/dev/null && return 0; sleep 0.05; done
    echo "zuv serve did not start:" >&2
    tail -5 "$work/gw.log" >&2
    exit 1
  fi
  "$BIN" >"$work/listener.log" &
  SPID=$!
  for _ in $(seq 200); do grep -q '^ports ' "$work/listener.log" 2>/dev/null && break; sleep 0.05; done
  read -r _ TLS WSS < <(grep '^ports ' "$work/listener.log")
}

# The clients of one state, holding their connections until killed; "ready" once all are open.
clients() {
  exec /usr/bin/python3 - "$@" <<'PY'
import socket, ssl, sys, time
state, tls_port, wss_port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE

def hello():
    # The ClientHello this client would send, taken from a handshake over memory.
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(inc, out)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return out.read()

keep = []
head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"

def register(s, i):
    # An app's REGISTER of its own AOR with a VoIP token; the gateway's 200 must come back.
    lh, lp = s.getsockname()[:2]
    aor = "sip:idle-%d@127.0.0.1" % i
    s.sendall(("REGISTER sip:127.0.0.1 SIP/2.0\r\n"
               "Via: SIP/2.0/TLS %s:%d;branch=z9hG4bK-idle-%d;rport\r\n"
               "Max-Forwards: 70\r\nFrom: <%s>;tag=idle-%d\r\nTo: <%s>\r\n"
               "Call-ID: idle-%d@127.0.0.1\r\nCSeq: 1 REGISTER\r\n"
               "Contact: <sip:idle-%d@%s:%d;transport=tls;pn-provider=apns;pn-prid=voip-idle-%d;"
               "pn-param=TEAM.com.example.app.voip>\r\n"
               "Expires: 3600\r\nContent-Length: 0\r\n\r\n" %
               (lh, lp, i, aor, i, aor, i, i, lh, lp, i)).encode())
    got = b""
    while True:
        while b"\r\n\r\n" not in got:
            data = s.recv(4096)
            assert data, "connection closed before the REGISTER's answer"
            got += data
        head, _, got = got.partition(b"\r\n\r\n")
        if head.startswith(b"SIP/2.0 1"):
            continue
        assert head.startswith(b"SIP/2.0 200"), head[:200]
        return

for i in range(n):
    port = wss_port if state.startswith("wss") else tls_port
    s = socket.create_connection(("127.0.0.1", port))
    if state == "hello":
        s.sendall(hello())
    elif state != "tcp":
        s = ctx.wrap_socket(s)
        if state == "reg":
            register(s, i)
        elif state == "wss-head":
            s.sendall(head.encode())
        elif state == "wss":
            s.sendall((head + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: sip\r\n\r\n").encode())
            got = b""
            while b"\r\n\r\n" not in got:
                got += s.recv(4096)
            assert got.startswith(b"HTTP/1.1 101"), got[:100]
    keep.append(s)
print("ready", flush=True)
time.sleep(3600)
PY
}

printf '%-9s %6s %9s %9s %10s %14s\n' state conns base_kib rss_kib per_conn heap/free_per
for state in $STATES; do
  if [ "$state" = reg ]; then
    [ "$(basename "$BIN")" = zuv ] || { echo "reg: the gateway only (zuv)" >&2; exit 1; }
    if [ -z "${KAM:-}" ]; then
      KAMCFG=$ROOT/zuv/upstream/testdata/kamailio.cfg
      PBX_SHM_MB=512 start_pbx 2
    fi
  fi
  start_server
  [ "$state" = reg ] && provision
  sleep 1
  sleep 1.1  # a listener line after the settling
  base_rss=$(rss) base_fds=$(fds) base_heap=$(heap)
  clients "$state" "$TLS" "$WSS" "$N" >"$work/clients.log" 2>&1 &
  CPID=$!
  for _ in $(seq 1200); do
    grep -q ready "$work/clients.log" && break
    kill -0 "$CPID" 2>/dev/null || { echo "$state: clients failed" >&2; cat "$work/clients.log" >&2; exit 1; }
    sleep 0.05
  done
  # The server has taken in what the clients sent (every connection accepted and handled).
  for _ in $(seq 100); do [ $(($(fds) - base_fds)) -ge "$N" ] && break; sleep 0.2; done
  sleep 2
  # The REGISTERs' transactions toward the PBX end 5 s after their answer (UDP's Timer K).
  [ "$state" = reg ] && sleep 5
  conns=$(($(fds) - base_fds))
  now=$(rss)
  sleep 1.1
  awk -v s="$state" -v c="$conns" -v b="$base_rss" -v r="$now" -v bh="$base_heap" -v h="$(heap)" \
    'BEGIN { split(bh, x, " "); split(h, y, " ")
      per = x[1] == "-" ? "-" : sprintf("%.1f/%.1f", (y[1] - x[1]) / c, (y[2] - x[2]) / c)
      printf "%-9s %6d %9d %9d %7.1f KiB %14s\n", s, c, b, r, (r - b) / c, per }'
  stop
done
