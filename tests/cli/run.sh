#!/usr/bin/env bash
# Black-box checks of the zuv program's command line, in temporary folders: usage and exit
# codes, .env handling, and the starter folder of zuv init.
# Usage: run.sh <path to zuv>
set -u
ZUV=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pass=0
fail=0

check() {  # name, condition result
  if [ "$2" = 0 ]; then pass=$((pass + 1)); else fail=$((fail + 1)); echo "FAIL: $1"; fi
}

# expect NAME WANT_RC STDERR_REGEX -- ARGS...: runs zuv in the current folder.
expect() {
  local name=$1 rc=$2 pattern=$3
  shift 4
  local err got
  err=$("$ZUV" "$@" 2>&1 >/dev/null </dev/null)
  got=$?
  [ "$got" = "$rc" ] && grep -Eq -- "$pattern" <<<"$err"
  local ok=$?
  [ $ok = 0 ] || echo "  rc=$got stderr: $err"
  check "$name" $ok
}

mkdir "$work/empty" && cd "$work/empty" || exit 1
expect "no word" 2 '^usage: zuv <version\|init\|serve' --
expect "unknown word" 2 '^usage: zuv <version\|init\|serve' -- bogus
expect "bad flag" 2 'flag provided but not defined: -nope' -- app list --nope
expect "bad flag usage" 2 '^Usage of zuv app list:' -- app list --nope
expect "help" 0 '^Usage of zuv app list:' -- app list -h
expect "serve bad flag" 2 '^Usage of zuv serve:' -- serve --nope
expect "serve without hostname" 1 '^zuv: config: hostname is required$' -- serve
out=$("$ZUV" version)
[[ "$out" =~ ^zuv\ [0-9]+\.[0-9]+\.[0-9]+\ \(.+\)$ ]]
check "version line" $?

mkdir "$work/badenv" && cd "$work/badenv" || exit 1
printf 'ZUV_A=1\nZUV_X\n' >.env
"$ZUV" version >/dev/null
check "version ignores a broken .env" $?
expect "serve reads the broken .env" 1 '^zuv: \.env: line 2: want NAME=value$' -- serve

mkdir "$work/init" && cd "$work/init" || exit 1
out=$("$ZUV" init --hostname 192.0.2.9 2>&1)
check "init succeeds" $?
grep -q '^Wrote .env, config.yaml, and tenant.yaml.$' <<<"$out" &&
  grep -q '^  4. ./zuv config sync tenant.yaml$' <<<"$out"
check "init closing text" $?
[ "$(stat -c %a .env)" = 600 ] && [ "$(stat -c %a config.yaml)" = 644 ] &&
  [ "$(stat -c %a tenant.yaml)" = 644 ]
check "init modes" $?
key=$(sed -n 's/^ZUV_MASTER_KEY=//p' .env)
token=$(sed -n 's/^ZUV_BOOTSTRAP_TOKEN=//p' .env)
[ ${#key} = 44 ] && [ ${#token} = 43 ]
check "init secrets" $?
grep -q '^hostname: "192.0.2.9"$' config.yaml
check "init hostname" $?
expect "init again" 1 '^zuv: \.env, config\.yaml, tenant\.yaml already exist; pass --force' -- init
mkdir data && : >data/zuv.db
expect "init with a database" 1 '^zuv: a zuv database exists in data; delete the data folder' -- init --force
[ "$(sed -n 's/^ZUV_MASTER_KEY=//p' .env)" = "$key" ]
check "the master key stays" $?
expect "init bad hostname" 2 '^zuv: --hostname must be a DNS name' -- init --hostname 'a_b'

echo "$pass passed, $fail failed"
[ "$fail" = 0 ]
