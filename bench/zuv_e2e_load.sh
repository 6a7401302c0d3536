#!/usr/bin/env bash
# Load run of `zuv serve` end to end, side by side with Kamailio doing the closest work, on the
# set-up of tests/serve/e2e.sh (Kamailio as the PBX, the fake APNs provider, socat as the apps'
# TLS side, a tenant with an iOS app and a passthrough upstream). Two cases:
#
#   call      calls to awake apps: APPS AORs REGISTER over one live TLS flow (a SIPp client whose
#             out-of-call scenario is the app's UAS), then the PBX (SIPp over UDP) calls them in
#             turn: INVITE, 180, 200, ACK, BYE, 200, relayed at once over the flow (no push: the
#             script checks the provider saw none). Through the gateway, the PBX calls each
#             app's Contact with the gateway's Path as Route; through Kamailio
#             (bench/kamailio_call_edge.cfg, an edge holding the apps' TLS connections) it calls
#             the AOR, which the edge looks up and relays over the app's connection.
#   register  REGISTERs over TLS from distinct devices (one AOR and one VoIP token each, fresh
#             ones on every run) over CONNS (500) persistent connections
#             (bench/tls_register_load.py, opened before the run), relayed to the PBX over
#             UDP: by the gateway (passthrough, the binding stored) or by Kamailio
#             (bench/kamailio_register_edge.cfg: add_path and t_relay).
#
# Each round runs every case on each target, the order of the targets alternating round by
# round, and prints for each run: successes, failures, the target's CPU-seconds per second
# (user + system time of its processes from /proc over the steady middle of the run), and the
# calls or REGISTERs per CPU-second and the CPU-seconds per 1,000 calls. Per case and target:
# the fixed rates (CALL_RATES, REGISTER_RATES), then the search of RATES until the first rate
# with a failure; then the highest rate with 0 failures and the load average. Before each call
# case the script waits (up to QUIET_MAX, 60 s) for the target to go quiet. With STACK=1 each
# round also runs the bare SIP stack's UDP relay (bench/lumek_sipp_load.sh relay-udp) at
# STACK_RATE for the gateway's cost against the stack's. The summary at the end gives
# min/median/max over the rounds, with the gateway's figures against Kamailio's of the same
# round.
#
# The call search's runs follow one another closely, and a relayed call keeps two server
# transactions of the gateway live for 32 s after it ends (the INVITE's Timer L, the BYE's
# Timer J over UDP). The stack's cap of 200,000 live server transactions (its flood bound,
# answered 503 with Retry-After) thus bounds a sustained rate at about 3,100 calls/s: a run
# above it fails its calls once the earlier runs' transactions and its own pass the cap (seen at
# 5,000/s after the steps below it; 8,000/s alone passed).
#
# The targets run on SERVER_CPUS (4,5), everything else (the PBX, socat, SIPp, the push fake)
# on LOAD_CPUS (6,7). Kamailio runs with UDP_WORKERS (2) UDP workers and one TCP/TLS worker
# (more crash in its 5.6 build under TLS load).
#
# Build the gateway (and lumek_testua for STACK=1) in a release tree first:
#
#   cmake --build build/release --target zuv lumek_testua
#   bench/zuv_e2e_load.sh build/release/cmd/zuv/zuv [call] [register]
#
# Environment: ROUNDS (3), TARGETS ("zuv kam"), SECS (seconds per run, 8), CALL_RATES ("500
# 1000"), REGISTER_RATES (500), CALL_SEARCH ("1500 2000 2500 3000 4000"), REGISTER_SEARCH
# ("1000 1500 2000 2500 3000 4000 5000 6000 8000 10000"), MAX (0 skips the searches), APPS
# (200), CONNS (500), REGISTER_PROCS (1: the REGISTER load's processes; one tops out at about
# 5,000/s, and two beside the PBX on the two load CPUs failed REGISTERs of both targets from
# 4,000/s), STACK (0), STACK_RATE (1000), STACK_BIN (the lumek_testua beside ZUV's tree),
# BINDINGS (0: that many other passthrough bindings, each on its own flow, written into the
# gateway's store before the runs, bench/seed_bindings.py, so that the calls show whether their
# cost grows with the stored bindings), GW_CALLGRIND (1: the gateway runs under callgrind and each
# call or REGISTER run prints the gateway's instructions per call or REGISTER instead of a CPU
# figure: the counters are zeroed before the run and dumped 35 s after it, once the
# transaction timers have run; use TARGETS=zuv, a low rate such as CALL_RATES=20 or
# REGISTER_RATES=50 and SECS=20, MAX=0), KEEP (keep the work
# folder), SIPP_BUF (the PBX's SIPp socket buffers, 4194304; the kernel caps them at
# net.core.rmem_max: with SIPp's own 64 KiB a burst above 2,000 calls/s overflowed the PBX's
# receive buffer, and a lost 200, which nothing resends over the apps' TCP, failed the call
# whatever the target). Only 127.0.0.1 is used;
# every process started is stopped by its pid.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
ZUVBIN=${1:?usage: zuv_e2e_load.sh path/to/zuv [call] [register]}
shift
CASES=${*:-"call register"}
ROUNDS=${ROUNDS:-3}
TARGETS=${TARGETS:-"zuv kam"}
SECS=${SECS:-8}
CALL_RATES=${CALL_RATES:-"500 1000"}
REGISTER_RATES=${REGISTER_RATES:-500}
CALL_SEARCH=${CALL_SEARCH:-"1500 2000 2500 3000 4000"}
REGISTER_SEARCH=${REGISTER_SEARCH:-"1000 1500 2000 2500 3000 4000 5000 6000 8000 10000"}
MAX=${MAX:-1}
APPS=${APPS:-200}
CONNS=${CONNS:-500}
REGISTER_PROCS=${REGISTER_PROCS:-1}
STACK=${STACK:-0}
STACK_RATE=${STACK_RATE:-1000}
SERVER_CPUS=${SERVER_CPUS:-4,5}
LOAD_CPUS=${LOAD_CPUS:-6,7}
UDP_WORKERS=${UDP_WORKERS:-2}
BINDINGS=${BINDINGS:-0}
SIPP_BUF=${SIPP_BUF:-4194304}
HZ=$(getconf CLK_TCK)
ulimit -n "$(ulimit -Hn)"

