#!/usr/bin/env bash
# The command line against a running gateway: `zuv init` in an empty folder, `zuv serve` from its
# starter files on free loopback ports, `zuv bootstrap` twice, every resource command through its
# main path and its refusals (a Kamailio on loopback as the PBX, SIPp through socat as the app
# whose binding the binding commands see, the fake APNs provider for its test push), and
# `zuv config export` / `zuv config sync`.
# Usage: live.sh <path to zuv> <kamailio.cfg>
#
# Cases that change nothing the others look at run side by side (`par`, then `join`), which keeps
# the run short on a busy machine.
set -u
ZUV=$(realpath "$1")
KAMCFG=$(realpath "$2")
DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../serve/lib.sh
. "$DIR/../serve/lib.sh"
work=$(mktemp -d)
# shellcheck disable=SC2034 # lib.sh's cleanup stops them
pids=()
trap cleanup EXIT
trap 'exit 1' INT TERM
for p in openssl /usr/bin/python3 kamailio kamcmd sipp socat; do
  command -v $p >/dev/null || die "$p is not installed (scripts/install-deps installs it)"
done
: >"$work/results"

check() {  # NAME STATUS: one line of results, written by whichever job ran the case
  if [ "$2" = 0 ]; then echo "PASS $1" >>"$work/results"; else
    echo "FAIL $1" >>"$work/results"
    echo "FAIL: $1"
  fi
}

jobs_=()
par() { "$@" & jobs_+=($!); }  # runs a case (or a function of cases) beside the others
join() {
  [ ${#jobs_[@]} = 0 ] || wait "${jobs_[@]}"
  jobs_=()
}

# zuv ARGS...: runs zuv in the gateway's folder with standard input from /dev/null (STDIN, when
# set, names a file to read instead); sets OUT, ERR and RC.
zuv() {
  local o=$work/out.$BASHPID e=$work/err.$BASHPID
  (cd "$work/gw" && exec "$ZUV" "$@" <"${STDIN:-/dev/null}" >"$o" 2>"$e")
  RC=$?
  OUT=$(<"$o") ERR=$(<"$e")
}

# js EXPR: prints the Python expression EXPR over d, the JSON of OUT (json is imported).
js() {
  /usr/bin/python3 -c "import json, sys; d = json.loads(sys.stdin.read() or 'null'); print($1)" <<<"${OUT:-}"
}

# t NAME RC STDOUT STDERR ARGS...: one case. STDOUT and STDERR are extended regular expressions
# that must match somewhere in the output; the word EMPTY asks for no output at all. The API
# commands get --admin after their subcommand (cert reload, app list, ...).
t() {
  local name=$1 rc=$2 want_out=$3 want_err=$4 ok=0
  shift 4
  case $1 in
    bootstrap) zuv "$1" --admin "$URL" "${@:2}" ;;
    init | version | serve) zuv "$@" ;;
    *) zuv "$1" "$2" --admin "$URL" "${@:3}" ;;
  esac
  [ "$RC" = "$rc" ] || ok=1
  for pair in "OUT:$want_out" "ERR:$want_err"; do
    local which=${pair%%:*} want=${pair#*:} got
    [ "$which" = OUT ] && got=$OUT || got=$ERR
    if [ "$want" = EMPTY ]; then
      [ -z "$got" ] || ok=1
    else
      grep -Eq -- "$want" <<<"$got" || ok=1
    fi
  done
  [ $ok = 0 ] || printf '  %s: rc=%s\n  stdout: %s\n  stderr: %s\n' "$name" "$RC" "$OUT" "$ERR"
  check "$name" $ok
}

# ---- init, serve, bootstrap ----

