#!/usr/bin/python3
"""An app over TLS that answers digest challenges itself (the gateway offers SHA-256 before MD5,
and SIPp only answers MD5 when it comes first): REGISTER, answer the MD5 challenge, expect 200.

  managed_app.py [options] PORT TOKEN TAG [EXPIRES]

TOKEN is the VoIP token (pn-prid), TAG the Contact's feature tag. Options:
  --user U, --host H, --password P   the account (lease-alice at 127.0.0.1, lease-secret)
  --bearer T     present the access token T instead of digest credentials
  --expect N     the final status wanted (200)
  --want TEXT    a text that the final answer must hold
  --own          the first challenge must be the gateway's own: SHA-256, then MD5, one nonce
  --bound N      after the registration, N more rounds on the same connection, each a
                 REGISTER and its answer with a wrong password: every answer must be a 401
"""
import argparse
import hashlib
import re
import socket
import ssl
import sys

ap = argparse.ArgumentParser()
ap.add_argument("--user", default="lease-alice")
ap.add_argument("--host", default="127.0.0.1")
ap.add_argument("--password", default="lease-secret")
ap.add_argument("--bearer")
ap.add_argument("--expect", type=int, default=200)
ap.add_argument("--want")
ap.add_argument("--own", action="store_true")
ap.add_argument("--bound", type=int, default=0)
ap.add_argument("port", type=int)
ap.add_argument("token")
ap.add_argument("tag")
ap.add_argument("expires", nargs="?", default="3600")
a = ap.parse_args()
user, host = a.user, a.host

ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", a.port), timeout=10))
local = "%s:%d" % sock.getsockname()[:2]
call_id = "managed-%s-%s" % (a.token, local.replace(":", "-"))
cseq = 0


def request(auth=""):
    global cseq
    cseq += 1
    contact = ("<sip:%s@%s;transport=tls;pn-provider=apns;pn-prid=%s;"
               "pn-param=TEAM.com.example.app.voip>;%s" % (user, local, a.token, a.tag))
    msg = ("REGISTER sip:%s SIP/2.0\r\n"
           "Via: SIP/2.0/TLS %s;branch=z9hG4bK-%s-%d;rport\r\n"
           "Max-Forwards: 70\r\n"
           "From: <sip:%s@%s>;tag=t%s\r\nTo: <sip:%s@%s>\r\n"
           "Call-ID: %s\r\nCSeq: %d REGISTER\r\n"
           "Contact: %s\r\nExpires: %s\r\n%s"
           "Content-Length: 0\r\n\r\n") % (host, local, a.token, cseq, user, host, a.token, user,
                                            host, call_id, cseq, contact, a.expires, auth)
    sock.sendall(msg.encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65535)
        if not chunk:
            sys.exit("connection closed")
        data += chunk
    return data.decode(errors="replace")


def status(res):
    return int(res.split(" ", 2)[1])


def digest(res, password):
    """The Authorization header answering the MD5 challenge of res."""
    md5 = [l for l in res.splitlines() if l.lower().startswith("www-authenticate: digest")
           and ("algorithm=MD5" in l or "algorithm=" not in l)]
    if not md5:
        sys.exit("no MD5 challenge in: " + res)
    params = dict(re.findall(r'(\w+)="?([^",]*)"?', md5[0].split(":", 1)[1]))
    realm, nonce = params["realm"], params["nonce"]
    uri = "sip:" + host
    ha1 = hashlib.md5(("%s:%s:%s" % (user, realm, password)).encode()).hexdigest()
    ha2 = hashlib.md5(("REGISTER:%s" % uri).encode()).hexdigest()
    nc, cnonce = "00000001", "c0ffee"
    if "qop" in params:
        response = hashlib.md5(("%s:%s:%s:%s:auth:%s" % (ha1, nonce, nc, cnonce, ha2)).encode())
        extra = ', qop=auth, nc=%s, cnonce="%s"' % (nc, cnonce)
    else:
        response = hashlib.md5(("%s:%s:%s" % (ha1, nonce, ha2)).encode())
        extra = ""
    return ('Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", '
            'response="%s", algorithm=MD5%s\r\n') % (user, realm, nonce, uri,
                                                     response.hexdigest(), extra)


if a.bearer:
    res = request("Authorization: Bearer %s\r\n" % a.bearer)
else:
    res = request()
    if status(res) != 401:
        sys.exit("want 401, got: " + res.splitlines()[0])
    if a.own:
        got = [(re.search(r"algorithm=([\w-]+)", l).group(1),
                re.search(r'nonce="([^"]*)"', l).group(1))
               for l in res.splitlines() if l.lower().startswith("www-authenticate: digest")]
        if [g[0] for g in got] != ["SHA-256", "MD5"] or got[0][1] != got[1][1]:
            sys.exit("want SHA-256 then MD5 with one nonce, got: " + res)
    res = request(digest(res, a.password))
if status(res) != a.expect:
    sys.exit("want %d, got: %s" % (a.expect, res))
if a.want and a.want not in res:
    sys.exit("want %r in: %s" % (a.want, res))
for i in range(a.bound):
    res = request()
    if status(res) == 401:
        res = request(digest(res, "not-the-secret"))
    if status(res) != 401:
        sys.exit("bound flow, round %d: want 401, got: %s" % (i + 1, res.splitlines()[0]))
print(res)
