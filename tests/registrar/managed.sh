#!/usr/bin/env bash
# Black-box tests of managed registration through `zuv serve` against a real Kamailio that
# grants at most 60 s (max_expires 60), the apps played by managed_app.py over TLS, the
# upstreams and their own users provisioned through the admin API, one upstream per loopback
# address (Kamailio listens on all of them):
#   - own users are challenged with SHA-256, then MD5, sharing one nonce;
#   - 127.0.0.2 per_user: two devices give one row at Kamailio; two with the same tags too, and
#     one of them leaving sends nothing to the PBX, the last one un-REGISTERs; at the renewal
#     (due between 40 % and 50 % of the 60 s grant, sent by the next of the scans 5 s apart,
#     so about 24 to 35 s after the registration; this waits up to 55 s, in parallel with the
#     cases below) the row keeps its Call-ID while its CSeq rises;
#   - 127.0.0.3 per_device: one row per device, and one device's expires=0 removes only its row;
#     then revoking the user through the admin API removes its bindings and its Kamailio rows; a
#     revocation while the PBX is still to answer a REGISTER makes it 403 and releases it there;
#   - 127.0.0.4 bearer: a token verified against a loopback HTTPS key set (issuer.py, its test
#     CA trusted through SSL_CERT_FILE) registers; another user's subject gets 403, a sips:
#     subject 401 with error="invalid_token".
#
#   tests/registrar/managed.sh path/to/zuv path/to/kamailio.cfg
set -u
# shellcheck source=tests/serve/lib.sh
. "$(dirname "$0")/../serve/lib.sh"
serve_init "$1" "$2"
REG=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/registrar/common.sh
. "$REG/common.sh"
/usr/bin/python3 -c 'import cryptography' 2>/dev/null ||
  die "python3-cryptography is not installed (the token issuer needs it)"
# The PBX grants at most 60 s, and holds lease-slow's registration for 5 s.
sed 's/"max_expires", 7200/"max_expires", 60/' "$KAMCFG" | sed -f <(pbx_hold lease-slow) >"$work/kamailio.cfg"
grep -q '"max_expires", 60' "$work/kamailio.cfg" && grep -q 'sleep("5")' "$work/kamailio.cfg" ||
  die "no max_expires or save to change in $KAMCFG"
KAMCFG=$work/kamailio.cfg
start_pbx_at 127.0.0.1 127.0.0.2 127.0.0.3 127.0.0.4
start_provider
/usr/bin/python3 "$REG/issuer.py" serve "$work" >"$work/issuer.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^PORT ' "$work/issuer.log" 2>/dev/null && break; sleep 0.1; done
JWKS=$(sed -n 's/^PORT //p' "$work/issuer.log")
[ -n "$JWKS" ] || die "the token issuer did not start"
gw_env "ZUV_REGISTER_RATE_PER_IP=0"
SSL_CERT_FILE=$work/ca.pem start_gw
provision

upstream() {  # NAME HOST MORE_JSON: a managed upstream of Kamailio at HOST; prints its ID
  local out
  out=$(api POST /api/v1/upstreams "{\"name\":\"$1\",\"host\":\"$2\",\"port\":$KAM,\
\"transport\":\"udp\",\"mode\":\"managed\",$3}")
  [ "$(tail -n1 <<<"$out")" = 201 ] || die "create upstream $1: $out"
  sed -n 's/^{"id":"\([^"]*\)".*/\1/p' <<<"$out"
}
user() {  # UPSTREAM_ID USERNAME: an own user with Kamailio's password for lease* users
  local out
  out=$(api POST "/api/v1/upstreams/$1/users" "{\"username\":\"$2\",\"password\":\"lease-secret\"}")
  [ "$(tail -n1 <<<"$out")" = 201 ] || die "create user $2: $out"
}
app() {  # HOST USER TOKEN TAG [ARGS]: a device of USER at HOST (managed_app.py)
  local host=$1 u=$2
  shift 2
  /usr/bin/python3 "$REG/managed_app.py" --host "$host" --user "$u" "$APP" "$@" \
    >"$work/app-$u-$1.log" 2>&1 || die "app $u $*: $(cat "$work/app-$u-$1.log")"
}
rows() {  # USER: the gateway's registrations of USER at Kamailio
  kamcmd -s "$CTL" ul.lookup location "$1" 2>/dev/null | grep -c "Address: sip:$1@127.0.0.1:$UP;.*ft=" || true
}
field() {  # USER NAME: a field of USER's first row at Kamailio (Call-ID, CSeq)
  kamcmd -s "$CTL" ul.lookup location "$1" 2>/dev/null | sed -n "s/^[[:space:]]*$2: //p" | head -n1
}

