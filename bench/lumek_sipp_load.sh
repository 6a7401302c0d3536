#!/bin/bash
# Load run of the lumek stack: tests/lumek_ua's user agent under SIPp (INVITE, 180, 200, ACK,
# BYE: two transactions per call), as a UAS and as a relay between a SIPp client and a SIPp
# server, over UDP and over TCP (one connection for every call, "tcp1", and one per call,
# "tcpn"). For each case it prints
#
#   - at a fixed rate (FIXED, 2000 calls/s): the calls that succeeded and failed, the user
#     agent's CPU-seconds per second (user + system time from /proc/<pid>/stat over the run;
#     the system part, the kernel's own, also alone)
#     and the calls per CPU-second;
#   - with STEADY=1, the fixed-rate run lasts STEADY_SECS (50) and its CPU is sampled over the
#     last TAIL (15) seconds before the last call starts: transactions are retained for 32 s
#     over UDP, so a short run is all heap growth, and only a run past that shows the cost a
#     long-running agent lives at (the rate search keeps SECS). At 2,000 relayed calls/s
#     about 128,000 server transactions are live (two per call for 32 s), above the
#     transaction layer's default cap of 50,000 (past it new requests are answered 503), so
#     the steady run raises the cap to MAXTX (200000);
#   - the highest of RATES with 0 failed calls (it stops at the first rate that fails);
#   - the kernel's drop counter of the user agent's UDP sockets (/proc/net/udp) after each run,
#     and for the relay that of the SIPp server's socket: SIPp reads with one thread, and with
#     its default socket buffer of 64 KiB it dropped bursts of the relayed calls at 8,000/s
#     (every call that failed there timed out on both SIPp sides in blocks of about 50
#     consecutive calls), so both SIPp instances run with SIPP_BUF (4 MiB) buffers;
#   - how much the user agent's resident memory grew per call over the steady part of the run
#     (transactions keep what they need until their last timers, 32 s over UDP, so this is
#     what a call keeps).
#
# The load generators run on CPUs of their own (PIN=1, the default on four CPUs or more):
# SIPp's client on the second-last CPU, its server on the last, the user agent on the rest.
# Sharing CPUs with them, the user agent is preempted 1,500-1,900 times a second at 2,000
# relayed calls/s (the kernel wakes the SIPp that a datagram is sent to on the sender's CPU),
# which costs it up to 40 % more CPU per call; peers on other machines cost it nothing of the
# kind. PIN=0 runs all three where the scheduler puts them. Run to run, the figures of one
# build still vary by about +-15 % on this machine, mostly in the kernel's part: compare
# builds over several alternated runs.
#
# Build the user agent in a Release tree first:
#
#   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release && cmake --build build/release --target lumek_testua
#   bench/lumek_sipp_load.sh build/release/lumek/lumek_testua [case...]
#
# Cases: uas-udp uas-tcp1 uas-tcpn relay-udp relay-tcp1 relay-tcpn (all by default).
# Environment: SECS (seconds per run, 6), FIXED (2000), RATES ("3000 4000 5000 6000 8000
# 10000 12000"), THREADS (the user agent's io threads at most, one per CPU it runs on),
# MIN_THREADS (those always running, 1; THREADS for a fixed set), MAX (0 skips the search),
# STEADY (0; 1 for the steady-state fixed run), STEADY_SECS (50), TAIL (15), MAXTX (the user
# agent's cap on live server transactions: the layer's default, 200000 in the steady run),
# SIPP_BUF (SIPp's socket buffers, 4194304; the kernel caps them at net.core.rmem_max), PIN (1
# on four CPUs or more), UA_CPUS (with PIN, the user agent's CPUs: all but the last two).
set -u
UA=${1:?usage: lumek_sipp_load.sh lumek_testua [case...]}
shift
CASES=${*:-"uas-udp uas-tcp1 uas-tcpn relay-udp relay-tcp1 relay-tcpn"}
SECS=${SECS:-6}
SIPP_BUF=${SIPP_BUF:-4194304}
FIXED=${FIXED:-2000}
RATES=${RATES:-"3000 4000 5000 6000 8000 10000 12000"}
THREADS=${THREADS:-}
MAX=${MAX:-1}
STEADY=${STEADY:-0}
STEADY_SECS=${STEADY_SECS:-50}
TAIL=${TAIL:-15}
MAXTX=${MAXTX:-}
[ "$STEADY" != 0 ] && MAXTX=${MAXTX:-200000}
NCPU=$(nproc)
PIN=${PIN:-$([ "$NCPU" -ge 4 ] && echo 1 || echo 0)}
UAPIN="" UACPIN="" UASPIN=""
if [ "$PIN" != 0 ]; then
  UAPIN="taskset -c ${UA_CPUS:-0-$((NCPU - 3))}"
  UACPIN="taskset -c $((NCPU - 2))"
  UASPIN="taskset -c $((NCPU - 1))"
