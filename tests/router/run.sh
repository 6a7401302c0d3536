#!/usr/bin/env bash
# Black-box tests of the call router through `zuv serve` (set up by tests/serve/lib.sh: Kamailio
# as the PBX's registrar, the fake APNs provider, a tenant with an iOS app and a passthrough
# upstream from 127.0.0.1), with SIPp over UDP as the PBX's calls and SIPp over TLS (through
# socat) as the app. Each device registers a VoIP token voip-<user> and a remote token
# remote-<user>, so call pushes and missed-call or test pushes are told apart at the provider.
#   1. a sleeping app's INVITE is held, one call push goes out, the app registers again, the
#      INVITE reaches it over the new connection and 180/200/ACK pass end to end; the app's
#      in-dialog BYE follows the Record-Route to the PBX and its 200 comes back;
#   2. no new REGISTER: 480 "device did not wake" after the (shortened) hold time, and a
#      missed-call push;
#   3. the PBX's CANCEL while held: 200, 487, and a missed-call push;
#   4. the next REGISTER's 2xx names the calls that ended while the device slept
#      (X-Zuv-Call-Status: <Call-ID>;ended), the one after it none;
#   5. from 127.0.0.2, outside the upstream's allow-list: 403, and no push; from the upstream
#      without a flow token: 404, twice, and one "invite refused" line; to a registered device
#      with Max-Forwards 0: 483; with Proxy-Require: foo: 420 with Unsupported: foo;
#   6. the provider answers 410 Unregistered for the call token: 480 "push token is invalid",
#      and the binding is gone;
#   7. one INVITE held for a device (max_held_per_binding 1): another Call-ID gets 486;
#   8. five test pushes through the admin API use the call-push burst (5); the sixth is refused
#      (429) and an INVITE then gets 486, with nothing more sent to the provider;
#   9. /metrics counts each of these calls once by its outcome, and each push by its result.
# The gateway runs under the sanitizers of its build and must exit cleanly at the end.
#
# Usage: run.sh <path to zuv> <kamailio.cfg>
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/serve/lib.sh
. "$HERE/../serve/lib.sh"
serve_init "$1" "$2"
# Every port of the run (the gateway's, Kamailio's, socat's, SIPp's) below the ephemeral range.
freeport() { freeport_steady; }
HOLD=6
start_pbx 2
start_provider
# The per-binding call-push budget refills once a minute: it holds at 5 for the whole run.
gw_env "ZUV_HOLD_SECONDS=$HOLD
ZUV_APP_HANDSHAKE_TIMEOUT=3s
ZUV_MAX_HELD_PER_BINDING=1
ZUV_CALL_PUSH_RATE_PER_BINDING=1
ZUV_CALL_PUSH_BURST_PER_BINDING=5"
start_gw
start_socat_ready
provision

# Each sipp runs under timeout(1) too: its own -timeout does not end a scenario waiting on a
# quiet TCP connection.

# app SCENARIO USER [SIPP FLAGS]: the app of USER over TLS, one call.
app() {
  local scen=$1 user=$2
  shift 2
  timeout -k 2 40 sipp -sf "$HERE/$scen.xml" -i 127.0.0.1 -p "$(freeport)" -t t1 -m 1 -timeout 20s \
    -key user "$user" -key prid "voip-$user:voip&remote-$user:remote" \
    -key param "TEAM.com.example.app.remote&voip" -cid_str "$user-reg@127.0.0.1" \
    -trace_err -error_file "$work/$scen-$user.err" "$@" "127.0.0.1:$PLAIN" \
    >"$work/$scen-$user.log" 2>&1 || die "sipp scenario $scen for $user"
}

# binding USER FIELD: that field of USER's binding in the admin API (nothing when it has none).
binding() {
  api GET "/api/v1/bindings?limit=1000" | head -n -1 | /usr/bin/python3 -c '
import json, sys
for b in json.load(sys.stdin)["items"]:
    if b["aor"] == "sip:%s@127.0.0.1" % sys.argv[1]:
        v = b[sys.argv[2]]
        print(str(v).lower() if isinstance(v, bool) else v)' "$1" "$2"
}

