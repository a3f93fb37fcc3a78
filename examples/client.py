#!/usr/bin/env python3
"""An example client: reaches the agent whose session id is given, sends one message, prints the answer."""
import asyncio
import json
import sys

import websockets

from ferrypeer import auth, conf


async def main(target, text):
    url, salt = conf()
    async with websockets.connect(f"{url}/ws/client", extra_headers=[("Authorization", auth(salt))]) as cmd:
        my_id = json.loads(await cmd.recv())["payload"]["sessionId"]
        await cmd.send(json.dumps({"type": 1, "payload": {"target": target}}))
        reply = json.loads(await cmd.recv())
        if reply["type"] == 4:
            sys.exit(f"refused: {reply['payload']['error']}")
        pipe_id = reply["payload"]["sessionId"]
        async with websockets.connect(f"{url}/ws/pipe/{pipe_id}",
                                      extra_headers=[("Authorization", auth(salt)), ("Session", my_id)]) as pipe:
            ready = json.loads(await cmd.recv())
            assert ready["type"] == 3, ready
            await pipe.send(text)
            print(await pipe.recv())


asyncio.run(main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else "hello"))
