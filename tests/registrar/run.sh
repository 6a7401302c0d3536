#!/bin/sh
# Black-box tests of the registrar against a real Kamailio (use_path=1): passthrough
# registration with the app played by SIPp over TLS (through socat): the location row carries
# the gateway's Path with the binding's flow token, kept across connections, and a REGISTER
# arriving on the PBX side gets no answer. Then managed registration, the app played by a small
# Python TLS client (the gateway offers SHA-256 before MD5, and SIPp only answers MD5 when it
# comes first): per user, one row for two devices; per device, one row each, and one device's
# expires=0 removes only its row. Then a PBX that does not keep Path under strict_path: 502
# and the row undone; last, ten wrong passwords ban the source.
#
#   tests/registrar/run.sh path/to/zuv_registrar_testgw path/to/kamailio.cfg
set -eu
GW=${1:?usage: run.sh zuv_registrar_testgw kamailio.cfg}
KAMCFG=${2:?usage: run.sh zuv_registrar_testgw kamailio.cfg}
DIR=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
echo "work: $WORK" >&2
PIDS=""
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  for p in $PIDS; do wait "$p" 2>/dev/null || true; done
  [ -n "${KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
die() {
  echo "FAIL: $*" >&2
  for f in "$WORK"/*.log "$WORK"/*.err; do
    if [ -f "$f" ]; then echo "== $f" >&2; tail -30 "$f" >&2; fi
  done
  exit 1
}
for p in kamailio kamcmd sipp socat; do
  command -v $p >/dev/null || die "$p is not installed (scripts/install-deps installs it)"
done

freeport() {
  /usr/bin/python3 -c 'import socket
for _ in range(100):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0))
    t = socket.socket()
    try:
        t.bind(("127.0.0.1", s.getsockname()[1]))
    except OSError:
        continue
    print(s.getsockname()[1]); break
else:
    raise SystemExit("no free port")'
}

KAM=$(freeport)
APP=$(freeport)
PBXSIDE=$(freeport)
PLAIN=$(freeport)
CTL="unix:$WORK/ctl"

# start_kam <cfg> <port> <ctl>: a Kamailio on loopback, up when its control socket answers.
start_kam() {
  kamailio -f "$1" -DD -E -S -n 2 -N 2 -m 32 -M 4 -Y "$WORK" -w "$WORK" \
    -l "udp:127.0.0.1:$2" -l "tcp:127.0.0.1:$2" -A "CTL_SOCKET=\"$3\"" \
    >"$WORK/kamailio-$2.log" 2>&1 &
  PIDS="$PIDS $!"
  for _ in $(seq 100); do
    if kamcmd -s "$3" core.version 2>/dev/null | grep -q kamailio; then return 0; fi
    sleep 0.1
  done
  die "Kamailio did not start"
}
start_kam "$KAMCFG" "$KAM" "$CTL"

# start_gw <name> <flags...>: a gateway with its own store, ports and TLS front (socat).
GWPID=""
SOCATPID=""
start_gw() {
  name=$1
  shift
  APP=$(freeport)
  PBXSIDE=$(freeport)
  PLAIN=$(freeport)
  "$GW" --db "$WORK/$name.db" --app "127.0.0.1:$APP" --pbx-side "127.0.0.1:$PBXSIDE" \
    --upstream "127.0.0.1:$KAM" "$@" >"$WORK/$name-gw.out" 2>"$WORK/$name-gw.log" &
  GWPID=$!
  PIDS="$PIDS $GWPID"
  for _ in $(seq 100); do grep -q listening "$WORK/$name-gw.out" 2>/dev/null && break; sleep 0.1; done
  grep -q listening "$WORK/$name-gw.out" || die "the gateway $name did not start"
  socat "TCP-LISTEN:$PLAIN,bind=127.0.0.1,reuseaddr,fork" \
    "OPENSSL:127.0.0.1:$APP,verify=0" >"$WORK/$name-socat.log" 2>&1 &
  SOCATPID=$!
  PIDS="$PIDS $SOCATPID"
  sleep 0.3
}
stop_gw() {
  kill "$SOCATPID" "$GWPID" 2>/dev/null || true
  wait "$GWPID" 2>/dev/null || true
}
# The gateway's contacts at Kamailio for a user.
rows() {
  kamcmd -s "$CTL" ul.dump | grep -c "Address: sip:$1@127.0.0.1:$PBXSIDE;.*ft=" || true
}

start_gw passthrough
run_sipp() {
  name=$1
  shift
  sipp -sf "$DIR/$name.xml" -i 127.0.0.1 -p "$(freeport)" -t t1 -m 1 -timeout 10s \
    -trace_err -error_file "$WORK/$name.err" "$@" "127.0.0.1:$PLAIN" >"$WORK/$name.log" 2>&1 ||
    die "sipp scenario $name"
}

# managed_app <token> <tag> [expires]: a device of the managed user (Python over TLS).
managed_app() {
  /usr/bin/python3 "$DIR/managed_app.py" "$APP" "$@" >"$WORK/managed-$1.log" 2>&1 ||
    die "managed app $1: $(cat "$WORK/managed-$1.log")"
}

# 1. The app registers; the 2xx has the granted expiry and pnsreg min(3600/2, 120).
run_sipp register
dump=$(kamcmd -s "$CTL" ul.dump)
echo "$dump" | grep -q "ft=" || die "the location row has no Path with a flow token: $dump"
key=$(echo "$dump" | sed -n 's/.*ft=\([A-Za-z0-9_-]*\).*/\1/p' | head -1)

# 2. Again from a new connection: the same flow token at Kamailio.
run_sipp register -cid_str "again-%u-%p@%s"
dump=$(kamcmd -s "$CTL" ul.dump)
echo "$dump" | grep -q "ft=$key" || die "re-registration lost the flow token $key: $dump"

# 3. A REGISTER on the PBX side (UDP) gets no answer.
/usr/bin/python3 - "$PBXSIDE" <<'PY' || die "a PBX-side REGISTER was answered"
import socket, sys
port = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
me = s.getsockname()[1]
msg = ("REGISTER sip:127.0.0.1 SIP/2.0\r\n"
       f"Via: SIP/2.0/UDP 127.0.0.1:{me};branch=z9hG4bK-udp1;rport\r\n"
       "Max-Forwards: 70\r\nFrom: <sip:alice@127.0.0.1>;tag=u1\r\nTo: <sip:alice@127.0.0.1>\r\n"
       "Call-ID: udp-1\r\nCSeq: 1 REGISTER\r\nContact: <sip:alice@127.0.0.1:5999>\r\n"
       "Content-Length: 0\r\n\r\n")
s.sendto(msg.encode(), ("127.0.0.1", port))
s.settimeout(1.5)
try:
    data = s.recv(65535)
    sys.exit(1 if data.startswith(b"SIP/2.0 ") else 0)
except socket.timeout:
    sys.exit(0)
PY
stop_gw

# 4. Managed per user: two devices, one registration at the PBX.
start_gw per-user --managed per_user
managed_app dev-a "+sip.a"
managed_app dev-b "+sip.b"
[ "$(rows lease-alice)" = 1 ] || die "per_user: want one row: $(kamcmd -s "$CTL" ul.dump)"
stop_gw
kamcmd -s "$CTL" ul.rm location lease-alice@127.0.0.1 >/dev/null 2>&1 || true

# 5. Managed per device: one row each.
start_gw per-device --managed per_device
managed_app dev-a "+sip.a"
managed_app dev-b "+sip.b"
[ "$(rows lease-alice)" = 2 ] || die "per_device: want two rows: $(kamcmd -s "$CTL" ul.dump)"
managed_app dev-a "+sip.a" 0
[ "$(rows lease-alice)" = 1 ] || die "per_device: want one row left: $(kamcmd -s "$CTL" ul.dump)"
stop_gw

# 6. A PBX that does not keep Path (use_path=0) under strict_path: 502 with the Warning, and
# the registration it made is undone.
sed 's/"use_path", 1/"use_path", 0/' "$KAMCFG" >"$WORK/nopath.cfg"
grep -q '"use_path", 0' "$WORK/nopath.cfg" || die "no use_path setting to turn off in $KAMCFG"
NOPATH=$(freeport)
CTL2="unix:$WORK/ctl2"
start_kam "$WORK/nopath.cfg" "$NOPATH" "$CTL2"
KAM_PATH=$KAM
KAM=$NOPATH
start_gw strict --strict-path
KAM=$KAM_PATH
run_sipp strict
gone=""
for _ in $(seq 30); do
  if ! kamcmd -s "$CTL2" ul.dump | grep -q "sip:carol@"; then gone=1; break; fi
  sleep 0.1
done
[ -n "$gone" ] || die "strict_path: the row was not undone: $(kamcmd -s "$CTL2" ul.dump)"
# The REGISTER and its undo both reached the PBX (else "undone" above proves nothing).
[ "$(grep -c "zuv-pbx-req method=REGISTER" "$WORK/kamailio-$NOPATH.log")" -ge 2 ] ||
  die "strict_path: want the REGISTER and its undo at the PBX"
stop_gw

# 7. Bans: ten wrong passwords at the PBX from one source, each 401 relayed to the app (the
# tenth too); the next REGISTER gets 503 Retry-After 900 and never reaches the PBX.
pbxlog="$WORK/kamailio-$KAM.log"
start=$(grep -c "zuv-pbx-req method=REGISTER" "$pbxlog")
start_gw bans --bans
run_sipp wrong_password -m 10 -l 1
before=$(grep -c "zuv-pbx-req method=REGISTER" "$pbxlog")
[ "$before" -ge $((start + 20)) ] || die "bans: want 20 REGISTERs at the PBX, got $((before - start))"
run_sipp banned
sleep 0.3
[ "$(grep -c "zuv-pbx-req method=REGISTER" "$pbxlog")" = "$before" ] ||
  die "bans: the banned REGISTER reached the PBX"
stop_gw
echo "ok"