mkdir "$work/gw"
t "init in an empty folder" 0 '^Wrote \.env, config\.yaml, and tenant\.yaml\.$' '' init
[ "$(stat -c %a "$work/gw/.env")" = 600 ]
check ".env is 0600" $?
TOKEN=$(sed -n 's/^ZUV_BOOTSTRAP_TOKEN=//p' "$work/gw/.env")
[ ${#TOKEN} = 43 ]
check "the starter .env holds a token" $?

# The starter config.yaml serves on fixed ports; the shell moves them to free loopback ones
# and points the APNs sender at the fake provider.
start_pbx 2
start_provider
APP=$(freeport_steady) UP=$(freeport_steady) ADMIN=$(freeport_steady)
export ZUV_APP_LISTEN=127.0.0.1:$APP ZUV_UPSTREAM_LISTEN=127.0.0.1:$UP
export ZUV_ADMIN_LISTEN=127.0.0.1:$ADMIN ZUV_APNS_HOST=127.0.0.1:$PPORT
export ZUV_PUSH_CA_FILE=$work/fake.crt
URL=http://127.0.0.1:$ADMIN
start_gw
start_socat_ready
grep -q '"msg":"configuration".*"file":"config.yaml"' "$work/gw/log"
check "serve reads the starter config.yaml" $?
[ ! -s "$work/gw/err" ]
check "serve writes nothing on standard error" $?

t "bootstrap" 0 '^[A-Za-z0-9_-]{20,}$' '^zuv: saved ZUV_API_KEY to \.env$' bootstrap --name acme
KEY=$OUT
[ "$(grep -c '^ZUV_API_KEY=' "$work/gw/.env")" = 1 ] &&
  [ "$(sed -n 's/^ZUV_API_KEY=//p' "$work/gw/.env")" = "$KEY" ] &&
  [ "$(stat -c %a "$work/gw/.env")" = 600 ]
check "bootstrap writes exactly one ZUV_API_KEY line" $?
t "bootstrap again" 1 EMPTY \
  '^zuv: POST /api/v1/bootstrap: 409 Conflict: already bootstrapped$' bootstrap --name acme
[ "$(grep -c '^ZUV_API_KEY=' "$work/gw/.env")" = 1 ]
check "a refused bootstrap leaves .env alone" $?
# The database that serve made blocks a new master key, also with --force.
MASTER=$(sed -n 's/^ZUV_MASTER_KEY=//p' "$work/gw/.env")
t "init --force beside the database" 1 EMPTY \
  '^zuv: a zuv database exists in data; delete the data folder to start over with a new master key$' \
  init --force
[ "$(sed -n 's/^ZUV_MASTER_KEY=//p' "$work/gw/.env")" = "$MASTER" ]
check "the master key stays" $?

# ---- apps ----

cd "$work/gw" || exit 1
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out apns.p8 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out fcm.key 2>/dev/null
/usr/bin/python3 -c 'import json; print(json.dumps({"type": "service_account",
  "client_email": "push@example.iam.gserviceaccount.com", "private_key": open("fcm.key").read()}))' \
  >fcm.json

t "app list, no app" 0 '^\[\]$' EMPTY app list
t "app create ios" 0 '"platform": "ios"' EMPTY app create --platform ios \
  --bundle-id com.example.app --apns-team-id TEAM --apns-key-id KEY1234567 \
  --apns-key-file apns.p8 --apns-environment sandbox
IOS=$(js 'd["id"]')
t "app create android" 0 '"fcm_project_number": "123456789012"' EMPTY app create \
  --platform android --bundle-id com.example.phone --fcm-project-id example-phone \
  --fcm-project-number 123456789012 --fcm-service-account-file fcm.json
t "app create web" 0 '"platform": "web"' EMPTY app create --platform web --bundle-id web \
  --vapid-subject mailto:ops@example.com
WEB=$(js 'd["id"]')

app_list_three() {
  zuv app list --admin "$URL"
  [ "$RC" = 0 ] && [ "$(js 'len(d)')" = 3 ]
  check "app list, three apps" $?
}
app_patches() {  # one app patched in turn, so that each answer shows its own change
  t "app set-delivery-mode" 0 '"delivery_mode": "always_push"' EMPTY \
    app set-delivery-mode --id "$IOS" --mode always_push
  t "app set-delivery-mode default" 0 '"id": ' EMPTY app set-delivery-mode --id "$IOS" --mode default
  [ "$(js 'd.get("delivery_mode", "")')" = "" ]
  check "default clears the delivery mode" $?
  t "app set-managed-refresh-push" 0 '"managed_refresh_push": "off"' EMPTY \
    app set-managed-refresh-push --id "$IOS" --value off
}
vapid_out() {
  t "app export-vapid-key --out" 0 EMPTY EMPTY app export-vapid-key --id "$WEB" --out vapid.pem
  grep -q 'PRIVATE KEY-----' vapid.pem && [ "$(stat -c %a vapid.pem)" = 600 ]
  check "the VAPID key file is 0600" $?
  t "app export-vapid-key, existing file" 1 EMPTY '^zuv: open vapid\.pem: file exists$' \
    app export-vapid-key --id "$WEB" --out vapid.pem
}
par app_list_three
par app_patches
par vapid_out
par t "app create, same bundle" 1 EMPTY \
  '^zuv: POST /api/v1/apps: 409 Conflict: an App with this platform and bundle ID exists$' \
  app create --platform ios --bundle-id com.example.app --apns-team-id TEAM \
  --apns-key-id KEY1234567 --apns-key-file apns.p8
