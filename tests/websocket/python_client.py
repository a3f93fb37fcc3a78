#!/usr/bin/python3
"""Runs the echo server given as argument and talks to it with the
independent `websockets` client library: messages of every kind must come
back unchanged, pings must be answered and close frames echoed."""

import asyncio
import os
import subprocess
import sys

import websockets
from websockets.frames import Close


async def connect(port):
    return await websockets.connect(
        f"ws://127.0.0.1:{port}/ws/echo", compression=None, max_size=None, ping_interval=None
    )


async def check_messages(port):
    ws = await connect(port)
    cases = [
        "hello",
        b"\x00\x01\x02\xff",
        "",
        b"",
        "caf\u00e9 \u20ac \U0001f600",
        os.urandom(125),
        os.urandom(126),
        os.urandom(65536),
        os.urandom(1 << 20),
        "x" * (1 << 20),
    ]
    for sent in cases:
        await ws.send(sent)
        got = await asyncio.wait_for(ws.recv(), 10)
        assert type(got) is type(sent), (type(got), type(sent))
        assert got == sent, f"message of {len(sent)} came back as {len(got)}"

    # Fragmented: sent as three frames, echoed whole.
    await ws.send(["one ", "two ", "three"])
    assert await asyncio.wait_for(ws.recv(), 10) == "one two three"
    await ws.send([b"\x01", b"", b"\x02\x03"])
    assert await asyncio.wait_for(ws.recv(), 10) == b"\x01\x02\x03"

    # Pings are answered with the same data.
    for data in (b"", b"ping data", os.urandom(125)):
        pong = await ws.ping(data)
        await asyncio.wait_for(pong, 10)
    await ws.send("still here")
    assert await asyncio.wait_for(ws.recv(), 10) == "still here"
    await ws.close()


async def check_close(port, code, reason):
    ws = await connect(port)
    await ws.close(code, reason)
    assert ws.close_code == code, f"close {code} answered with {ws.close_code}"
    assert ws.close_reason == "", f"reply carried reason {ws.close_reason!r}"


async def check_close_without_code(port):
    ws = await connect(port)
    await ws.write_close_frame(Close(1005, ""), b"")
    await asyncio.wait_for(ws.wait_closed(), 10)
    # An empty close frame is reported as 1005; a reply carrying the code 1005
    # itself would have been a protocol error.
    assert ws.close_code == 1005, f"empty close answered with {ws.close_code}"


async def main(port):
    await check_messages(port)
    await check_close(port, 1000, "bye")
    await check_close(port, 1001, "going away")
    await check_close(port, 4001, "")
    await check_close_without_code(port)


if __name__ == "__main__":
    server = subprocess.Popen([sys.argv[1]], stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        asyncio.run(asyncio.wait_for(main(port), 60))
        print("ok")
    finally:
        server.kill()
        server.wait()
