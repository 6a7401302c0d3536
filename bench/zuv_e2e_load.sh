#!/usr/bin/env bash
# Load run of `zuv serve` end to end, on the set-up of tests/serve/e2e.sh (Kamailio as the PBX,
# the fake APNs provider, socat as the app's TLS side, a tenant with an iOS app and a
# passthrough upstream). Two cases:
#
#   register  REGISTERs over TLS from distinct devices (one AOR and one VoIP token per call,
#             fresh ones on every run): SIPp through socat, one TCP connection per REGISTER by
#             default (TP=tn: each REGISTER pays a TLS handshake at the gateway) or all on one
#             connection (TP=t1). Each REGISTER is forwarded to the PBX (passthrough) and
#             stored; toward Kamailio over UDP by default, over TCP with UPTP=tcp.
#   call      calls to awake apps: APPS AORs REGISTER over one live TLS flow (a SIPp client whose
#             out-of-call scenario is the app's UAS), then the PBX (SIPp over UDP) calls them in
#             turn through the gateway's Path: INVITE, 180, 200, ACK, BYE, 200, relayed at once
#             over the flow (no push: the script checks the provider saw none).
#
# For each case it prints, at a fixed rate (FIXED per second) and then for each of RATES until
# the first with a failure: successes, failures, the gateway's CPU-seconds per second (user +
# system time from /proc/<pid>/stat over the steady middle of the run) and the REGISTERs or
# calls per CPU-second; then the highest rate with 0 failures and the load average.
#
# Build the gateway in a Release tree first:
#
#   CC=clang-19 CXX=clang++-19 cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target zuv
#   bench/zuv_e2e_load.sh build/release/cmd/zuv/zuv [register] [call]
#
# Environment: SECS (seconds per run, 8), FIXED (200), RATES ("400 600 800 1000 1500 2000
# 3000"), MAX (0 skips the search), TP (tn or t1, for register), APPS (AORs of the call case,
# 200), UPTP (udp or tcp: the upstream's transport toward Kamailio), KAMCFG (the PBX's
# configuration, zuv/upstream/testdata/kamailio.cfg), KEEP (keep the work folder), LINGER
# (seconds to keep the gateway running after the last case, past the transactions' timers and
# the registrar's budgets, then check that a new device's REGISTER still gets its 200; 0, the
# default, skips it). The per-source REGISTER rate limit is off (register_rate_per_ip 0):
# every REGISTER comes from 127.0.0.1.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
ZUVBIN=${1:?usage: zuv_e2e_load.sh path/to/zuv [register] [call]}
shift
CASES=${*:-"register call"}
SECS=${SECS:-8}
FIXED=${FIXED:-200}
RATES=${RATES:-"400 600 800 1000 1500 2000 3000"}
MAX=${MAX:-1}
LINGER=${LINGER:-0}
TP=${TP:-tn}
UPTP=${UPTP:-udp}
APPS=${APPS:-200}
HZ=$(getconf CLK_TCK)

# shellcheck source=tests/serve/lib.sh
. "$ROOT/tests/serve/lib.sh"
serve_init "$ZUVBIN" "${KAMCFG:-$ROOT/zuv/upstream/testdata/kamailio.cfg}"
PBX_SHM_MB=512 start_pbx 4
start_provider
gw_env "ZUV_REGISTER_RATE_PER_IP=0"
start_gw
start_socat
provision
if [ "$UPTP" != udp ]; then
  upid=$(api GET /api/v1/upstreams | sed -n 's/.*"id":"\([^"]*\)".*/\1/p' | head -n1)
  out=$(api PATCH "/api/v1/upstreams/$upid" "{\"transport\":\"$UPTP\"}")
  [ "$(tail -n1 <<<"$out")" = 200 ] || die "the upstream over $UPTP: $out"
fi

cpu() { awk '{print $14 + $15}' "/proc/$GWPID/stat"; }
col() {  # col FILE NAME: the last value of a column of SIPp's statistics file
  awk -F';' -v name="$2" 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == name) c = i; next }
    { v = $c } END { print v + 0 }' "$1"
}
pushes() { cat "$work/provider.jsonl" 2>/dev/null | grep -c '"path"'; }

