# Set-up shared by the end-to-end run of `zuv serve` (e2e.sh) and its load run
# (bench/zuv_e2e_load.sh): a Kamailio on loopback as the PBX, the fake APNs provider, the gateway
# in a folder of its own, socat as the app's TLS side, and a tenant with an iOS app and a
# passthrough upstream created through the admin API. Source it, then call the steps in order:
#
#   serve_init ZUV KAMCFG; start_pbx; start_provider; gw_env [EXTRA_ENV_LINES]; start_gw;
#   start_socat; provision
#
# It sets: work (the temporary folder, removed at exit unless KEEP is set), pids, DIR (this
# folder), KAM and CTL (the PBX's port and control socket), PPORT, APP, UP, ADMIN, PLAIN (socat's
# plain TCP port in front of the app listener), GWPID, TOKEN and KEY (the tenant's API key).
# shellcheck shell=bash

# shellcheck source=tests/ports.sh
. "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../ports.sh"

serve_init() {
  ZUV=$(realpath "$1")
  KAMCFG=$(realpath "$2")
  DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  work=$(mktemp -d)
  pids=()
  trap cleanup EXIT
  trap 'exit 1' INT TERM
  for p in kamailio kamcmd sipp socat curl openssl; do
    command -v $p >/dev/null || die "$p is not installed (scripts/install-deps installs it)"
  done
}

cleanup() {
  # TERM first: Kamailio ends its children only on a signal it can catch.
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.5
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}

die() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.log "$work"/gw/log "$work"/gw/err; do
    [ -f "$f" ] && { echo "== $f" >&2; tail -20 "$f" | cut -c1-400 >&2; }
  done
  exit 1
}

# start_pbx [CHILDREN]: Kamailio with CHILDREN (2) workers per UDP and TCP listener.
start_pbx() {
  local n=${1:-2}
  KAM=$(freeport_steady)
  CTL="unix:$work/ctl"
  kamailio -f "$KAMCFG" -DD -E -S -n "$n" -N "$n" -m "${PBX_SHM_MB:-32}" -M 4 -Y "$work" -w "$work" \
    -l "udp:127.0.0.1:$KAM" -l "tcp:127.0.0.1:$KAM" -A "CTL_SOCKET=\"$CTL\"" >"$work/kamailio.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do kamcmd -s "$CTL" core.version 2>/dev/null | grep -q kamailio && break; sleep 0.1; done
  kamcmd -s "$CTL" core.version 2>/dev/null | grep -q kamailio || die "Kamailio did not start"
}

# The push provider: the APNs fake over HTTP/2 with a certificate of its own.
start_provider() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$work/fake.key" -out "$work/fake.crt" 2>/dev/null
  /usr/bin/python3 "$DIR/../../zuv/push/apns/testdata/provider_fake.py" "$work/fake.crt" \
    "$work/fake.key" "$work/provider.jsonl" "$work" >"$work/provider.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q '^PORT ' "$work/provider.log" 2>/dev/null && break; sleep 0.1; done
  PPORT=$(sed -n 's/^PORT //p' "$work/provider.log")
  [ -n "$PPORT" ] || die "the push provider did not start"
}

# gw_env [LINES]: the gateway's folder and .env, LINES appended (overrides of the defaults).
gw_env() {
  mkdir "$work/gw" && cd "$work/gw" || exit 1
  # Below the ephemeral range: another program's outgoing connection on a busy machine could
  # take a port of that range between the choice and the gateway's listen.
  APP=$(freeport_steady) UP=$(freeport_steady) ADMIN=$(freeport_steady) PLAIN=$(freeport_steady)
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
${1:-}
EOF
  chmod 600 .env
}

GWPID=""
# Starts `zuv serve` in the gateway's folder and waits for its next "zuv ready".
start_gw() {
  (cd "$work/gw" && exec "$ZUV" serve >>log 2>>err </dev/null) &
  GWPID=$!
  pids+=("$GWPID")
  local n0
  n0=$(grep -c '"msg":"zuv ready"' "$work/gw/log" 2>/dev/null)
  for _ in $(seq 300); do
    [ "$(grep -c '"msg":"zuv ready"' "$work/gw/log" 2>/dev/null)" -gt "${n0:-0}" ] && return 0
    kill -0 "$GWPID" 2>/dev/null || die "zuv serve ended"
    sleep 0.1
  done
  die "zuv serve not ready"
}