# Everything this shell starts runs on the load CPUs unless pinned elsewhere.
taskset -pc "$LOAD_CPUS" $$ >/dev/null

# shellcheck source=tests/serve/lib.sh
. "$ROOT/tests/serve/lib.sh"
serve_init "$ZUVBIN" "$ROOT/zuv/upstream/testdata/kamailio.cfg"
STACK_BIN=${STACK_BIN:-$(dirname "$ZUV")/../../lumek/lumek_testua}
PBX_SHM_MB=512 start_pbx 4
PBXPID=${pids[-1]}
# A fresh PBX on the same port before each REGISTER case: its location table holds every
# device the runs registered (about 170,000 a case), and a full one fails the REGISTERs of
# whichever target comes next.
restart_pbx() {
  kill "$PBXPID" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$PBXPID" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$PBXPID" 2>/dev/null
  wait "$PBXPID" 2>/dev/null
  kamailio -f "$KAMCFG" -DD -E -S -n 4 -N 4 -m 512 -M 4 -Y "$work" -w "$work" \
    -l "udp:127.0.0.1:$KAM" -l "tcp:127.0.0.1:$KAM" -A "CTL_SOCKET=\"$CTL\"" \
    >>"$work/kamailio.log" 2>&1 &
  PBXPID=$!
  pids+=("$PBXPID")
  for _ in $(seq 100); do kamcmd -s "$CTL" core.version 2>/dev/null | grep -q kamailio && break; sleep 0.1; done
  kamcmd -s "$CTL" core.version 2>/dev/null | grep -q kamailio || die "the PBX did not start again"
}
start_provider
gw_env "ZUV_REGISTER_RATE_PER_IP=0"
# As start_gw, the gateway on the server CPUs.
start_gw_pinned() {
  local wrap=()
  [ "${GW_CALLGRIND:-0}" = 1 ] &&
    wrap=(valgrind --tool=callgrind --callgrind-out-file="$work/gw-cg.out")
  (cd "$work/gw" && exec taskset -c "$SERVER_CPUS" "${wrap[@]}" "$ZUV" serve >>log 2>>err </dev/null) &
  GWPID=$!
  pids+=("$GWPID")
  local n0
  n0=$(grep -c '"msg":"zuv ready"' "$work/gw/log" 2>/dev/null)
  for _ in $(seq 1200); do
    [ "$(grep -c '"msg":"zuv ready"' "$work/gw/log" 2>/dev/null)" -gt "${n0:-0}" ] && return 0
    kill -0 "$GWPID" 2>/dev/null || die "zuv serve ended"
    sleep 0.1
  done
  die "zuv serve not ready"
}
start_gw_pinned
start_socat
provision
ZPLAIN=$PLAIN
if [ "$BINDINGS" -gt 0 ]; then
  stop_gw
  /usr/bin/python3 "$ROOT/bench/seed_bindings.py" "$work/gw/data/zuv.db" "$BINDINGS" ||
    die "seeding $BINDINGS bindings"
  start_gw_pinned
  echo "the gateway holds $BINDINGS stored bindings"