# measure PID N: waits for the SIPp run PID of N calls while sampling the gateway's CPU over
# the steady middle of the run; sets CPUS (CPU-seconds per second).
measure() {
  local sp=$1 c0 c1 t0 t1
  sleep 1
  c0=$(cpu) t0=$(date +%s.%N)
  sleep $((SECS - 2))
  c1=$(cpu) t1=$(date +%s.%N)
  wait "$sp"
  CPUS=$(awk -v c="$((c1 - c0))" -v hz="$HZ" -v t0="$t0" -v t1="$t1" \
    'BEGIN { printf "%.3f", c / hz / (t1 - t0) }')
}

# result FILE N: sets OK and FAILED from SIPp's statistics (calls never finished count failed).
result() {
  OK=0 FAILED=0
  [ -f "$1" ] && OK=$(col "$1" "SuccessfulCall(C)") && FAILED=$(col "$1" "FailedCall(C)")
  [ "$OK" -lt "$2" ] && FAILED=$(($2 - OK))
  rm -f "$1"
}

# ---- REGISTERs over TLS from distinct devices
sed 's/pn-prid=voip-token-1/pn-prid=voip-[run]-[call_number]/; s/sip:alice@/sip:u[run]-[call_number]@/g' \
  "$DIR/../registrar/register.xml" >"$work/register.xml"
RUN=0
run_register() {  # rate
  local rate=$1 n=$(($1 * SECS)) sockets=""
  RUN=$((RUN + 1))
  [ "$TP" = tn ] && sockets="-max_socket $((rate * 4 + 100))"
  # shellcheck disable=SC2086
  timeout $((SECS * 4 + 60)) sipp -sf "$work/register.xml" -key run "$RUN" -i 127.0.0.1 \
    -p "$(freeport)" -t "$TP" $sockets -r "$rate" -m "$n" -l $((rate * 4)) -nostdin \
    -timeout $((SECS * 3 + 30)) -trace_stat -stf "$work/r.csv" "127.0.0.1:$PLAIN" \
    >"$work/sipp-register.log" 2>&1 &
  measure $!
  result "$work/r.csv" "$n"
}

# ---- calls to awake apps over one live TLS flow
APPPID=""
start_apps() {
  cat >"$work/app.xml" <<'EOF'
<?xml version="1.0" encoding="ISO-8859-1" ?>
<!-- One app per call: it registers over the shared flow, then stays registered. -->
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
<!-- The apps' answer to a relayed call: 180, 200 with SDP, the ACK, then the PBX's BYE. -->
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
  sipp -sf "$work/app.xml" -oocsf "$work/app_uas.xml" -i 127.0.0.1 -p "$(freeport)" -t t1 \
    -r 100 -m "$APPS" -l "$APPS" -nostdin -trace_stat -fd 1 -stf "$work/apps.csv" \
    -trace_err -error_file "$work/apps.err" "127.0.0.1:$PLAIN" >"$work/sipp-apps.log" 2>&1 &
  APPPID=$!
  pids+=("$APPPID")
  # The PBX's targets: each app's Contact and Path as Kamailio stores them (one look-up per
  # AOR: a whole ul.dump overflows the control socket's reply).
  local i out a p
  : >"$work/targets"
  for ((i = 1; i <= APPS; i++)); do
    for _ in $(seq 100); do
      out=$(kamcmd -s "$CTL" ul.lookup location "app$i" 2>/dev/null)
      grep -q 'Path: <' <<<"$out" && break
      sleep 0.1
    done
    a=$(sed -n 's/^[[:space:]]*Address: \([^[:space:]]*\)$/\1/p' <<<"$out" | head -n1)
    p=$(sed -n 's/^[[:space:]]*Path: \(<[^[:space:]]*>\)$/\1/p' <<<"$out" | head -n1)
    [ -n "$a" ] && [ -n "$p" ] || die "app$i is not registered at the PBX: $out"
    echo "$a $p" >>"$work/targets"
  done
  # SIPp's injection file splits on ';', so the scenario joins the fields back.
  local na nr
  read -r na nr < <(awk '{ print gsub(/;/, ";", $1), gsub(/;/, ";", $2) }' "$work/targets" | sort -u)
  [ "$(awk '{ print gsub(/;/, ";", $1), gsub(/;/, ";", $2) }' "$work/targets" | sort -u | wc -l)" = 1 ] ||
    die "targets of different shapes: $(head -3 "$work/targets")"
  { echo SEQUENTIAL; awk '{ print $1 ";" $2 }' "$work/targets"; } >"$work/targets.csv"
  local ruri="" route="" i
  for ((i = 0; i <= na; i++)); do ruri+="${ruri:+;}[field$i]"; done
  for ((i = na + 1; i <= na + 1 + nr; i++)); do route+="${route:+;}[field$i]"; done
  sed "s/\[ruri\]/$ruri/; s/\[route\]/$route/" "$DIR/pbx_call.xml" >"$work/pbx_call.xml"
}

