#!/usr/bin/env bash
# Load runs of what hostile peers may cost `zuv serve` on the PBX port, on the set-up of
# tests/serve/lib.sh (Kamailio as the PBX, the fake APNs provider, a tenant whose passthrough
# upstream lists only 127.0.0.1). Every peer is bench/zuv_flood.py on loopback literals, each
# bounded in count and time; the script stops what it starts by pid. Cases:
#
#   invite    RATE (30000) INVITEs a second for SECS (10) s over UDP from 64 sources that no
#             upstream lists (127.0.0.2 ... 127.0.0.65), while an app REGISTERs over TLS every
#             50 ms: the REGISTERs' p50, p99 and max latency, the memory the flood added (peak
#             resident memory over the resident memory before it), the gateway's CPU-seconds
#             per second, and the "invite refused" lines written
#   options   the same with OPTIONS
#   quiet     the app's REGISTERs alone, without a flood: the machine's own noise beside them
#   garbage   GRATE (40000) datagrams a second that are no SIP at all, for SECS s: the lines the
#             gateway wrote per second, and the REGISTERs' latency beside them
#   branches  2,000 INVITEs whose Via branches have 30 KB, over one TCP connection from the
#             listed source (each refused 404: its token names no binding): the memory added
#   params    INVITEs over TCP from the listed source, and REGISTERs over TLS, whose top Via has
#             1,000 to 8,000 parameters: the gateway's CPU time for each, and its ratio per
#             doubling
#
#   bench/zuv_pbx_flood.sh build/release/cmd/zuv/zuv [invite] [options] [garbage] [branches] [params]
#
# Environment: SECS (10), RATE (30000), GRATE (40000), GW_CPUS (the gateway's CPUs, 0,1),
# LOAD_CPUS (everything else: the peers, Kamailio, the provider; 2), KEEP (keep the work folder).
# CPU times come from the scheduler's count of the run time of the gateway's threads
# (/proc/PID/task/*/schedstat, in nanoseconds), so one request of a few microseconds still
# counts; the same count gives the time its threads waited for a CPU while they could run.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
ZUVBIN=${1:?usage: zuv_pbx_flood.sh path/to/zuv [invite] [options] [garbage] [branches] [params]}
shift
CASES=${*:-"invite options garbage branches params"}
SECS=${SECS:-10}
RATE=${RATE:-30000}
GRATE=${GRATE:-40000}
GW_CPUS=${GW_CPUS:-0,1}
LOAD_CPUS=${LOAD_CPUS:-2}
PY=/usr/bin/python3
PEER="$ROOT/bench/zuv_flood.py"
# This shell and all it starts run on LOAD_CPUS; only the gateway runs on GW_CPUS.
taskset -cp "$LOAD_CPUS" $$ >/dev/null || exit 2

# shellcheck source=tests/serve/lib.sh
. "$ROOT/tests/serve/lib.sh"
serve_init "$ZUVBIN" "${KAMCFG:-$ROOT/zuv/upstream/testdata/kamailio.cfg}"
start_pbx 2
start_provider
gw_env "ZUV_REGISTER_RATE_PER_IP=0"
printf '#!/bin/sh\nexec taskset -c %s %s "$@"\n' "$GW_CPUS" "$ZUV" >"$work/zuv-pinned"
chmod +x "$work/zuv-pinned"
ZUV=$work/zuv-pinned
start_gw
provision

rss() { awk '/^VmRSS/ {print $2}' "/proc/$GWPID/status"; }
hwm() { awk '/^VmHWM/ {print $2}' "/proc/$GWPID/status"; }
# Nanoseconds the gateway's threads ran, and waited for a CPU while runnable.
cpu() { cat /proc/"$GWPID"/task/*/schedstat 2>/dev/null | awk '{ n += $1 } END { print n }'; }
waited() { cat /proc/"$GWPID"/task/*/schedstat 2>/dev/null | awk '{ n += $2 } END { print n }'; }
# The log lines that the floods may cause: all but the app's own "registered" lines.
lines() { grep -vc '"msg":"registered"' "$work/gw/log"; }
# The kernel's drop count summed over the gateway's UDP sockets (/proc/net/udp).
drops() {
  $PY -c 'import os, sys
pid = sys.argv[1]
ino = set()
for fd in os.listdir(f"/proc/{pid}/fd"):
    try:
        t = os.readlink(f"/proc/{pid}/fd/{fd}")
    except OSError:
        continue
    if t.startswith("socket:["):
        ino.add(t[8:-1])
n = 0
for f in ("/proc/net/udp", "/proc/net/udp6"):
    for line in open(f).readlines()[1:]:
        c = line.split()
        if c[9] in ino:
            n += int(c[12])
print(n)' "$GWPID"
}
# persec FROM: the most log lines after line FROM that one second of the clock saw
persec() {
  grep -v '"msg":"registered"' "$work/gw/log" | tail -n +$(($1 + 1)) |
    sed -n 's/.*"time":"[^"]*T\([0-9][0-9]:[0-9][0-9]:[0-9][0-9]\).*/\1/p' | sort | uniq -c |
    awk '{ if ($1 > m) m = $1 } END { printf "at most %d in one second", m }'
}
# stats FILE: p50, p99 and max of the latencies in FILE (ms), and the failures by answer.
stats() {
  sort -n "$1" | awk '$1 >= 0 { v[n++] = $1 } $1 < 0 { f++; k[$2]++ }
    END { if (!n) { print "no answers"; exit }
          for (s in k) why = why sprintf(" %s x%d", s, k[s])
          printf "REGISTER p50 %.1f ms, p99 %.1f ms, max %.1f ms, %d answered, %d failed%s\n",
            v[int(n * 0.5)], v[int(n * 0.99)], v[n - 1], n, f + 0,
            (f ? " (" substr(why, 2) ")" : "") }'
}

