#!/usr/bin/env bash
# Memory soak of `zuv serve`, on the set-up of tests/serve/e2e.sh (Kamailio as the PBX, the fake
# APNs provider, socat as the apps' TLS side, a tenant with an iOS app and a passthrough
# upstream). For MINUTES (20 by default) it keeps up, all at once:
#
#   refreshes  DEVICES devices (2,000) each REGISTERing once every REFRESH seconds (120) over
#              a TLS connection of its own that closes after the 200: they sleep in between;
#   calls      CALLS calls a second (4) from the PBX (SIPp over UDP), half of them to AWAKE apps
#              (100) on one live TLS flow that answer, take the ACK and the PBX's BYE, half to
#              SLEEPERS of the sleeping devices (200): held, pushed, 180, then cancelled by the
#              PBX after HOLD_MS (2000) and followed by a missed-call push;
#   API reads  the bindings list, the push events and /metrics once a second, and a test push
#              to a sleeping device every 10 s.
#
# Every EVERY seconds (30) it prints the gateway's resident memory and the sizes of its live
# tables, which the gateway writes every 30 s as a debug-level log line ("table sizes": the
# router's calls, own dialogs, answered calls, ended calls and push limiters, the SIP core's
# ended INVITEs, the stack's transactions, the REGISTER limiter, the dispatcher's breakers);
# the gateway runs with log_level debug for that. At the end it prints the resident memory when
# the warm-up (WARMUP seconds, 300, or a third of a shorter run) ended, at the end, and the
# growth in between per minute, with the calls and REGISTERs that succeeded and failed.
#
# Build the gateway in a Release tree first:
#
#   CC=clang-19 CXX=clang++-19 cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target zuv
#   bench/zuv_soak.sh build/release/cmd/zuv/zuv [MINUTES]
#
# Environment: DEVICES, REFRESH, CALLS, AWAKE, SLEEPERS, HOLD_MS, EVERY, WARMUP (above), KEEP
# (keep the work folder), HEAPSAMPLE (a path prefix: the gateway runs under the full tcmalloc,
# and bench/heap_sample.cc writes its sampled heap there every minute; compare two with
# google-pprof --text --base=EARLIER ZUV LATER), GW_CPUS (the gateway's CPUs, 0,1), LOAD_CPUS
# (everything else: SIPp, socat, Kamailio, the provider, the API reads; 2).
# Everything talks to 127.0.0.1 only and stops by itself after MINUTES.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
ZUVBIN=${1:?usage: zuv_soak.sh path/to/zuv [MINUTES]}
MINUTES=${2:-20}
DEVICES=${DEVICES:-2000}
REFRESH=${REFRESH:-120}
CALLS=${CALLS:-4}
AWAKE=${AWAKE:-100}
SLEEPERS=${SLEEPERS:-200}
HOLD_MS=${HOLD_MS:-2000}
EVERY=${EVERY:-30}
SECS=$((MINUTES * 60))
WARMUP=${WARMUP:-$((SECS / 3 < 300 ? SECS / 3 : 300))}
[ "$SLEEPERS" -le "$DEVICES" ] || { echo "SLEEPERS must not exceed DEVICES" >&2; exit 2; }
GW_CPUS=${GW_CPUS:-0,1}
LOAD_CPUS=${LOAD_CPUS:-2}
# This shell and all it starts run on LOAD_CPUS; only the gateway runs on GW_CPUS.
taskset -cp "$LOAD_CPUS" $$ >/dev/null || exit 2

# shellcheck source=tests/serve/lib.sh
. "$ROOT/tests/serve/lib.sh"
serve_init "$ZUVBIN" "$ROOT/zuv/upstream/testdata/kamailio.cfg"
PBX_SHM_MB=256 start_pbx 4
start_provider
gw_env "ZUV_REGISTER_RATE_PER_IP=0
ZUV_LOG_LEVEL=debug"
if [ -n "${HEAPSAMPLE:-}" ]; then
  # Only the gateway runs under the full tcmalloc with the sampler (every other program would
  # write samples of its own under the same prefix).
  clang++-19 -O1 -shared -fPIC -o "$work/heap_sample.so" "$ROOT/bench/heap_sample.cc" -ltcmalloc ||
    die "bench/heap_sample.cc did not build (libgoogle-perftools-dev)"
  cat >"$work/zuv-heap" <<EOF
