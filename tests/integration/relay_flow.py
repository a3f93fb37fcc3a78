#!/usr/bin/env python3
"""The whole relay driven by an independent WebSocket client (python3-websockets).

Starts the server binary in a temporary directory, then runs a table of
cases: ids, connection requests, pipes, relayed messages of every kind, and
every refusal. Prints one line per case and "N passed, N failed" at the end.
"""
import asyncio
import base64
import json
import os
import socket
import sys

from flow_support import TIMEOUT, Server, Tally, attach_pipe, auth, connect, recv_cmd, session


async def new_pipe(port, extra=None):
    """Two new sessions and a pipe between them."""
    agent, aid = await session(port, "agent")
    client, cid = await session(port, "client")
    inited, cp, ap = await attach_pipe(port, client, cid, agent, aid, extra)
    return dict(agent=agent, client=client, aid=aid, cid=cid, pipe=inited["payload"]["sessionId"], ap=ap, cp=cp,
                inited=inited)


async def expect_closed_without_frame(ws):
    await asyncio.wait_for(ws.wait_closed(), TIMEOUT)
    assert ws.close_code == 1006, ws.close_code


def raw_http(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(request.encode())
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            data += chunk
            if b"\r\n\r\n" in data:
                head, _, body = data.partition(b"\r\n\r\n")
                if head.startswith(b"HTTP/1.1 101"):
                    continue  # read until the server closes
                length = [l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
                if length and len(body) >= int(length[0].split(b":")[1]):
                    break
        return data.decode(errors="replace")


# --- the cases -------------------------------------------------------------

async def case_ids_and_request_members(port):
    p = await new_pipe(port, {"note": "hi <&>"})
    assert p["inited"]["payload"] == {"note": "hi <&>", "sessionId": p["pipe"], "target": p["aid"]}


async def case_messages_both_ways(port):
    p = await new_pipe(port)
    big = os.urandom(1 << 20)
    for sender, receiver in ((p["cp"], p["ap"]), (p["ap"], p["cp"])):
        for msg in ("hello", b"\x00\x01\xff", "", b"", big, "é€😀" * 1000):
            await sender.send(msg)
            got = await asyncio.wait_for(receiver.recv(), TIMEOUT)
            assert type(got) == type(msg) and got == msg, (type(got), len(got))
        await sender.send(["frag", "ment", "ed"])
        assert await asyncio.wait_for(receiver.recv(), TIMEOUT) == "fragmented"


async def case_order_within_a_direction(port):
    p = await new_pipe(port)
    for i in range(500):
        await p["cp"].send(str(i))
    for i in range(500):
        assert await asyncio.wait_for(p["ap"].recv(), TIMEOUT) == str(i)


async def case_ping_is_answered_locally(port):
    p = await new_pipe(port)
    pong = await p["cp"].ping(b"abc")
    await asyncio.wait_for(pong, TIMEOUT)
    await p["ap"].send("after")
    assert await asyncio.wait_for(p["cp"].recv(), TIMEOUT) == "after"


async def case_close_ends_the_relay(port):
    p = await new_pipe(port)
    await p["cp"].close(1000)
    assert p["cp"].close_code == 1000, p["cp"].close_code
    await expect_closed_without_frame(p["ap"])
    # The command connections stay open and receive nothing.
    await asyncio.wait_for(await p["client"].ping(), TIMEOUT)
    await asyncio.wait_for(await p["agent"].ping(), TIMEOUT)


async def case_message_sent_before_the_other_side_attaches(port):
    agent, aid = await session(port, "agent")
    client, cid = await session(port, "client")
    await client.send(json.dumps({"type": 1, "payload": {"target": aid}}))
    pipe_id = (await recv_cmd(client))["payload"]["sessionId"]
    await recv_cmd(agent)
    ap = await connect(port, f"/ws/pipe/{pipe_id}", [("Session", aid)])
    await ap.send("early")
    cp = await connect(port, f"/ws/pipe/{pipe_id}", [("Session", cid)])
    assert (await recv_cmd(client))["type"] == 3
    assert await asyncio.wait_for(cp.recv(), TIMEOUT) == "early"


async def case_request_errors(port):
    client, cid = await session(port, "client")
    own = json.dumps({"type": 0, "payload": {"sessionId": cid}}, separators=(",", ":"))
    for payload, error in (({}, "target field is required"), ({"target": ""}, "target session not found"),
                           ({"target": "nobody"}, "target session not found")):
        await client.send(json.dumps({"type": 1, "payload": payload}))
        cmd = await recv_cmd(client)
        assert cmd == {"type": 4, "payload": {"error": error, "originalcmd": own}}, cmd


async def case_attach_refusals(port):
    p = await new_pipe(port)
    other, oid = await session(port, "agent")
    # Neither end: error to the header's session, connection closed.
    ws = await connect(port, f"/ws/pipe/{p['pipe']}", [("Session", oid)])
    await expect_closed_without_frame(ws)
    assert await recv_cmd(other) == {"type": 4, "payload": {"error": "not endpoint of current pipe"}}
    # Late attach to a running pipe: refused the same way, the relay goes on.
    ws = await connect(port, f"/ws/pipe/{p['pipe']}", [("Session", p["cid"])])
    await expect_closed_without_frame(ws)
    assert await recv_cmd(p["client"]) == {"type": 4, "payload": {"error": "not endpoint of current pipe"}}
    await p["cp"].send("still")
    assert await asyncio.wait_for(p["ap"].recv(), TIMEOUT) == "still"
    # Unknown pipe id, and the short path without any id.
    for path in ("/ws/pipe/nosuchpipe", "/ws/pipe"):
        ws = await connect(port, path, [("Session", oid)])
        await expect_closed_without_frame(ws)
        assert await recv_cmd(other) == {"type": 4, "payload": {"error": "pipe not found"}}
    # No session header, unknown session.
    for headers in ([], [("Session", "nosuchsession")]):
        ws = await connect(port, f"/ws/pipe/{p['pipe']}", headers)
        await expect_closed_without_frame(ws)


async def case_unknown_role(port):
    ws = await connect(port, "/ws/somethingelse")
    await expect_closed_without_frame(ws)


async def case_handshake_refusals(port):
    key = base64.b64encode(b"0123456789abcdef").decode()
    base = {"Host": f"127.0.0.1:{port}", "Authorization": auth(), "Connection": "Upgrade",
            "Upgrade": "websocket", "Sec-WebSocket-Version": "13", "Sec-WebSocket-Key": key}
    rows = (
        ("POST", {}, "405 Method Not Allowed", "Method Not Allowed\n"),
        ("GET", {"Sec-WebSocket-Version": "8"}, "400 Bad Request", "Bad Request\n"),
        ("GET", {"Sec-WebSocket-Key": base64.b64encode(b"x" * 15).decode()}, "400 Bad Request", "Bad Request\n"),
        ("GET", {"Connection": "keep-alive"}, "400 Bad Request", "Bad Request\n"),
        ("GET", {"Upgrade": "h2c"}, "400 Bad Request", "Bad Request\n"),
        ("GET", {"Origin": "null"}, "403 Forbidden", "Forbidden\n"),
        ("GET", {"Origin": "http://evil.example"}, "403 Forbidden", "Forbidden\n"),
        ("GET", {"Origin": f"http://127.0.0.1:{port}", "Connection": "keep-alive, Upgrade"}, "101", None),
    )
    for method, override, status, body in rows:
        headers = dict(base)
        headers.update(override)
        req = f"{method} /ws/agent HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n"
        reply = raw_http(port, req)
        assert reply.startswith("HTTP/1.1 " + status), (override, reply[:200])
        if body is not None:
            head, _, got = reply.partition("\r\n\r\n")
            assert got == body, (override, got)
            assert "Sec-Websocket-Version: 13" in head, head
            assert "X-Content-Type-Options: nosniff" in head, head


CASES = [v for k, v in sorted(globals().items()) if k.startswith("case_")]


async def main(binary):
    tally = Tally()
    with Server(binary, admin=False) as server:
        try:
            await tally.run_async(CASES, server.port)
        finally:
            code = server.stop()
        log = server.log()
    for needle in ("ERROR - upgrade failed: websocket: the client is not using the websocket protocol: request method is not GET",
                   "ERROR - unknown path: somethingelse", "ERROR - pipe not found", "ERROR - no session header",
                   "ERROR - command session not found"):
        tally.check(needle in log, f"log lacks {needle!r}")
    if code != 0:
        tally.fail(f"server exit status {code}")
    return tally.status()


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1])))