# The app's REGISTERs run beside each flood; one first, so its binding exists.
$PY "$PEER" register 127.0.0.1 "$APP" 1 50 "$work/warm.txt" || die "warm-up REGISTER"
grep -q -- '^-' "$work/warm.txt" && die "the warm-up REGISTER failed"

flood_case() {  # KIND RATE
  local kind=$1 rate=$2 reg fl r0 h0 c0 c1 l0 t0 t1
  # The first refused request loads the allow-lists; it and the warm-up are not counted.
  $PY "$PEER" flood "$kind" 127.0.0.1 "$UP" 100 1 4 >/dev/null
  sleep 1
  r0=$(rss) c0=$(cpu) w0=$(waited) l0=$(lines) d0=$(drops) t0=$(date +%s.%N)
  $PY "$PEER" register 127.0.0.1 "$APP" $((SECS + 2)) 50 "$work/reg-$kind.txt" &
  reg=$!
  pids+=("$reg")
  sleep 1
  # The flood yields its CPU to the legitimate peers (the app, Kamailio) that share it.
  nice -n 10 $PY "$PEER" flood "$kind" 127.0.0.1 "$UP" "$rate" "$SECS" 64 >"$work/flood-$kind.txt" &
  fl=$!
  pids+=("$fl")
  wait "$fl"
  c1=$(cpu) w1=$(waited) t1=$(date +%s.%N)
  wait "$reg"
  d1=$(drops)
  h0=$(hwm)
  echo "== $kind: $(cat "$work/flood-$kind.txt") at $rate/s"
  stats "$work/reg-$kind.txt"
  awk -v r0="$r0" -v h="$h0" -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" \
    -v d="$((d1 - d0))" -v w0="$w0" -v w1="$w1" \
    'BEGIN { printf "memory: %.1f MB before, peak %.1f MB (+%.1f MB); CPU %.2f s/s, " \
        "waited for a CPU %.2f s/s; %d datagrams dropped by the kernel\n", r0 / 1024, h / 1024,
      (h - r0) / 1024, (c1 - c0) / 1e9 / (t1 - t0), (w1 - w0) / 1e9 / (t1 - t0), d }'
  local new
  new=$(grep -v '"msg":"registered"' "$work/gw/log" | tail -n +$((l0 + 1)))
  echo "log lines during the run (the app's \"registered\" left out): $(($(lines) - l0))," \
    "$(persec "$l0") ($(grep -c '"msg":"invite refused"' <<<"$new") \"invite refused\"," \
    "$(grep -c '"msg":"failed to parse"' <<<"$new") \"failed to parse\")"
}

for c in $CASES; do
  case $c in
    quiet) flood_case invite 0 ;;
    invite | options) flood_case "$c" "$RATE" ;;
    garbage)
      flood_case garbage "$GRATE"
      ;;
    branches)
      r0=$(rss)
      $PY "$PEER" branches 127.0.0.1 "$UP" 2000 30000
      sleep 1
      echo "== branches: 2000 INVITEs with 30 KB branches over one TCP connection"
      awk -v r0="$r0" -v h="$(hwm)" -v r1="$(rss)" 'BEGIN { printf "memory: %.1f MB before, %.1f MB after (+%.1f MB), peak %.1f MB\n", r0 / 1024, r1 / 1024, (r1 - r0) / 1024, h / 1024 }'
      ;;
    params)
      echo "== params: CPU milliseconds per request (20 each) by top-Via parameters"
      prev_i="" prev_r=""
      for n in 1000 2000 4000 8000; do
        c0=$(cpu)
        $PY "$PEER" params 127.0.0.1 "$UP" "$n" 20
        c1=$(cpu)
        # One TLS connection (its handshake counted once, in all sizes alike) and 21 REGISTERs.
        $PY "$PEER" register 127.0.0.1 "$APP" 60 0 "$work/p.txt" 0 1 >/dev/null
        c2=$(cpu)
        $PY "$PEER" register 127.0.0.1 "$APP" 60 0 "$work/p.txt" "$n" 20
        c3=$(cpu)
        grep -q -- '^-' "$work/p.txt" && echo "($n parameters: a REGISTER was not answered 200)"
        i=$(awk -v a="$c0" -v b="$c1" 'BEGIN { printf "%.2f", (b - a) / 1e6 / 20 }')
        r=$(awk -v a="$c2" -v b="$c3" 'BEGIN { printf "%.2f", (b - a) / 1e6 / 20 }')
        ratio=""
        [ -n "$prev_i" ] && ratio=$(awk -v a="$prev_i" -v b="$i" -v c="$prev_r" -v d="$r" \
          'BEGIN { printf " (x%.1f, x%.1f per doubling)", (a > 0 ? b / a : 0), (c > 0 ? d / c : 0) }')
        echo "$n parameters: INVITE $i ms, REGISTER $r ms$ratio"
        prev_i=$i prev_r=$r
      done
      ;;
    *) die "unknown case $c" ;;
  esac
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
