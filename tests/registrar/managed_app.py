#!/usr/bin/python3
"""An app of a managed upstream over TLS: REGISTER, answer the gateway's MD5 challenge (it
offers SHA-256 first, which SIPp cannot answer), expect 200.

  managed_app.py PORT TOKEN TAG [EXPIRES]
"""
import hashlib
import re
import socket
import ssl
import sys

port, token, tag = int(sys.argv[1]), sys.argv[2], sys.argv[3]
expires = sys.argv[4] if len(sys.argv) > 4 else "3600"
user, password, host = "lease-alice", "lease-secret", "127.0.0.1"

ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
sock = ctx.wrap_socket(socket.create_connection((host, port), timeout=10))
local = "%s:%d" % sock.getsockname()[:2]
call_id = "managed-%s-%s" % (token, local.replace(":", "-"))


def request(cseq, auth=""):
    contact = ("<sip:%s@%s;transport=tls;pn-provider=apns;pn-prid=%s;"
               "pn-param=TEAM.com.example.app.voip>;%s" % (user, local, token, tag))
    msg = ("REGISTER sip:%s SIP/2.0\r\n"
           "Via: SIP/2.0/TLS %s;branch=z9hG4bK-%s-%d;rport\r\n"
           "Max-Forwards: 70\r\n"
           "From: <sip:%s@%s>;tag=t%s\r\nTo: <sip:%s@%s>\r\n"
           "Call-ID: %s\r\nCSeq: %d REGISTER\r\n"
           "Contact: %s\r\nExpires: %s\r\n%s"
           "Content-Length: 0\r\n\r\n") % (host, local, token, cseq, user, host, token, user,
                                            host, call_id, cseq, contact, expires, auth)
    sock.sendall(msg.encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65535)
        if not chunk:
            sys.exit("connection closed")
        data += chunk
    return data.decode(errors="replace")


res = request(1)
if not res.startswith("SIP/2.0 401"):
    sys.exit("want 401, got: " + res.splitlines()[0])
md5 = [l for l in res.splitlines()
       if l.lower().startswith("www-authenticate:") and "algorithm=MD5" in l]
if not md5:
    sys.exit("no MD5 challenge in: " + res)
params = dict(re.findall(r'(\w+)="?([^",]*)"?', md5[0].split(":", 1)[1]))
realm, nonce = params["realm"], params["nonce"]
uri = "sip:" + host
ha1 = hashlib.md5(("%s:%s:%s" % (user, realm, password)).encode()).hexdigest()
ha2 = hashlib.md5(("REGISTER:%s" % uri).encode()).hexdigest()
nc, cnonce = "00000001", "c0ffee"
qop = "auth" if "qop" in params else ""
if qop:
    response = hashlib.md5(("%s:%s:%s:%s:%s:%s" % (ha1, nonce, nc, cnonce, qop, ha2)).encode()).hexdigest()
    extra = ', qop=auth, nc=%s, cnonce="%s"' % (nc, cnonce)
else:
    response = hashlib.md5(("%s:%s:%s" % (ha1, nonce, ha2)).encode()).hexdigest()
    extra = ""
auth = ('Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", '
        'response="%s", algorithm=MD5%s\r\n') % (user, realm, nonce, uri, response, extra)
res = request(2, auth)
if not res.startswith("SIP/2.0 200"):
    sys.exit("want 200, got: " + res)
print(res)