fi

# ---- the Kamailio edges
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/edge.key" -out "$work/edge.crt" 2>/dev/null
cat >"$work/edge-tls.cfg" <<EOF
[server:default]
method = TLSv1.2+
verify_certificate = no
require_certificate = no
private_key = $work/edge.key
certificate = $work/edge.crt

[client:default]
method = TLSv1.2+
verify_certificate = no
require_certificate = no
EOF
# start_edge NAME: sets EDGE_<NAME>_PID, _UDP, _TLS, _CTL and _PLAIN (socat's port before it).
start_edge() {
  local name=$1 udp tls ctl pid plain
  udp=$(freeport) tls=$(freeport) ctl="unix:$work/ctl-$name"
  taskset -c "$SERVER_CPUS" kamailio -f "$ROOT/bench/kamailio_${name}_edge.cfg" -DD -E -S \
    -n "$UDP_WORKERS" -N 1 -m 512 -M 16 -Y "$work" -w "$work" \
    -l "udp:127.0.0.1:$udp" -l "tls:127.0.0.1:$tls" -A "CTL_SOCKET=\"$ctl\"" \
    -A "TLS_CFG=\"$work/edge-tls.cfg\"" -A "PBX=\"sip:127.0.0.1:$KAM\"" \
    >"$work/kamailio-$name.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do kamcmd -s "$ctl" core.version 2>/dev/null | grep -q kamailio && break; sleep 0.1; done
  kamcmd -s "$ctl" core.version 2>/dev/null | grep -q kamailio || die "the Kamailio $name edge did not start"
  plain=$(freeport)
  socat "TCP-LISTEN:$plain,bind=127.0.0.1,reuseaddr,fork,backlog=1024" \
    "OPENSSL:127.0.0.1:$tls,verify=0" >"$work/socat-$name.log" 2>&1 &
  pids+=($!)
  printf -v "EDGE_${name}_PID" %s "$pid"
  printf -v "EDGE_${name}_UDP" %s "$udp"
  printf -v "EDGE_${name}_TLS" %s "$tls"
  printf -v "EDGE_${name}_CTL" %s "$ctl"
  printf -v "EDGE_${name}_PLAIN" %s "$plain"
}
for t in $TARGETS; do [ "$t" = kam ] && start_edge call && start_edge register; done

