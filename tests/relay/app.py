#!/usr/bin/python3
"""The app side of the router's black-box run: devices over TLS to the gateway's app listener,
one scripted behaviour per case. Each case prints "READY" once its devices are registered and
exits non-zero with the reason when the gateway does something else than expected.

  app.py PORT WORK CASE [ARGS...]

PORT is the gateway's app listener, WORK the run's folder (the fake provider's push file and the
go-files that the run script touches to move a case on).
"""
import hashlib
import os
import re
import socket
import ssl
import sys
import time

HOST = "127.0.0.1"
SDP = ("v=0\r\no=app 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
       "m=audio 4002 RTP/AVP 0\r\n")
COMPACT = {"v": "via", "f": "from", "t": "to", "i": "call-id", "m": "contact", "l": "content-length",
           "c": "content-type", "r": "refer-to", "k": "supported"}
port, work, case = int(sys.argv[1]), sys.argv[2], sys.argv[3]
args = sys.argv[4:]


def fail(why):
    print("FAIL: " + why, flush=True)
    sys.exit(1)


def say(what):
    print(what, flush=True)


class Msg:
    def __init__(self, head, body):
        lines = head.split("\r\n")
        self.start = lines[0]
        self.headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers.append((name.strip(), value.strip()))
        self.body = body
        parts = self.start.split(" ", 2)
        self.is_response = parts[0] == "SIP/2.0"
        self.status = int(parts[1]) if self.is_response else 0
        self.method = "" if self.is_response else parts[0]
        self.uri = "" if self.is_response else parts[1]

    def all(self, name):
        name = name.lower()
        return [v for n, v in self.headers if COMPACT.get(n.lower(), n.lower()) == name]

    def one(self, name):
        v = self.all(name)
        return v[0] if v else ""

    def cseq(self):
        n, _, m = self.one("CSeq").partition(" ")
        return int(n), m.strip()

    def raw(self):
        return "\n".join([self.start] + ["%s: %s" % h for h in self.headers])


def tag_of(value):
    m = re.search(r";\s*tag=([^;>\s]+)", value)
    return m.group(1) if m else ""


def uri_of(value):
    m = re.search(r"<([^>]*)>", value)
    return m.group(1) if m else value.split(";")[0].strip()