fi
# The user agent's io threads at most: one per CPU it runs on.
[ -n "$THREADS" ] || THREADS=$([ "$PIN" != 0 ] && echo $((NCPU - 2)) || echo "$NCPU")
HZ=$(getconf CLK_TCK)
WORK=$(mktemp -d)
UAPID=""
UASPID=""

port() {
  /usr/bin/python3 -c 'import socket
s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
stop() {
  for p in "$UAPID" "$UASPID"; do
    if [ -n "$p" ]; then
      kill "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
    fi
  done
  UAPID=""
  UASPID=""
}
trap 'stop; rm -rf "$WORK"' EXIT INT TERM

cpu() { awk '{print $14 + $15}' /proc/$UAPID/stat; }
sys() { awk '{print $15}' /proc/$UAPID/stat; }
rss() { awk '/^VmRSS:/ {print $2}' /proc/$UAPID/status; }
# The drop counter summed over the UDP sockets the user agent holds.
drops() {  # [pid]: the kernel's drop count of the UDP sockets of pid (the user agent)
  /usr/bin/python3 - "${1:-$UAPID}" <<'EOF'
import os, sys
pid = sys.argv[1]
inodes = set()
for fd in os.listdir(f"/proc/{pid}/fd"):
    try:
        t = os.readlink(f"/proc/{pid}/fd/{fd}")
    except OSError:
        continue
    if t.startswith("socket:["):
        inodes.add(t[8:-1])
total = 0
for f in ("/proc/net/udp", "/proc/net/udp6"):
    with open(f) as h:
        next(h)
        for line in h:
            c = line.split()
            if c[9] in inodes:
                total += int(c[12])
print(total)
EOF
}
col() {  # the last value of a column of SIPp's statistics file
  awk -F';' -v name="$1" 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == name) c = i; next }
    { v = $c } END { print v + 0 }' "$WORK/s.csv"
}