peruser=$(upstream peruser 127.0.0.2 '"managed_registration":"per_user"')
perdevice=$(upstream perdevice 127.0.0.3 '"managed_registration":"per_device"')
bearer=$(upstream bearer 127.0.0.4 "\"managed_registration\":\"per_device\",\"app_auth\":\"bearer\",\
\"bearer\":{\"issuer\":\"https://issuer.test\",\"audience\":\"zuv-test\",\
\"jwks_url\":\"https://127.0.0.1:$JWKS/jwks\"}")
user "$peruser" lease-alice
user "$peruser" lease-pat
user "$perdevice" lease-dora
user "$perdevice" lease-slow
user "$bearer" lease-bea

# ---- per_user: two devices, one registration at the PBX; its Call-ID and CSeq for the renewal
app 127.0.0.2 lease-alice dev-a "+sip.a" --own
app 127.0.0.2 lease-alice dev-b "+sip.b"
leased=$(date +%s)
[ "$(rows lease-alice)" = 1 ] || die "per_user: want one row: $(kamcmd -s "$CTL" ul.dump)"
callid=$(field lease-alice Call-ID) cseq=$(field lease-alice CSeq)
[ -n "$callid" ] && [ -n "$cseq" ] || die "per_user: no Call-ID or CSeq in $(kamcmd -s "$CTL" ul.dump)"

# ---- per_user, two devices with the same tags: one leaving sends nothing to the PBX (the tags
# left equal those registered); the last leaving un-REGISTERs the user
pbx_of() { grep -c "zuv-pbx-req method=REGISTER .*contact=\[<sip:$1@" "$work/kamailio.log"; }
app 127.0.0.2 lease-pat dev-p1 "+sip.x"
app 127.0.0.2 lease-pat dev-p2 "+sip.x"
[ "$(rows lease-pat)" = 1 ] || die "per_user, same tags: want one row: $(kamcmd -s "$CTL" ul.dump)"
n0=$(pbx_of lease-pat)
app 127.0.0.2 lease-pat dev-p1 "+sip.x" 0
sleep 0.5
[ "$(pbx_of lease-pat)" = "$n0" ] && [ "$(rows lease-pat)" = 1 ] ||
  die "per_user: a device leaving with the union unchanged reached the PBX"
app 127.0.0.2 lease-pat dev-p2 "+sip.x" 0
for _ in $(seq 100); do [ "$(rows lease-pat)" = 0 ] && break; sleep 0.1; done
[ "$(rows lease-pat)" = 0 ] || die "per_user: the last device left, the row stays: $(kamcmd -s "$CTL" ul.dump)"

# ---- per_device: one row each; one device's expires=0 removes only its own
app 127.0.0.3 lease-dora dev-c "+sip.c"
app 127.0.0.3 lease-dora dev-d "+sip.d"
[ "$(rows lease-dora)" = 2 ] || die "per_device: want two rows: $(kamcmd -s "$CTL" ul.dump)"
app 127.0.0.3 lease-dora dev-c "+sip.c" 0
[ "$(rows lease-dora)" = 1 ] || die "per_device: want one row left: $(kamcmd -s "$CTL" ul.dump)"

