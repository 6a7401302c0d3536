#!/usr/bin/env bash
# The call router through `zuv serve`, with real peers on loopback: Kamailio as the registrar
# (tests/relay/kamailio.cfg; it also answers MESSAGE and logs its Record-Routes), SIPp over UDP
# as the PBX, and the apps played by tests/relay/app.py over TLS. In order:
#   1. an awake app rings and answers: the PBX gets 180 and 200 with the gateway's two
#      Record-Routes, and the app's retransmitted 200, and no push goes out; an app silent past the provisional time-out is
#      pushed, registers on a new connection, gets the INVITE there and the PBX gets its 200;
#   2. in that first dialog: the app's BYE over another connection gets 403; the PBX's BYE to
#      the gateway's own URI with the flow token reaches the app with its Contact as
#      Request-URI and the 200 returns; once the app's connection is gone, 480;
#   3. forking to two devices of a managed user: A rings, B answers; the PBX gets the 200, A a
#      CANCEL saying the call was completed elsewhere; then 486 and 480 give the PBX one 480;
#   4. an app MESSAGE reaches the PBX with the PBX-facing Record-Route first; push parameters
#      in the Request-URI get 400, a sips Request-URI 480 with the Warning, requests past the
#      per-binding burst 503 with Retry-After 1; of two accounts on one connection, a request
#      is the one its From names; a Route outside the upstream is dropped; an app's OPTIONS to
#      the gateway gets 200 with its headers over its own connection, 403 over one without a
#      binding;
#   5. an app INVITE toward the PBX side, cancelled after a 180: the CANCEL carries the app's
#      Reason headers; a far end's 200 crossing that CANCEL gets ACK and BYE from the gateway;
#   6. OPTIONS to the gateway from the PBX: 200 with its headers; from 127.0.0.2: 403; a probe
#      of a device: 200 with Allow alone;
#   7. an app that answers after the hold ran out and the PBX got 480: ACK and BYE (CSeq n and
#      n+1, no Route), and the log line of the hang-up; an app that answers twice, in two
#      dialogs: the PBX keeps the first, the gateway acknowledges the second and ends it;
#   8. an app calling out over TLS with a Via of port 5061 and no rport, whose first ACK the far
#      end misses: the far end's retransmitted 200 reaches the app over its connection, and
#      the app's second ACK reaches the far end; a far end that forks and answers 200 twice,
#      with two To tags: both reach the app, each dialog's ACK reaches the far end, and so does
#      the BYE of the second.
# The gateway runs under the sanitizers of its build and must stop cleanly at the end.
# Usage: run.sh <path to zuv>
set -u
RELAY=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/serve/lib.sh
. "$RELAY/../serve/lib.sh"
serve_init "$1" "$RELAY/kamailio.cfg"
HOLD=4
BURST=3
start_pbx_at 127.0.0.1 127.0.0.3
start_provider
gw_env "ZUV_PROVISIONAL_TIMEOUT=900ms
ZUV_HOLD_SECONDS=$HOLD
ZUV_APP_HANDSHAKE_TIMEOUT=2s
ZUV_APP_REQUEST_RATE_PER_BINDING=1
ZUV_APP_REQUEST_BURST_PER_BINDING=$BURST"
start_gw
provision
out=$(api POST /api/v1/upstreams "{\"name\":\"managed\",\"host\":\"127.0.0.3\",\"port\":$KAM,\
\"transport\":\"udp\",\"mode\":\"managed\",\"managed_registration\":\"per_user\",\
\"invite_source_cidrs\":[\"127.0.0.1/32\"]}")
[ "$(tail -n1 <<<"$out")" = 201 ] || die "create the managed upstream: $out"
managed=$(head -n1 <<<"$out" | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])')
out=$(api POST "/api/v1/upstreams/$managed/users" '{"username":"lease-alice","password":"lease-secret"}')
[ "$(tail -n1 <<<"$out")" = 201 ] || die "create the managed user: $out"

# pbx SCENARIO NAME [SIPP FLAGS...]: the PBX's side of one call, from ${FROM:-127.0.0.1}.
pbx() {
  local scen=$1 name=$2
  shift 2
  timeout -k 2 60 sipp -sf "$scen" -i "${FROM:-127.0.0.1}" -p "$(freeport_steady)" -t u1 -m 1 \
    -timeout 40s -cid_str "$name@pbx" -trace_err -error_file "$work/pbx-$name-err.log" "$@" \
    "127.0.0.1:$UP" >"$work/pbx-$name.log" 2>&1 || die "the PBX's $name"
}
# expecting STATUS SCENARIO: a copy of the scenario that wants STATUS as the final answer.
expecting() {
  sed "s/<recv response=\"200\"/<recv response=\"$1\"/" "$2" >"$work/$1-$(basename "$2")"
  echo "$work/$1-$(basename "$2")"
}
# without_route SCENARIO: a copy of the scenario that sends no Route header.
without_route() {
  sed '/Route: \[route\]/d' "$1" >"$work/noroute-$(basename "$1")"
  echo "$work/noroute-$(basename "$1")"
}