#!/bin/sh
LD_PRELOAD="/usr/lib/x86_64-linux-gnu/libtcmalloc.so.4 $work/heap_sample.so" \\
  TCMALLOC_SAMPLE_PARAMETER=524288 HEAPSAMPLE=$HEAPSAMPLE exec $ZUV "\$@"
EOF
  chmod +x "$work/zuv-heap"
  ZUV=$work/zuv-heap
  unset HEAPSAMPLE
  PROFILING=1
fi
printf '#!/bin/sh\nexec taskset -c %s %s "$@"\n' "$GW_CPUS" "$ZUV" >"$work/zuv-pinned"
chmod +x "$work/zuv-pinned"
ZUV=$work/zuv-pinned
start_gw
start_socat
provision

# ---- the scenarios
seq "$DEVICES" | sed '1i SEQUENTIAL' >"$work/devices.csv"
# One device's REGISTER over a connection of its own. Its Contact names no live port: between
# two REGISTERs the device sleeps and only a push reaches it.
cat >"$work/device.xml" <<'EOF'
<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="device">
  <send>
    <![CDATA[
      REGISTER sip:127.0.0.1 SIP/2.0
      Via: SIP/2.0/TLS [local_ip]:[local_port];branch=[branch];rport
      Max-Forwards: 70
      From: <sip:d[field0]@127.0.0.1>;tag=[pid]d[call_number]
      To: <sip:d[field0]@127.0.0.1>
      Call-ID: [call_id]
      CSeq: 1 REGISTER
      Contact: <sip:d[field0]@127.0.0.1:5999;transport=tls;pn-provider=apns;pn-prid=sleep-[field0];pn-param=TEAM.com.example.app.voip>
      Expires: 3600
      Content-Length: 0

    ]]>
  </send>
  <recv response="200"/>
</scenario>
EOF
# The PBX's call to a sleeping device: held and pushed, 180, cancelled after HOLD_MS.
awk -v ms="$HOLD_MS" '/<send>/ && ++n == 2 { print "  <pause milliseconds=\"" ms "\"/>" } { print }' \
  "$DIR/pbx_invite.xml" >"$work/sleep_call.xml"
grep -q "<pause milliseconds=\"$HOLD_MS\"/>" "$work/sleep_call.xml" || die "the sleeping call's scenario"

cat >"$work/app.xml" <<'EOF'
<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="awake apps">
  <send>
    <![CDATA[
      REGISTER sip:127.0.0.1 SIP/2.0
      Via: SIP/2.0/TLS [local_ip]:[local_port];branch=[branch];rport
      Max-Forwards: 70
      From: <sip:app[call_number]@127.0.0.1>;tag=[pid]a[call_number]
      To: <sip:app[call_number]@127.0.0.1>
      Call-ID: [call_id]
      CSeq: 1 REGISTER
      Contact: <sip:app[call_number]@[local_ip]:[local_port];transport=tls;pn-provider=apns;pn-prid=awake-[call_number];pn-param=TEAM.com.example.app.voip>
      Expires: 3600
      Content-Length: 0

    ]]>
  </send>
  <recv response="200"/>
  <pause milliseconds="36000000"/>
</scenario>
EOF
cat >"$work/app_uas.xml" <<'EOF'
<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="app uas">
  <recv request="INVITE"/>
  <send>
    <![CDATA[
      SIP/2.0 180 Ringing
      [last_Via:]
      [last_Record-Route:]
      [last_From:]
      [last_To:];tag=[pid]u[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0

    ]]>
  </send>
  <send>
    <![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_Record-Route:]
      [last_From:]
      [last_To:];tag=[pid]u[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Contact: <sip:app@[local_ip]:[local_port];transport=tls>
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=app 1 1 IN IP4 [local_ip]
      s=-
      c=IN IP4 [local_ip]
      t=0 0
      m=audio 4002 RTP/AVP 0
    ]]>
  </send>
  <recv request="ACK"/>
  <recv request="BYE"/>
  <send>
    <![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0

    ]]>
  </send>
</scenario>
EOF

