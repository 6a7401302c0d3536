#!/usr/bin/env bash
# Black-box tests of passthrough registration through `zuv serve` against a real Kamailio
# (use_path=1), the app played by SIPp over TLS (through socat) or by managed_app.py, the
# tenant, app and upstreams provisioned through the admin API:
#   - the location row carries the gateway's Path with the binding's flow token, kept across
#     connections; a REGISTER on the PBX side gets no answer;
#   - a device keeps its binding key by push token, by instance and by exact Contact; with
#     max_bindings_per_aor 2 a third device evicts the oldest and Kamailio holds two Contacts;
#     a reinstall (same VoIP token, another remote token, another AOR) removes the old binding;
#   - the AOR changed while Kamailio answered: 500 Retry-After 1, the Contact undone there, and
#     the app's retry with the next CSeq of its Call-ID registers;
#   - a second Kamailio that does not keep Path under strict_path: 502 and the row undone;
#   - a scripted PBX's 408, 503 and 401 reach the app as 504, 500 and the 401 with its
#     challenge; a wildcard with Expires 60 gets 400 and never reaches Kamailio;
#   - bans: ten wrong passwords ban the source (the tenth 401 still relayed), stale challenges
#     count nothing, a bound flow presenting its recorded user is exempt;
#   - with register_rate_per_ip 1 (a restart), the 11th REGISTER in an instant gets 503.
# Kamailio's nonces live 2 s here, so that a stale challenge takes one short pause, and its
# challenge of an expired nonce says stale=true; it holds hal's first REGISTER for 5 s.
#
#   tests/registrar/run.sh path/to/zuv path/to/kamailio.cfg
set -u
# shellcheck source=tests/serve/lib.sh
. "$(dirname "$0")/../serve/lib.sh"
serve_init "$1" "$2"
REG=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/registrar/common.sh
. "$REG/common.sh"
sed 's/"nonce_expire", 60/"nonce_expire", 2/
  s/auth_challenge("$fd", "1");/if ($rc == -4) { auth_challenge("$fd", "17"); } else { auth_challenge("$fd", "1"); }/' \
  "$KAMCFG" | sed -f <(pbx_hold hal) >"$work/kamailio.cfg"
grep -q '"nonce_expire", 2' "$work/kamailio.cfg" && grep -q '"17"' "$work/kamailio.cfg" &&
  grep -q 'sleep("5")' "$work/kamailio.cfg" || die "no nonce_expire, auth_challenge or save to change in $KAMCFG"
KAMCFG=$work/kamailio.cfg
start_pbx
start_provider
gw_env "ZUV_REGISTER_RATE_PER_IP=0
ZUV_MAX_BINDINGS_PER_AOR=2
ZUV_REGISTER_AUTH_FAILURES=10
ZUV_REGISTER_AUTH_FAILURE_WINDOW=1m
ZUV_REGISTER_BAN=15m"
start_gw
start_socat_ready
provision

run_sipp() {  # SCENARIO [SIPP ARGS]: one SIPp client through socat; fails the test when it fails
  local name=$1
  shift
  sipp -sf "$REG/$name.xml" -i 127.0.0.1 -p "$(freeport_steady)" -t t1 -m 1 -timeout 15s -nostdin \
    -trace_err -error_file "$work/$name.err" "$@" "127.0.0.1:$PLAIN" >"$work/sipp-$name.log" 2>&1 ||
    die "sipp scenario $name $*: $(tail -5 "$work/$name.err" 2>/dev/null)"
}
reg() {  # USER CONTACT: a device of USER at 127.0.0.1 registers CONTACT and gets 200
  run_sipp reg -key host 127.0.0.1 -key user "$1" -key contact "$2"
}
tok() {  # USER TOKEN PORT [PARAMS]: a Contact with an APNs VoIP token at 10.0.0.9:PORT
  echo "<sip:$1@10.0.0.9:$3;transport=tls;pn-provider=apns;pn-prid=$2;pn-param=TEAM.com.example.app.voip>${4:-}"
}
contacts() {  # USER: the Contacts that Kamailio holds for USER, one a line
  kamcmd -s "$CTL" ul.lookup location "$1" 2>/dev/null | sed -n 's/^[[:space:]]*Address: //p'
}
opapi() {  # METHOD PATH: the operator's API (bootstrap token); the body, then the status
  curl -s -w '\n%{http_code}' -X "$1" -H "Authorization: Bootstrap $TOKEN" "http://127.0.0.1:$ADMIN$2"
}
pbx_registers() { grep -c "zuv-pbx-req method=REGISTER" "$work/kamailio.log"; }
lift() {  # WANT: lifts the ban of 127.0.0.1 (with its failure history); WANT is 204 or 404
  local out
  out=$(opapi DELETE /api/v1/register-bans/127.0.0.1)
  [ "$(tail -n1 <<<"$out")" = "$1" ] || die "lift the ban: want $1, got $out"
}

