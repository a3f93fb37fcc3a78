#!/usr/bin/env python3
"""Soak test: N pipes with random churn for M minutes against a fresh server.

Every pipe sends sequence-numbered, checksummed messages at a fixed rate in
both directions; pipes are closed and reopened at random. Every 10 seconds
the server's RSS, open descriptors and threads are printed. At the end it
reports lost, corrupted and reordered messages (there must be none) and the
registry entries the churn has left behind.

  /usr/bin/python3 scripts/soak.py BUILD/ferry-server [--pipes 200] [--rate 10] [--size 1024] [--minutes 10]
"""
import argparse
import asyncio
import base64
import hashlib
import json
import os
import random
import struct
import sys
import tempfile
import time

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
from server_process import proc_status, start  # noqa: E402

SALT = "soak-salt"


def auth():
    t = int(time.time())
    tok = hashlib.md5(f"soak:{t}:{SALT}".encode()).hexdigest()
    return base64.b64encode(json.dumps({"username": "soak", "time": t, "authtoken": tok}).encode()).decode()


class Stats:
    def __init__(self):
        self.sent = self.received = self.lost = self.corrupt = self.reordered = 0
        self.pipes_opened = self.pipes_closed = self.sessions = 0


async def connect(url, path, headers=()):
    return await websockets.connect(url + path, extra_headers=[("Authorization", auth())] + list(headers),
                                    max_size=None, compression=None, ping_interval=None)


async def recv_cmd(ws):
    return json.loads(await asyncio.wait_for(ws.recv(), 10))


def make(seq, size):
    body = os.urandom(size - 40)
    return struct.pack(">Q", seq) + hashlib.sha256(body).digest() + body


def check(msg, expected, stats):
    seq = struct.unpack(">Q", msg[:8])[0]
    if hashlib.sha256(msg[40:]).digest() != msg[8:40]:
        stats.corrupt += 1
    if seq != expected:
        if seq > expected:
            stats.lost += seq - expected
        else:
            stats.reordered += 1
    stats.received += 1
    return seq + 1


async def one_pipe(url, agent, aid, stats, args, deadline):
    client = await connect(url, "/ws/client")
    cid = (await recv_cmd(client))["payload"]["sessionId"]
    stats.sessions += 1
    await client.send(json.dumps({"type": 1, "payload": {"target": aid}}))
    pipe_id = (await recv_cmd(client))["payload"]["sessionId"]
    await agent["queue"].get()
    ap = await connect(url, f"/ws/pipe/{pipe_id}", [("Session", aid)])
    cp = await connect(url, f"/ws/pipe/{pipe_id}", [("Session", cid)])
    await recv_cmd(client)
    stats.pipes_opened += 1
    life = time.time() + random.uniform(5, 60)
    interval = 1.0 / args.rate

    async def sender(ws):
        seq = 0
        while time.time() < min(life, deadline):
            await ws.send(make(seq, args.size))
            seq += 1
            stats.sent += 1
            await asyncio.sleep(interval)
        return seq

    async def receiver(ws, total_box):
        expected = 0
        while True:
            try:
                msg = await asyncio.wait_for(ws.recv(), 5)
            except (asyncio.TimeoutError, websockets.ConnectionClosed):
                break
            expected = check(msg, expected, stats)
            if total_box and expected >= total_box[0]:
                break
        return expected

    box_a, box_c = [], []
    ra = asyncio.create_task(receiver(ap, box_a))
    rc = asyncio.create_task(receiver(cp, box_c))
    sa, sc = await asyncio.gather(sender(cp), sender(ap))
    box_a.append(sa)
    box_c.append(sc)
    got_a, got_c = await asyncio.gather(ra, rc)
    stats.lost += (sa - got_a) + (sc - got_c)
    # Closing one end ends the relay; the other end then sees its connection
    # simply end, without a close frame.
    for ws in (cp, ap, client):
        try:
            await ws.close()
        except websockets.ConnectionClosed:
            pass
    stats.pipes_closed += 1


async def agent_loop(url, agent):
    async for message in agent["ws"]:
        c = json.loads(message)
        if c["type"] == 2:
            agent["queue"].put_nowait(c)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("server")
    ap.add_argument("--pipes", type=int, default=200)
    ap.add_argument("--rate", type=float, default=10)
    ap.add_argument("--size", type=int, default=1024)
    ap.add_argument("--minutes", type=float, default=10)
    args = ap.parse_args()

    d = tempfile.TemporaryDirectory()
    proc, port = start(args.server, d.name, {"salt": SALT, "log": {"categories": {"server": {"level": "error"}}}})
    url = f"ws://127.0.0.1:{port}"
    start_rss, start_threads, start_fds = proc_status(proc.pid)
    print(f"start: rss {start_rss} KiB, threads {start_threads}, fds {start_fds}", flush=True)

    stats = Stats()
    deadline = time.time() + args.minutes * 60
    agents = []
    for _ in range(max(1, args.pipes // 50)):
        ws = await connect(url, "/ws/agent")
        aid = (await recv_cmd(ws))["payload"]["sessionId"]
        stats.sessions += 1
        a = {"ws": ws, "id": aid, "queue": asyncio.Queue()}
        a["task"] = asyncio.create_task(agent_loop(url, a))
        agents.append(a)

    async def slot(i):
        agent = agents[i % len(agents)]
        while time.time() < deadline:
            try:
                await one_pipe(url, agent, agent["id"], stats, args, deadline)
            except Exception as e:  # a churned pipe that failed to open counts, the soak goes on
                print(f"pipe error: {type(e).__name__}: {e}", flush=True)
                await asyncio.sleep(1)

    async def monitor():
        t0 = time.time()
        print("   t  rss_KiB  fds  threads     sent  received  lost  corrupt  reordered  pipes_opened", flush=True)
        while time.time() < deadline + 5:
            await asyncio.sleep(10)
            rss, threads, fds = proc_status(proc.pid)
            print(f"{time.time() - t0:4.0f}  {rss:7d}  {fds:4d}  {threads:7d}  {stats.sent:7d}  {stats.received:8d}  "
                  f"{stats.lost:4d}  {stats.corrupt:7d}  {stats.reordered:9d}  {stats.pipes_opened:12d}", flush=True)

    mon = asyncio.create_task(monitor())
    await asyncio.gather(*(slot(i) for i in range(args.pipes)))
    for a in agents:
        await a["ws"].close()
    await asyncio.sleep(2)
    mon.cancel()
    rss, threads, fds = proc_status(proc.pid)
    print(f"end: rss {rss} KiB (+{rss - start_rss}), threads {threads}, fds {fds} (start {start_fds})")
    print(f"messages sent {stats.sent}, received {stats.received}, lost {stats.lost}, corrupt {stats.corrupt}, "
          f"reordered {stats.reordered}")
    print(f"registry growth: {stats.sessions} sessions and {stats.pipes_opened} pipes, "
          f"{1024 * (rss - start_rss) / max(1, stats.sessions + stats.pipes_opened):.0f} bytes per entry")
    proc.terminate()
    proc.wait(10)


asyncio.run(main())
