#!/bin/sh
# Load run of the lumek stack: tests/lumek_ua's user agent under SIPp over UDP at rising
# rates, OPTIONS (one non-INVITE transaction per call) and INVITE calls (INVITE, ACK, BYE:
# two transactions per call). For each rate it prints whether every call succeeded and the
# user agent's CPU use. Build the user agent in a Release tree first:
#
#   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release && cmake --build build/release --target lumek_testua
#   bench/lumek_sipp_load.sh build/release/lumek/lumek_testua [seconds per step] [rates...]
set -eu
UA=${1:?usage: lumek_sipp_load.sh lumek_testua [seconds] [rates...]}
SECS=${2:-5}
shift 2 2>/dev/null || shift $#
RATES=${*:-"250 500 1000 2000 4000 8000"}
DIR=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
HZ=$(getconf CLK_TCK)
port() {
  /usr/bin/python3 -c 'import socket
s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
UAPID=""
trap 'stop_ua; rm -rf "$WORK"' EXIT INT TERM
# A fresh user agent for every step, so that one step's lingering transactions do not load
# the next.
start_ua() {
  P=$(port)
  "$UA" -udp 127.0.0.1:$P -threads "$(nproc)" >"$WORK/ua.out" 2>&1 &
  UAPID=$!
  sleep 0.5
}
stop_ua() {
  if [ -n "$UAPID" ]; then
    kill "$UAPID" 2>/dev/null || true
    wait "$UAPID" 2>/dev/null || true
  fi
  UAPID=""
}
cpu() { awk '{print $14 + $15}' /proc/$UAPID/stat; }

col() {  # the last value of a column of SIPp's statistics file
  awk -F';' -v name="$1" 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == name) c = i; next }
    { v = $c } END { print v }' "$WORK/s.csv"
}

step() {  # step <label> <sipp scenario args...>
  label=$1
  shift
  for r in $RATES; do
    start_ua
    n=$((r * SECS))
    c0=$(cpu)
    t0=$(date +%s.%N)
    timeout $((SECS * 4 + 30)) sipp "$@" -r "$r" -m "$n" -l $((r * 2)) -s bob 127.0.0.1:$P \
      -i 127.0.0.1 -p "$(port)" -nostdin -timeout $((SECS * 3 + 20)) -trace_stat \
      -stf "$WORK/s.csv" >/dev/null 2>&1 || true
    t1=$(date +%s.%N)
    c1=$(cpu)
    ok=$(col "SuccessfulCall(C)")
    failed=$(col "FailedCall(C)")
    rm -f "$WORK/s.csv"
    awk -v l="$label" -v r="$r" -v ok="$ok" -v f="$failed" -v n="$n" -v c="$((c1 - c0))" \
      -v hz="$HZ" -v t0="$t0" -v t1="$t1" 'BEGIN {
        printf "%-8s rate %6d/s  calls %7s/%d  failed %s  cpu %.0f%%\n", l, r, ok, n, f,
          100 * c / hz / (t1 - t0) }'
    stop_ua
  done
}
step options -sf "$DIR/lumek_options.xml"
step invite -sn uac