# ---- the Path and its flow token at Kamailio, kept over a new connection
run_sipp register
dump=$(kamcmd -s "$CTL" ul.lookup location alice)
key=$(sed -n 's/.*ft=\([A-Za-z0-9_-]*\).*/\1/p' <<<"$dump" | head -1)
[ -n "$key" ] || die "the location row has no Path with a flow token: $dump"
[ "$(binding_keys sip:alice@127.0.0.1)" = "$key" ] || die "the binding is not the flow token's: $key"
run_sipp register -cid_str "again-%u-%p@%s"
grep -q "ft=$key" <<<"$(kamcmd -s "$CTL" ul.lookup location alice)" ||
  die "re-registration lost the flow token $key"
[ "$(binding_keys sip:alice@127.0.0.1)" = "$key" ] || die "re-registration changed the binding key"

# ---- a REGISTER on the PBX side (UDP) gets no answer
/usr/bin/python3 - "$UP" <<'PY' || die "a PBX-side REGISTER was answered"
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
me = s.getsockname()[1]
msg = ("REGISTER sip:127.0.0.1 SIP/2.0\r\n"
       f"Via: SIP/2.0/UDP 127.0.0.1:{me};branch=z9hG4bK-udp1;rport\r\n"
       "Max-Forwards: 70\r\nFrom: <sip:alice@127.0.0.1>;tag=u1\r\nTo: <sip:alice@127.0.0.1>\r\n"
       "Call-ID: udp-1\r\nCSeq: 1 REGISTER\r\nContact: <sip:alice@127.0.0.1:5999>\r\n"
       "Content-Length: 0\r\n\r\n")
s.sendto(msg.encode(), ("127.0.0.1", int(sys.argv[1])))
s.settimeout(1.5)
try:
    sys.exit(1 if s.recv(65535).startswith(b"SIP/2.0 ") else 0)
except socket.timeout:
    sys.exit(0)
PY

# ---- identity: the same device keeps its key by instance, then by exact Contact; the Contact
# it replaced is expired at Kamailio in the same REGISTER
inst=';+sip.instance="<urn:uuid:00000000-0000-4000-8000-00000000d0e1>"'
reg dave "$(tok dave tok-d1 5061 "$inst")"
dkey=$(binding_keys sip:dave@127.0.0.1)
[ -n "$dkey" ] || die "dave has no binding"
reg dave "$(tok dave tok-d2 5062 "$inst")"
[ "$(binding_keys sip:dave@127.0.0.1)" = "$dkey" ] ||
  die "by instance: want the key $dkey, got $(binding_keys sip:dave@127.0.0.1)"
reg dave "<sip:dave@10.0.0.9:5062;transport=tls>"
[ "$(binding_keys sip:dave@127.0.0.1)" = "$dkey" ] ||
  die "by Contact: want the key $dkey, got $(binding_keys sip:dave@127.0.0.1)"
got=$(contacts dave)
[ "$(wc -l <<<"$got")" = 1 ] && grep -q "10.0.0.9:5062" <<<"$got" ||
  die "Kamailio should hold only dave's new Contact: $got"

# ---- eviction: max_bindings_per_aor 2, a third device evicts the oldest binding
reg erin "$(tok erin tok-e1 6001)"
e1=$(binding_keys sip:erin@127.0.0.1)
sleep 1  # a later LastRegisterAt for the second device, whatever the clock's resolution
reg erin "$(tok erin tok-e2 6002)"
reg erin "$(tok erin tok-e3 6003)"
left=$(binding_keys sip:erin@127.0.0.1)
[ "$(wc -l <<<"$left")" = 2 ] && ! grep -qx "$e1" <<<"$left" ||
  die "eviction: want two bindings without $e1, got: $left"
got=$(contacts erin)
[ "$(wc -l <<<"$got")" = 2 ] && ! grep -q "10.0.0.9:6001" <<<"$got" ||
  die "eviction: Kamailio should hold two Contacts, without the oldest: $got"

