"""An HTTP/1.1-only server over TLS: it offers no HTTP/2 in the TLS handshake.

Usage: h1_server.py CERT KEY LOG [DIR]

Prints "PORT <n>" once it accepts connections, answers every request 200 with the body "h1",
and appends one JSON line per request to LOG: {"ev": "request", "path": "/x"}.
"""

import asyncio
import json
import os
import ssl
import sys

CERT, KEY, LOG = sys.argv[1], sys.argv[2], sys.argv[3]
log_file = open(LOG, "a", buffering=1)


async def serve(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            line = head.split(b"\r\n", 1)[0].decode()
            log_file.write(json.dumps({"ev": "request", "path": line.split(" ")[1]}) + "\n")
            writer.write(b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nh1")
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError):
        pass
    writer.close()


async def orphan_watch():
    parent = os.getppid()
    while os.getppid() == parent:
        await asyncio.sleep(0.2)
    os._exit(0)


async def main():
    asyncio.ensure_future(orphan_watch())
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(CERT, KEY)
    ctx.set_alpn_protocols(["http/1.1"])
    server = await asyncio.start_server(serve, "127.0.0.1", 0, ssl=ctx)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
