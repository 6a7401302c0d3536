#!/bin/sh
# What a completed non-INVITE server transaction costs: tests/lumek_ua answers N OPTIONS over
# UDP with 200, each from a new branch, faster than Timer J (32 s) lets them go; the growth of
# the process's anonymous memory over N is the cost of one transaction in its Completed state
# (request, response, timers, table entry, allocator overhead). Build the user agent in a
# Release tree first:
#
#   bench/lumek_tx_memory.sh build/release/lumek/lumek_testua [N] [rate]
set -eu
UA=${1:?usage: lumek_tx_memory.sh lumek_testua [N] [rate]}
N=${2:-20000}
RATE=${3:-4000}
WORK=$(mktemp -d)
UAPID=""
trap '[ -n "$UAPID" ] && kill "$UAPID" 2>/dev/null; rm -rf "$WORK"' EXIT INT TERM
port() {
  /usr/bin/python3 -c 'import socket
s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
anon() { awk '/^RssAnon:/ { print $2 }' /proc/$UAPID/status; }  # kB
cat >"$WORK/options.xml" <<'XML'
<?xml version="1.0" encoding="ISO-8859-1" ?>
<!DOCTYPE scenario SYSTEM "sipp.dtd">
<scenario name="options answered 200">
  <send>
    <![CDATA[
      OPTIONS sip:[service]@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:[service]@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 OPTIONS
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <recv response="200"/>
</scenario>
XML
P=$(port)
"$UA" -udp 127.0.0.1:$P -threads 2 >"$WORK/ua.out" 2>&1 &
UAPID=$!
sleep 0.5
# A first round that ends before the measurement warms the allocator and the tables.
sipp -sf "$WORK/options.xml" -m 2000 -r 2000 -s bob 127.0.0.1:$P -i 127.0.0.1 -p "$(port)" \
  -nostdin -timeout 30 >/dev/null 2>&1 || true
sleep 34  # Timer J lets the warm-up's transactions go
a0=$(anon)
sipp -sf "$WORK/options.xml" -m "$N" -r "$RATE" -l "$N" -s bob 127.0.0.1:$P -i 127.0.0.1 \
  -p "$(port)" -nostdin -timeout 60 -trace_stat -stf "$WORK/s.csv" >/dev/null 2>&1 || true
a1=$(anon)
ok=$(awk -F';' 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == "SuccessfulCall(C)") c = i; next }
  { v = $c } END { print v + 0 }' "$WORK/s.csv")
awk -v a0="$a0" -v a1="$a1" -v n="$N" -v ok="$ok" 'BEGIN {
  printf "%d OPTIONS answered (%d sent): anonymous memory %d kB -> %d kB, %.0f bytes per live transaction\n",
    ok, n, a0, a1, (a1 - a0) * 1024 / n }'