run_call() {  # rate
  local rate=$1 n=$(($1 * SECS))
  timeout $((SECS * 4 + 60)) sipp -sf "$work/pbx_call.xml" -inf "$work/targets.csv" \
    -i 127.0.0.1 -p "$(freeport)" -t u1 -r "$rate" -m "$n" -l $((rate * 4)) -nostdin \
    -timeout $((SECS * 3 + 30)) -trace_stat -stf "$work/c.csv" "127.0.0.1:$UP" \
    >"$work/sipp-call.log" 2>&1 &
  measure $!
  result "$work/c.csv" "$n"
}

# report CASE UNIT RATE: the per-CPU figure counts only what succeeded (the rate times the share
# of successes), so a run with failures is not credited with work it did not finish.
report() {
  awk -v c="$1" -v u="$2" -v r="$3" -v ok="$OK" -v f="$FAILED" -v cpu="$CPUS" 'BEGIN {
    done_ = (ok + f > 0 ? r * ok / (ok + f) : 0)
    printf "%-8s %6d/s  ok %7d  failed %6d  cpu %.3f s/s  %7.0f %s/cpu-s\n",
      c, r, ok, f, cpu, (cpu > 0 ? done_ / cpu : 0), u }'
}

for c in $CASES; do
  kill -0 "$GWPID" 2>/dev/null || die "zuv serve ended before the $c case"
  case $c in
    register) unit=REGISTERs label="register-$TP-$UPTP" ;;
    call) unit=calls label=call; start_apps ;;
    *) die "unknown case $c" ;;
  esac
  p0=$(pushes)
  "run_$c" "$FIXED"
  echo -n "fixed    "; report "$label" "$unit" "$FIXED"
  best=0
  [ "$FAILED" = 0 ] && best=$FIXED
  if [ "$MAX" != 0 ] && [ "$FAILED" = 0 ]; then
    for r in $RATES; do
      "run_$c" "$r"
      echo -n "search   "; report "$label" "$unit" "$r"
      [ "$FAILED" = 0 ] || break
      best=$r
    done
  fi
  echo "$label: max rate with 0 failed: $best/s; pushes during the case: $(($(pushes) - p0));" \
    "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  kill -0 "$GWPID" 2>/dev/null || die "zuv serve ended during the $c case"
done

if [ "$LINGER" != 0 ]; then
  for _ in $(seq "$LINGER"); do
    kill -0 "$GWPID" 2>/dev/null || die "zuv serve ended after the run"
    sleep 1
  done
  sed 's/\[run\]-\[call_number\]/after/g' "$work/register.xml" >"$work/after.xml"
  timeout 60 sipp -sf "$work/after.xml" -i 127.0.0.1 -p "$(freeport)" -t tn -max_socket 100 \
    -m 1 -nostdin -timeout 30s "127.0.0.1:$PLAIN" >"$work/sipp-after.log" 2>&1 ||
    die "a REGISTER ${LINGER}s after the run was not answered 200"
  echo "after ${LINGER}s: zuv serve is running and a new device's REGISTER got its 200"
fi
