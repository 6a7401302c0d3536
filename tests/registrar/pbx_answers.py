#!/usr/bin/python3
"""A scripted PBX on UDP: each REGISTER is answered with the status its To user names
("s408" gets 408, "s503" 503, "s401" 401 with a digest challenge); anything else gets 200.
Prints "ready" once bound, then the To user of every REGISTER it answered.

  pbx_answers.py HOST PORT
"""
import re
import socket
import sys

REASONS = {"401": "Unauthorized", "408": "Request Timeout", "503": "Service Unavailable"}
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
print("ready", flush=True)
while True:
    data, peer = s.recvfrom(65535)
    msg = data.decode(errors="replace")
    head = msg.split("\r\n\r\n", 1)[0].split("\r\n")
    keep = [l for l in head[1:] if re.match(r"(?i)(via|v|from|f|to|t|call-id|i|cseq)\s*:", l)]
    status, extra = "200", []
    if head[0].startswith("REGISTER "):
        to = next((l for l in keep if re.match(r"(?i)(to|t)\s*:", l)), "")
        m = re.search(r"sip:s(\d{3})@", to)
        status = m.group(1) if m and m.group(1) in REASONS else "200"
        if status == "401":
            extra = ['WWW-Authenticate: Digest realm="pbx.test", nonce="n0nce", qop="auth"']
        print(m.group(0) if m else to, flush=True)
    keep = [l + (";tag=pbx" if re.match(r"(?i)(to|t)\s*:", l) and ";tag=" not in l else "")
            for l in keep]
    answer = "\r\n".join(["SIP/2.0 %s %s" % (status, REASONS.get(status, "OK"))] + keep + extra +
                         ["Content-Length: 0", "", ""])
    s.sendto(answer.encode(), peer)
