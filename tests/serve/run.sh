#!/usr/bin/env bash
# Black-box checks of `zuv serve` against the built program, in temporary folders, on loopback
# ports: configuration refusals, the master key and the folder's lock, the files' modes, the
# readiness and shut-down lines, the health and metrics endpoints, the certificate reload on
# SIGHUP, and a listener whose port is taken.
# Usage: run.sh <path to zuv>
set -u
ZUV=$(realpath "$1")
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
pass=0
fail=0
TOKEN=test-operator-token-of-at-least-32-characters

check() {  # name, condition result; returns the result
  if [ "$2" = 0 ]; then pass=$((pass + 1)); else fail=$((fail + 1)); echo "FAIL: $1"; fi
  return "$2"
}

# Loopback ports free for TCP and UDP alike, one per argument line.
free_ports() {
  python3 - "$1" <<'EOF'
import socket, sys
socks = []
while len(socks) < int(sys.argv[1]):
    t = socket.socket(); t.bind(("127.0.0.1", 0)); port = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("127.0.0.1", port))
    except OSError:
        t.close(); continue
    socks += [(t, u)]
for t, u in socks:
    print(t.getsockname()[1]); t.close(); u.close()
EOF
}

# A folder with a .env for a gateway on free loopback ports.
# Sets APP, UP, ADMIN (host:port) and leaves the caller in the folder.
new_gateway_dir() {
  mkdir -p "$work/$1" && cd "$work/$1" || exit 1
  local ports
  mapfile -t ports < <(free_ports 3)
  APP=127.0.0.1:${ports[0]} UP=127.0.0.1:${ports[1]} ADMIN=127.0.0.1:${ports[2]}
  cat >.env <<EOF
ZUV_MASTER_KEY=$(head -c 32 /dev/urandom | base64)
ZUV_BOOTSTRAP_TOKEN=$TOKEN
ZUV_HOSTNAME=127.0.0.1
ZUV_APP_LISTEN=$APP
ZUV_UPSTREAM_LISTEN=$UP
ZUV_ADMIN_LISTEN=$ADMIN
EOF
  chmod 600 .env
}

# start: runs zuv serve in the current folder with its output in log; sets PID.
start() {
  "$ZUV" serve >log 2>err </dev/null &
  PID=$!
  pids+=("$PID")
}

# wait_log TEXT [SECONDS]: until the log holds TEXT or the process has ended.
wait_log() {
  local end=$((SECONDS + ${2:-30}))
  while [ $SECONDS -lt $end ]; do
    grep -qF -- "$1" log 2>/dev/null && return 0
    kill -0 "$PID" 2>/dev/null || { grep -qF -- "$1" log 2>/dev/null; return; }
    sleep 0.1
  done
  return 1
}

# stop SIGNAL: sends it and waits (at most 40 s); sets RC.
stop() {
  kill -"$1" "$PID"
  local end=$((SECONDS + 40))
  while kill -0 "$PID" 2>/dev/null && [ $SECONDS -lt $end ]; do sleep 0.1; done
  wait "$PID"
  RC=$?
}

# expect NAME WANT_RC STDERR_REGEX [ENV=VALUE...]: one serve in the current folder that must fail.
expect() {
  local name=$1 rc=$2 pattern=$3
  shift 3
  local err got
  err=$(env "$@" "$ZUV" serve 2>&1 >/dev/null </dev/null)
  got=$?
  [ "$got" = "$rc" ] && grep -Eq -- "$pattern" <<<"$err"
  local ok=$?
  [ $ok = 0 ] || echo "  rc=$got stderr: $err"
  check "$name" $ok
}

# ---- refusals before anything is opened

new_gateway_dir refuse
expect "register_ban out of range" 1 '^zuv: config: register_ban must be from 1s to 24h0m0s, got 0s$' \
  ZUV_REGISTER_BAN=0s
printf 'hostname: 127.0.0.1\nbootstrap_token: x\n' >config.yaml
expect "bootstrap_token in the file" 1 'bootstrap_token'
printf 'hostname: 127.0.0.1\n---\nhostname: 127.0.0.2\n' >config.yaml
expect "two documents" 1 'the file must hold one YAML document'
rm config.yaml
sed -i '/^ZUV_MASTER_KEY=/d' .env
expect "no master key" 1 '^zuv: server: set ZUV_MASTER_KEY or ZUV_MASTER_KEY_FILE$'
[ ! -e data ]
check "nothing created without a master key" $?

# ---- a normal start, its endpoints, a reload and a clean stop

