#!/usr/bin/env python3
"""An example agent: prints its session id, then echoes every message of every pipe."""
import asyncio
import json

import websockets

from ferrypeer import auth, conf


async def serve_pipe(url, salt, pipe_id, my_id):
    async with websockets.connect(f"{url}/ws/pipe/{pipe_id}",
                                  extra_headers=[("Authorization", auth(salt)), ("Session", my_id)]) as pipe:
        async for message in pipe:
            print(f"pipe {pipe_id}: {message!r}", flush=True)
            await pipe.send(message)


async def main():
    url, salt = conf()
    async with websockets.connect(f"{url}/ws/agent", extra_headers=[("Authorization", auth(salt))]) as cmd:
        my_id = json.loads(await cmd.recv())["payload"]["sessionId"]
        print(my_id, flush=True)
        async for message in cmd:
            c = json.loads(message)
            if c["type"] == 2:
                asyncio.create_task(serve_pipe(url, salt, c["payload"]["sessionId"], my_id))


asyncio.run(main())
