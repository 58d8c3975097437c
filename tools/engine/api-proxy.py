#!/usr/bin/env python3
"""Unix-socket proxy in front of the test engine: api-proxy.py LISTEN UPSTREAM PIDFILE

The agent talks to the engine on fixed /v1.43/ paths, while the engine our tests run
(20.10) stops at API 1.41 and refuses newer version segments. Every call the agent makes
exists in 1.41, so the proxy only rewrites that segment at the start of each request path
and passes all other bytes through unchanged, in both directions.

It follows HTTP/1.1 message framing (Content-Length, chunked) so that several requests on
one keep-alive connection each get rewritten, and becomes a plain byte pipe as soon as
the engine upgrades (101) or hijacks (response without framing) a connection, as it does
for attach and exec.
"""
import asyncio
import collections
import contextlib
import os
import sys

OLD, NEW = b"/v1.43/", b"/v1.41/"
LIMIT = 1 << 20  # longest head we accept; auth headers are far below this


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


async def read_head(reader):
    """Request or response head up to the blank line; b"" on a clean end of stream."""
    try:
        return await reader.readuntil(b"\r\n\r\n")
    except asyncio.IncompleteReadError as e:
        if e.partial:
            raise
        return b""


def framing(head):
    """('chunked', None), ('length', n) or (None, None) from the head's headers."""
    kind, length = None, None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        name, value = name.strip().lower(), value.strip().lower()
        if name == b"transfer-encoding" and value.split(b",")[-1].strip() == b"chunked":
            kind = "chunked"
        elif name == b"content-length" and kind is None:
            kind, length = "length", int(value)
    return kind, length


async def copy_exact(reader, writer, n):
    while n:
        data = await reader.read(min(n, 65536))
        if not data:
            raise ConnectionError("stream ended inside a body")
        writer.write(data)
        await writer.drain()  # flush each piece: followed logs must arrive as they come
        n -= len(data)


async def copy_chunked(reader, writer):
    while True:
        line = await reader.readuntil(b"\r\n")
        writer.write(line)
        size = int(line.split(b";")[0].strip(), 16)
        if size:
            await copy_exact(reader, writer, size + 2)  # data and its CRLF
            continue
        while line != b"\r\n":  # trailers end with an empty line
            line = await reader.readuntil(b"\r\n")
            writer.write(line)
        await writer.drain()
        return


async def copy_body(reader, writer, head):
    kind, length = framing(head)
    if kind == "chunked":
        await copy_chunked(reader, writer)
    elif kind == "length":
        await copy_exact(reader, writer, length)


async def pipe(reader, writer):
    """Raw bytes until the end of stream, then pass the half-close on (stdin EOF)."""
    while data := await reader.read(65536):
        writer.write(data)
        await writer.drain()
    with contextlib.suppress(OSError):
        if writer.can_write_eof():
            writer.write_eof()


async def requests(client, engine, pending):
    while head := await read_head(client):
        end = head.index(b"\r\n")
        method, target, version = head[:end].split(b" ", 2)
        if target.startswith(OLD):
            target = NEW + target[len(OLD):]
        went_raw = asyncio.get_running_loop().create_future()
        pending.append((method, went_raw))
        log(method.decode(), target.decode(errors="replace"))
        engine.write(b" ".join((method, target, version)) + head[end:])
        await copy_body(client, engine, head)
        # Wait for the answer's head: after an upgrade or hijack the next client bytes
        # are stream data, not a request.
        if await went_raw:
            await pipe(client, engine)
            return
    with contextlib.suppress(OSError):
        engine.write_eof()


async def responses(engine, client, pending):
    while head := await read_head(engine):
        client.write(head)
        await client.drain()
        status = int(head.split(b" ", 2)[1])
        if 100 <= status < 200 and status != 101:
            continue  # interim answer (100 Continue); the final one follows
        method, went_raw = pending.popleft() if pending else (b"", None)
        kind, _ = framing(head)
        bodiless = method == b"HEAD" or status in (204, 304)
        raw = status == 101 or (kind is None and not bodiless)
        if went_raw and not went_raw.done():
            went_raw.set_result(raw)
        if raw:
            await pipe(engine, client)
            return
        if not bodiless:
            await copy_body(engine, client, head)


async def handle(client_r, client_w, upstream):
    pending = collections.deque()
    try:
        engine_r, engine_w = await asyncio.open_unix_connection(upstream, limit=LIMIT)
    except OSError as e:
        log("engine unreachable:", e)
        client_w.close()
        return
    up = asyncio.create_task(requests(client_r, engine_w, pending))
    # A client that breaks framing gets its engine connection closed, which ends both.
    up.add_done_callback(lambda t: t.cancelled() or t.exception() is None or engine_w.close())
    try:
        # The engine ending its side ends the exchange; the client ending its side
        # only half-closes towards the engine (see pipe).
        await responses(engine_r, client_w, pending)
    except (ConnectionError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError) as e:
        log("connection dropped:", repr(e))
    finally:
        up.cancel()
        with contextlib.suppress(BaseException):
            await up
        for writer in (engine_w, client_w):
            writer.close()


async def main(listen, upstream, pidfile):
    with contextlib.suppress(FileNotFoundError):
        os.unlink(listen)
    server = await asyncio.start_unix_server(
        lambda r, w: handle(r, w, upstream), listen, limit=LIMIT)
    with open(pidfile, "w") as f:
        f.write(f"{os.getpid()}\n")
    log("listening on", listen, "for", upstream)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(*sys.argv[1:4]))
