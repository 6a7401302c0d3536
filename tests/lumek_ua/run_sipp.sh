#!/bin/sh
# Black-box tests of lumek with SIPp: calls over UDP and TCP, a CANCEL after 180, an OPTIONS
# without handler, and a relay between a SIPp client and a SIPp server.
#
#   tests/lumek_ua/run_sipp.sh path/to/lumek_testua
set -eu
UA=${1:?usage: run_sipp.sh lumek_testua}
DIR=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
PIDS=""
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  for p in $PIDS; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

. "$DIR/../ports.sh"

# start_ua <name> <flags...>: starts the user agent, waits for its listeners.
start_ua() {
  name=$1
  shift
  "$UA" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  PIDS="$PIDS $!"
  for _ in $(seq 50); do
    grep -q listening "$WORK/$name.out" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "FAIL: $name did not start"; cat "$WORK/$name.err"; exit 1
}

# expect_calls <name> <sipp args...>: runs SIPp, wants every call successful.
expect_calls() {
  name=$1
  shift
  if ! timeout 120 sipp "$@" -i 127.0.0.1 -nostdin -timeout 60 -timeout_error \
      -trace_stat -stf "$WORK/$name.csv" >"$WORK/$name.log" 2>&1; then
    echo "FAIL: $name"; tail -20 "$WORK/$name.log"; exit 1
  fi
  echo "ok: $name"
}

P=$(freeport)
start_ua ua -udp 127.0.0.1:$P -tcp 127.0.0.1:$P -answer-delay 0
expect_calls uac-udp -sn uac -m 200 -r 100 -s bob 127.0.0.1:$P -p "$(freeport)"
expect_calls uac-tcp -sn uac -m 200 -r 100 -t t1 -s bob 127.0.0.1:$P -p "$(freeport)"

P2=$(freeport)
start_ua slow -udp 127.0.0.1:$P2 -answer-delay 3000 -no-options
expect_calls cancel -sf "$DIR/cancel.xml" -m 20 -r 20 -s bob 127.0.0.1:$P2 -p "$(freeport)"
expect_calls options-405 -sf "$DIR/options.xml" -m 20 -r 20 -s bob 127.0.0.1:$P2 \
  -p "$(freeport)"

# The relay: SIPp client -> lumek relay -> SIPp server.
S=$(freeport)
timeout 120 sipp -sn uas -i 127.0.0.1 -p "$S" -nostdin -trace_msg \
  -message_file "$WORK/uas_msg.log" >"$WORK/uas.log" 2>&1 &
PIDS="$PIDS $!"
R=$(freeport)
start_ua relay -udp 127.0.0.1:$R -relay 127.0.0.1:$S
expect_calls relay -sf "$DIR/uac_rport.xml" -m 20 -r 20 -s bob 127.0.0.1:$R -p "$(freeport)"
# The server saw two Vias, the second (the client's) with received and rport filled in.
tr -d '\r' <"$WORK/uas_msg.log" | grep -A2 '^INVITE ' >"$WORK/vias"
if ! grep -q '^Via: .*;rport$' "$WORK/vias" ||
   ! grep -Eq '^Via: .*;rport=[0-9]+;received=127\.0\.0\.1$' "$WORK/vias"; then
  echo "FAIL: relay Vias"; grep -A5 '^INVITE ' "$WORK/uas_msg.log" | head -20; exit 1
fi
echo "ok: relay vias"
echo PASS