# cpu TARGET CASE: CPU ticks of the target's processes (Kamailio's: the edge and its workers).
cpu() {
  if [ "$1" = zuv ]; then
    awk '{ print $14 + $15 }' "/proc/$GWPID/stat"
    return
  fi
  local var="EDGE_$2_PID" p sum=0
  for p in ${!var} $(pgrep -P "${!var}"); do
    sum=$((sum + $(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$sum"
}
col() {  # col FILE NAME: the last value of a column of SIPp's statistics file
  awk -F';' -v name="$2" 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == name) c = i; next }
    { v = $c } END { print v + 0 }' "$1"
}
pushes() { cat "$work/provider.jsonl" 2>/dev/null | grep -c '"path"'; }

# measure TARGET CASE PID: waits for the SIPp run PID while sampling the target's CPU over the
# steady middle of the run; sets CPUS (CPU-seconds per second).
measure() {
  local sp=$3 c0 c1 t0 t1
  sleep 1
  c0=$(cpu "$1" "$2") t0=$(date +%s.%N)
  sleep $((SECS - 2))
  c1=$(cpu "$1" "$2") t1=$(date +%s.%N)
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

# callgrind_report UNIT: with GW_CALLGRIND=1, dumps the gateway's counters once the run's
# transaction timers have run (35 s) and prints its instructions per UNIT that succeeded ($OK).
callgrind_report() {
  [ "${GW_CALLGRIND:-0}" = 1 ] || return 0
  sleep 35
  rm -f "$work"/gw-cg.out.*
  callgrind_control -d "$GWPID" >/dev/null
  awk -v ok="$OK" -v f="$FAILED" -v u="$1" '/^(summary|totals):/ { s = $2 } END {
    printf "gateway under callgrind: %d %ss ok, %d failed, %.0f instructions per %s\n",
      ok, u, f, (ok > 0 ? s / ok : 0), u }' "$work"/gw-cg.out.*
}

# ---- REGISTERs over TLS from distinct devices over CONNS connections (a load program of
# the bench's own: SIPp over socat gives a TLS connection per SIPp socket, but loses its
# calls once it spreads them over the sockets it has)
RUN=0
run_register() {  # target rate
  local t=$1 rate=$2 n=$(($2 * SECS)) port=$APP check=1 lp
  [ "$t" = kam ] && port=$EDGE_register_TLS check=0
  RUN=$((RUN + 1))
  [ "${GW_CALLGRIND:-0}" = 1 ] && [ "$t" = zuv ] && callgrind_control -z "$GWPID" >/dev/null
  timeout $((SECS * 4 + 90)) /usr/bin/python3 "$ROOT/bench/tls_register_load.py" 127.0.0.1 \
    "$port" "$CONNS" "$rate" "$n" "u$t$RUN" "$check" "$REGISTER_PROCS" >"$work/register.out" 2>&1 &
  lp=$!
  for _ in $(seq 600); do
    grep -q ready "$work/register.out" 2>/dev/null && break
    kill -0 "$lp" 2>/dev/null || break
    sleep 0.1
  done
  # The connections' TLS handshakes go into a dump of their own, which callgrind_report
  # leaves out: they are not the REGISTERs' cost.
  [ "${GW_CALLGRIND:-0}" = 1 ] && [ "$t" = zuv ] && callgrind_control -d "$GWPID" >/dev/null
  measure "$t" register "$lp"
  OK=$(sed -n 's/^ok \([0-9]*\) failed.*/\1/p' "$work/register.out")
  OK=${OK:-0}
  FAILED=$((n - OK))
  if [ "$t" = zuv ]; then callgrind_report REGISTER; fi
}

# ---- calls to awake apps over one live TLS flow
write_app_scenarios() {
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
}

start_apps() {  # target plain-port
  sipp -sf "$work/app.xml" -oocsf "$work/app_uas.xml" -i 127.0.0.1 -p "$(freeport)" -t t1 \
    -r 100 -m "$APPS" -l "$APPS" -nostdin -trace_stat -fd 1 -stf "$work/apps-$1.csv" \
    -trace_err -error_file "$work/apps-$1.err" "127.0.0.1:$2" >"$work/sipp-apps-$1.log" 2>&1 &
  pids+=($!)
}

# The PBX's targets through the gateway: each app's Contact and Path as Kamailio stores them
# (one look-up per AOR: a whole ul.dump overflows the control socket's reply).
gw_targets() {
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
  { echo SEQUENTIAL; awk '{ print $1 ";" $2 }' "$work/targets"; } >"$work/targets-zuv.csv"
  local ruri="" route="" i
  for ((i = 0; i <= na; i++)); do ruri+="${ruri:+;}[field$i]"; done
  for ((i = na + 1; i <= na + 1 + nr; i++)); do route+="${route:+;}[field$i]"; done
  sed "s/\[ruri\]/$ruri/; s/\[route\]/$route/" "$DIR/pbx_call.xml" >"$work/pbx_call-zuv.xml"
}

# Through Kamailio the PBX calls the AOR at the edge, which looks it up.
kam_targets() {
  local n=0
  for _ in $(seq 200); do
    n=$(kamcmd -s "$EDGE_call_CTL" stats.get_statistics all 2>/dev/null |
      sed -n 's/^usrloc:location_contacts = \([0-9]*\).*/\1/p')
    [ "${n:-0}" -ge "$APPS" ] && break
    sleep 0.1
  done
  [ "${n:-0}" -ge "$APPS" ] || die "only ${n:-0} of $APPS apps registered at the Kamailio edge"
  { echo SEQUENTIAL; for ((i = 1; i <= APPS; i++)); do echo "sip:app$i@127.0.0.1"; done; } \
    >"$work/targets-kam.csv"
  sed 's/\[ruri\]/[field0]/; /^ *Route: \[route\]/d' "$DIR/pbx_call.xml" >"$work/pbx_call-kam.xml"
}

run_call() {  # target rate
  local t=$1 rate=$2 n=$(($2 * SECS)) to="127.0.0.1:$UP"
  [ "$t" = kam ] && to="127.0.0.1:$EDGE_call_UDP"
  [ "${GW_CALLGRIND:-0}" = 1 ] && [ "$t" = zuv ] && callgrind_control -z "$GWPID" >/dev/null
  timeout $((SECS * 4 + 60)) sipp -sf "$work/pbx_call-$t.xml" -inf "$work/targets-$t.csv" \
    -i 127.0.0.1 -p "$(freeport)" -t u1 -r "$rate" -m "$n" -l $((rate * 4)) -nostdin \
    -buff_size "$SIPP_BUF" \
    -timeout $((SECS * 3 + 30)) -trace_stat -stf "$work/c.csv" "$to" \
    >"$work/sipp-call.log" 2>&1 &
  measure "$t" call $!
  result "$work/c.csv" "$n"
  if [ "$t" = zuv ]; then callgrind_report call; fi
}

# report ROUND TARGET CASE RATE KIND: one line, also kept in $work/results (round target case
# rate kind per_cpu_s cpu_s_per_1000 ok failed). The per-CPU figure counts only what succeeded.
report() {
  awk -v round="$1" -v t="$2" -v c="$3" -v r="$4" -v k="$5" -v ok="$OK" -v f="$FAILED" \
    -v cpu="$CPUS" -v out="$work/results" 'BEGIN {
    done_ = (ok + f > 0 ? r * ok / (ok + f) : 0)
    per = (cpu > 0 ? done_ / cpu : 0)
    per1k = (done_ > 0 ? 1000 * cpu / done_ : 0)
    printf "round %d %-6s %-3s %-8s %5d/s  ok %7d  failed %5d  cpu %.3f s/s  %7.0f /cpu-s  %.3f cpu-s/1000\n",
      round, k, t, c, r, ok, f, cpu, per, per1k
    printf "%d %s %s %d %s %.1f %.4f %d %d\n", round, t, c, r, k, per, per1k, ok, f >> out }'
}

