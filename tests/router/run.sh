#!/bin/sh
# Black-box tests of the call router with SIPp as the PBX (UDP) and as the app (TLS through
# socat), against the test gateway (store, SIP core, upstream client, registrar, router, and a
# push sender that records pushes in a file):
#   1. a sleeping app's INVITE is held, one call push is recorded, the app registers again, the
#      INVITE reaches it over the new connection and 180/200/ACK pass end to end; the app's
#      in-dialog BYE follows the Record-Route to the PBX and its 200 comes back;
#   2. no new REGISTER: 480 "device did not wake" after the (shortened) hold time, and a
#      missed-call push;
#   3. the PBX's CANCEL while held: 200, 487, and a missed-call push;
#   4. the next REGISTER's 2xx names the calls that ended while the device slept
#      (X-Zuv-Call-Status: <Call-ID>;ended), the one after it none;
#   5. an INVITE from 127.0.0.2, outside the upstream's allow-list: 403, and no push.
# The gateway runs under the sanitizers of its build and must exit cleanly at the end.
#
#   tests/router/run.sh path/to/zuv_router_testgw
set -eu
# Each sipp runs under timeout(1) too: its own -timeout does not end a scenario waiting on a
# quiet TCP connection.
GW=${1:?usage: run.sh zuv_router_testgw}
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
  for f in "$WORK"/*.log "$WORK"/*.err "$WORK/pushes"; do
    if [ -f "$f" ]; then echo "== $f" >&2; tail -30 "$f" >&2; fi
  done
  exit 1
}
for p in sipp socat; do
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

PBX=$(freeport)
APP=$(freeport)
PBXSIDE=$(freeport)
PLAIN=$(freeport)
PUSHES="$WORK/pushes"
: >"$PUSHES"
HOLD=3

# The PBX of the first call: answers REGISTERs and calls once (in the background).
timeout -k 2 40 sipp -sf "$DIR/pbx.xml" -i 127.0.0.1 -p "$PBX" -t u1 -m 1 -timeout 30s \
  -trace_err -error_file "$WORK/pbx.err" -trace_msg -message_file "$WORK/pbx-msg.txt" \
  -trace_logs -log_file "$WORK/pbx-path.log" \
  -rsa "127.0.0.1:$PBXSIDE" "127.0.0.1:$PBXSIDE" >"$WORK/pbx.log" 2>&1 &
PBXPID=$!
PIDS="$PIDS $PBXPID"
sleep 0.2
kill -0 "$PBXPID" 2>/dev/null || die "the PBX (sipp) did not start"

"$GW" --db "$WORK/gw.db" --app "127.0.0.1:$APP" --pbx-side "127.0.0.1:$PBXSIDE" \
  --upstream "127.0.0.1:$PBX" --pushes "$PUSHES" --hold "${HOLD}s" \
  >"$WORK/gw.out" 2>"$WORK/gw.log" &
GWPID=$!
PIDS="$PIDS $GWPID"
for _ in $(seq 100); do grep -q listening "$WORK/gw.out" 2>/dev/null && break; sleep 0.1; done
grep -q listening "$WORK/gw.out" || die "the gateway did not start"
socat "TCP-LISTEN:$PLAIN,bind=127.0.0.1,reuseaddr,fork" \
  "OPENSSL:127.0.0.1:$APP,verify=0" >"$WORK/socat.log" 2>&1 &
PIDS="$PIDS $!"
tls=""
for _ in $(seq 50); do
  if /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1', $PLAIN), 0.2)" \
    2>/dev/null; then tls=1; break; fi
  sleep 0.1
done
[ -n "$tls" ] || die "socat (the app's TLS front) did not start"

# app <scenario> <flags...>: the app over TLS, one call.
app() {
  name=$1
  shift
  timeout -k 2 40 sipp -sf "$DIR/$name.xml" -i 127.0.0.1 -p "$(freeport)" -t t1 -m 1 -timeout 20s \
    -cid_str "alice-reg@127.0.0.1" -trace_err -error_file "$WORK/$name.err" "$@" \
    "127.0.0.1:$PLAIN" >"$WORK/$name.log" 2>&1 || die "sipp scenario $name"
}
# pbx <scenario> <call-id> <flags...>: the PBX calls the registered binding along its Path.
pbx() {
  name=$1
  cid=$2
  shift 2
  timeout -k 2 40 sipp -sf "$DIR/$name.xml" -p "$(freeport)" -t u1 -m 1 -timeout 20s \
    -cid_str "$cid" -key route "$ROUTE" -trace_err -error_file "$WORK/$name.err" "$@" \
    "127.0.0.1:$PBXSIDE" >"$WORK/$name.log" 2>&1 || die "sipp scenario $name"
}
# wait_push <line>: waits up to 10 s for a recorded push.
wait_push() {
  for _ in $(seq 100); do grep -qx "$1" "$PUSHES" && return 0; sleep 0.1; done
  die "no push \"$1\""
}

# 1. The app registers and goes to sleep; the PBX's INVITE is held and pushed; the app wakes.
app app_register
ROUTE=$(sed -n 's/^path=//p' "$WORK/pbx-path.log" | head -1)
case "$ROUTE" in
*ft=*) ;;
*) die "the relayed REGISTER had no Path with a flow token: $ROUTE" ;;
esac
wait_push "call alice-reg@127.0.0.1"
[ "$(wc -l <"$PUSHES")" = 1 ] || die "want exactly one push"
app app_wake -base_cseq 5
wait "$PBXPID" || die "the PBX's call failed"

# The woken app's connection is gone again: the device sleeps for the calls below.
# 2. Nobody wakes: 480 after the hold time, then a missed-call push.
pbx held_timeout held-timeout@pbx -i 127.0.0.1
wait_push "call held-timeout@pbx"
wait_push "missed held-timeout@pbx"

# 3. The PBX cancels while the INVITE is held: 487 and a missed-call push.
pbx held_cancel held-cancel@pbx -i 127.0.0.1
wait_push "missed held-cancel@pbx"

# 4. The device registers again (the PBX answers as a registrar only): the calls of 2 and 3
# ended while it slept; the REGISTER after that names none.
timeout -k 2 40 sipp -sf "$DIR/pbx_register.xml" -i 127.0.0.1 -p "$PBX" -t u1 -m 2 -timeout 20s \
  -trace_err -error_file "$WORK/pbx_register.err" -rsa "127.0.0.1:$PBXSIDE" \
  "127.0.0.1:$PBXSIDE" >"$WORK/pbx_register.log" 2>&1 &
REGPID=$!
PIDS="$PIDS $REGPID"
sleep 0.2
kill -0 "$REGPID" 2>/dev/null || die "the PBX registrar (sipp) did not start"
app app_status -cid_str "status-1@127.0.0.1" -trace_msg -message_file "$WORK/status-1.txt"
app app_status -cid_str "status-2@127.0.0.1" -trace_msg -message_file "$WORK/status-2.txt"
wait "$REGPID" || die "the PBX registrar failed"
st1=$(grep "^X-Zuv-Call-Status:" "$WORK/status-1.txt" | sort | tr -d '\r' | tr '\n' ' ')
want="X-Zuv-Call-Status: held-cancel@pbx;ended X-Zuv-Call-Status: held-timeout@pbx;ended "
[ "$st1" = "$want" ] ||
  die "the first 2xx's call status: $st1"
st2=$(grep "^X-Zuv-Call-Status:" "$WORK/status-2.txt" || true)
[ -z "$st2" ] || die "the second 2xx repeats call status: $st2"

# 5. From outside the allow-list.
pbx refused refused@pbx -i 127.0.0.2
grep -q "refused@pbx" "$PUSHES" && die "a refused INVITE was pushed"

kill -TERM "$GWPID"
rc=0
wait "$GWPID" || rc=$?
[ "$rc" = 0 ] || die "the gateway exited with $rc"
echo "ok"
