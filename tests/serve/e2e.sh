#!/usr/bin/env bash
# End to end through `zuv serve` and its admin API: a tenant bootstrapped, an iOS app with a
# test APNs key and a passthrough upstream (a Kamailio on loopback as the PBX) created with
# curl; an app REGISTER over TLS (SIPp through socat) with push parameters gets 200 with
# Feature-Caps and reaches Kamailio with the gateway's Path; the PBX's INVITE to the sleeping app
# makes one push to a fake APNs and is answered 180, then cancelled; a second call wakes it again:
# the app (tests/serve/app_answer.py) re-registers, gets the held INVITE, answers, and the PBX
# hangs up; a burst of REGISTERs, a kill -9 and a restart keep every binding answered 2xx.
# Usage: e2e.sh <path to zuv> <kamailio.cfg>
set -u
# shellcheck source=tests/serve/lib.sh
. "$(dirname "$0")/lib.sh"
serve_init "$1" "$2"
start_pbx
start_provider
gw_env
start_gw
start_socat
provision

# ---- one app REGISTER over TLS: 200 with Feature-Caps (the scenario checks it), Path at the PBX
sipp -sf "$DIR/../registrar/register.xml" -i 127.0.0.1 -p "$(freeport)" -t t1 -m 1 -timeout 10s \
  -trace_err -error_file "$work/register.err" "127.0.0.1:$PLAIN" >"$work/register.log" 2>&1 ||
  die "the app REGISTER through zuv serve"
dump=$(kamcmd -s "$CTL" ul.dump)
grep -q "ft=" <<<"$dump" || die "no Path with a flow token at the PBX"

# ---- the PBX calls the sleeping app (its connection is gone): one push, 180, then CANCEL
contact=$(sed -n 's/^[[:space:]]*Address: \(sip:alice@[^[:space:]]*\)$/\1/p' <<<"$dump" | head -n1)
path=$(sed -n 's/^[[:space:]]*Path: \(<[^[:space:]]*>\)$/\1/p' <<<"$dump" | head -n1)
[ -n "$contact" ] && [ -n "$path" ] || die "contact or path not found in: $dump"
sipp -sf "$DIR/pbx_invite.xml" -i 127.0.0.1 -p "$(freeport)" -t u1 -m 1 -timeout 20s \
  -key ruri "$contact" -key route "$path" -trace_err -error_file "$work/invite.err" \
  "127.0.0.1:$UP" >"$work/invite.log" 2>&1 || die "the PBX's INVITE to the sleeping app"
[ "$(grep -c '"path": "/3/device/voip-token-1"' "$work/provider.jsonl")" = 1 ] ||
  die "want one push for the call: $(cat "$work/provider.jsonl")"

# ---- again, and this time the woken app registers, gets the held INVITE and answers
pushes() { grep -c '"path": "/3/device/voip-token-1"' "$work/provider.jsonl"; }
n0=$(pushes)
sipp -sf "$DIR/pbx_call.xml" -i 127.0.0.1 -p "$(freeport)" -t u1 -m 1 -timeout 30s \
  -key ruri "$contact" -key route "$path" -trace_err -error_file "$work/call.err" \
  "127.0.0.1:$UP" >"$work/call.log" 2>&1 &
pbx=$!
for _ in $(seq 100); do [ "$(pushes)" -gt "$n0" ] && break; sleep 0.1; done
[ "$(pushes)" = $((n0 + 1)) ] || die "want one push for the second call"
/usr/bin/python3 "$DIR/app_answer.py" "127.0.0.1:$APP" >"$work/answer.log" 2>&1 ||
  die "the woken app did not get and answer the call: $(cat "$work/answer.log")"
wait "$pbx" || die "the PBX's call was not answered and hung up"

# ---- a bounded burst from distinct devices, then kill -9 and a restart
sed 's/pn-prid=voip-token-1/pn-prid=voip-[call_number]/; s/sip:alice@/sip:user[call_number]@/g' \
  "$DIR/../registrar/register.xml" >"$work/burst.xml"
sipp -sf "$work/burst.xml" -i 127.0.0.1 -p "$(freeport)" -t tn -max_socket 100 -m 50 -r 25 -l 10 -timeout 30s \
  -trace_stat -stf "$work/burst.csv" "127.0.0.1:$PLAIN" >"$work/burst.log" 2>&1
ok=$(awk -F';' 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == "SuccessfulCall(C)") c = i }
  END { print $c }' "$work/burst.csv")
count() { api GET "/api/v1/bindings?limit=1000" | grep -o '"key":' | wc -l; }
before=$(count)
[ "$before" -ge $((${ok:-0} + 1)) ] || die "bindings before the kill: $before, answered 2xx: $ok + 1"
kill -9 "$GWPID"
wait "$GWPID" 2>/dev/null
start_gw
after=$(count)
[ "$after" = "$before" ] || die "bindings after kill -9 and restart: $after, before: $before"
kill -INT "$GWPID"
wait "$GWPID"
rc=$?
[ $rc = 0 ] || die "SIGINT: exit $rc"
echo "serve e2e: ok (burst answered 2xx: $ok, bindings kept: $after)"
