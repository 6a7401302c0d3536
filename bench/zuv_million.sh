#!/usr/bin/env bash
# `zuv serve` holding a million bindings: the time from its start to "zuv ready", its resident
# memory, and the CPU it spends over IDLE seconds (60) with nothing due, read from /proc.
#
# The gateway is set up as tests/serve/e2e.sh sets it up (Kamailio on loopback as the PBX, a
# tenant with an iOS app and a passthrough upstream, made through the admin API) and stopped;
# then BINDINGS rows (1,000,000) go straight into its SQLite file with the schema it made, in
# one transaction: passthrough bindings of the upstream, each with its own AOR, registered
# now for an hour (MODE=managed: managed bindings of one user of a managed upstream, per user,
# so one registration at the PBX, at 127.0.0.2, where no PBX answers). Then the gateway
# starts again on that file.
#
#   cmake --build build/release --target zuv
#   bench/zuv_million.sh build/release/cmd/zuv/zuv            # passthrough
#   MODE=managed bench/zuv_million.sh build/release/cmd/zuv/zuv
#
# ROUNDS (1) starts the gateway that many times on the same rows; with ALT set to another
# zuv binary, each round starts ALT too, right after, so that two builds are measured one
# after the other on one machine state (the rows are written once).
#
# Everything talks to 127.0.0.1 only; what the run starts is stopped by its pid at the end.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
ZUVBIN=${1:?usage: zuv_million.sh path/to/zuv}
BINDINGS=${BINDINGS:-1000000}
ROUNDS=${ROUNDS:-1}
ALT=${ALT:-}
IDLE=${IDLE:-60}
MODE=${MODE:-passthrough}

# shellcheck source=tests/serve/lib.sh
. "$ROOT/tests/serve/lib.sh"
serve_init "$ZUVBIN" "$ROOT/zuv/upstream/testdata/kamailio.cfg"
start_pbx 2
start_provider
gw_env "ZUV_REGISTER_RATE_PER_IP=0"
start_gw
start_socat
provision
if [ "$MODE" = managed ]; then
  out=$(api POST /api/v1/upstreams "{\"name\":\"managed\",\"host\":\"127.0.0.2\",\"port\":$KAM,\
\"transport\":\"udp\",\"mode\":\"managed\",\"user_source\":\"zuv\",\"app_auth\":\"digest\",\
\"managed_registration\":\"per_user\"}")
  [ "$(tail -n1 <<<"$out")" = 201 ] || die "create managed upstream: $out"
  MUP=$(sed -n 's/.*"id":"\([^"]*\)".*/\1/p' <<<"$out" | head -1)
  out=$(api POST "/api/v1/upstreams/$MUP/users" '{"username":"alice","password":"secret"}')
  [ "$(tail -n1 <<<"$out")" = 201 ] || die "create user: $out"
fi
stop_gw

db="$work/gw/data/zuv.db"
[ -f "$db" ] || die "no $db"
t0=$(date +%s.%N)
/usr/bin/python3 "$ROOT/bench/seed_bindings.py" "$db" "$BINDINGS" "$MODE" || die "the rows"
echo "rows: $BINDINGS $MODE written in $(echo "$(date +%s.%N) - $t0" | bc) s"

rss() { awk '/^VmRSS/ { print int($2 / 1024) }' "/proc/$GWPID/status"; }
hwm() { awk '/^VmHWM/ { print int($2 / 1024) }' "/proc/$GWPID/status"; }
tick=$(getconf CLK_TCK)
cpu() { awk '{ print $14 + $15 }' "/proc/$GWPID/stat"; }
measure() {
  local start ready hwm0 c0 c1 peak r
  start=$(date +%s.%N)
  start_gw
  ready=$(date +%s.%N)
  echo "$1: start to zuv ready: $(echo "$ready - $start" | bc) s (polled every 0.1 s)"
  sleep 3
  echo "$1: resident 3 s after ready: $(rss) MiB"
  hwm0=$(hwm)
  c0=$(cpu)
  peak=0
  for _ in $(seq "$IDLE"); do
    sleep 1
    r=$(rss)
    [ "$r" -gt "$peak" ] && peak=$r
  done
  c1=$(cpu)
  echo "$1: idle $IDLE s: $(echo "scale=3; ($c1 - $c0) / $tick / $IDLE" | bc) cores;" \
    "resident peak $peak MiB (high-water mark $hwm0 MiB before, $(hwm) MiB after)"
  stop_gw
}
main=$ZUV
for round in $(seq "$ROUNDS"); do
  ZUV=$main
  measure "round $round $(basename "$main")"
  if [ -n "$ALT" ]; then
    ZUV=$(realpath "$ALT")
    measure "round $round $(basename "$ALT")"
  fi
done
