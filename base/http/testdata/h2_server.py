"""A small HTTP/2 server over TLS for the HTTP client's tests (and its users' tests).

Usage: h2_server.py CERT KEY LOG [DIR]

Listens on a free loopback port and prints "PORT <n>" on standard output once it accepts
connections. Every event is appended to LOG as one JSON line:
  {"ev": "conn", "conn": 1}
  {"ev": "request", "conn": 1, "stream": 1, "method": "POST", "path": "/echo", "body": 12}
  {"ev": "reset", "conn": 1, "stream": 3}
  {"ev": "ping", "conn": 1}
Paths:
  /echo                 200, the request body's length as the body
  /slow?ms=N            200 after N ms
  /hold[?until=NAME]    answers 200 once DIR/NAME exists (never without it)
  /bytes?n=N            200 with N bytes
  /status?code=N[&location=URL]   status N, with Location when given
  /file/NAME[?delay=MS] 200 with DIR/NAME (read at each request, after MS ms), 404 when
                        missing
  /stall[?answer=0]     200 (none with answer=0), then the connection answers nothing more:
                        it reads and sends no frame, while its socket stays open

A fake of its own imports this module (with the same arguments), adds handlers to ROUTES
(path prefix -> async fn(conn, sid, head, body, query); answer with conn.send) and calls
run(). It may also replace log_request(conn, sid, headers, body) to log its requests in a form
of its own (headers: the list of name-value pairs in the order received).
"""

import asyncio
import json
import os
import ssl
import sys
import urllib.parse

import h2.config
import h2.connection
import h2.events
import h2.settings

CERT, KEY, LOG = sys.argv[1], sys.argv[2], sys.argv[3]
DIR = sys.argv[4] if len(sys.argv) > 4 else "."
log_file = open(LOG, "a", buffering=1)
conn_ids = 0
ROUTES = {}


def log(**kw):
    log_file.write(json.dumps(kw) + "\n")
    log_file.flush()


def log_request(conn, sid, headers, body):
    head = dict(headers)
    log(ev="request", conn=conn.cid, stream=sid, method=head.get(":method"),
        path=head.get(":path"), body=len(body))


class Conn:
    def __init__(self, reader, writer, cid):
        self.reader, self.writer, self.cid = reader, writer, cid
        self.h2 = h2.connection.H2Connection(
            config=h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.bodies = {}
        self.heads = {}
        self.window = asyncio.Event()
        self.tasks = {}
        self.stalled = False

    def flush(self):
        data = self.h2.data_to_send()
        if data:
            self.writer.write(data)

    async def run(self):
        self.h2.initiate_connection()
        self.h2.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 100})
        self.flush()
        while True:
            data = await self.reader.read(65536)
            if not data:
                break
            if self.stalled:
                await asyncio.Event().wait()  # never set: nothing is read or answered again
            try:
                events = self.h2.receive_data(data)
            except Exception as e:  # a protocol error ends the connection
                log(ev="error", conn=self.cid, text=str(e))
                break
            for ev in events:
                self.handle(ev)
            self.flush()
        for t in self.tasks.values():
            t.cancel()
        self.writer.close()

    def handle(self, ev):
        if isinstance(ev, h2.events.RequestReceived):
            self.heads[ev.stream_id] = list(ev.headers)
            self.bodies[ev.stream_id] = b""
            if ev.stream_ended:
                self.start(ev.stream_id)
        elif isinstance(ev, h2.events.DataReceived):
            self.bodies[ev.stream_id] = self.bodies.get(ev.stream_id, b"") + ev.data
            self.h2.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            if ev.stream_ended:
                self.start(ev.stream_id)
        elif isinstance(ev, h2.events.StreamEnded):
            pass
        elif isinstance(ev, h2.events.StreamReset):
            log(ev="reset", conn=self.cid, stream=ev.stream_id)
            t = self.tasks.pop(ev.stream_id, None)
            if t:
                t.cancel()
        elif isinstance(ev, h2.events.PingReceived):
            log(ev="ping", conn=self.cid)
        elif isinstance(ev, h2.events.WindowUpdated):
            self.window.set()

    def start(self, sid):
        if sid in self.tasks:
            return
        headers = self.heads.pop(sid)
        body = self.bodies.pop(sid, b"")
        log_request(self, sid, headers, body)
        self.tasks[sid] = asyncio.ensure_future(self.answer(sid, dict(headers), body))

    async def send(self, sid, status, body=b"", headers=()):
        hs = [(":status", str(status)), ("content-length", str(len(body)))] + list(headers)
        self.h2.send_headers(sid, hs, end_stream=not body)
        self.flush()
        while body:
            room = min(self.h2.local_flow_control_window(sid), self.h2.max_outbound_frame_size)
            if room <= 0:
                self.window.clear()
                await self.window.wait()
                continue
            chunk, body = body[:room], body[room:]
            self.h2.send_data(sid, chunk, end_stream=not body)
            self.flush()
            await self.writer.drain()

    async def answer(self, sid, head, body):
        try:
            url = urllib.parse.urlsplit(head.get(":path", "/"))
            q = dict(urllib.parse.parse_qsl(url.query))
            path = url.path
            route = next((p for p in ROUTES if path.startswith(p)), None)
            if route is not None:
                await ROUTES[route](self, sid, head, body, q)
            elif path == "/echo":
                await self.send(sid, 200, str(len(body)).encode())
            elif path == "/slow":
                await asyncio.sleep(int(q.get("ms", "1000")) / 1000)
                await self.send(sid, 200, b"slow")
            elif path == "/hold":
                name = os.path.join(DIR, os.path.basename(q.get("until", "")))
                while not (q.get("until") and os.path.exists(name)):
                    await asyncio.sleep(0.01)
                await self.send(sid, 200, b"released")
            elif path == "/stall":
                if q.get("answer") != "0":
                    await self.send(sid, 200, b"stalled")
                log(ev="stalled", conn=self.cid)
                self.stalled = True
            elif path == "/bytes":
                await self.send(sid, 200, b"a" * int(q.get("n", "0")))
            elif path == "/status":
                hs = [("location", q["location"])] if "location" in q else []
                await self.send(sid, int(q.get("code", "200")), b"", hs)
            elif path.startswith("/file/"):
                await asyncio.sleep(int(q.get("delay", "0")) / 1000)
                name = os.path.join(DIR, os.path.basename(path[len("/file/"):]))
                try:
                    with open(name, "rb") as f:
                        data = f.read()
                    await self.send(sid, 200, data, [("content-type", "application/json")])
                except FileNotFoundError:
                    await self.send(sid, 404, b"missing")
            else:
                await self.send(sid, 404, b"no such path")
        except asyncio.CancelledError:
            pass
        except Exception as e:
            log(ev="error", conn=self.cid, stream=sid, text=str(e))
        finally:
            self.tasks.pop(sid, None)


async def serve(reader, writer):
    global conn_ids
    conn_ids += 1
    cid = conn_ids
    log(ev="conn", conn=cid)
    try:
        await Conn(reader, writer, cid).run()
    except (ConnectionError, ssl.SSLError) as e:
        log(ev="closed", conn=cid, text=str(e))


async def orphan_watch():
    # A test that dies without stopping its server must not leave it running.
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
    port = server.sockets[0].getsockname()[1]
    print("PORT %d" % port, flush=True)
    async with server:
        await server.serve_forever()


def run():
    asyncio.run(main())


if __name__ == "__main__":
    run()