# run <case> <rate> [secs [tail]]: one run of secs (SECS) seconds, its CPU sampled from 1 s
# in (or over the last tail seconds) to 1 s before the last call starts; sets OK, FAILED, CPUS
# (CPU-seconds per second), DROPS, KEPT (KB of resident memory per call).
run() {
  local kind=${1%%-*} tp=${1#*-} rate=$2 secs=${3:-$SECS} tail=${4:-0}
  local skip=1
  [ "$tail" -gt 0 ] && skip=$((secs - 1 - tail))
  local P
  P=$(port)
  local sippT="-t u1" uaListen="-udp 127.0.0.1:$P"
  case $tp in
    tcp1) sippT="-t t1"; uaListen="-tcp 127.0.0.1:$P" ;;
    tcpn) sippT="-t tn -max_socket 15000"; uaListen="-tcp 127.0.0.1:$P" ;;
  esac
  local relay=""
  if [ "$kind" = relay ]; then
    local S
    S=$(port)
    UASPID=$($UASPIN sipp -sn uas -i 127.0.0.1 -p "$S" -buff_size "$SIPP_BUF" -nostdin -bg 2>/dev/null |
      sed -n 's/.*PID=\[\([0-9]*\)\].*/\1/p')
    relay="-relay 127.0.0.1:$S"
  fi
  # shellcheck disable=SC2086
  $UAPIN "$UA" $uaListen $relay -threads "$THREADS" ${MIN_THREADS:+-min-threads "$MIN_THREADS"} ${MAXTX:+-max-server-tx "$MAXTX"} >"$WORK/ua.out" 2>&1 &
  UAPID=$!
  sleep 0.5
  local n=$((rate * secs))
  local c0 t0 c1 t1 m0 m1 k0 k1
  # shellcheck disable=SC2086
  # SIPp's own limit on the run: a call lost in a long run would hold it for minutes.
  local limit=$((secs * 3 + 30))
  [ "$tail" -gt 0 ] && limit=$((secs + 30))
  timeout $((limit + 10)) $UACPIN sipp -sn uac $sippT -r "$rate" -m "$n" -l $((rate * 3)) -s bob \
    127.0.0.1:$P -i 127.0.0.1 -p "$(port)" -buff_size "$SIPP_BUF" -nostdin -timeout "$limit" -trace_stat \
    -stf "$WORK/s.csv" >/dev/null 2>&1 &
  local sp=$!
  sleep "$skip"
  c0=$(cpu)
  k0=$(sys)
  m0=$(rss)
  t0=$(date +%s.%N)
  sleep $((secs - 1 - skip))
  c1=$(cpu)
  k1=$(sys)
  m1=$(rss)
  t1=$(date +%s.%N)
  wait $sp
  OK=0
  FAILED=0
  [ -f "$WORK/s.csv" ] && OK=$(col "SuccessfulCall(C)") && FAILED=$(col "FailedCall(C)")
  [ "$OK" -lt "$n" ] && FAILED=$((n - OK))
  DROPS=$(drops)
  PEER_DROPS=0
  [ -n "$UASPID" ] && PEER_DROPS=$(drops "$UASPID")
  CPUS=$(awk -v c="$((c1 - c0))" -v hz="$HZ" -v t0="$t0" -v t1="$t1" \
    'BEGIN { printf "%.3f", c / hz / (t1 - t0) }')
  SYS=$(awk -v c="$((k1 - k0))" -v hz="$HZ" -v t0="$t0" -v t1="$t1" \
    'BEGIN { printf "%.3f", c / hz / (t1 - t0) }')
  KEPT=$(awk -v m="$((m1 - m0))" -v r="$rate" -v t0="$t0" -v t1="$t1" \
    'BEGIN { printf "%.1f", m / (r * (t1 - t0)) }')
  rm -f "$WORK"/s.csv
  stop
}

for c in $CASES; do
  if [ "$STEADY" != 0 ]; then
    run "$c" "$FIXED" "$STEADY_SECS" "$TAIL"
  else
    run "$c" "$FIXED"
  fi
  mode=fixed
  [ "$STEADY" != 0 ] && mode=steady
  awk -v c="$c" -v m="$mode" -v r="$FIXED" -v ok="$OK" -v f="$FAILED" -v cpu="$CPUS" -v d="$DROPS" \
    -v pd="$PEER_DROPS" -v k="$KEPT" -v sys="$SYS" 'BEGIN {
    printf "%-11s %s %5d/s  ok %7d  failed %5d  cpu %.3f s/s (system %.3f)  %6.0f calls/cpu-s  drops %d (SIPp server %d)  kept %s KB/call\n",
      c, m, r, ok, f, cpu, sys, (cpu > 0 ? r / cpu : 0), d, pd, k }'
  if [ "$MAX" != 0 ]; then
    best=0
    [ "$FAILED" = 0 ] && best=$FIXED
    for r in $RATES; do
      run "$c" "$r"
      printf "%-11s   rate %6d/s  ok %7d  failed %5d  cpu %.3f s/s  drops %d (SIPp server %d)\n" \
        "$c" "$r" "$OK" "$FAILED" "$CPUS" "$DROPS" "$PEER_DROPS"
      [ "$FAILED" = 0 ] || break
      best=$r
    done
    printf "%-11s max rate with 0 failed: %d/s\n" "$c" "$best"
  fi
done