APPPID=""
APPLOG=""
# app CASE ARGS...: the app side of one case (tests/relay/app.py), in the background, once it
# says its devices are registered.
app() {
  APPLOG="$work/app-$1.log"
  /usr/bin/python3 "$RELAY/app.py" "$APP" "$work" "$@" >"$APPLOG" 2>&1 &
  APPPID=$!
  pids+=("$APPPID")
  app_said READY
}
app_said() {  # TEXT: waits (60 s) for the app's line that begins with TEXT
  for _ in $(seq 600); do
    grep -q "^$1" "$APPLOG" && return 0
    kill -0 "$APPPID" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "^$1" "$APPLOG" || die "app: no \"$1\": $(cat "$APPLOG")"
}
app_done() { wait "$APPPID" || die "app: $(cat "$APPLOG")"; }

# at_pbx USER FIELD: FIELD (Address, Path) of USER's newest contact in the PBX's location table.
at_pbx() { kamcmd -s "$CTL" ul.lookup location "$1" 2>/dev/null | sed -n "s/^[[:space:]]*$2: //p" | tail -n1; }
pushes() { grep -c "\"path\": \"/3/device/$1\"" "$work/provider.jsonl" 2>/dev/null; }
gwlog() { grep -c -F "\"msg\":\"$1\"" "$work/gw/log"; }
app_connections() {
  curl -s "http://127.0.0.1:$ADMIN/metrics" | sed -n 's/^zuv_app_connections{transport="tls"} //p'
}

# ---- 1. an awake app answers at once
app answer ans ans-token
path=$(at_pbx ans Path)
[ -n "$path" ] || die "no Path for the app at the PBX: $(kamcmd -s "$CTL" ul.dump)"
pbx "$RELAY/call.xml" answered -key ruri "$(at_pbx ans Address)" -key route "$path" -key ftag pbx-ans \
  -trace_msg -message_file "$work/answered-msg.txt"
[ "$(pushes ans-token)" = 0 ] || die "an awake app was pushed"
# The app sent its 200 twice; the second copy reached the PBX too (the woken call below, whose
# app sends one, shows that the gateway sends no copy of its own).
[ "$(grep -c "^SIP/2.0 200" "$work/answered-msg.txt")" = 2 ] || die "the app's second 200 was not forwarded"

# ---- 2. the dialog of 1: the app's BYE over another connection, then the PBX's
app_said FORBIDDEN
own=${path#<}
own=${own%>}
pbx "$RELAY/bye.xml" bye -key ruri "$own" -key ftag pbx-ans -key ttag ans-1 -key cseq 2
app_said CLOSED
app_done
for _ in $(seq 100); do [ "$(app_connections)" = 0 ] && break; sleep 0.1; done
[ "$(app_connections)" = 0 ] || die "the app's connections are still counted: $(app_connections)"
pbx "$(expecting 480 "$RELAY/bye.xml")" bye-gone -key ruri "$own" -key ftag pbx-ans -key ttag ans-1 \
  -key cseq 3
[ "$(gwlog "app flow closed; request not relayed")" = 1 ] || die "want one line for the BYE not relayed"

# ---- 1, again: the app stays silent past the provisional time-out
app wake wake wake-token
pbx "$RELAY/call.xml" woken -key ruri "$(at_pbx wake Address)" -key route "$(at_pbx wake Path)" \
  -key ftag pbx-wake -trace_msg -message_file "$work/woken-msg.txt"
app_done
[ "$(pushes wake-token)" = 1 ] || die "want one push for the silent app, got $(pushes wake-token)"
[ "$(grep -c "^SIP/2.0 200" "$work/woken-msg.txt")" = 1 ] || die "want one 200 at the PBX for one from the app"

# ---- 3. forking to the two devices of a managed user
app fork 127.0.0.3
for _ in $(seq 100); do [ -n "$(at_pbx lease-alice Address)" ] && break; sleep 0.1; done
user=$(at_pbx lease-alice Address)
case "$user" in *ft=*) ;; *) die "no managed registration with a flow token: $(kamcmd -s "$CTL" ul.dump)" ;; esac
pbx "$(without_route "$RELAY/call.xml")" forked -key ruri "$user" -key ftag pbx-fork
app_said "ANSWERED ELSEWHERE"
pbx "$(without_route "$RELAY/refused.xml")" forked-refused -key ruri "$user" -key ftag pbx-fork2 \
  -trace_msg -message_file "$work/forked-refused-msg.txt"
app_done
grep -q "^SIP/2.0 486" "$work/forked-refused-msg.txt" && die "the PBX saw the 486 of one device"

