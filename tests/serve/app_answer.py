"""The woken app: registers again over a new TLS connection, takes the held INVITE that comes
over it, answers 200, then takes the ACK and the PBX's BYE and answers that.

Usage: app_answer.py HOST:PORT (the gateway's app listener)
"""

import socket
import ssl
import sys

host, port = sys.argv[1].rsplit(":", 1)
raw = socket.create_connection((host, int(port)), timeout=15)
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
s = ctx.wrap_socket(raw)
me = "%s:%d" % s.getsockname()[:2]
buf = b""


def read_message():
    global buf
    while b"\r\n\r\n" not in buf:
        data = s.recv(65535)
        if not data:
            raise SystemExit("connection closed")
        buf += data
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.decode().split("\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() in ("content-length", "l"):
            length = int(value.strip())
    while len(rest) < length:
        rest += s.recv(65535)
    buf = rest[length:]
    return lines


def headers(lines, name):
    return [l for l in lines[1:] if l.split(":", 1)[0].strip().lower() == name.lower()]


def answer(req, extra=(), body=""):
    out = ["SIP/2.0 200 OK"]
    for name in ("Via", "Record-Route", "From"):
        out += headers(req, name)
    to = headers(req, "To")[0]
    out.append(to if ";tag=" in to else to + ";tag=app1")
    out += headers(req, "Call-ID") + headers(req, "CSeq") + list(extra)
    out.append("Content-Length: %d" % len(body))
    s.sendall(("\r\n".join(out) + "\r\n\r\n" + body).encode())


contact = ("<sip:alice@%s;transport=tls;pn-provider=apns;pn-prid=voip-token-1;"
           "pn-param=TEAM.com.example.app.voip>" % me)
s.sendall(("REGISTER sip:127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/TLS %s;branch=z9hG4bK-wake1;rport\r\n"
           "Max-Forwards: 70\r\nFrom: <sip:alice@127.0.0.1>;tag=w1\r\n"
           "To: <sip:alice@127.0.0.1>\r\nCall-ID: wake-1\r\nCSeq: 7 REGISTER\r\n"
           "Contact: %s\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n" % (me, contact)).encode())
reg = read_message()
if not reg[0].startswith("SIP/2.0 200"):
    raise SystemExit("REGISTER: " + reg[0])
inv = read_message()
if not inv[0].startswith("INVITE "):
    raise SystemExit("want the INVITE, got " + inv[0])
sdp = "v=0\r\no=alice 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4002 RTP/AVP 0\r\n"
answer(inv, ["Contact: <sip:alice@%s;transport=tls>" % me, "Content-Type: application/sdp"], sdp)
ack = read_message()
if not ack[0].startswith("ACK "):
    raise SystemExit("want the ACK, got " + ack[0])
bye = read_message()
if not bye[0].startswith("BYE "):
    raise SystemExit("want the BYE, got " + bye[0])
answer(bye)
print("answered and hung up")