# targets PREFIX N SCENARIO OUT: the PBX's targets for the AORs PREFIX1..PREFIXN (each one's
# Contact and Path as Kamailio stores them) as SIPp's injection file OUT, and SCENARIO with its
# [ruri] and [route] joined back from the file's fields (SIPp splits them on ';').
targets() {
  local prefix=$1 n=$2 scen=$3 out=$4 i r a p na nr ruri="" route=""
  : >"$work/t.txt"
  for ((i = 1; i <= n; i++)); do
    for _ in $(seq 100); do
      r=$(kamcmd -s "$CTL" ul.lookup location "$prefix$i" 2>/dev/null)
      grep -q 'Path: <' <<<"$r" && break
      sleep 0.1
    done
    a=$(sed -n 's/^[[:space:]]*Address: \([^[:space:]]*\)$/\1/p' <<<"$r" | head -n1)
    p=$(sed -n 's/^[[:space:]]*Path: \(<[^[:space:]]*>\)$/\1/p' <<<"$r" | head -n1)
    [ -n "$a" ] && [ -n "$p" ] || die "$prefix$i is not registered at the PBX: $r"
    echo "$a $p" >>"$work/t.txt"
  done
  [ "$(awk '{ print gsub(/;/, ";", $1), gsub(/;/, ";", $2) }' "$work/t.txt" | sort -u | wc -l)" = 1 ] ||
    die "targets of different shapes: $(head -3 "$work/t.txt")"
  read -r na nr < <(awk '{ print gsub(/;/, ";", $1), gsub(/;/, ";", $2) }' "$work/t.txt" | head -n1)
  { echo SEQUENTIAL; awk '{ print $1 ";" $2 }' "$work/t.txt"; } >"$out.csv"
  for ((i = 0; i <= na; i++)); do ruri+="${ruri:+;}[field$i]"; done
  for ((i = na + 1; i <= na + 1 + nr; i++)); do route+="${route:+;}[field$i]"; done
  sed "s/\[ruri\]/$ruri/g; s/\[route\]/$route/g" "$scen" >"$out.xml"
}

col() {  # col FILE NAME: the last value of a column of SIPp's statistics file
  awk -F';' -v name="$2" 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == name) c = i; next }
    { v = $c } END { print v + 0 }' "$1" 2>/dev/null
}

# ---- the devices' first REGISTERs, the awake apps, the PBX's targets
timeout 300 sipp -sf "$work/device.xml" -inf "$work/devices.csv" -i 127.0.0.1 -p "$(freeport)" \
  -t tn -max_socket 500 -r 200 -m "$DEVICES" -l 200 -nostdin -timeout 240 -trace_stat \
  -stf "$work/first.csv" "127.0.0.1:$PLAIN" >"$work/sipp-first.log" 2>&1
[ "$(col "$work/first.csv" "SuccessfulCall(C)")" = "$DEVICES" ] ||
  die "the devices' first REGISTERs: $(col "$work/first.csv" "SuccessfulCall(C)") of $DEVICES got 200"
sipp -sf "$work/app.xml" -oocsf "$work/app_uas.xml" -i 127.0.0.1 -p "$(freeport)" -t t1 \
  -r 100 -m "$AWAKE" -l "$AWAKE" -nostdin -trace_stat -fd 1 -stf "$work/apps.csv" \
  "127.0.0.1:$PLAIN" >"$work/sipp-apps.log" 2>&1 &
pids+=($!)
targets app "$AWAKE" "$DIR/pbx_call.xml" "$work/awake"
targets d "$SLEEPERS" "$work/sleep_call.xml" "$work/sleep"
echo "soak: $DEVICES devices registered, $AWAKE awake apps; running ${MINUTES} min" \
  "(warm-up ${WARMUP}s)"

# ---- the load, each part bounded by the run's length
t0=$(date +%s)
half=$(awk -v c="$CALLS" 'BEGIN { printf "%.3f", c / 2 }')
ncalls=$(awk -v c="$CALLS" -v s="$SECS" 'BEGIN { printf "%d", c / 2 * s }')
sipp_bounded() {  # NAME ARGS...: SIPp in the background, ended at the run's end
  local name=$1
  shift
  timeout $((SECS + 60)) sipp "$@" -nostdin -trace_stat -fd "$EVERY" -stf "$work/$name.csv" \
    >"$work/sipp-$name.log" 2>&1 &
  pids+=($!)
}
sipp_bounded refresh -sf "$work/device.xml" -inf "$work/devices.csv" -i 127.0.0.1 \
  -p "$(freeport)" -t tn -max_socket 500 -r "$DEVICES" -rp "$((REFRESH * 1000))" \
  -m $((DEVICES * SECS / REFRESH)) -l 200 -timeout "$SECS" "127.0.0.1:$PLAIN"