# ---- 4. requests from apps
app message msg msg-token
app_done
cid=$(sed -n 's/^RELAYED //p' "$APPLOG")
line=$(grep -F "zuv-pbx-msg callid=$cid " "$work/kamailio.log")
[ -n "$line" ] || die "the MESSAGE did not reach the PBX"
rr=$(sed -n 's/.* rr=\[\(.*\)\]$/\1/p' <<<"$line")
first=${rr%%,*}
second=${rr#*,}
case "$first" in "<sip:127.0.0.1:$UP;"*ft=*) ;; *) die "want the PBX-facing Record-Route first: $rr" ;; esac
case "$second" in *":$APP;"*ft=*) ;; *) die "want the app-facing Record-Route second: $rr" ;; esac
app rate rate rate-token $BURST
app_done
# Two accounts on one connection: the first one's MESSAGE, sent after the second registered,
# carries the first one's flow token.
app accounts acc1 acc1-token acc2 acc2-token
app_done
cid=$(sed -n 's/^RELAYED //p' "$APPLOG")
routed=$(sed -n 's/^ROUTED //p' "$APPLOG")
key=$(at_pbx acc1 Path | sed -n 's/.*ft=\([A-Za-z0-9_-]*\).*/\1/p')
[ -n "$key" ] && [ "$key" != "$(at_pbx acc2 Path | sed -n 's/.*ft=\([A-Za-z0-9_-]*\).*/\1/p')" ] ||
  die "want two bindings with flow tokens of their own: $(kamcmd -s "$CTL" ul.dump)"
line=$(grep -F "zuv-pbx-msg callid=$cid " "$work/kamailio.log")
[ "$(grep -o "ft=$key>" <<<"$line" | wc -l)" = 2 ] || die "the MESSAGE of acc1 is not acc1's ($key): $line"
grep -F '"msg":"route dropped"' "$work/gw/log" | grep -qF '"host":"192.0.2.9:5070"' ||
  die "no \"route dropped\" line for the Route outside the upstream"
grep -qF "zuv-pbx-msg callid=$routed ruri=sip:bob@localhost " "$work/kamailio.log" ||
  die "the MESSAGE with the dropped Route did not reach the PBX as sent"

# ---- 5. an app INVITE toward the PBX side, cancelled after the far end's 180; then again with a
# far end whose 200 crosses the CANCEL: the gateway acknowledges it and hangs up
relay() {  # FAR-END-SCENARIO USER [APP-CASE]
  local far farpid
  far=$(freeport_steady)
  timeout -k 2 60 sipp -sf "$1" -i 127.0.0.1 -p "$far" -t u1 -m 1 -timeout 40s \
    -trace_err -error_file "$work/far-$2-err.log" >"$work/far-$2.log" 2>&1 &
  farpid=$!
  pids+=("$farpid")
  app "${3:-relay}" "$2" "$2-token" "127.0.0.1:$far"
  app_done
  wait "$farpid" || die "the far end of $2's INVITE"
}
relay "$RELAY/relay_uas.xml" rel
relay "$RELAY/relay_cross_uas.xml" cross
[ "$(gwlog "answer crossed the end of the request; hanging up")" = 1 ] || die "want one line for the crossed 200"

# ---- 6. OPTIONS
pbx "$RELAY/options.xml" options -key ruri "sip:127.0.0.1:$UP"
FROM=127.0.0.2 pbx "$RELAY/options_forbidden.xml" options-forbidden -key ruri "sip:127.0.0.1:$UP"
pbx "$RELAY/options_probe.xml" options-probe -key ruri "$(at_pbx msg Address)" \
  -key route "$(at_pbx msg Path)"

# ---- 7. a 200 after the PBX got 480: the gateway hangs it up
app late late late-token
pbx "$RELAY/refused.xml" late -key ruri "$(at_pbx late Address)" -key route "$(at_pbx late Path)" \
  -key ftag pbx-late
touch "$work/go-late"
app_done
[ "$(gwlog "app answered after the call ended; hanging up")" = 1 ] || die "want one hang-up line"
app answer_twice twice twice-token
pbx "$RELAY/call.xml" twice -key ruri "$(at_pbx twice Address)" -key route "$(at_pbx twice Path)" \
  -key ftag pbx-twice
app_done
[ "$(gwlog "app answered after the call ended; hanging up")" = 2 ] ||
  die "want a hang-up line for the app's second dialog"

# ---- 8. answers of the far end of an app's INVITE after the relay ended
relay "$RELAY/relay_ack_lost_uas.xml" ackl ack_lost
relay "$RELAY/relay_fork_uas.xml" forked forked
[ "$(gwlog "retransmitted 2xx not forwarded")" = 0 ] || die "a retransmitted 2xx was not forwarded"

kill -INT "$GWPID"
wait "$GWPID"
rc=$?
[ $rc = 0 ] || die "SIGINT: exit $rc"
grep -q "Sanitizer\|runtime error" "$work/gw/err" && die "sanitizer report: $(cat "$work/gw/err")"
echo "relay: ok"