par t "app create, no APNs key" 1 EMPTY \
  '^zuv: POST /api/v1/apps: 400 Bad Request: invalid request: apns_team_id, apns_key_id, and apns_key_pem are required for ios$' \
  app create --platform ios --bundle-id com.example.other
par t "app create, missing key file" 1 EMPTY '^zuv: open missing\.p8: no such file or directory$' \
  app create --platform ios --bundle-id com.example.other --apns-key-file missing.p8
par t "app create, wrong key" 1 EMPTY \
  '^zuv: fcm\.key: apns_key_pem must be a \.p8 key: a PKCS #8 P-256 private key in PEM$' \
  app create --platform ios --bundle-id com.example.other --apns-team-id ABCDE12345 \
  --apns-key-id KEY1234567 --apns-key-file fcm.key
par t "app create, .env as the key" 1 EMPTY \
  '^zuv: \.env: holds the command line.s own secrets, which are never sent$' \
  app create --platform ios --bundle-id com.example.other --apns-team-id ABCDE12345 \
  --apns-key-id KEY1234567 --apns-key-file .env
par t "app set-delivery-mode, bad mode" 1 EMPTY \
  "^zuv: PATCH /api/v1/apps/$IOS: 400 Bad Request: delivery_mode must be empty, \"provisional\", or \"always_push\"\$" \
  app set-delivery-mode --id "$IOS" --mode sometimes
par t "app set-delivery-mode, no app" 1 EMPTY \
  '^zuv: PATCH /api/v1/apps/nope%2Fx: 404 Not Found: no such App$' \
  app set-delivery-mode --id nope/x --mode provisional
par t "app set-delivery-mode, no mode" 2 EMPTY '^zuv: --mode is required$' \
  app set-delivery-mode --id "$IOS"
par t "app set-managed-refresh-push, no id" 2 EMPTY '^zuv: --id is required$' \
  app set-managed-refresh-push --value on
par t "app export-vapid-key" 0 '^-----BEGIN [A-Z ]*PRIVATE KEY-----$' EMPTY \
  app export-vapid-key --id "$WEB"
par t "app export-vapid-key, not web" 1 EMPTY '404 Not Found: no such web App$' \
  app export-vapid-key --id "$IOS"
par t "app export-vapid-key, no id" 2 EMPTY '^zuv: --id is required$' app export-vapid-key
join

# ---- upstreams and users ----

t "upstream create" 0 '"host": "127.0.0.1"' EMPTY upstream create --name pbx --host 127.0.0.1 \
  --port "$KAM" --invite-source-cidrs '127.0.0.1/32, ::1/128' --keepalive-seconds 0
PBX=$(js 'd["id"]')
[ "$(js '" ".join(d["invite_source_cidrs"])')" = "127.0.0.1/32 ::1/128" ]
check "upstream create trims the CIDRs" $?
t "upstream create managed" 0 '"mode": "managed"' EMPTY upstream create --name managed \
  --host 127.0.0.2 --port 5999 --mode managed --keepalive-seconds 0
MANAGED=$(js 'd["id"]')
export ZUV_USER_PASSWORD=secret-of-1001
t "user create" 0 '"username": "1001"' EMPTY user create --upstream "$MANAGED" --username 1001
USER=$(js 'd["id"]')
! grep -q secret-of-1001 <<<"$OUT"
check "user create never prints the password" $?

par t "upstream create, same host" 1 EMPTY \
  '^zuv: POST /api/v1/upstreams: 409 Conflict: an upstream with this host exists$' \
  upstream create --name again --host 127.0.0.1
par t "upstream create, DNS host" 1 EMPTY \
  '400 Bad Request: invalid request: invite_source_cidrs is required when host is a DNS name$' \
  upstream create --name dns --host pbx.example.com
par t "upstream create, kamailio without password" 2 EMPTY \
  "^zuv: set ZUV_KAMAILIO_PASSWORD to the Kamailio database user's password$" \
  upstream create --name k --host 127.0.0.9 --mode managed --user-source kamailio
par t "upstream update" 0 '"name": "pbx-renamed"' EMPTY \
  upstream update --id "$PBX" --name pbx-renamed
par t "upstream update, nothing to change" 2 EMPTY '^zuv: set at least one field to change$' \
  upstream update --id "$PBX"