new_gateway_dir main
start
wait_log '"msg":"zuv ready"'
check "zuv ready" $?
grep -qF "\"msg\":\"zuv ready\",\"app_listen\":\"$APP\",\"app_wss_listen\":\"\",\"upstream_listen\":\"$UP\",\"admin_listen\":\"$ADMIN\"" log
check "ready line names the four addresses" $?
[ "$(stat -c %a data)" = 700 ] && [ "$(stat -c %a data/zuv.db)" = 600 ] &&
  [ "$(stat -c %a data/selfsigned.key)" = 600 ]
check "modes of the data folder, database and key" $?

out=$(curl -s -i "http://$ADMIN/readyz")
grep -q '^HTTP/1.1 200' <<<"$out" && [ "$(tail -n1 <<<"$out")" = ready ]
check "/readyz ready" $?
[ "$(curl -s "http://$ADMIN/healthz")" = ok ]
check "/healthz ok" $?
out=$(curl -s -i -X POST "http://$ADMIN/readyz")
grep -q '^HTTP/1.1 405' <<<"$out" && grep -qi '^Allow: GET, HEAD' <<<"$out"
check "POST /readyz 405" $?
curl -s "http://$ADMIN/metrics" >metrics.txt
if command -v promtool >/dev/null; then
  promtool check metrics <metrics.txt >promtool.out 2>&1
  check "promtool check metrics" $?
  [ $? = 0 ] || cat promtool.out
else
  echo "FAIL: promtool missing (scripts/install-deps installs prometheus)"
  fail=$((fail + 1))
fi
for family in zuv_bindings zuv_bucket_depth zuv_push_event_queue_depth zuv_push_breakers_open \
  zuv_app_connections zuv_tls_cert_not_after_timestamp_seconds zuv_sip_log_dropped_total \
  zuv_registrations_total process_cpu_seconds_total; do
  grep -q "^# TYPE $family " metrics.txt
  check "metrics family $family" $?
done

# The admin API is served under /api/: bootstrap makes the first tenant, once.
out=$(curl -s -w '\n%{http_code}' -X POST -H "Authorization: Bootstrap $TOKEN" \
  -H 'Content-Type: application/json' -d '{"name":"acme"}' "http://$ADMIN/api/v1/bootstrap")
[ "$(tail -n1 <<<"$out")" = 201 ] && grep -q '"api_key"' <<<"$out"
check "bootstrap through the API" $? || echo "  $out"
key=$(head -n1 <<<"$out" | sed -n 's/.*"api_key":"\([^"]*\)".*/\1/p')
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $key" \
  "http://$ADMIN/api/v1/tenant")" = 200 ]
check "the tenant's key reads the tenant" $?

crt=$(sha256sum data/selfsigned.crt)
kill -HUP "$PID"
wait_log '"msg":"certificate reloaded"' 10
check "SIGHUP reloads the certificate" $?
sleep 0.3
kill -0 "$PID" 2>/dev/null
check "SIGHUP does not stop serve" $?

stop INT
[ "$RC" = 0 ]
check "SIGINT exits 0" $?
grep -qF '"msg":"zuv stopped"' log
check "zuv stopped" $?

# A certificate with more than 30 days left is kept byte for byte.
start
wait_log '"msg":"zuv ready"'
check "second start ready" $?

# While it holds the folder, another serve on it is refused.
mkdir -p "$work/other"
sed "s/^ZUV_ADMIN_LISTEN=.*/ZUV_ADMIN_LISTEN=127.0.0.1:1/" .env >"$work/other/.env"
chmod 600 "$work/other/.env"
err=$(cd "$work/other" && ZUV_DATA_DIR="$work/main/data" "$ZUV" serve 2>&1 >/dev/null)
rc=$?
[ $rc = 1 ] && grep -q 'data_dir is in use by another zuv process' <<<"$err"
check "a held lock refuses a second serve" $?
[ "$rc" = 1 ] || echo "  rc=$rc stderr: $err"

stop TERM
[ "$RC" = 0 ] && [ "$(sha256sum data/selfsigned.crt)" = "$crt" ]
check "certificate kept; SIGTERM exits 0" $?

# ---- the PBX-side UDP port taken: the listener's error, exit 1, never ready

new_gateway_dir taken
python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
open("bound", "w").close()
time.sleep(60)' "${UP##*:}" &
holder=$!
pids+=("$holder")
end=$((SECONDS + 20))
while [ ! -e bound ] && [ $SECONDS -lt $end ]; do sleep 0.05; done
start
stop_wait_end=$((SECONDS + 30))
while kill -0 "$PID" 2>/dev/null && [ $SECONDS -lt $stop_wait_end ]; do sleep 0.1; done
wait "$PID"
rc=$?
kill "$holder" 2>/dev/null
[ $rc = 1 ] && grep -qi 'already in use' err && ! grep -q 'zuv ready' log
check "taken UDP port: listener error, exit 1, never ready" $? || { echo "  rc=$rc"; cat err log; }

echo "serve black-box: $pass passed, $fail failed"
[ "$fail" = 0 ]