# quiet TARGET CASE: waits (up to QUIET_MAX, 60 s) until the target spent under 5 % of a CPU
# over a second, so that a case is not measured while the target still finishes the work of
# the one before (a REGISTER search ends at a rate the gateway cannot keep: what it took in
# is answered and stored for up to 32 s after the load stopped).
quiet() {
  local c0 c1 i
  for ((i = 0; i < ${QUIET_MAX:-60}; i++)); do
    c0=$(cpu "$1" "$2")
    sleep 1
    c1=$(cpu "$1" "$2")
    [ $(((c1 - c0) * 100)) -lt $((HZ * 5)) ] && break
  done
  [ "$i" -gt 0 ] && echo "$1 $2: waited ${i} s for the target to go quiet"
}

write_app_scenarios
apps_started=0
run_case() {  # round target case
  local round=$1 t=$2 c=$3 rates search best=0 r p0
  kill -0 "$GWPID" 2>/dev/null || die "zuv serve ended before the $c case"
  if [ "$c" = call ]; then
    rates=$CALL_RATES search=$CALL_SEARCH
  else
    rates=$REGISTER_RATES search=$REGISTER_SEARCH
  fi
  [ "$c" = register ] && restart_pbx
  [ "$c" = call ] && quiet "$t" "$c"
  p0=$(pushes)
  for r in $rates; do
    "run_$c" "$t" "$r"
    report "$round" "$t" "$c" "$r" fixed
    [ "$FAILED" = 0 ] && [ "$r" -gt "$best" ] && best=$r
  done
  if [ "$MAX" != 0 ]; then
    for r in $search; do
      "run_$c" "$t" "$r"
      report "$round" "$t" "$c" "$r" search
      [ "$FAILED" = 0 ] || break
      best=$r
    done
  fi
  echo "$round $t $c $best max" >>"$work/max"
  echo "round $round $t $c: max rate with 0 failed: $best/s; pushes: $(($(pushes) - p0));" \
    "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
}