# ---- reinstall: the same VoIP token with another remote token under another AOR removes the
# earlier install's binding (in the background, within 5 s)
two() {  # USER REMOTE_TOKEN PORT: a Contact with the VoIP token vt-reinstall and a remote token
  echo "<sip:$1@10.0.0.9:$3;transport=tls;pn-provider=apns;pn-prid=vt-reinstall:voip%26$2:remote;\
pn-param=TEAM.com.example.app.remote%26voip>"
}
reg frank "$(two frank rt-1 7001)"
fkey=$(binding_keys sip:frank@127.0.0.1)
[ -n "$fkey" ] || die "frank has no binding"
reg gina "$(two gina rt-2 7002)"
for _ in $(seq 100); do [ -z "$(binding_keys sip:frank@127.0.0.1)" ] && break; sleep 0.1; done
[ -z "$(binding_keys sip:frank@127.0.0.1)" ] || die "reinstall: the earlier install's binding $fkey stays"
[ -n "$(binding_keys sip:gina@127.0.0.1)" ] || die "reinstall: the new install has no binding"

# ---- the AOR changed while the PBX answered: hal's first device is held at Kamailio while a
# second device of hal registers; the first gets 500 Retry-After 1 and its Contact is undone at
# Kamailio (CSeq 2 of its Call-ID); its retry, CSeq 2 as well, then registers
/usr/bin/python3 - "$APP" "$(tok hal tok-h1 5101)" >"$work/hal.log" 2>&1 <<'PY' &
import socket, ssl, sys, time
ctx = ssl.create_default_context()
ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=15))
local = "%s:%d" % sock.getsockname()[:2]
def register(cseq):
    sock.sendall(("REGISTER sip:127.0.0.1 SIP/2.0\r\n"
                  "Via: SIP/2.0/TLS %s;branch=z9hG4bK-hal-%d;rport\r\nMax-Forwards: 70\r\n"
                  "From: <sip:hal@127.0.0.1>;tag=h1\r\nTo: <sip:hal@127.0.0.1>\r\n"
                  "Call-ID: hal-1\r\nCSeq: %d REGISTER\r\nContact: %s\r\nExpires: 3600\r\n"
                  "Content-Length: 0\r\n\r\n" % (local, cseq, cseq, sys.argv[2])).encode())
    data = b""
    while b"\r\n\r\n" not in data:
        data += sock.recv(65535) or sys.exit("connection closed")
    return data.decode(errors="replace")
res = register(1)
if not res.startswith("SIP/2.0 500 ") or "\r\nRetry-After: 1\r\n" not in res:
    sys.exit("want 500 with Retry-After 1, got: " + res)
time.sleep(1.2)
res = register(2)
if not res.startswith("SIP/2.0 200 "):
    sys.exit("the retry: want 200, got: " + res)
PY
hal=$!
wait_held "$work/kamailio.log"
reg hal "$(tok hal tok-h2 5102)"
undo="callid=hal-1 .*cseq=2 .*5101;transport=tls>;expires=0"
for _ in $(seq 100); do grep -q "$undo" "$work/kamailio.log" && break; sleep 0.1; done
grep -q "$undo" "$work/kamailio.log" ||
  die "AOR changed: the held registration was not undone: $(grep callid=hal-1 "$work/kamailio.log")"
wait "$hal" || die "AOR changed: $(cat "$work/hal.log")"
got=$(contacts hal)
[ "$(wc -l <<<"$got")" = 2 ] && grep -q "10.0.0.9:5101" <<<"$got" && grep -q "10.0.0.9:5102" <<<"$got" ||
  die "AOR changed: Kamailio should hold both of hal's Contacts after the retry: $got"
[ "$(binding_keys sip:hal@127.0.0.1 | wc -l)" = 2 ] || die "AOR changed: want two bindings of hal"

# ---- strict_path toward a Kamailio that does not keep Path (use_path=0) at 127.0.0.2: 502
# with the Warning, and the registration it made there is undone
sed 's/"use_path", 1/"use_path", 0/' "$KAMCFG" >"$work/nopath.cfg"
grep -q '"use_path", 0' "$work/nopath.cfg" || die "no use_path setting to turn off in $KAMCFG"
start_extra_pbx nopath "$work/nopath.cfg" 127.0.0.2
out=$(api POST /api/v1/upstreams "{\"name\":\"nopath\",\"host\":\"127.0.0.2\",\"port\":$PBX_PORT,\
\"transport\":\"udp\",\"mode\":\"passthrough\",\"strict_path\":true}")
[ "$(tail -n1 <<<"$out")" = 201 ] || die "create the strict upstream: $out"
run_sipp strict -key host 127.0.0.2
gone=""
for _ in $(seq 50); do
  kamcmd -s "$PBX_CTL" ul.lookup location carol 2>/dev/null | grep -q "Address:" || { gone=1; break; }
  sleep 0.1
done
[ -n "$gone" ] || die "strict_path: the row was not undone: $(kamcmd -s "$PBX_CTL" ul.dump)"
# The REGISTER and its undo both reached the PBX (else "undone" above proves nothing).
[ "$(grep -c "zuv-pbx-req method=REGISTER" "$work/kamailio-nopath.log")" -ge 2 ] ||
  die "strict_path: want the REGISTER and its undo at the PBX"

