#!/usr/bin/python3
"""REGISTERs over persistent TLS connections, for bench/zuv_e2e_load.sh (SIPp has no TLS, and
SIPp over socat gives a TLS connection per SIPp socket but loses its calls once it spreads
them over the sockets it has).

  tls_register_load.py HOST PORT CONNS RATE COUNT PREFIX [CHECK [PROCS]]

Opens CONNS TLS connections to HOST:PORT (certificates not checked), then sends COUNT
REGISTERs at RATE per second, spread round-robin over the connections, each for a fresh AOR
(PREFIX-N) with its own VoIP token. A REGISTER succeeds when its 200 arrives within 10 s;
with CHECK=1 the 200 must also carry the gateway's Feature-Caps. Prints "ready" once every
connection is open, then "ok N failed M" at the end. With PROCS (1) above 1 the work is
split over that many processes (connections, rate and count each divided among them; one
process tops out at about 5,000 REGISTERs a second), which start sending together. Loopback
only: HOST must be an IP literal of 127.0.0.0/8.
"""
import asyncio
import ipaddress
import os
import re
import signal
import ssl
import sys
import time

host, port, conns, rate, count, prefix = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), \
    float(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
check = len(sys.argv) > 7 and sys.argv[7] == "1"
procs = int(sys.argv[8]) if len(sys.argv) > 8 else 1
if not ipaddress.ip_address(host) in ipaddress.ip_network("127.0.0.0/8"):
    sys.exit("loopback only")
go = None  # the pipe a worker process waits on before it sends

ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE

pending = {}  # Call-ID -> future
ok = failed = 0
CALLID = re.compile(rb"\r\n(?:Call-ID|i)\s*:\s*([^\r\n]+)", re.I)
CLEN = re.compile(rb"\r\n(?:Content-Length|l)\s*:\s*(\d+)", re.I)


def register(n, lhost, lport):
    aor = "sip:%s-%d@127.0.0.1" % (prefix, n)
    return ("REGISTER sip:127.0.0.1 SIP/2.0\r\n"
            "Via: SIP/2.0/TLS %s:%d;branch=z9hG4bK-%s-%d;rport\r\n"
            "Max-Forwards: 70\r\n"
            "From: <%s>;tag=%s-%d\r\n"
            "To: <%s>\r\n"
            "Call-ID: %s-%d@127.0.0.1\r\n"
            "CSeq: 1 REGISTER\r\n"
            "Contact: <sip:%s-%d@%s:%d;transport=tls;pn-provider=apns;pn-prid=voip-%s-%d;"
            "pn-param=TEAM.com.example.app.voip>\r\n"
            "Expires: 3600\r\n"
            "Content-Length: 0\r\n\r\n" %
            (lhost, lport, prefix, n, aor, prefix, n, aor, prefix, n, prefix, n, lhost, lport,
             prefix, n)).encode()


async def reader(r):
    buf = b""
    while True:
        data = await r.read(65536)
        if not data:
            return
        buf += data
        while True:
            end = buf.find(b"\r\n\r\n")
            if end < 0:
                break
            head = buf[:end + 2]
            m = CLEN.search(head)
            total = end + 4 + (int(m.group(1)) if m else 0)
            if len(buf) < total:
                break
            msg, buf = buf[:total], buf[total:]
            if not msg.startswith(b"SIP/2.0 "):
                continue
            code = int(msg[8:11])
            if code < 200:
                continue
            m = CALLID.search(msg)
            fut = pending.pop(m.group(1).strip(), None) if m else None
            if fut and not fut.done():
                good = code == 200 and (not check or b"Feature-Caps" in msg)
                fut.set_result(good)


async def one(w, n, lhost, lport):
    global ok, failed
    fut = asyncio.get_running_loop().create_future()
    pending[("%s-%d@127.0.0.1" % (prefix, n)).encode()] = fut
    w.write(register(n, lhost, lport))
    try:
        good = await asyncio.wait_for(fut, 10)
    except asyncio.TimeoutError:
        good = False
        pending.pop(("%s-%d@127.0.0.1" % (prefix, n)).encode(), None)
    if good:
        ok += 1
    else:
        failed += 1


async def main():
    links = []
    for _ in range(conns):
        r, w = await asyncio.open_connection(host, port, ssl=ctx)
        lh, lp = w.get_extra_info("sockname")[:2]
        links.append((r, w, lh, lp))
        asyncio.ensure_future(reader(r))
    print("ready", flush=True)
    if go is not None:
        await asyncio.get_running_loop().run_in_executor(None, os.read, go, 1)
    tasks = []
    start = time.monotonic()
    for n in range(count):
        due = start + n / rate
        delay = due - time.monotonic()
        if delay > 0:
            await asyncio.sleep(delay)
        _, w, lh, lp = links[n % conns]
        tasks.append(asyncio.ensure_future(one(w, n, lh, lp)))
    await asyncio.gather(*tasks)
    print("ok %d failed %d" % (ok, failed), flush=True)
    for _, w, _, _ in links:
        w.close()


def split():
    """Forks PROCS workers, each with its share and AORs of its own; sums their counts."""
    global conns, rate, count, prefix, go
    workers, pids = [], []
    # A timeout's TERM ends the workers too.
    signal.signal(signal.SIGTERM, lambda *_: ([os.kill(p, signal.SIGTERM) for p in pids],
                                              os._exit(1)))
    for i in range(procs):
        out_r, out_w = os.pipe()
        go_r, go_w = os.pipe()
        share = count // procs + (1 if i < count % procs else 0)
        pid = os.fork()
        if pid == 0:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            os.dup2(out_w, 1)
            conns, rate, count = max(1, conns // procs), rate / procs, share
            prefix, go = "%s.%d" % (prefix, i), go_r
            asyncio.run(main())
            os._exit(0)
        pids.append(pid)
        os.close(out_w)
        workers.append((os.fdopen(out_r), go_w))
    for out, _ in workers:
        line = out.readline()
        if line.strip() != "ready":
            sys.exit("a worker failed: " + line)
    print("ready", flush=True)
    for _, g in workers:
        os.write(g, b"g")
    total_ok = total_failed = 0
    for out, _ in workers:
        for line in out:
            m = re.match(r"ok (\d+) failed (\d+)", line)
            if m:
                total_ok += int(m.group(1))
                total_failed += int(m.group(2))
    for _ in workers:
        os.wait()
    print("ok %d failed %d" % (total_ok, total_failed), flush=True)


if procs > 1:
    split()
else:
    asyncio.run(main())
