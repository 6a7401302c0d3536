#!/usr/bin/python3
"""Sends COUNT REGISTERs of USER at HOST at once on one TLS connection to the app listener, and
prints each answer's first line and its Retry-After, Warning and WWW-Authenticate headers, one
answer a line, in the order they arrive.

  burst.py PORT HOST USER COUNT CONTACT [EXPIRES]
"""
import socket
import ssl
import sys

port, host, user, count, contact = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(
    sys.argv[4]), sys.argv[5]
expires = sys.argv[6] if len(sys.argv) > 6 else "3600"
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=15))
local = "%s:%d" % sock.getsockname()[:2]
out = b""
for i in range(count):
    out += ("REGISTER sip:%s SIP/2.0\r\n"
            "Via: SIP/2.0/TLS %s;branch=z9hG4bK-burst-%d;rport\r\n"
            "Max-Forwards: 70\r\nFrom: <sip:%s@%s>;tag=b%d\r\nTo: <sip:%s@%s>\r\n"
            "Call-ID: burst-%d-%s\r\nCSeq: 1 REGISTER\r\nContact: %s\r\nExpires: %s\r\n"
            "Content-Length: 0\r\n\r\n" % (host, local, i, user, host, i, user, host, i, local,
                                           contact, expires)).encode()
sock.sendall(out)
data = b""
for _ in range(count):
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65535)
        if not chunk:
            sys.exit("connection closed")
        data += chunk
    head, data = data.split(b"\r\n\r\n", 1)
    lines = head.decode(errors="replace").split("\r\n")
    length = 0
    for l in lines[1:]:
        name = l.split(":", 1)[0].strip().lower()
        if name in ("content-length", "l"):
            length = int(l.split(":", 1)[1])
    while len(data) < length:
        data += sock.recv(65535)
    data = data[length:]
    keep = [l for l in lines[1:] if l.split(":", 1)[0].strip().lower() in
            ("retry-after", "warning", "www-authenticate")]
    print(" | ".join([lines[0]] + keep))
