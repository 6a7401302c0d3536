"""A fake push provider (APNs, Web Push) over HTTP/2 and TLS for the senders' tests.

Usage: provider_fake.py CERT KEY LOG DIR

Listens on a free loopback port and prints "PORT <n>" once it accepts connections. Each
request is appended to LOG as one JSON line:
  {"ev": "request", "conn": 1, "method": "POST", "path": "/3/device/abc",
   "headers": [["apns-topic", "com.example"], ...], "body": "<the body as text>", "size": 12,
   "at": 1797408402.93}
(headers in the order received, pseudo-headers included; "at" is the Unix time it arrived). The
answers come from DIR/answers.json, a JSON list whose first entry is taken (and removed) for
each request:
  {"status": 403, "headers": [["retry-after", "120"]], "body": "{\"reason\": \"...\"}"}
With no entry left the answer is 200 with an empty body. DIR/paths.json, when present, maps a
request path to an answer of the same form that every request to that path gets, before the
list is looked at (a device token that the provider has declared gone, say):
  {"/3/device/abc": {"status": 410, "body": "{\"reason\": \"Unregistered\"}"}}
It runs on the HTTP/2 test server of the HTTP client's tests (base/http/testdata/h2_server.py),
found beside this file's tree when PYTHONPATH does not name it.
"""

import json
import os
import sys
import time

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                             "..", "..", "..", "..", "base", "http", "testdata"))
import h2_server  # noqa: E402  (after the path it is found on)

ANSWERS = os.path.join(h2_server.DIR, "answers.json")
PATHS = os.path.join(h2_server.DIR, "paths.json")


def next_answer(path):
    try:
        with open(PATHS) as f:
            by_path = json.load(f)
    except (FileNotFoundError, ValueError):
        by_path = {}
    if path in by_path:
        return by_path[path]
    try:
        with open(ANSWERS) as f:
            answers = json.load(f)
    except (FileNotFoundError, ValueError):
        return {"status": 200}
    if not answers:
        return {"status": 200}
    with open(ANSWERS + ".tmp", "w") as f:
        json.dump(answers[1:], f)
    os.replace(ANSWERS + ".tmp", ANSWERS)
    return answers[0]


def log_request(conn, sid, headers, body):
    h = dict(headers)
    h2_server.log(ev="request", conn=conn.cid, method=h.get(":method"), path=h.get(":path"),
                  headers=[list(kv) for kv in headers], body=body.decode("utf-8", "replace"),
                  size=len(body), at=time.time())


async def answer(conn, sid, head, body, q):
    a = next_answer(head.get(":path"))
    hs = [tuple(kv) for kv in a.get("headers", [])]
    await conn.send(sid, a.get("status", 200), a.get("body", "").encode(), hs)


h2_server.log_request = log_request
h2_server.ROUTES[""] = answer  # every path
h2_server.run()
