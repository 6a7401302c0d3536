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
ZUV=$(realpath "$1")
KAMCFG=$(realpath "$2")
DIR=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  # TERM first: Kamailio ends its children only on a signal it can catch.
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.5
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
die() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.log "$work"/gw/log "$work"/gw/err; do
    [ -f "$f" ] && { echo "== $f" >&2; tail -20 "$f" | cut -c1-400 >&2; }
  done
  exit 1
}
for p in kamailio kamcmd sipp socat curl openssl; do
  command -v $p >/dev/null || die "$p is not installed (scripts/install-deps installs it)"
done

freeport() {
  /usr/bin/python3 -c 'import socket
for _ in range(100):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0))
    t = socket.socket()
    try:
        t.bind(("127.0.0.1", s.getsockname()[1]))
    except OSError:
        continue
    print(s.getsockname()[1]); break'
}

# ---- the PBX
KAM=$(freeport)
CTL="unix:$work/ctl"
kamailio -f "$KAMCFG" -DD -E -S -n 2 -N 2 -m 32 -M 4 -Y "$work" -w "$work" \
  -l "udp:127.0.0.1:$KAM" -l "tcp:127.0.0.1:$KAM" -A "CTL_SOCKET=\"$CTL\"" >"$work/kamailio.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do kamcmd -s "$CTL" core.version 2>/dev/null | grep -q kamailio && break; sleep 0.1; done
kamcmd -s "$CTL" core.version 2>/dev/null | grep -q kamailio || die "Kamailio did not start"

# ---- the push provider: the APNs fake over HTTP/2 with a certificate of its own
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/fake.key" -out "$work/fake.crt" 2>/dev/null
/usr/bin/python3 "$DIR/../../zuv/push/apns/testdata/provider_fake.py" "$work/fake.crt" \
  "$work/fake.key" "$work/provider.jsonl" "$work" >"$work/provider.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^PORT ' "$work/provider.log" 2>/dev/null && break; sleep 0.1; done
PPORT=$(sed -n 's/^PORT //p' "$work/provider.log")
[ -n "$PPORT" ] || die "the push provider did not start"

# ---- the gateway
mkdir "$work/gw" && cd "$work/gw" || exit 1
APP=$(freeport) UP=$(freeport) ADMIN=$(freeport) PLAIN=$(freeport)
TOKEN=e2e-operator-token-of-at-least-32-characters
cat >.env <<EOF
ZUV_MASTER_KEY=$(head -c 32 /dev/urandom | base64)
ZUV_BOOTSTRAP_TOKEN=$TOKEN
ZUV_HOSTNAME=127.0.0.1
ZUV_APP_LISTEN=127.0.0.1:$APP
ZUV_UPSTREAM_LISTEN=127.0.0.1:$UP
ZUV_ADMIN_LISTEN=127.0.0.1:$ADMIN
ZUV_APNS_HOST=127.0.0.1:$PPORT
ZUV_PUSH_CA_FILE=$work/fake.crt
EOF
chmod 600 .env
GWPID=""
start_gw() {
  "$ZUV" serve >>log 2>>err </dev/null &
  GWPID=$!
  pids+=("$GWPID")
  local n0
  n0=$(grep -c '"msg":"zuv ready"' log 2>/dev/null)
  for _ in $(seq 300); do
    [ "$(grep -c '"msg":"zuv ready"' log 2>/dev/null)" -gt "${n0:-0}" ] && return 0
    kill -0 "$GWPID" 2>/dev/null || die "zuv serve ended"
    sleep 0.1
  done
  die "zuv serve not ready"
}
start_gw
socat "TCP-LISTEN:$PLAIN,bind=127.0.0.1,reuseaddr,fork" "OPENSSL:127.0.0.1:$APP,verify=0" \
  >"$work/socat.log" 2>&1 &
pids+=($!)

api() {  # METHOD PATH [BODY]: prints the body, then the status on its own line
  curl -s -w '\n%{http_code}' -X "$1" -H "Authorization: Bearer $KEY" \
    -H 'Content-Type: application/json' ${3:+-d "$3"} "http://127.0.0.1:$ADMIN$2"
}
out=$(curl -s -X POST -H "Authorization: Bootstrap $TOKEN" -H 'Content-Type: application/json' \
  -d '{"name":"acme"}' "http://127.0.0.1:$ADMIN/api/v1/bootstrap")
KEY=$(sed -n 's/.*"api_key":"\([^"]*\)".*/\1/p' <<<"$out")
[ -n "$KEY" ] || die "bootstrap: $out"

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/apns.p8" 2>/dev/null
pem=$(/usr/bin/python3 -c 'import json,sys; print(json.dumps(open(sys.argv[1]).read()))' "$work/apns.p8")
out=$(api POST /api/v1/apps "{\"platform\":\"ios\",\"bundle_id\":\"com.example.app\",\
\"apns_team_id\":\"TEAM\",\"apns_key_id\":\"KEY1234567\",\"apns_key_pem\":$pem,\
\"apns_environment\":\"sandbox\"}")
[ "$(tail -n1 <<<"$out")" = 201 ] || die "create app: $out"
out=$(api POST /api/v1/upstreams "{\"name\":\"pbx\",\"host\":\"127.0.0.1\",\"port\":$KAM,\
\"transport\":\"udp\",\"mode\":\"passthrough\",\"invite_source_cidrs\":[\"127.0.0.1/32\"]}")
[ "$(tail -n1 <<<"$out")" = 201 ] || die "create upstream: $out"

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