# The app's TLS side: SIPp has no TLS, so it speaks plain TCP to socat on PLAIN, one TLS
# connection to the app listener per TCP connection.
start_socat() {
  socat "TCP-LISTEN:$PLAIN,bind=127.0.0.1,reuseaddr,fork,backlog=1024" \
    "OPENSSL:127.0.0.1:$APP,verify=0" >"$work/socat.log" 2>&1 &
  pids+=($!)
}

api() {  # METHOD PATH [BODY]: prints the body, then the status on its own line
  curl -s -w '\n%{http_code}' -X "$1" -H "Authorization: Bearer $KEY" \
    -H 'Content-Type: application/json' ${3:+-d "$3"} "http://127.0.0.1:$ADMIN$2"
}

# A tenant bootstrapped, an iOS app with a test APNs key (bundle com.example.app, team TEAM)
# and the PBX as a passthrough upstream that may send INVITEs from loopback.
provision() {
  local out pem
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
}

# start_socat_ready: start_socat on a port chosen just before it, and again on another one when
# socat could not bind it (a busy machine hands its ports out fast); returns once socat accepts.
start_socat_ready() {
  local socat
  for _ in 1 2 3; do
    PLAIN=$(freeport)
    start_socat
    socat=${pids[-1]}
    for _ in $(seq 100); do
      kill -0 "$socat" 2>/dev/null || break
      /usr/bin/python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2)' \
        "$PLAIN" 2>/dev/null && return 0
      sleep 0.1
    done
  done
  die "socat (the app's TLS side) did not start"
}

# start_pbx_at ADDR...: as start_pbx (two workers each), Kamailio listening on every ADDR at
# the one port KAM, UDP and TCP, for upstreams that need hosts of their own.
start_pbx_at() {
  local a listen=()
  KAM=$(freeport_steady)
  CTL="unix:$work/ctl"
  for a in "$@"; do listen+=(-l "udp:$a:$KAM" -l "tcp:$a:$KAM"); done
  kamailio -f "$KAMCFG" -DD -E -S -n 2 -N 2 -m "${PBX_SHM_MB:-32}" -M 4 -Y "$work" -w "$work" \
    "${listen[@]}" -A "CTL_SOCKET=\"$CTL\"" >"$work/kamailio.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do kamcmd -s "$CTL" core.version 2>/dev/null | grep -q kamailio && break; sleep 0.1; done
  kamcmd -s "$CTL" core.version 2>/dev/null | grep -q kamailio || die "Kamailio did not start"
}

# start_extra_pbx NAME CFG HOST...: one more Kamailio with CFG, listening for UDP and TCP on
# each HOST (loopback addresses) at one fresh port. Sets PBX_PORT and PBX_CTL (its control socket);
# it logs to $work/kamailio-NAME.log.
start_extra_pbx() {
  local name=$1 cfg=$2 h args=()
  shift 2
  PBX_PORT=$(freeport_steady)
  PBX_CTL="unix:$work/ctl-$name"
  for h in "$@"; do args+=(-l "udp:$h:$PBX_PORT" -l "tcp:$h:$PBX_PORT"); done
  kamailio -f "$cfg" -DD -E -S -n 2 -N 2 -m 32 -M 4 -Y "$work" -w "$work" "${args[@]}" \
    -A "CTL_SOCKET=\"$PBX_CTL\"" >"$work/kamailio-$name.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do kamcmd -s "$PBX_CTL" core.version 2>/dev/null | grep -q kamailio && break; sleep 0.1; done
  kamcmd -s "$PBX_CTL" core.version 2>/dev/null | grep -q kamailio || die "Kamailio $name did not start"
}

# Stops `zuv serve` with SIGINT; fails unless it exits 0 (under the sanitizers, also without
# a leak or another report).
stop_gw() {
  local rc
  kill -INT "$GWPID"
  wait "$GWPID"
  rc=$?
  [ "$rc" = 0 ] || die "zuv serve exited $rc on SIGINT"
}

# binding_keys AOR: the keys of the AOR's bindings (admin API), one a line, sorted.
binding_keys() {
  api GET "/api/v1/bindings?limit=1000" | sed '$d' | /usr/bin/python3 -c 'import json, sys
print("\n".join(sorted(b["key"] for b in json.load(sys.stdin)["items"] if b["aor"] == sys.argv[1])))' "$1"
}
