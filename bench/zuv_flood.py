#!/usr/bin/python3
"""Peers for bench/zuv_pbx_flood.sh, on loopback only, each bounded in count and time.

  register HOST PORT SECS EVERY_MS OUT   an app that REGISTERs over one TLS connection every
                                         EVERY_MS ms for SECS s; writes each answer's latency
                                         in ms to OUT, one a line ("-1 STATUS" for another
                                         answer, "-1 no-answer" for none within 5 s);
                                         a sixth argument N puts N parameters on its Via, a
                                         seventh stops after that many REGISTERs
  flood KIND HOST PORT RATE SECS N       datagrams toward HOST:PORT from the N sources
                                         127.0.0.2 ... at RATE a second for SECS s: KIND is
                                         invite, options (fresh transactions each) or garbage
  branches HOST PORT N SIZE              N INVITEs with SIZE-byte Via branches over one TCP
                                         connection from 127.0.0.1, answers read and dropped
  params HOST PORT N REPEAT              REPEAT INVITEs over one TCP connection from 127.0.0.1
                                         whose top Via has N parameters; waits for each final
                                         answer
"""
import os
import socket
import ssl
import sys
import time


def register(host, port, secs, every_ms, out, via_params=0, count=0):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    raw = socket.create_connection((host, int(port)), 5)
    s = ctx.wrap_socket(raw)
    s.settimeout(5)
    lhost, lport = s.getsockname()[:2]
    extra = "".join(f";p{i}=v" for i in range(int(via_params)))
    # A Call-ID of each run's own: the PBX refuses a CSeq below one it saw for the Call-ID.
    call_id = f"bench-register-{os.getpid()}-{time.time_ns()}"
    lat = []
    debug = os.environ.get("FLOOD_DEBUG")
    end = time.monotonic() + float(secs)
    n = 0
    buf = b""
    while time.monotonic() < end and not (int(count) and n >= int(count)):
        n += 1
        msg = (
            f"REGISTER sip:{host} SIP/2.0\r\n"
            f"Via: SIP/2.0/TLS {lhost}:{lport};branch=z9hG4bK-reg-{n};rport{extra}\r\n"
            "Max-Forwards: 70\r\n"
            f"From: <sip:bench@{host}>;tag=bench{n}\r\n"
            f"To: <sip:bench@{host}>\r\n"
            f"Call-ID: {call_id}\r\n"
            f"CSeq: {n} REGISTER\r\n"
            f"Contact: <sip:bench@{lhost}:{lport};transport=tls;pn-provider=apns;"
            "pn-prid=voip-bench-token;pn-param=TEAM.com.example.app.voip>\r\n"
            "Expires: 3600\r\nContent-Length: 0\r\n\r\n"
        )
        t0 = time.monotonic()
        s.sendall(msg.encode())
        got = None
        try:
            while got is None:
                while b"\r\n\r\n" not in buf:
                    chunk = s.recv(65536)
                    if not chunk:
                        raise OSError("closed")
                    buf += chunk
                head, buf = buf.split(b"\r\n\r\n", 1)
                status = head.split(b" ", 2)[1]
                if status.startswith(b"1"):
                    continue
                got = status
                if got != b"200" and debug:
                    sys.stderr.write(head.decode(errors="replace") + "\n\n")
        except (OSError, socket.timeout):
            lat.append("-1 no-answer")
            break
        ms = (time.monotonic() - t0) * 1000
        if debug and ms > 100:
            sys.stderr.write(f"slow: CSeq {n} {ms:.0f} ms, sent at {time.time() - ms / 1000:.3f}\n")
        if got == b"200":
            lat.append(f"{ms:.3f}")
        else:
            lat.append(f"-1 {got.decode(errors='replace')} {ms:.0f}ms")
        time.sleep(max(0, every_ms / 1000 - (time.monotonic() - t0)))
    with open(out, "w") as f:
        f.write("\n".join(lat) + "\n")