# asleep USER: waits until USER's app connection is closed, then sets RURI and ROUTE to the
# Contact and Path that the PBX stored for USER.
asleep() {
  local out
  for _ in $(seq 200); do [ "$(binding "$1" flow_alive)" = false ] && break; sleep 0.1; done
  [ "$(binding "$1" flow_alive)" = false ] || die "the app connection of $1 stays open"
  out=$(kamcmd -s "$CTL" ul.lookup location "$1")
  RURI=$(sed -n 's/^[[:space:]]*Address: \(sip:[^[:space:]]*\)$/\1/p' <<<"$out" | head -n1)
  ROUTE=$(sed -n 's/^[[:space:]]*Path: \(<[^[:space:]]*>\)$/\1/p' <<<"$out" | head -n1)
  case "$ROUTE" in
  *ft=*) ;;
  *) die "the PBX stored no Path with a flow token for $1: $out" ;;
  esac
}

# pbx SCENARIO CALL-ID USER [SIPP FLAGS]: the PBX calls USER (RURI, ROUTE) from 127.0.0.1.
pbx() {
  local scen=$1 cid=$2 user=$3
  shift 3
  timeout -k 2 40 sipp -sf "$HERE/$scen.xml" -i 127.0.0.1 -p "$(freeport)" -t u1 -m 1 \
    -timeout 20s -cid_str "$cid" -key user "$user" -key ruri "$RURI" -key route "$ROUTE" \
    -trace_err -error_file "$work/$cid.err" -trace_msg -message_file "$work/$cid.msg" "$@" \
    "127.0.0.1:$UP" >"$work/$cid.log" 2>&1
}

# invite CALL-ID WANT: one INVITE from SRC (127.0.0.1) for the user TO (alice) to RURI, with
# Max-Forwards MF (70) and the header lines H1 (the Route to ROUTE) and H2 (none), must end with
# the status WANT.
invite() {
  local cid=$1 want=$2 got
  timeout -k 2 40 sipp -sf "$HERE/invite.xml" -i "${SRC:-127.0.0.1}" -p "$(freeport)" -t u1 -m 1 \
    -timeout 20s -cid_str "$cid" -key user "${TO:-alice}" -key ruri "$RURI" \
    -key mf "${MF:-70}" -key h1 "${H1:-Route: $ROUTE}" -key h2 "${H2:-X-None: 1}" \
    -trace_err -error_file "$work/$cid.err" -trace_msg -message_file "$work/$cid.msg" \
    "127.0.0.1:$UP" >"$work/$cid.log" 2>&1 || die "the INVITE $cid got no final answer"
  got=$(final "$cid")
  [ "$got" = "$want" ] || die "the INVITE $cid got $got, want $want"
}

# final CALL-ID: the status code of the last final answer in the call's message trace.
final() { grep -a '^SIP/2.0 [3-6]' "$work/$1.msg" | tail -n1 | cut -d' ' -f2; }

# header CALL-ID NAME: the values of that header in the answers of the call's message trace.
header() { grep -ai "^$2:" "$work/$1.msg" | cut -d: -f2- | sed 's/^ *//' | tr -d '\r'; }

# pushes TOKEN [TEXT]: how many requests reached the provider for TOKEN (with TEXT in them).
pushes() {
  grep -F "\"path\": \"/3/device/$1\"" "$work/provider.jsonl" 2>/dev/null | grep -cF -- "${2:-/3/}"
}

# wait_pushes N TOKEN [TEXT]: waits up to 30 s until that count reaches N.
wait_pushes() {
  for _ in $(seq 300); do [ "$(pushes "$2" "${3:-}")" -ge "$1" ] && return 0; sleep 0.1; done
  die "want $1 push(es) to $2 ${3:-}, got $(pushes "$2" "${3:-}")"
}