if [[ " $CASES " == *" call "* ]]; then
  for t in $TARGETS; do
    if [ "$t" = zuv ]; then start_apps zuv "$ZPLAIN"; else start_apps kam "$EDGE_call_PLAIN"; fi
  done
  for t in $TARGETS; do
    if [ "$t" = zuv ]; then gw_targets; else kam_targets; fi
  done
fi

run_stack() {  # round
  [ -x "$STACK_BIN" ] || die "no $STACK_BIN for STACK=1"
  local out
  out=$(UA_CPUS=$SERVER_CPUS THREADS=2 FIXED=$STACK_RATE MAX=0 SECS=$SECS \
    "$ROOT/bench/lumek_sipp_load.sh" "$STACK_BIN" relay-udp 2>&1)
  echo "$out" | grep -i 'relay-udp' | head -3 | sed "s/^/round $1 stack  /"
  # calls per CPU-second of the fixed run
  awk -v round="$1" -v r="$STACK_RATE" '/relay-udp/ && /calls\/cpu-s|per cpu/ {
    for (i = 1; i <= NF; i++) if ($(i) ~ /^[0-9]+$/ && $(i + 1) ~ /calls\/cpu-s/) v = $(i) }
    END { if (v > 0) printf "%d stack relay %d fixed %.1f %.4f 0 0\n", round, r, v, 1000 / v }' \
    <<<"$out" >>"$work/results"
}

for ((round = 1; round <= ROUNDS; round++)); do
  order=$TARGETS
  [ $((round % 2)) = 0 ] && order=$(tr ' ' '\n' <<<"$TARGETS" | tac | tr '\n' ' ')
  for c in $CASES; do
    for t in $order; do run_case "$round" "$t" "$c"; done
  done
  [ "$STACK" = 1 ] && run_stack "$round"
done

# ---- summary: min/median/max over the rounds; the gateway against Kamailio round by round
echo
echo "summary over $ROUNDS rounds (min / median / max); load average $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 - "$work/results" "$work/max" <<'PY'
import collections, statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
mx = [l.split() for l in open(sys.argv[2])] if len(sys.argv) > 2 else []
fig = collections.defaultdict(dict)  # (target, case, rate, what) -> round -> value
for rnd, t, c, rate, kind, per, per1k, ok, failed in rows:
    if kind != "fixed" or int(failed) != 0:
        continue
    fig[(t, c, rate, "per")][rnd] = float(per)
    fig[(t, c, rate, "per1k")][rnd] = float(per1k)
for rnd, t, c, best, _ in mx:
    fig[(t, c, "max", "max")][rnd] = float(best)
def mmm(v):
    v = sorted(v)
    return "%.3g / %.3g / %.3g" % (v[0], statistics.median(v), v[-1]) if v else "-"
for key in sorted(fig):
    t, c, rate, what = key
    unit = {"per": "per CPU-s", "per1k": "CPU-s per 1,000", "max": "max rate /s"}[what]
    line = "%-4s %-8s %-5s %-16s %s" % (t, c, rate, unit, mmm(fig[key].values()))
    if t == "zuv":
        other = fig.get(("kam",) + key[1:], {})
        ratio = [fig[key][r] / other[r] for r in fig[key] if r in other and other[r] > 0]
        if ratio:
            line += "   zuv/kam per round: " + " ".join("%.2f" % x for x in ratio)
        stack = fig.get(("stack", "relay", rate, what), {})
        ratio = [fig[key][r] / stack[r] for r in fig[key] if r in stack and stack[r] > 0]
        if ratio and c == "call":
            line += "   zuv/stack: " + " ".join("%.2f" % x for x in ratio)
    print(line)
PY