par t "upstream update, no id" 2 EMPTY '^zuv: --id is required$' upstream update --name x
par t "upstream update, no upstream" 1 EMPTY \
  '^zuv: PATCH /api/v1/upstreams/nope: 404 Not Found: no such upstream$' \
  upstream update --id nope --name x

par t "user create, same name" 1 EMPTY \
  '409 Conflict: a user with this username exists on the upstream$' \
  user create --upstream "$MANAGED" --username 1001
par t "user create, no upstream" 1 EMPTY \
  '^zuv: POST /api/v1/upstreams/nope/users: 404 Not Found: no such upstream$' \
  user create --upstream nope --username 1002
no_password() {
  unset ZUV_USER_PASSWORD
  t "user create, no password" 2 EMPTY "^zuv: set ZUV_USER_PASSWORD to the user's SIP password$" \
    user create --upstream "$MANAGED" --username 1003
}
par no_password
par t "user create, no username" 2 EMPTY '^zuv: --upstream and --username are required$' \
  user create --upstream "$MANAGED"
user_list() {
  zuv user list --admin "$URL" --upstream "$MANAGED"
  [ "$RC" = 0 ] && [ "$(js 'len(d["items"])')" = 1 ]
  check "user list, an object of items" $?
}
par user_list
par t "user list, no upstream" 1 EMPTY \
  '^zuv: GET /api/v1/upstreams/nope/users: 404 Not Found: no such upstream$' \
  user list --upstream nope
par t "user set" 0 '"enabled": false' EMPTY user set --id "$USER" --enabled=false
par t "user set, nothing" 2 EMPTY '^zuv: set --enabled, --password, or --auth-username$' \
  user set --id "$USER"
par t "user revoke" 0 '^revoked 0 bindings$' EMPTY user revoke --upstream "$MANAGED" 1001
par t "user revoke, flags after the user" 0 '^revoked 0 bindings$' EMPTY \
  user revoke 1001 --upstream "$MANAGED"
par t "user revoke, domain on a zuv upstream" 1 EMPTY \
  '400 Bad Request: invalid request: domain applies only to a Kamailio upstream with use_domain$' \
  user revoke --upstream "$MANAGED" 1001@example.com
par t "user revoke, passthrough upstream" 1 EMPTY \
  '400 Bad Request: invalid request: revocations apply only to a managed upstream$' \
  user revoke --upstream "$PBX" 1001
par t "user revoke, bad user" 2 EMPTY '^zuv: name one user, as user or user@domain$' \
  user revoke --upstream "$MANAGED" 1001@
par t "user revoke, two users" 2 EMPTY '^zuv: name one user, as user or user@domain$' \
  user revoke --upstream "$MANAGED" 1001 1002
join

t "user delete" 0 EMPTY EMPTY user delete --id "$USER"
t "user delete again" 1 EMPTY "^zuv: DELETE /api/v1/users/$USER: 404 Not Found: " \
  user delete --id "$USER"
t "upstream delete" 0 EMPTY EMPTY upstream delete --id "$MANAGED"
t "upstream delete again" 1 EMPTY \
  "^zuv: DELETE /api/v1/upstreams/$MANAGED: 404 Not Found: no such upstream$" \
  upstream delete --id "$MANAGED"

# ---- bindings, bans, the certificate, credentials ----

t "binding list, none" 0 '^\[\]$' EMPTY binding list
# The app registers over TLS with its push parameters (a VoIP and a remote token, so that it
# takes a silent test push), through the passthrough upstream.
sed -e 's/pn-prid=voip-token-1;/pn-prid=voip-token-1:voip\&remote-token-1:remote;/' \
  -e 's/pn-param=TEAM.com.example.app.voip>/pn-param=TEAM.com.example.app.remote\&voip>/' \
  "$DIR/../registrar/register.xml" >"$work/register.xml"
grep -q 'remote-token-1:remote;pn-param=TEAM.com.example.app.remote&voip>' "$work/register.xml" ||
  die "the REGISTER scenario has changed"
sipp -sf "$work/register.xml" -i 127.0.0.1 -p "$(freeport)" -t t1 -m 1 -timeout 20s \
  -trace_err -error_file "$work/register.err" "127.0.0.1:$PLAIN" >"$work/register.log" 2>&1 ||
  die "the app REGISTER through zuv serve"
t "binding list" 0 '"aor": "sip:alice@127.0.0.1"' EMPTY binding list
[ "$(js 'len(d)')" = 1 ]
check "binding list, one binding" $?
BINDING=$(js 'd[0]["key"]')
t "binding test-push" 0 '"result": "ok"' EMPTY binding test-push --binding "$BINDING"
[ "$(js 'd["status_code"]')" = 200 ] &&
  grep -q '"path": "/3/device/remote-token-1"' "$work/provider.jsonl"