# ---- revoking the user through the admin API removes its binding and its Kamailio row
[ -n "$(binding_keys sip:lease-dora@127.0.0.3)" ] || die "revocation: lease-dora has no binding"
out=$(api POST "/api/v1/upstreams/$perdevice/revocations" '{"username":"lease-dora"}')
[ "$(head -n1 <<<"$out")" = '{"revoked":1}' ] && [ "$(tail -n1 <<<"$out")" = 200 ] ||
  die "revocation: want one binding revoked, got $out"
[ -z "$(binding_keys sip:lease-dora@127.0.0.3)" ] || die "revocation: the binding stays"
for _ in $(seq 100); do [ "$(rows lease-dora)" = 0 ] && break; sleep 0.1; done
[ "$(rows lease-dora)" = 0 ] || die "revocation: the row stays at Kamailio: $(kamcmd -s "$CTL" ul.dump)"

# ---- a revocation while the PBX has not yet answered: the REGISTER gets 403 and its fresh
# registration at the PBX is released
/usr/bin/python3 "$REG/managed_app.py" --host 127.0.0.3 --user lease-slow --expect 403 "$APP" \
  dev-s "+sip.s" >"$work/app-lease-slow.log" 2>&1 &
slow=$!
wait_held "$work/kamailio.log"
out=$(api POST "/api/v1/upstreams/$perdevice/revocations" '{"username":"lease-slow"}')
[ "$(head -n1 <<<"$out")" = '{"revoked":0}' ] || die "revocation race: want nothing revoked yet, got $out"
wait "$slow" || die "revocation race: $(cat "$work/app-lease-slow.log")"
[ -z "$(binding_keys sip:lease-slow@127.0.0.3)" ] || die "revocation race: a binding was kept"
for _ in $(seq 100); do [ "$(rows lease-slow)" = 0 ] && break; sleep 0.1; done
[ "$(rows lease-slow)" = 0 ] || die "revocation race: the row stays at Kamailio: $(kamcmd -s "$CTL" ul.dump)"

# ---- bearer: the issuer's token registers; another user's subject 403; a sips: subject 401
tok() { /usr/bin/python3 "$REG/issuer.py" token "$work" "$1"; }
app 127.0.0.4 lease-bea dev-e "+sip.e" --bearer "$(tok sip:lease-bea@127.0.0.4)"
[ "$(rows lease-bea)" = 1 ] || die "bearer: want one row: $(kamcmd -s "$CTL" ul.dump)"
grep -q "GET /jwks" "$work/issuer.log" || die "bearer: the key set was never fetched"
app 127.0.0.4 lease-bea dev-f "+sip.f" --bearer "$(tok sip:lease-eve@127.0.0.4)" --expect 403
app 127.0.0.4 lease-bea dev-g "+sip.g" --bearer "$(tok sips:lease-bea@127.0.0.4)" --expect 401 \
  --want 'error="invalid_token"'
[ "$(rows lease-bea)" = 1 ] || die "bearer: a refused token changed the rows: $(kamcmd -s "$CTL" ul.dump)"

# ---- the per_user lease renewed: the same Call-ID, a higher CSeq
now=$cseq
while [ "$now" = "$cseq" ] && [ $(($(date +%s) - leased)) -lt 55 ]; do
  sleep 0.5
  now=$(field lease-alice CSeq)
done
[ "$now" -gt "$cseq" ] 2>/dev/null || die "lease: no renewal within 55 s (CSeq $cseq, now ${now:-none})"
[ "$(field lease-alice Call-ID)" = "$callid" ] || die "lease: the renewal changed the Call-ID"
[ "$(rows lease-alice)" = 1 ] || die "lease: want one row after the renewal: $(kamcmd -s "$CTL" ul.dump)"
stop_gw
echo "registrar managed: ok (renewed after $(($(date +%s) - leased)) s, CSeq $cseq -> $now)"