class Device:
    """One TLS connection to the gateway, optionally registered as a device."""

    n = 0

    def __init__(self, user, token, domain=HOST, instance=""):
        Device.n += 1
        self.domain, self.instance = domain, instance
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        self.s = ctx.wrap_socket(socket.create_connection((HOST, port), timeout=20))
        self.me = "%s:%d" % self.s.getsockname()[:2]
        self.buf = b""
        self.seq = 0
        self.tag = "%s-%d" % (user, Device.n)
        self.account(user, token)

    def account(self, user, token):
        """Speaks for this account of the app from now on (a connection may hold several)."""
        self.user, self.token = user, token
        # The gateway keeps the Contact without its push parameters.
        self.bare_uri = "sip:%s@%s;transport=tls" % (user, self.me)
        self.contact_uri = (self.bare_uri + ";pn-provider=apns;pn-prid=%s;"
                            "pn-param=TEAM.com.example.app.voip" % token)

    def send(self, text, body=""):
        head = "\r\n".join(line for line in text.strip("\n").split("\n")) + "\r\n"
        head += "Content-Length: %d\r\n\r\n" % len(body.encode())
        self.s.sendall(head.encode() + body.encode())

    def read(self, timeout=20):
        end = time.monotonic() + timeout
        while b"\r\n\r\n" not in self.buf:
            left = end - time.monotonic()
            if left <= 0:
                raise socket.timeout()
            self.s.settimeout(left)
            data = self.s.recv(65535)
            if not data:
                fail("%s: connection closed by the gateway" % self.user)
            self.buf += data
        head, rest = self.buf.split(b"\r\n\r\n", 1)
        msg = Msg(head.decode(errors="replace"), "")
        length = int(msg.one("Content-Length") or 0)
        while len(rest) < length:
            rest += self.s.recv(65535)
        msg.body = rest[:length].decode(errors="replace")
        self.buf = rest[length:]
        return msg

    def expect(self, what, timeout=20):
        """The next message that is `what` (a method, or a status code); a 100 is skipped unless
        asked for; anything else fails."""
        while True:
            try:
                msg = self.read(timeout)
            except socket.timeout:
                fail("%s: no %s within %ds" % (self.user, what, timeout))
            if isinstance(what, int):
                if msg.is_response and msg.status == what:
                    return msg
                if msg.is_response and msg.status == 100:
                    continue
            elif not msg.is_response and msg.method == what:
                return msg
            fail("%s: want %s, got:\n%s" % (self.user, what, msg.raw()))

    def quiet(self, seconds):
        """Nothing arrives for `seconds`."""
        try:
            msg = self.read(seconds)
        except socket.timeout:
            return
        fail("%s: want silence, got:\n%s" % (self.user, msg.raw()))

    def request(self, method, uri, extra="", cseq=None, to_tag="", call_id=None, body="",
                sent_by=None):
        """sent_by: the Via's host:port, without rport (as many apps write it); else the
        connection's own address with rport."""
        self.seq += 1
        branch = "z9hG4bK-%s-%d" % (self.tag, self.seq)
        cid = call_id or "%s-%d@app" % (self.tag, self.seq)
        via = "%s;branch=%s" % (sent_by, branch) if sent_by else "%s;branch=%s;rport" % (
            self.me, branch)
        text = ("%s %s SIP/2.0\nVia: SIP/2.0/TLS %s\nMax-Forwards: 70\n"
                "From: <sip:%s@%s>;tag=%s\nTo: <%s>%s\nCall-ID: %s\nCSeq: %d %s\n%s") % (
            method, uri, via, self.user, self.domain, self.tag, uri.split(";")[0],
            ";tag=" + to_tag if to_tag else "", cid, cseq or self.seq, method, extra)
        self.send(text, body)
        return branch, cid

    def in_dialog(self, method, ok, cseq):
        """A request in the dialog of the 2xx ok to this device's INVITE: to its Contact, along
        its Record-Routes reversed."""
        routes = "".join("Route: %s\n" % v for v in reversed(ok.all("Record-Route")))
        self.seq += 1
        self.send(("%s %s SIP/2.0\nVia: SIP/2.0/TLS %s;branch=z9hG4bK-%s-d%d;rport\n"
                   "Max-Forwards: 70\n%sFrom: <sip:%s@%s>;tag=%s\nTo: %s\nCall-ID: %s\n"
                   "CSeq: %d %s\n") % (
            method, uri_of(ok.one("Contact")), self.me, self.tag, self.seq, routes, self.user,
            self.domain, self.tag, ok.one("To"), ok.one("Call-ID"), cseq, method))

    def register(self, auth=""):
        contact = "<%s>%s" % (self.contact_uri, ";" + self.instance if self.instance else "")
        text = ("REGISTER sip:%s SIP/2.0\nVia: SIP/2.0/TLS %s;branch=z9hG4bK-%s-r%d;rport\n"
                "Max-Forwards: 70\nFrom: <sip:%s@%s>;tag=r%s\nTo: <sip:%s@%s>\n"
                "Call-ID: reg-%s@app\nCSeq: %d REGISTER\nContact: %s\nExpires: 3600\n%s") % (
            self.domain, self.me, self.tag, self.seq, self.user, self.domain, self.tag,
            self.user, self.domain, self.tag, self.seq + 1, contact, auth)
        self.seq += 1
        self.send(text)
        res = self.read()
        if res.status == 401 and not auth:
            return self.register(self.digest(res))
        if res.status != 200:
            fail("%s: REGISTER answered %s" % (self.user, res.start))

    def digest(self, res):
        md5 = [v for v in res.all("WWW-Authenticate") if "algorithm=MD5" in v]
        if not md5:
            fail("no MD5 challenge in:\n" + res.raw())
        p = dict(re.findall(r'(\w+)="?([^",]*)"?', md5[0].split(" ", 1)[1]))
        uri = "sip:" + self.domain
        ha1 = hashlib.md5(("%s:%s:lease-secret" % (self.user, p["realm"])).encode()).hexdigest()
        ha2 = hashlib.md5(("REGISTER:" + uri).encode()).hexdigest()
        resp = hashlib.md5(("%s:%s:00000001:c0ffee:auth:%s" % (ha1, p["nonce"], ha2)).encode())
        return ('Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", '
                'response="%s", algorithm=MD5, qop=auth, nc=00000001, cnonce="c0ffee"\n') % (
            self.user, p["realm"], p["nonce"], uri, resp.hexdigest())

    def answer(self, req, status, reason, tag=None, contact=True, body=""):
        out = ["SIP/2.0 %d %s" % (status, reason)]
        out += ["Via: " + v for v in req.all("Via")]
        out += ["Record-Route: " + v for v in req.all("Record-Route")]
        out += ["From: " + v for v in req.all("From")]
        to = req.one("To")
        if not tag_of(to) and tag:
            to += ";tag=" + tag
        out += ["To: " + to, "Call-ID: " + req.one("Call-ID"), "CSeq: " + req.one("CSeq")]
        if contact:
            out.append("Contact: <sip:%s@%s;transport=tls>" % (self.user, self.me))
        if body:
            out.append("Content-Type: application/sdp")
        self.send("\n".join(out), body)

    def close(self):
        self.s.close()


