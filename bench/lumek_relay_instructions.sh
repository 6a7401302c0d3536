#!/bin/bash
# Instructions per relayed call: tests/lumek_ua as a relay over UDP (one io thread) under
# callgrind, between a SIPp client and a SIPp server (INVITE, 180, 200, ACK, BYE, 200), N calls
# at RATE calls/s; the run then waits for the transactions' 32 s timers, so that each call's
# whole life is counted. Unlike CPU time, which varies by about +-15 % from run to run on a
# shared machine, the count moves by a fraction of a per cent: compare two builds with it
# (user space only; the kernel's part, about half the CPU, is not in it). Prints the calls
# that succeeded and the instructions per call (the total over N, start-up included: about
# 20 M, under 4 % at the default N).
#
#   bench/lumek_relay_instructions.sh build/release/lumek/lumek_testua
#
# Environment: N (2000), RATE (100), CPUS (the agent's CPU, 2; SIPp runs on the last two).
set -u
UA=${1:?usage: lumek_relay_instructions.sh lumek_testua}
N=${N:-2000}
RATE=${RATE:-100}
CPUS=${CPUS:-2}
NCPU=$(nproc)
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
WORK=$(mktemp -d)
VPID="" UASPID=""
trap '[ -n "$VPID" ] && kill "$VPID" 2>/dev/null; [ -n "$UASPID" ] && kill "$UASPID" 2>/dev/null; rm -rf "$WORK"' EXIT INT TERM
port() {
  /usr/bin/python3 -c 'import socket
s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
pin() { [ "$NCPU" -ge 4 ] && echo "taskset -c $1"; }
P=$(port)
S=$(port)
UASPID=$($(pin $((NCPU - 1))) sipp -sn uas -i 127.0.0.1 -p "$S" -nostdin -bg 2>/dev/null |
  sed -n 's/.*PID=\[\([0-9]*\)\].*/\1/p')
# shellcheck disable=SC2046
$(pin "$CPUS") valgrind --tool=callgrind --callgrind-out-file="$WORK/cg.out" "$UA" \
  -udp 127.0.0.1:"$P" -relay 127.0.0.1:"$S" -threads 1 >"$WORK/ua.log" 2>&1 &
VPID=$!
sleep 3
# shellcheck disable=SC2046
$(pin $((NCPU - 2))) sipp -sn uac -t u1 -r "$RATE" -m "$N" -s bob 127.0.0.1:"$P" -i 127.0.0.1 \
  -p "$(port)" -nostdin -timeout $((N / RATE + 60)) -trace_stat -stf "$WORK/s.csv" >/dev/null 2>&1
ok=$(awk -F';' 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == "SuccessfulCall(C)") c = i; next }
  { v = $c } END { print v + 0 }' "$WORK/s.csv")
sleep 36  # Timers J, L and M (32 s) end the last calls' transactions
kill -INT "$VPID"
wait "$VPID"
VPID=""
ir=$(awk '/^(summary|totals):/ { print $2; exit }' "$WORK/cg.out")
awk -v ok="$ok" -v n="$N" -v ir="$ir" 'BEGIN {
  printf "relay-udp   %d of %d calls ok  %.0f instructions per call\n", ok, n, ir / n }'
