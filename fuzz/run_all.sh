#!/usr/bin/env bash
# Runs every fuzz target of the fuzzer tree (make fuzz) until it has had SECS seconds (300) of
# CPU, JOBS (2) at a time, each on a scratch copy of its seed corpus (fuzz/corpus/<target>/),
# and prints per target its wall and CPU seconds, its runs and its findings. On a busy machine
# a fuzzer gets a fraction of a core, so a target runs in rounds of libFuzzer's wall-clock
# limit, on the corpus its earlier rounds grew, until its CPU time reaches SECS. A finding
# (crash-, leak-, timeout-, oom- file) is kept in OUT/<target>/; minimise it (<target>
# -minimize_crash=1 -runs=10000 FILE), mend the fault and add the input to
# fuzz/corpus/<target>/ as a regression input of the replay test.
#
#   fuzz/run_all.sh [build/fuzz]
#
# Environment: SECS (300), JOBS (2), TARGETS (the names without _fuzz; all by default), OUT
# (kept findings, corpora and logs; a new temporary folder by default, and a target's corpus
# there is reused), KEEP_GOING (1: fork mode that goes on after a finding, for a target whose
# known finding is being mended elsewhere).
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TREE=$(realpath "${1:-$ROOT/build/fuzz}")
SECS=${SECS:-300}
JOBS=${JOBS:-2}
OUT=${OUT:-$(mktemp -d)}
ALL="sip_datagram sip_stream sipcore digest pn bearer snapshot flag dotenv yaml cli_export api_body"
TARGETS=${TARGETS:-$ALL}
mkdir -p "$OUT"

findings() { find "$1" -maxdepth 1 -regex '.*/\(crash\|leak\|timeout\|oom\)-.*' | wc -l; }

run_one() {
  local t=$1 bin dir start cpu=0 runs=0 round=0 left used n
  bin="$TREE/fuzz/${t}_fuzz"
  [ -x "$bin" ] || { echo "$t: no binary $bin" >&2; return; }
  dir="$OUT/$t"
  mkdir -p "$dir/corpus"
  cp -r "$ROOT/fuzz/corpus/$t/." "$dir/corpus/"
  local extra=()
  [ "${KEEP_GOING:-}" = 1 ] && extra=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  start=$(date +%s)
  # another round while CPU time is short and no finding stopped the fuzzer
  more() { [ "$cpu" -lt "$SECS" ] && { [ "${KEEP_GOING:-}" = 1 ] || [ "$(findings "$dir")" = 0 ]; }; }
  while more; do
    round=$((round + 1))
    left=$((SECS - cpu))
    [ "$left" -lt 60 ] && left=60
    # user and system seconds of the round, from bash's time of the subshell (no exec in it:
    # bash would run the fuzzer in place of the shell that reports the time)
    used=$( { TIMEFORMAT='%U %S'; time (cd "$dir" && "$bin" -max_total_time="$left" \
      -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$dir/" -print_final_stats=1 \
      "${extra[@]}" corpus >"$dir/log.$round" 2>&1); } 2>&1)
    cpu=$(awk -v c="$cpu" -v u="$used" 'BEGIN { split(u, a, " "); printf "%d", c + a[1] + a[2] }')
    n=$(sed -n 's/^stat::number_of_executed_units: *//p; s/^#\([0-9]*\).*DONE.*/\1/p' \
      "$dir/log.$round" | tail -n1)
    runs=$((runs + ${n:-0}))
  done
  printf '%-13s wall %5ds  cpu %4ds  rounds %d  runs %10d  findings %d\n' "$t" \
    $(($(date +%s) - start)) "$cpu" "$round" "$runs" "$(findings "$dir")"
}

running=0
for t in $TARGETS; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait
echo "findings, corpora and logs: $OUT"