check "the test push reaches the provider" $?
t "binding delete" 0 EMPTY EMPTY binding delete --binding "$BINDING"
t "binding list after the delete" 0 '^\[\]$' EMPTY binding list
par t "binding delete, no binding" 1 EMPTY '^zuv: DELETE /api/v1/bindings/nope: 404 Not Found: ' \
  binding delete --binding nope
par t "binding test-push, no binding" 1 EMPTY \
  '^zuv: POST /api/v1/bindings/nope/test-push: 404 Not Found: ' binding test-push --binding nope
par t "binding delete, no key" 2 EMPTY '^zuv: --binding is required$' binding delete
par t "ban list" 0 '"bans": \[\]' EMPTY ban list
par t "ban lift, not banned" 1 EMPTY \
  '^zuv: DELETE /api/v1/register-bans/2001:db8::%2F64: 404 Not Found: the source is not banned$' \
  ban lift --source 2001:db8::/64
par t "ban lift, no source" 2 EMPTY '^zuv: --source is required$' ban lift
par t "ban list, wrong token" 1 EMPTY \
  '^zuv: GET /api/v1/register-bans: 401 Unauthorized: missing or wrong bootstrap token$' \
  ban list --token wrong-token
par t "cert reload" 0 \
  '^certificate reloaded; it expires at [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z$' EMPTY cert reload
par t "cert reload, wrong token" 1 EMPTY \
  '^zuv: POST /api/v1/tls/reload: 401 Unauthorized: missing or wrong bootstrap token$' \
  cert reload --token wrong-token
par t "app list, wrong key" 1 EMPTY \
  '^zuv: GET /api/v1/apps: 401 Unauthorized: missing or unknown API key$' app list --key wrong
par t "binding list, wrong key" 1 EMPTY \
  '^zuv: GET /api/v1/bindings\?limit=1000: 401 Unauthorized: missing or unknown API key$' \
  binding list --key wrong
par t "app list, bad --admin" 2 EMPTY '^zuv: --admin must be an http or https URL$' \
  app list --admin "127.0.0.1:$ADMIN"
join

# ---- config export and sync ----

t "config export" 0 EMPTY EMPTY config export --out t.yaml
[ "$(stat -c %a t.yaml)" = 600 ] && grep -q '^apps:' t.yaml
check "the exported file is 0600" $?
t "config sync of the export" 0 '^nothing to change$' EMPTY config sync t.yaml

# The starter tenant.yaml, its PBX named: a plan without deletes applies without a question.
sed 's/<pbx-host>/127.0.0.3/' tenant.yaml >starter.yaml
t "config sync of the starter file" 0 '^  \+ upstream 127\.0\.0\.3$' EMPTY config sync starter.yaml
grep -q '^applied$' <<<"$OUT" && grep -q '^\+1 ~0 -0$' <<<"$OUT"
check "the starter file is applied" $?

# A plan that deletes, standard input from a pipe: the plan, then the refusal.
printf 'apps: []\n' >noapps.yaml
STDIN=<(echo y) t "config sync, deletes from a pipe" 1 '^\+0 ~0 -3$' \
  '^zuv: deleting needs confirmation; run in a terminal or pass --yes$' \
  config sync noapps.yaml --prune
grep -Eq '^  - app ' <<<"$OUT" && ! grep -q '^applied$' <<<"$OUT"
check "the deleting plan is printed and not applied" $?
zuv app list --admin "$URL"
[ "$(js 'len(d)')" = 3 ]
check "the apps stay" $?
t "config sync, deletes with --yes" 0 '^applied$' EMPTY config sync --prune --yes noapps.yaml
t "app list after the sync" 0 '^\[\]$' EMPTY app list
t "config sync, no file" 2 EMPTY '^zuv: name one file: zuv config sync <file> \[flags\]$' \
  config sync --prune

# The gateway ends cleanly on SIGTERM.
kill -TERM "$GWPID"
wait "$GWPID"
check "serve ends with 0 on SIGTERM" $?
grep -q '"msg":"zuv stopped"' "$work/gw/log"
check "serve logs zuv stopped" $?

pass=$(grep -c '^PASS ' "$work/results")
fail=$(grep -c '^FAIL ' "$work/results")
echo "$pass passed, $fail failed"
[ "$fail" = 0 ] || die "$fail failed"
