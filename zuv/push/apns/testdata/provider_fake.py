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
"""

import asyncio
import json
import os
import ssl
import sys
import time

import h2.config
import h2.connection
import h2.events

CERT, KEY, LOG, DIR = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
ANSWERS = os.path.join(DIR, "answers.json")
PATHS = os.path.join(DIR, "paths.json")
log_file = open(LOG, "a", buffering=1)
conn_ids = 0


def log(**kw):
    log_file.write(json.dumps(kw) + "\n")
    log_file.flush()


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


class Conn:
    def __init__(self, reader, writer, cid):
        self.reader, self.writer, self.cid = reader, writer, cid
        self.h2 = h2.connection.H2Connection(
            config=h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.heads, self.bodies = {}, {}

    async def run(self):
        self.h2.initiate_connection()
        self.writer.write(self.h2.data_to_send())
        while True:
            data = await self.reader.read(65536)
            if not data:
                break
            try:
                events = self.h2.receive_data(data)
            except Exception as e:
                log(ev="error", conn=self.cid, text=str(e))
                break
            for ev in events:
                if isinstance(ev, h2.events.RequestReceived):
                    self.heads[ev.stream_id] = list(ev.headers)
                    self.bodies[ev.stream_id] = b""
                    if ev.stream_ended:
                        self.answer(ev.stream_id)
                elif isinstance(ev, h2.events.DataReceived):
                    self.bodies[ev.stream_id] += ev.data
                    self.h2.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                    if ev.stream_ended:
                        self.answer(ev.stream_id)
            self.writer.write(self.h2.data_to_send())
        self.writer.close()

    def answer(self, sid):
        heads = self.heads.pop(sid)
        body = self.bodies.pop(sid)
        h = dict(heads)
        log(ev="request", conn=self.cid, method=h.get(":method"), path=h.get(":path"),
            headers=[list(kv) for kv in heads], body=body.decode("utf-8", "replace"),
            size=len(body), at=time.time())
        a = next_answer(h.get(":path"))
        out = a.get("body", "").encode()
        hs = [(":status", str(a.get("status", 200))), ("content-length", str(len(out)))]
        hs += [tuple(kv) for kv in a.get("headers", [])]
        self.h2.send_headers(sid, hs, end_stream=not out)
        # Bodies stay within the stream's first window (64 KiB), sent in frames of the
        # largest size allowed.
        while out:
            chunk, out = out[:self.h2.max_outbound_frame_size], out[self.h2.max_outbound_frame_size:]
            self.h2.send_data(sid, chunk, end_stream=not out)


async def serve(reader, writer):
    global conn_ids
    conn_ids += 1
    log(ev="conn", conn=conn_ids)
    try:
        await Conn(reader, writer, conn_ids).run()
    except (ConnectionError, ssl.SSLError) as e:
        log(ev="closed", conn=conn_ids, text=str(e))


async def orphan_watch():
    parent = os.getppid()
    while os.getppid() == parent:
        await asyncio.sleep(0.2)
    os._exit(0)


async def main():
    asyncio.ensure_future(orphan_watch())
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(CERT, KEY)
    ctx.set_alpn_protocols(["h2"])
    server = await asyncio.start_server(serve, "127.0.0.1", 0, ssl=ctx)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