sipp_bounded awake -sf "$work/awake.xml" -inf "$work/awake.csv" -i 127.0.0.1 -p "$(freeport)" \
  -t u1 -r "$half" -m "$ncalls" -l 100 -timeout "$SECS" "127.0.0.1:$UP"
sipp_bounded sleep -sf "$work/sleep.xml" -inf "$work/sleep.csv" -i 127.0.0.1 -p "$(freeport)" \
  -t u1 -r "$half" -m "$ncalls" -l 100 -timeout "$SECS" "127.0.0.1:$UP"
(
  n=0
  while [ $(($(date +%s) - t0)) -lt "$SECS" ]; do
    api GET "/api/v1/bindings?limit=100" >/dev/null
    api GET "/api/v1/push-events?limit=50" >/dev/null
    curl -s "http://127.0.0.1:$ADMIN/metrics" >/dev/null
    n=$((n + 1))
    if [ $((n % 10)) = 0 ]; then
      key=$(api GET "/api/v1/bindings?limit=1" | sed -n 's/.*"key":"\([^"]*\)".*/\1/p' | head -n1)
      [ -n "$key" ] && api POST "/api/v1/bindings/$key/test-push" '{}' >/dev/null
    fi
    sleep 1
  done
) &
pids+=($!)

rss() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$GWPID/status"; }
threads() { awk '/^Threads:/ { print $2 }' "/proc/$GWPID/status"; }
# The attributes of the gateway's last "table sizes" line, as name=value pairs.
tables() {
  grep '"msg":"table sizes"' "$work/gw/log" 2>/dev/null | tail -n1 |
    /usr/bin/python3 -c 'import json, sys
line = sys.stdin.read().strip()
if line:
    rec = json.loads(line)
    print(" ".join(f"{k}={v}" for k, v in rec.items() if k not in ("time", "level", "msg")))'
}
done_() {  # successes/failures of one SIPp part so far
  echo "$(col "$work/$1.csv" "SuccessfulCall(C)")/$(col "$work/$1.csv" "FailedCall(C)")"
}

printf '%6s %8s %7s  %s\n' "t(s)" "rss(MB)" threads "ok/failed: refresh awake sleep; tables"
warm="" end_rss="" k=0
while :; do
  k=$((k + 1))
  wait_s=$((t0 + k * EVERY - $(date +%s)))
  [ "$wait_s" -gt 0 ] && sleep "$wait_s"
  kill -0 "$GWPID" 2>/dev/null || die "zuv serve ended during the soak"
  t=$(($(date +%s) - t0))
  r=$(rss)
  [ -z "$warm" ] && [ "$t" -ge "$WARMUP" ] && warm=$r warm_t=$t
  end_rss=$r
  printf '%6d %8s %7s  %s %s %s; %s\n' "$t" "$r" "$(threads)" "$(done_ refresh)" "$(done_ awake)" \
    "$(done_ sleep)" "$(tables)"
  [ "$t" -ge "$SECS" ] && break
done
t=$(($(date +%s) - t0))
awk -v w="${warm:-0}" -v e="$end_rss" -v wt="${warm_t:-0}" -v t="$t" 'BEGIN {
  printf "rss after warm-up (%ds) %.1f MB, at the end (%ds) %.1f MB: %+.1f MB, %+.2f MB/min\n",
    wt, w, t, e, e - w, (t > wt ? (e - w) * 60 / (t - wt) : 0) }'
awk -v n="$(col "$work/refresh.csv" "SuccessfulCall(C)")" -v t="$t" -v d="$DEVICES" 'BEGIN {
  printf "REGISTERs: %.1f/s, each device every %.0f s\n", n / t, (n > 0 ? d * t / n : 0) }'
echo "pushes seen by the provider: $(grep -c '"path"' "$work/provider.jsonl" 2>/dev/null);" \
  "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -n "${PROFILING:-}" ]; then
  kill -INT "$GWPID"
  wait "$GWPID"
fi