def pushes(token):
    try:
        with open(os.path.join(work, "provider.jsonl")) as f:
            return f.read().count('"path": "/3/device/%s"' % token)
    except FileNotFoundError:
        return 0


def wait_for(test, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if test():
            return
        time.sleep(0.05)
    fail("waited %ds for %s" % (seconds, what))


def go(name, seconds=60):
    """Waits until the run script touches WORK/go-NAME."""
    wait_for(lambda: os.path.exists(os.path.join(work, "go-" + name)), seconds, "go-" + name)


def own_routes(msg):
    return [v for v in msg.all("Record-Route") if "ft=" in v]


def registered():
    """The case's device (user and token are its first two arguments), registered."""
    a = Device(args[0], args[1])
    a.register()
    say("READY")
    return a


# ---- the cases ----

def case_answer():
    """An awake app rings and answers at once; then the dialog's in-dialog requests."""
    a = registered()
    inv = a.expect("INVITE")
    if len(own_routes(inv)) != 2:
        fail("want the gateway's two Record-Routes on the INVITE:\n" + inv.raw())
    a.answer(inv, 180, "Ringing", tag=a.tag)
    time.sleep(0.3)
    a.answer(inv, 200, "OK", tag=a.tag, body=SDP)
    a.expect("ACK")
    # A retransmission of the 200, as over UDP: the gateway forwards it to the PBX, whose ACK
    # comes again.
    a.answer(inv, 200, "OK", tag=a.tag, body=SDP)
    a.expect("ACK")
    # An in-dialog BYE from the app over a second connection: 403, and it never reaches the PBX.
    b = Device(a.user, a.token)
    routes = "".join("Route: %s\n" % v for v in inv.all("Record-Route"))
    b.request("BYE", uri_of(inv.one("Contact")), extra=routes, to_tag=tag_of(inv.one("From")),
              call_id=inv.one("Call-ID"), cseq=1)
    res = b.expect(403)
    b.close()
    say("FORBIDDEN %s" % res.start)
    # The PBX's BYE toward the gateway's own URI with the flow token: here with our Contact.
    bye = a.expect("BYE")
    if bye.uri != a.bare_uri:
        fail("the BYE's Request-URI is %s, want the Contact %s" % (bye.uri, a.bare_uri))
    if bye.all("Route"):
        fail("the gateway's Route was left on the BYE:\n" + bye.raw())
    a.answer(bye, 200, "OK", contact=False)
    a.quiet(0.3)
    a.close()
    say("CLOSED")


def case_wake():
    """The app's live connection stays silent: the call is pushed, the app registers on a new
    connection and answers the INVITE there."""
    a = registered()
    inv = a.expect("INVITE")
    t0 = time.monotonic()
    wait_for(lambda: pushes(a.token) > 0, 15, "the call push")
    time.sleep(max(0, 1 - (time.monotonic() - t0)))
    b = Device(a.user, a.token)
    b.register()
    again = b.expect("INVITE")
    if again.one("Call-ID") != inv.one("Call-ID"):
        fail("the new connection got another call:\n" + again.raw())
    b.answer(again, 180, "Ringing", tag=b.tag)
    b.answer(again, 200, "OK", tag=b.tag, body=SDP)
    b.expect("ACK")
    say("ANSWERED pushes=%d" % pushes(a.token))
    b.close()
    a.close()


def case_late():
    """The app answers after the gateway gave the PBX its 480: ACK and BYE come back."""
    a = registered()
    inv = a.expect("INVITE")
    go("late")
    a.answer(inv, 200, "OK", tag=a.tag, body=SDP)
    n, _ = inv.cseq()
    ack = a.expect("ACK")
    bye = a.expect("BYE")
    for req, want in ((ack, (n, "ACK")), (bye, (n + 1, "BYE"))):
        if req.cseq() != want:
            fail("want CSeq %d %s:\n%s" % (want + (req.raw(),)))
        if req.all("Route"):
            fail("want no Route toward the app:\n" + req.raw())
        if tag_of(req.one("To")) != a.tag or req.one("Call-ID") != inv.one("Call-ID"):
            fail("not in the answered dialog:\n" + req.raw())
    a.answer(bye, 200, "OK", contact=False)
    a.quiet(0.3)
    say("HUNG UP")


def case_fork():
    """Two devices of one managed user: A rings, B answers; then A 486 and B 480."""
    domain = args[0]
    a = Device("lease-alice", "fork-a", domain, "+sip.a")
    b = Device("lease-alice", "fork-b", domain, "+sip.b")
    a.register()
    b.register()
    say("READY")
    inv_a, inv_b = a.expect("INVITE"), b.expect("INVITE")
    b.answer(inv_b, 100, "Trying", contact=False)
    a.answer(inv_a, 180, "Ringing", tag=a.tag)
    time.sleep(0.3)
    b.answer(inv_b, 200, "OK", tag=b.tag, body=SDP)
    cancel = a.expect("CANCEL")
    want = 'SIP;cause=200;text="Call completed elsewhere"'
    if cancel.all("Reason") != [want]:
        fail("want the Reason %s on the CANCEL:\n%s" % (want, cancel.raw()))
    if cancel.all("Via") != inv_a.all("Via")[:1]:
        fail("want the INVITE's top Via alone on the CANCEL:\n%s\n%s" % (cancel.raw(), inv_a.raw()))
    a.answer(cancel, 200, "OK", contact=False)
    a.answer(inv_a, 487, "Request Terminated", tag=a.tag, contact=False)
    a.expect("ACK")
    b.expect("ACK")
    say("ANSWERED ELSEWHERE")
    inv_a, inv_b = a.expect("INVITE"), b.expect("INVITE")
    a.answer(inv_a, 486, "Busy Here", tag=a.tag, contact=False)
    b.answer(inv_b, 480, "Temporarily Unavailable", tag=b.tag, contact=False)
    a.expect("ACK")
    b.expect("ACK")
    say("REFUSED")


def case_message():
    """MESSAGE toward the PBX, the refusals of push parameters and sips, and OPTIONS to the
    gateway itself."""
    a = registered()
    _, cid = a.request("MESSAGE", "sip:bob@127.0.0.1", extra="Content-Type: text/plain\n",
                       body="hello")
    a.expect(200)
    say("RELAYED %s" % cid)
    a.request("MESSAGE", "sip:bob@127.0.0.1;pn-prid=x", body="x")
    res = a.expect(400)
    if res.start != "SIP/2.0 400 Push Parameters In Request-URI":
        fail("want the push-parameter refusal, got " + res.start)
    a.request("MESSAGE", "sips:bob@127.0.0.1", body="x")
    res = a.expect(480)
    want = '399 127.0.0.1 "sips requires a TLS upstream"'
    if res.all("Warning") != [want]:
        fail("want the Warning %s:\n%s" % (want, res.raw()))
    say("REFUSED")
    # OPTIONS to the gateway itself: over the registered connection 200 with its headers,
    # over a connection without a binding 403.
    own = "sip:%s:%d" % (HOST, port)
    a.request("OPTIONS", own)
    res = a.expect(200)
    want = [("Allow", "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, UPDATE, REFER, NOTIFY, MESSAGE, "
             "SUBSCRIBE, PUBLISH, PRACK"), ("Accept", "application/sdp"),
            ("Accept-Encoding", "identity"), ("Accept-Language", "en"), ("Supported", "")]
    got = [(n, v) for n, v in res.headers if n in dict(want)]
    if got != want:
        fail("want the gateway's own OPTIONS headers:\n" + res.raw())
    b = Device(a.user, a.token)
    b.request("OPTIONS", own)
    b.expect(403)
    say("OPTIONS")


def case_accounts():
    """Two accounts registered on one connection: a MESSAGE from the first, sent after the
    second registered, is the first account's; then one with a Route outside the upstream."""
    a = registered()
    first = (a.user, a.token)
    a.account(args[2], args[3])
    a.register()
    a.account(*first)
    _, cid = a.request("MESSAGE", "sip:bob@127.0.0.1", body="x")
    a.expect(200)
    say("RELAYED %s" % cid)
    # A Route to a host outside the upstream is dropped: the request still reaches the PBX. (The
    # gateway and the PBX share 127.0.0.1 here, and a URI of that host without a port is the
    # gateway's own, so this Request-URI names the PBX by another name.)
    _, cid = a.request("MESSAGE", "sip:bob@localhost", extra="Route: <sip:192.0.2.9:5070;lr>\n",
                       body="x")
    a.expect(200)
    say("ROUTED %s" % cid)


def case_rate():
    """Requests past the per-binding burst: 503 with Retry-After 1."""
    burst = int(args[2])
    a = registered()
    n = burst + 3
    for _ in range(n):
        a.request("MESSAGE", "sip:bob@127.0.0.1", body="x")
    got, finals = {}, 0
    while finals < n:
        try:
            res = a.read()
        except socket.timeout:
            fail("answers so far: %s" % {k: len(v) for k, v in got.items()})
        if res.status >= 200:
            finals += 1
            got.setdefault(res.status, []).append(res)
    ok, limited = len(got.get(200, [])), got.get(503, [])
    if ok < burst or not limited or ok + len(limited) != n:
        fail("want at least %d of 200 and then 503s, got %s" % (burst, {k: len(v) for k, v in got.items()}))
    for res in limited:
        if res.all("Retry-After") != ["1"]:
            fail("want Retry-After: 1 on the 503:\n" + res.raw())
    say("LIMITED %d of %d" % (len(limited), n))


def case_relay():
    """An app INVITE toward the PBX side, cancelled by the app after a 180."""
    far = args[2]
    a = registered()
    user = a.user
    uri = "sip:bob@%s" % far
    contact = "Contact: <sip:%s@%s;transport=tls>\nContent-Type: application/sdp\n" % (user, a.me)
    branch, cid = a.request("INVITE", uri, extra=contact, body=SDP)
    a.expect(180)
    n = a.seq
    text = ("CANCEL %s SIP/2.0\nVia: SIP/2.0/TLS %s;branch=%s;rport\nMax-Forwards: 70\n"
            "From: <sip:%s@%s>;tag=%s\nTo: <%s>\nCall-ID: %s\nCSeq: %d CANCEL\n"
            'Reason: SIP;cause=487;text="hung up by the app"\nReason: Q.850;cause=16\n') % (
        uri, a.me, branch, user, HOST, a.tag, uri, cid, n)
    a.send(text)
    got = {}
    while len(got) < 2:
        res = a.read()
        _, m = res.cseq()
        if res.status >= 200:
            got[m] = res
    if got["CANCEL"].status != 200 or got["INVITE"].status != 487:
        fail("want 200 to the CANCEL and 487 to the INVITE: %s" % {k: v.start for k, v in got.items()})
    res = got["INVITE"]
    a.send(("ACK %s SIP/2.0\nVia: SIP/2.0/TLS %s;branch=%s;rport\nMax-Forwards: 70\n"
            "From: <sip:%s@%s>;tag=%s\nTo: %s\nCall-ID: %s\nCSeq: %d ACK\n") % (
        uri, a.me, branch, user, HOST, a.tag, res.one("To"), cid, n))
    say("CANCELLED")


def call_out():
    """The case's device calls the far end (the case's third argument) on the PBX side, with a
    Via of port 5061 and no rport, as many apps write it: the gateway must answer it over its
    connection, not at that port. Gives the device and the INVITE's CSeq number."""
    a = registered()
    uri = "sip:bob@%s" % args[2]
    contact = "Contact: <sip:%s@%s;transport=tls>\nContent-Type: application/sdp\n" % (
        a.user, a.me)
    a.request("INVITE", uri, extra=contact, body=SDP, sent_by="%s:5061" % HOST)
    return a, a.seq


def case_ack_lost():
    """The far end misses the app's first ACK and sends its 200 again: the retransmission
    reaches the app, which acknowledges it once more."""
    a, n = call_out()
    ok = a.expect(200)
    a.in_dialog("ACK", ok, n)
    again = a.expect(200)
    if tag_of(again.one("To")) != tag_of(ok.one("To")):
        fail("want the same 200 again:\n%s\n%s" % (ok.raw(), again.raw()))
    a.in_dialog("ACK", again, n)
    say("ACKED TWICE")


def case_forked():
    """The far end forks and two callees answer: both 200s reach the app, which acknowledges
    each in its own dialog and hangs up the second."""
    a, n = call_out()
    one = a.expect(200)
    a.in_dialog("ACK", one, n)
    two = a.expect(200)
    if tag_of(two.one("To")) == tag_of(one.one("To")):
        fail("want a 200 of another dialog:\n%s\n%s" % (one.raw(), two.raw()))
    a.in_dialog("ACK", two, n)
    a.in_dialog("BYE", two, n + 1)
    a.expect(200)
    say("BOTH ANSWERED")


def case_answer_twice():
    """The app answers the PBX's INVITE twice, in two dialogs (a forking app): the PBX keeps the
    first, and the gateway acknowledges the second and ends it with a BYE."""
    a = registered()
    inv = a.expect("INVITE")
    a.answer(inv, 180, "Ringing", tag=a.tag)
    a.answer(inv, 200, "OK", tag=a.tag, body=SDP)
    a.expect("ACK")
    time.sleep(0.3)
    a.answer(inv, 200, "OK", tag=a.tag + "-2", body=SDP)
    n, _ = inv.cseq()
    ack = a.expect("ACK")
    bye = a.expect("BYE")
    for req, want in ((ack, (n, "ACK")), (bye, (n + 1, "BYE"))):
        if req.cseq() != want or tag_of(req.one("To")) != a.tag + "-2":
            fail("want %s in the second dialog:\n%s" % (want, req.raw()))
    a.answer(bye, 200, "OK", contact=False)
    a.quiet(0.5)
    say("HUNG UP THE SECOND")


globals()["case_" + case]()