# ---- the PBX's refusals as the app sees them, from a scripted PBX at 127.0.0.3: 408 becomes
# 504, 503 becomes 500, a 401 is relayed with its challenge
SPORT=$(freeport_steady)
/usr/bin/python3 "$REG/pbx_answers.py" 127.0.0.3 "$SPORT" >"$work/pbx-answers.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^ready' "$work/pbx-answers.log" 2>/dev/null && break; sleep 0.1; done
grep -q '^ready' "$work/pbx-answers.log" || die "the scripted PBX did not start"
out=$(api POST /api/v1/upstreams "{\"name\":\"scripted\",\"host\":\"127.0.0.3\",\"port\":$SPORT,\
\"transport\":\"udp\",\"mode\":\"passthrough\"}")
[ "$(tail -n1 <<<"$out")" = 201 ] || die "create the scripted upstream: $out"
for c in "s408 504 Server Time-out" "s503 500 Server Internal Error" \
  's401 401 Unauthorized | WWW-Authenticate: Digest realm="pbx.test", nonce="n0nce", qop="auth"'; do
  u=${c%% *}
  got=$(/usr/bin/python3 "$REG/burst.py" "$APP" 127.0.0.3 "$u" 1 "$(tok "$u" "tok-$u" 5080)")
  [ "$got" = "SIP/2.0 ${c#* }" ] || die "the PBX's answer for $u: want ${c#* }, got: $got"
done
grep -q 'sip:s401@' "$work/pbx-answers.log" || die "the scripted PBX saw no REGISTER"

# ---- a wildcard with Expires 60: 400 Invalid Wildcard, and nothing reaches Kamailio
n0=$(pbx_registers)
got=$(/usr/bin/python3 "$REG/burst.py" "$APP" 127.0.0.1 alice 1 '*' 60)
[ "$got" = "SIP/2.0 400 Invalid Wildcard" ] || die "wildcard with Expires 60: got $got"
sleep 0.3
[ "$(pbx_registers)" = "$n0" ] || die "wildcard with Expires 60 reached the PBX"

# ---- bans: ten wrong passwords at the PBX from one source, each 401 relayed to the app (the
# tenth too); the next REGISTER gets 503 Retry-After 900 and never reaches the PBX
n0=$(pbx_registers)
run_sipp wrong_password -m 10 -l 1
n1=$(pbx_registers)
[ "$n1" -ge $((n0 + 20)) ] || die "bans: want 20 REGISTERs at the PBX, got $((n1 - n0))"
run_sipp banned
sleep 0.3
[ "$(pbx_registers)" = "$n1" ] || die "bans: the banned REGISTER reached the PBX"
bans=$(opapi GET /api/v1/register-bans)
grep -q '"source":"127.0.0.1"' <<<"$bans" || die "bans: the API lists no ban of 127.0.0.1: $bans"
lift 204

# ---- stale challenges count nothing: twelve right answers on expired nonces get the PBX's
# stale=true 401; a wrong password afterwards still gets its 401, not the ban
run_sipp stale -m 12 -l 12 -r 50
run_sipp wrong_password
lift 404

# ---- a flow that holds a binding and presents its recorded user is exempt: leasebob
# registers, then on the same connection fails twelve times with the right user name, each
# 401 relayed; another connection's wrong password then still gets its 401
/usr/bin/python3 "$REG/managed_app.py" --user leasebob --bound 12 "$APP" voip-bob "+sip.bob" \
  >"$work/bound.log" 2>&1 || die "bound flow: $(cat "$work/bound.log")"
run_sipp wrong_password
bans=$(opapi GET /api/v1/register-bans)
[ "$(head -n1 <<<"$bans")" = '{"bans":[]}' ] || die "bound flow: a ban after the exempt failures: $bans"

# ---- the source rate limit (register_rate_per_ip 1, burst 10): of eleven REGISTERs in an
# instant the eleventh gets 503 Retry-After 5 (the others 404: their domain has no upstream)
stop_gw
ZUV_REGISTER_RATE_PER_IP=1 start_gw
got=$(/usr/bin/python3 "$REG/burst.py" "$APP" nowhere.invalid bob 11 \
  "<sip:bob@10.0.0.9:5090;transport=tls>")
[ "$(grep -c '^SIP/2.0 404 Unknown Domain$' <<<"$got")" = 10 ] &&
  [ "$(grep -c '^SIP/2.0 503 Service Unavailable | Retry-After: 5$' <<<"$got")" = 1 ] ||
  die "rate limit: want ten 404 and one 503 Retry-After 5, got: $got"
stop_gw
echo "registrar passthrough: ok"