# rang_after_push CALL-ID TOKEN: the PBX's first 180 of the call came after the provider had
# the call's push for TOKEN.
rang_after_push() {
  /usr/bin/python3 - "$work/$1.msg" "$work/provider.jsonl" "$1" "$2" <<'EOF' ||
import datetime, json, re, sys
msg, log, cid, token = sys.argv[1:]
pushed = min(e["at"] for e in map(json.loads, open(log))
             if e["ev"] == "request" and e["path"] == "/3/device/" + token and cid in e["body"])
trace = open(msg, errors="replace").read()
m = re.search(r"-{10,} (\S+ \S+)\n[^\n]* received [^\n]*\n\s*SIP/2\.0 180 ", trace)
rang = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp()
sys.exit(0 if rang > pushed else "180 at %f, push at %f" % (rang, pushed))
EOF
    die "the 180 of $1 did not follow its push"
}

# logged MSG REASON: how many lines of the gateway's log have that message and reason.
logged() { grep -F "\"msg\":\"$1\"" "$work/gw/log" | grep -cF "\"reason\":\"$2\""; }

# ---- 1. The app registers and sleeps; the PBX's INVITE is held and pushed; the app wakes.
# The call has the Call-ID of the app's REGISTER: SIPp as the app takes the INVITE as part of
# its own call only then.
app app_register alice
asleep alice
pbx pbx_call alice-reg@127.0.0.1 alice &
call1=$!
pids+=("$call1")
wait_pushes 1 voip-alice alice-reg@127.0.0.1
app app_wake alice -base_cseq 5
wait "$call1" || die "the PBX's call to the woken app failed"
rang_after_push alice-reg@127.0.0.1 voip-alice
[ "$(pushes voip-alice)" = 1 ] || die "want exactly one call push"

# The woken app's connection is gone again: the device sleeps for the calls below.
# ---- 2. Nobody wakes: 480 after the hold time, then a missed-call push.
asleep alice
pbx held_timeout held-timeout@pbx alice || die "the held INVITE did not time out with 480"
rang_after_push held-timeout@pbx voip-alice
wait_pushes 1 voip-alice held-timeout@pbx
wait_pushes 1 remote-alice held-timeout@pbx

# ---- 3. The PBX cancels while the INVITE is held: 487 and a missed-call push.
pbx held_cancel held-cancel@pbx alice || die "the held INVITE was not cancelled with 487"
wait_pushes 1 remote-alice held-cancel@pbx

# ---- 4. The device registers again: the calls of 2 and 3 ended while it slept; the REGISTER
# after that names none.
app app_status alice -cid_str "status-1@127.0.0.1" -trace_msg -message_file "$work/status-1.txt"
app app_status alice -cid_str "status-2@127.0.0.1" -trace_msg -message_file "$work/status-2.txt"
st1=$(grep "^X-Zuv-Call-Status:" "$work/status-1.txt" | sort | tr -d '\r' | tr '\n' ' ')
want="X-Zuv-Call-Status: held-cancel@pbx;ended X-Zuv-Call-Status: held-timeout@pbx;ended "
[ "$st1" = "$want" ] || die "the first 2xx's call status: $st1"
st2=$(grep "^X-Zuv-Call-Status:" "$work/status-2.txt" || true)
[ -z "$st2" ] || die "the second 2xx repeats call status: $st2"

# ---- 5. Refusals, none of them pushed.
asleep alice
SRC=127.0.0.2 invite refused@pbx 403
# Two INVITEs from the upstream to the gateway's own address, no flow token: 404 each, and the
# refusal is logged once per source within the minute.
RURI="sip:alice@127.0.0.1:${UP}" H1="X-Route: none" invite no-token-1@pbx 404
RURI="sip:alice@127.0.0.1:${UP}" H1="X-Route: none" invite no-token-2@pbx 404
n=$(logged "invite refused" "no flow token in the request")
[ "$n" = 1 ] || die "want one \"invite refused\" line for two INVITEs without a token, got $n"
MF=0 invite max-forwards@pbx 483
H2="Proxy-Require: foo" invite proxy-require@pbx 420
[ "$(header proxy-require@pbx Unsupported)" = foo ] ||
  die "420 without Unsupported: foo: $(header proxy-require@pbx Unsupported)"
[ "$(pushes voip-alice)" = 3 ] || die "a refused INVITE was pushed: $(pushes voip-alice)"