def invite(src, sport, dst, n, method="INVITE", branch=None, extra_via=""):
    branch = branch or f"z9hG4bK-f{n}"
    return (
        f"{method} sip:bob@{dst};ft=nobody SIP/2.0\r\n"
        f"Via: SIP/2.0/UDP {src}:{sport};branch={branch}{extra_via}\r\n"
        "Max-Forwards: 70\r\n"
        f"From: <sip:flood@{src}>;tag=f{n}\r\n"
        f"To: <sip:bob@{dst}>\r\n"
        f"Call-ID: flood-{n}@{src}\r\n"
        f"CSeq: 1 {method}\r\n"
        "Content-Length: 0\r\n\r\n"
    )


def flood(kind, host, port, rate, secs, nsrc):
    rate, secs, nsrc = int(rate), float(secs), int(nsrc)
    socks = []
    for i in range(nsrc):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((f"127.0.0.{2 + i}", 0))
        s.setblocking(False)
        socks.append(s)
    dst = (host, int(port))
    method = "OPTIONS" if kind == "options" else "INVITE"
    sent = 0
    t0 = time.monotonic()
    end = t0 + secs
    tick = 0.005
    while True:
        now = time.monotonic()
        if now >= end:
            break
        due = int((now - t0) * rate)
        while sent < due:
            s = socks[sent % nsrc]
            if kind == "garbage":
                pkt = b"\x16\x03\x01 garbage %d \x00\xff not a SIP message" % sent
            else:
                src, sport = s.getsockname()
                pkt = invite(src, sport, host, sent, method).encode()
            try:
                s.sendto(pkt, dst)
            except BlockingIOError:
                pass
            sent += 1
            # Answers (stateless 403s) are read and dropped so the sockets never fill.
            if sent % 64 == 0:
                for r in socks:
                    try:
                        while True:
                            r.recv(65536)
                    except BlockingIOError:
                        pass
        time.sleep(tick)
    print(f"sent {sent} in {time.monotonic() - t0:.1f}s")


def branches(host, port, n, size):
    n, size = int(n), int(size)
    s = socket.create_connection((host, int(port)), 5, source_address=("127.0.0.1", 0))
    s.setblocking(False)
    src, sport = s.getsockname()
    for i in range(n):
        msg = invite(src, sport, host, i, branch="z9hG4bK-" + ("%08d" % i) + "x" * size)
        msg = msg.replace("SIP/2.0/UDP", "SIP/2.0/TCP")
        data = msg.encode()
        while data:
            try:
                k = s.send(data)
                data = data[k:]
            except BlockingIOError:
                time.sleep(0.001)
            try:
                while s.recv(1 << 20):
                    pass
            except BlockingIOError:
                pass
    time.sleep(1)
    s.close()


def params(host, port, n, repeat):
    # Over TCP: a request whose Via has 8,000 parameters (63 KB), and its answer that repeats
    # them, do not fit in a datagram.
    n, repeat = int(n), int(repeat)
    s = socket.create_connection((host, int(port)), 5, source_address=("127.0.0.1", 0))
    s.settimeout(5)
    src, sport = s.getsockname()
    extra = "".join(f";p{i}=v" for i in range(n))
    buf = b""
    for r in range(repeat):
        msg = invite(src, sport, host, f"p{n}-{r}", extra_via=extra)
        s.sendall(msg.replace("SIP/2.0/UDP", "SIP/2.0/TCP").encode())
        while True:
            try:
                while b"\r\n\r\n" not in buf:
                    chunk = s.recv(1 << 17)
                    if not chunk:
                        raise OSError("closed")
                    buf += chunk
            except OSError:
                print("no answer", file=sys.stderr)
                return
            head, buf = buf.split(b"\r\n\r\n", 1)
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    body = int(line.split(b":", 1)[1])
                    while len(buf) < body:
                        buf += s.recv(1 << 17)
                    buf = buf[body:]
            if not head.split(b" ", 2)[1].startswith(b"1"):
                break
    s.close()


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "register":
        register(args[0], args[1], float(args[2]), float(args[3]), args[4], *args[5:])
    elif cmd == "flood":
        flood(*args)
    elif cmd == "branches":
        branches(*args)
    elif cmd == "params":
        params(*args)
    else:
        sys.exit(__doc__)