# ---- 6. The provider declares the call token gone: 480 "push token is invalid", binding gone.
app app_register gone
asleep gone
echo '{"/3/device/voip-gone": {"status": 410, "body": "{\"reason\": \"Unregistered\"}"}}' \
  >"$work/paths.json"
TO=gone invite token-gone@pbx 480
wait_pushes 1 voip-gone token-gone@pbx
reason=$(header token-gone@pbx Reason)
[ "$reason" = 'SIP;cause=480;text="push token is invalid"' ] || die "480 with Reason: $reason"
[ -z "$(binding gone key)" ] || die "the binding with the dead token is still there"

# ---- 7. One held INVITE per binding: a second Call-ID is refused with 486 and not pushed.
app app_register held
asleep held
pbx held_timeout held-1@pbx held &
held1=$!
pids+=("$held1")
wait_pushes 1 voip-held held-1@pbx
TO=held invite held-2@pbx 486
wait "$held1" || die "the first held INVITE did not time out with 480"
wait_pushes 1 remote-held held-1@pbx
[ "$(pushes voip-held held-2@pbx)" = 0 ] || die "the refused second INVITE was pushed"

# ---- 8. The call-push burst spent by test pushes: 429, then an INVITE gets 486, nothing sent.
app app_register burst
key=$(binding burst key)
[ -n "$key" ] || die "no binding for burst"
# answered OUT STATUS TEXT: the admin API's output OUT has that status and TEXT in its body.
answered() { [ "$(tail -n1 <<<"$1")" = "$2" ] && grep -qF -- "$3" <<<"$1"; }
for i in 1 2 3 4 5; do
  out=$(api POST "/api/v1/bindings/$key/test-push")
  answered "$out" 200 '"result":"ok"' || die "test push $i: $out"
done
wait_pushes 5 remote-burst '"zuv_event\":\"test\"'
out=$(api POST "/api/v1/bindings/$key/test-push")
answered "$out" 429 '"error":"the binding reached call_push_rate_per_binding"' ||
  die "the sixth test push: $out"
asleep burst
TO=burst invite burst@pbx 486
n=$(($(pushes voip-burst) + $(pushes remote-burst)))
[ "$n" = 5 ] || die "want only the five test pushes at the provider, got $n"
n=$(logged "invite refused" "call push limit reached")
[ "$n" = 1 ] || die "want one \"invite refused\" line for the call push limit, got $n"

# ---- 9. Every call above counted once, by its outcome, and every push by its result.
curl -s "http://127.0.0.1:$ADMIN/metrics" >"$work/metrics.txt"
got=$(grep -E '^zuv_(invite_outcomes|invites_refused|pushes)_total\{' "$work/metrics.txt" | sort)
want=$(sort <<'EOF'
zuv_invite_outcomes_total{result="busy"} 2
zuv_invite_outcomes_total{result="cancelled"} 1
zuv_invite_outcomes_total{result="delivered"} 1
zuv_invite_outcomes_total{result="error"} 2
zuv_invite_outcomes_total{result="forbidden"} 1
zuv_invite_outcomes_total{result="not_found"} 2
zuv_invite_outcomes_total{result="push_failed"} 1
zuv_invite_outcomes_total{result="timeout"} 2
zuv_invites_refused_total{reason="call_push_limit"} 1
zuv_invites_refused_total{reason="per_binding_cap"} 1
zuv_pushes_total{provider="apns",result="dead",type="call"} 1
zuv_pushes_total{provider="apns",result="limited",type="test"} 1
zuv_pushes_total{provider="apns",result="ok",type="call"} 4
zuv_pushes_total{provider="apns",result="ok",type="missed"} 3
zuv_pushes_total{provider="apns",result="ok",type="test"} 5
EOF
)
[ "$got" = "$want" ] || die "the counts at /metrics: $(diff <(echo "$want") <(echo "$got"))"

kill -TERM "$GWPID"
wait "$GWPID"
rc=$?
[ "$rc" = 0 ] || die "the gateway exited with $rc"
! grep -q "runtime error\|Sanitizer" "$work/gw/err" || die "the sanitizers reported"
echo "router black-box: ok"
