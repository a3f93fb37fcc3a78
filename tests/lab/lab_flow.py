#!/usr/bin/env python3
"""Three cluster nodes on simulated hosts while the network breaks.

Hosts, each a network namespace on a bridge of this run's own: redis, n1,
n2, n3 (nodes a1, b2, c3), nginx (examples/nginx-cluster.conf: commands
round-robin, attaches to their owner), agent and client. n3's link runs
through a vde wirefilter, so it can be slowed. Peers are python3-websockets
sessions (agents on the agent host, clients on the client host) and, for the
download and the agent that must come back, the ferry command line.

  lab_flow.py FERRY_SERVER FERRY_PEER

Prints each scenario's figures, one line per scenario, "N passed, N failed".
Without network namespaces (not root): "skipped: no network namespaces",
exit status 77.
"""
import asyncio
import base64
import hashlib
import json
import os
import re
import signal
import socket
import statistics
import sys
import time
import traceback

import netlab

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))
import websockets  # noqa: E402
from flow_support import SALT, Tally  # noqa: E402

NGINX_CONF = os.path.join(HERE, "..", "..", "examples", "nginx-cluster.conf")
TAGS = {"n1": "a1", "n2": "b2", "n3": "c3"}
NODE_OF = {tag: host for host, tag in TAGS.items()}
PORT = 8081
ADMIN = 9100
NGINX_PORT = 8080
# Short enough for the suite, long enough to tell apart: a reply deadline of
# 500 ms, a lease of 2 s refreshed every 500 ms, pipes given up after 3 s.
REDIS_TIMEOUT_MS = 500
LEASE_MS = 2000
ATTACH_SECONDS = 3
NAME = "lab-agent"


def auth(user="lab"):
    t = int(time.time())
    token = hashlib.md5(f"{user}:{t}:{SALT}".encode()).hexdigest()
    return base64.b64encode(json.dumps({"username": user, "time": t, "authtoken": token}).encode()).decode()


def figures(name, **values):
    print(f"     {name}: " + ", ".join(f"{k}={v}" for k, v in values.items()), flush=True)


def ms(seconds):
    return round(seconds * 1000, 1)


class Peer:
    """A command session; every command it gets is kept with the time it came."""

    def __init__(self, ws, sid, host):
        self.ws, self.sid, self.host = ws, sid, host
        self.queue = asyncio.Queue()
        self.seen = []   # (monotonic time, command)
        self.closed = asyncio.get_running_loop().create_future()
        self.reader = asyncio.create_task(self.read())

    @property
    def tag(self):
        return self.sid[:2]

    async def read(self):
        try:
            async for msg in self.ws:
                cmd = json.loads(msg)
                self.seen.append((time.monotonic(), cmd))
                self.queue.put_nowait(cmd)
        except websockets.ConnectionClosed:
            pass
        self.closed.set_result((self.ws.close_code, self.ws.close_reason))

    async def next(self, timeout=5):
        return await asyncio.wait_for(self.queue.get(), timeout)

    async def close(self):
        await self.ws.close()
        await self.reader


class Cluster:
    def __init__(self, lab, server, ferry):
        self.lab, self.server, self.ferry = lab, server, ferry
        self.nodes = {}
        self.redis = None
        self.peers = []

    # --- the hosts and their services ---

    def start(self):
        lab = self.lab
        lab.add_host("redis", 2)
        for i, host in enumerate(TAGS):
            lab.add_host(host, 11 + i, slowable=(host == "n3"))
        lab.add_host("nginx", 20)
        lab.add_host("agent", 30)
        lab.add_host("client", 31)
        self.start_redis()
        for host in TAGS:
            self.start_node(host)
        self.start_nginx()

    def start_redis(self):
        d = os.path.join(self.lab.dir, "redis")
        os.makedirs(d, exist_ok=True)
        self.redis = self.lab.spawn("redis", ["redis-server", "--port", "6379", "--bind", self.lab.hosts["redis"],
                                              "--save", "", "--appendonly", "no", "--dir", d,
                                              "--protected-mode", "no"], out=os.path.join(d, "out.txt"))
        self.lab.wait_for(self.redis_answers, "redis-server")

    def redis_cli(self, *args):
        return self.lab.run_in("redis", "redis-cli", "-h", self.lab.hosts["redis"], *args).strip()

    def redis_answers(self):
        try:
            return self.redis_cli("ping") == "PONG"
        except RuntimeError:
            return False

    def start_node(self, host):
        d = os.path.join(self.lab.dir, host)
        os.makedirs(d, exist_ok=True)
        ip = self.lab.hosts[host]
        conf = {"host": ip, "port": str(PORT), "salt": SALT,
                "admin": {"listen": f"{ip}:{ADMIN}"},
                "limits": {"pipeAttachSeconds": ATTACH_SECONDS},
                "log": {"categories": {"server": {"level": "info"}}},
                "cluster": {"node": TAGS[host], "redis": f"redis://{self.lab.hosts['redis']}:6379/0",
                            "advertise": f"{ip}:{PORT}", "redisTimeoutMs": REDIS_TIMEOUT_MS,
                            "leaseMs": LEASE_MS, "leaseRefreshMs": LEASE_MS // 4}}
        with open(os.path.join(d, "conf.json"), "w") as f:
            json.dump(conf, f)
        self.nodes[host] = self.lab.spawn(host, [self.server], cwd=d, out=os.path.join(d, "out.txt"))

    async def wait_ready(self, host, timeout=10):
        """Until the node's /readyz says 200; the seconds it took."""
        t0 = time.monotonic()
        while True:
            if self.nodes[host].poll() is not None:
                raise RuntimeError(f"{host} exited with {self.nodes[host].returncode}: {self.log(host)[-2000:]}")
            try:
                if (await self.admin(host, "/readyz"))[0] == 200:
                    return time.monotonic() - t0
            except OSError:
                pass
            if time.monotonic() - t0 > timeout:
                raise AssertionError(f"{host} not ready within {timeout} s")
            await asyncio.sleep(0.02)

    async def admin(self, host, path):
        return await self.lab.http_get(host, f"http://{self.lab.hosts[host]}:{ADMIN}{path}")

    async def metric(self, host, name):
        _, body = await self.admin(host, "/metrics")
        m = re.search(rf"^{name}(?:{{[^}}]*}})? (\S+)$", body, re.M)
        return float(m.group(1)) if m else 0.0

    def dump_logs(self, lines=12):
        """The last lines of every node's and the command line peers' output."""
        for name in [f"{h}/out.txt" for h in TAGS] + ["peers/agent.txt", "peers/client.txt"]:
            path = os.path.join(self.lab.dir, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    tail = f.read().splitlines()[-lines:]
                print(f"     --- {name}\n" + "\n".join(f"     | {line}" for line in tail), flush=True)

    def log(self, host):
        with open(os.path.join(self.lab.dir, host, "out.txt"), errors="replace") as f:
            return f.read()

    def start_nginx(self):
        d = os.path.join(self.lab.dir, "nginx")
        os.makedirs(d, exist_ok=True)
        with open(NGINX_CONF) as f:
            text = f.read()
        text = text.replace("127.0.0.1:8080", f"{self.lab.hosts['nginx']}:{NGINX_PORT}")
        for i, host in enumerate(TAGS):
            text = text.replace(f"127.0.0.1:808{i + 1}", f"{self.lab.hosts[host]}:{PORT}")
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(text)
        self.lab.spawn("nginx", ["nginx", "-p", d, "-e", os.path.join(d, "error.log"), "-c",
                                 os.path.join(d, "nginx.conf"), "-g", "daemon off;"])

    # --- peers ---

    async def ws(self, host, path, headers=(), to=None):
        """A WebSocket from the host, through nginx unless `to` names a node."""
        addr = (self.lab.hosts[to or "nginx"], PORT if to else NGINX_PORT)
        sock = await self.lab.connect(host, addr)
        return await websockets.connect(
            f"ws://{addr[0]}:{addr[1]}{path}", sock=sock,
            extra_headers=[("Authorization", auth())] + list(headers),
            max_size=None, compression=None, ping_interval=None, open_timeout=5, close_timeout=2)

    async def session(self, role, tag, name=None):
        """A command session on the node with this tag, from the agent or the
        client host. It connects to the node itself: nginx spreads sessions
        round-robin and, after a node was killed, leaves it out for a while,
        while a scenario needs its sessions on given nodes. (The command
        line peers go through nginx.)"""
        host = "agent" if role == "agent" else "client"
        path = f"/ws/{role}" + (f"?name={name}" if name else "")
        ws = await self.ws(host, path, to=NODE_OF[tag])
        cmd = json.loads(await asyncio.wait_for(ws.recv(), 5))
        peer = Peer(ws, cmd["payload"]["sessionId"], host)
        assert peer.tag == tag, peer.sid
        self.peers.append(peer)
        return peer

    async def request(self, client, target, timeout=5):
        """Sends a connection request; the answer to it (connect_inited or
        an error), skipping what belongs to earlier requests."""
        await client.ws.send(json.dumps({"type": 1, "payload": {"target": target}}))
        deadline = time.monotonic() + timeout
        while True:
            cmd = await client.next(max(0.01, deadline - time.monotonic()))
            if cmd["type"] == 2:
                return cmd
            # An unknown target is answered quoting the session's own new_session command.
            if cmd["type"] == 4 and cmd["payload"].get("error") == "target session not found":
                return cmd

    async def pipe(self, client, agent, target=None, timeout=5):
        """A full pipe setup through nginx: request, both attaches, ready;
        (client end, agent end)."""
        inited = await self.request(client, target or agent.sid, timeout)
        assert inited["type"] == 2, inited
        pid = inited["payload"]["sessionId"]
        got = await agent.next(timeout)
        assert got == inited, (got, inited)
        ap = await self.ws("agent", f"/ws/pipe/{pid}", [("Session", agent.sid)])
        cp = await self.ws("client", f"/ws/pipe/{pid}", [("Session", client.sid)])
        # (What the client hears of earlier pipes, given up meanwhile, is passed over.)
        assert await ready_for(client, pid, timeout), f"pipe {pid} was never ready"
        return cp, ap

    async def close_all(self):
        for pipes in list(Pipes.running):
            await pipes.finish()
        for p in self.peers:
            if not p.closed.done():
                await p.close()
        self.peers.clear()


async def close_pipe(cp, ap):
    """Closes the client end; the server then drops the agent end (without a
    close frame)."""
    await cp.close()
    await asyncio.wait_for(ap.wait_closed(), 5)


async def ready_for(client, pid, timeout):
    """Whether the client hears its pipe is ready within timeout."""
    deadline = time.monotonic() + timeout
    try:
        while True:
            cmd = await client.next(max(0.001, deadline - time.monotonic()))
            if cmd == {"type": 3, "payload": {"sessionId": pid}}:
                return True
    except asyncio.TimeoutError:
        return False


async def echo_loop(cp, ap, stop, size=1024):
    """Numbered messages from the client end, echoed by the agent end, until
    stop is set; the number of round trips. Raises at the first loss, change
    or reorder."""
    async def echo():
        async for m in ap:
            await ap.send(m)
    echoer = asyncio.create_task(echo())
    n = 0
    try:
        while not stop.is_set():
            msg = n.to_bytes(8, "big") * (size // 8)
            await cp.send(msg)
            back = await asyncio.wait_for(cp.recv(), 5)
            assert back == msg, f"round trip {n} came back changed"
            n += 1
    finally:
        echoer.cancel()
    return n


class Pipes:
    """Pipes relaying numbered messages in the background (echo_loop)."""

    running = []

    def __init__(self):
        self.stop = asyncio.Event()
        self.tasks = []
        Pipes.running.append(self)

    def add(self, cp, ap, label):
        t = asyncio.create_task(echo_loop(cp, ap, self.stop))
        t.label = label
        self.tasks.append((t, cp, ap))

    def broken(self):
        return [t.label for t, _, _ in self.tasks if t.done() and (t.cancelled() or t.exception())]

    async def finish(self):
        """Stops them; (round trips each, labels of those that failed)."""
        self.stop.set()
        Pipes.running.remove(self)
        counts, failed = [], []
        for t, cp, ap in self.tasks:
            try:
                counts.append(await t)
            except Exception as e:
                failed.append(f"{t.label}: {type(e).__name__} {e}")
            await close_pipe(cp, ap)
        return counts, failed


async def spread_pipes(c, count, tags, label):
    """count owner-routed pipes, client and agent on the same node, over the tags."""
    pipes = Pipes()
    for i in range(count):
        tag = tags[i % len(tags)]
        client, agent = await c.session("client", tag), await c.session("agent", tag)
        cp, ap = await c.pipe(client, agent)
        pipes.add(cp, ap, f"{label} {tag} #{i}")
    return pipes


# --- the ferry command line: a source, the agent, the client ---

SOURCE = r"""
import hashlib, os, socket, sys, threading
mib = int(sys.argv[2])
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0)); srv.listen(64)
block = os.urandom(1 << 20)
digest = hashlib.sha256()
for i in range(mib):
    digest.update(i.to_bytes(8, "big") + block[8:])
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(f"{srv.getsockname()[1]} {digest.hexdigest()}")
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
def send(c):
    try:
        for i in range(mib):
            c.sendall(i.to_bytes(8, "big") + block[8:])
    except OSError:
        pass
    finally:
        c.close()
while True:
    c, _ = srv.accept()
    threading.Thread(target=send, args=(c,), daemon=True).start()
"""


class CommandLine:
    """The ferry agent (named, forwarding to a source of MIB mebibytes per
    connection) on the agent host and the ferry client on the client host,
    both through nginx."""

    def __init__(self, c, mib):
        self.c = c
        lab = c.lab
        d = os.path.join(lab.dir, "peers")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "source.py"), "w") as f:
            f.write(SOURCE)
        info = os.path.join(d, "source.info")
        lab.spawn("agent", ["/usr/bin/python3", os.path.join(d, "source.py"), info, str(mib)])
        lab.wait_for(lambda: os.path.exists(info), "the source")
        with open(info) as f:
            port, self.digest = f.read().split()
        relay = f"ws://{lab.hosts['nginx']}:{NGINX_PORT}"
        env = ["env", f"FERRY_SALT={SALT}"]
        self.id_file = os.path.join(d, "agent.id")
        self.agent = lab.spawn("agent", env + [c.ferry, "agent", "--server", relay, "--forward",
                                               f"127.0.0.1:{port}", "--name", NAME, "--id-file", self.id_file],
                               out=os.path.join(d, "agent.txt"))
        lab.wait_for(lambda: os.path.exists(self.id_file) and os.path.getsize(self.id_file) >= 16, "the agent's id")
        addr = os.path.join(d, "client.addr")
        lab.spawn("client", env + [c.ferry, "client", "--server", relay, "--target", "@" + NAME,
                                   "--listen", "127.0.0.1:0"], out=addr, err=os.path.join(d, "client.txt"))
        lab.wait_for(lambda: os.path.exists(addr) and os.path.getsize(addr) > 0, "the client's address")
        with open(addr) as f:
            self.client_port = int(f.read().strip().rsplit(":", 1)[1])

    def agent_id(self):
        with open(self.id_file) as f:
            return f.read().strip()

    async def download(self):
        """Reads one connection through the tunnel to its end: (bytes, sha256, seconds)."""
        def read():
            t0 = time.monotonic()
            digest, total = hashlib.sha256(), 0
            with socket.create_connection(("127.0.0.1", self.client_port), timeout=30) as s:
                buf = bytearray(1 << 20)
                view = memoryview(buf)
                while True:
                    k = s.recv_into(buf)
                    if not k:
                        break
                    digest.update(view[:k])
                    total += k
            return total, digest.hexdigest(), time.monotonic() - t0
        return await self.c.lab.in_host("client", read)


# --- scenarios ---

async def scenario_baseline(c, state):
    """1,000 full pipe setups, same node and across nodes, each relaying one
    message both ways; a 200 MiB download through the command line's
    tunnel, byte-identical."""
    tags = list(TAGS.values())
    pairs = []
    for i in range(10):
        client = await c.session("client", tags[i % 3])
        agent = await c.session("agent", tags[(i + i // 3) % 3])
        pairs.append((client, agent))
    times = []

    async def worker(client, agent, n):
        for _ in range(n):
            t0 = time.monotonic()
            cp, ap = await c.pipe(client, agent)
            times.append(time.monotonic() - t0)
            await cp.send(b"to the agent")
            assert await asyncio.wait_for(ap.recv(), 5) == b"to the agent"
            await ap.send(b"to the client")
            assert await asyncio.wait_for(cp.recv(), 5) == b"to the client"
            await close_pipe(cp, ap)
    t0 = time.monotonic()
    await asyncio.gather(*(worker(cl, ag, 100) for cl, ag in pairs))
    wall = time.monotonic() - t0
    cross = sum(1 for cl, ag in pairs if cl.tag != ag.tag) * 100
    times.sort()
    figures("requests", total=len(times), cross_node=cross, seconds=round(wall, 2),
            setup_p50_ms=ms(times[len(times) // 2]), setup_p99_ms=ms(times[int(len(times) * 0.99)]))
    assert len(times) == 1000
    await c.close_all()

    line = state["line"]
    total, digest, secs = await line.download()
    figures("download", bytes=total, mib_per_s=round(total / 1048576 / secs), agent_node=line.agent_id()[:2])
    assert total == 200 << 20, total
    assert digest == line.digest, "the download differs from what the source sent"


async def scenario_redis_partition(c, state):
    """n1 (a1) cut from Redis, silently, for three leases: its requests that
    need Redis fail within the reply deadline, the other nodes' requests and
    pipes go on, a1 stops serving sessions once its lease is gone and takes
    them again after the heal; no command arrives late."""
    pipes = await spread_pipes(c, 6, ["b2", "c3"], "redis-cut")
    c_a1, a_a1 = await c.session("client", "a1"), await c.session("agent", "a1")
    c_b2, a_b2, a_c3 = await c.session("client", "b2"), await c.session("agent", "b2"), await c.session("agent", "c3")
    await close_pipe(*await c.pipe(c_a1, a_b2))    # works before the cut
    c.lab.cut("n1", "redis")
    t_cut = time.monotonic()
    healed = False
    try:
        # Requests on a1 that need Redis: each answered "target session not found" within the deadline.
        lat = []
        for _ in range(3):
            t0 = time.monotonic()
            r = await c.request(c_a1, a_b2.sid)
            lat.append(time.monotonic() - t0)
            assert r["type"] == 4 and r["payload"]["error"] == "target session not found", r
        assert max(lat) <= REDIS_TIMEOUT_MS / 1000 * 1.5, f"a1's answers took {[ms(x) for x in lat]} ms"
        # Meanwhile b2 serves c3's agents through it all; requests for a1's
        # agent: "target session not found" at once once a1's key has run out.
        served = 0
        gone_at = None
        fenced = asyncio.gather(c_a1.closed, a_a1.closed)
        while time.monotonic() - t_cut < 3 * LEASE_MS / 1000:
            cp, ap = await c.pipe(c_b2, a_c3)
            await close_pipe(cp, ap)
            served += 1
            if gone_at is None:
                t0 = time.monotonic()
                r = await c.request(c_b2, a_a1.sid, timeout=1)
                if r["type"] == 4:
                    assert r["payload"]["error"] == "target session not found", r
                    assert time.monotonic() - t0 < 0.2, "a gone node's session was not refused at once"
                    gone_at = time.monotonic() - t_cut
            assert not pipes.broken(), pipes.broken()
        closes = await asyncio.wait_for(fenced, 1)
        assert all(code == 1012 for code, _ in closes), closes
        status = (await c.admin("n1", "/readyz"))[0]
        stale_before = await c.metric("n1", "ferry_cluster_stale_commands_total")
        c.lab.heal("n1")
        healed = True
        t_heal = time.monotonic()
        back = await c.wait_ready("n1")
        # A fresh agent on a1 is reached from b2: a1 is a member again.
        a_new = await c.session("agent", "a1")
        cp, ap = await c.pipe(c_b2, a_new)
        await close_pipe(cp, ap)
        # Nothing about a pipe asked for before the heal comes after it.
        earlier = {cmd["payload"]["sessionId"] for p in c.peers for t, cmd in p.seen if t < t_heal and cmd["type"] == 2}
        late = [(p.sid, cmd) for p in c.peers for t, cmd in p.seen
                if t > t_heal and cmd["payload"].get("sessionId") in earlier]
        assert not late, f"commands delivered after the heal: {late}"
        figures("redis-cut", a1_answers_ms=[ms(x) for x in lat], b2_setups_during_cut=served,
                a1_sessions_counted_gone_after_s=round(gone_at, 2) if gone_at else None,
                a1_readyz_while_cut=status, a1_closes=sorted({code for code, _ in closes}),
                ready_again_after_heal_s=round(back, 2),
                stale_commands_dropped=int(await c.metric("n1", "ferry_cluster_stale_commands_total") - stale_before))
        assert gone_at is not None, "a1's sessions were never counted as gone"
        assert status == 503, status
    finally:
        if not healed:
            c.lab.heal("n1")
    counts, failed = await pipes.finish()
    assert not failed, failed
    figures("redis-cut pipes on b2 and c3", pipes=len(counts), round_trips=sum(counts))
    await c.close_all()


async def scenario_node_partition(c, state):
    """n1 and n2 cut from each other: owner-routed pipes and cross-node
    requests between them go on (they meet only through Redis); an attach
    handed over from b2 to a1 fails at once with 1011 "owner unreachable"."""
    pipes = await spread_pipes(c, 6, ["a1", "b2"], "node-cut")
    c_a1, a_b2 = await c.session("client", "a1"), await c.session("agent", "b2")
    c_b2, a_a1 = await c.session("client", "b2"), await c.session("agent", "a1")
    c.lab.cut("n1", "n2")
    try:
        setups = []
        for _ in range(10):
            for cl, ag in ((c_a1, a_b2), (c_b2, a_a1)):
                t0 = time.monotonic()
                cp, ap = await c.pipe(cl, ag)
                setups.append(time.monotonic() - t0)
                await close_pipe(cp, ap)
        # The fallback: an a1 pipe's agent end attached at b2 directly.
        inited = await c.request(c_a1, a_b2.sid)
        pid = inited["payload"]["sessionId"]
        await a_b2.next()
        t0 = time.monotonic()
        ws = await c.ws("agent", f"/ws/pipe/{pid}", [("Session", a_b2.sid)], to="n2")
        try:
            await asyncio.wait_for(ws.recv(), 5)
        except websockets.ConnectionClosed:
            pass
        handover = time.monotonic() - t0
        assert (ws.close_code, ws.close_reason) == (1011, "owner unreachable"), (ws.close_code, ws.close_reason)
        assert not pipes.broken(), pipes.broken()
    finally:
        c.lab.heal("n1")
    counts, failed = await pipes.finish()
    figures("node-cut", cross_setups=len(setups), setup_p50_ms=ms(statistics.median(setups)),
            handover_refused_after_ms=ms(handover), pipes=len(counts), round_trips=sum(counts))
    assert not failed, failed
    await c.close_all()


async def scenario_kill_agents_node(c, state):
    """kill -9 of the node that holds the command line agent's session: the
    agent reconnects through nginx and its name answers again within 2 s;
    pipes on the other nodes go on. The node then comes back with the same
    tag, and the claims of its earlier run hide no live claim."""
    line = state["line"]
    victim_tag = line.agent_id()[:2]
    victim = NODE_OF[victim_tag]
    others = [t for t in TAGS.values() if t != victim_tag]
    pipes = await spread_pipes(c, 6, others, "kill")
    client = await c.session("client", others[0])
    # A name whose newest claim is a session of the node killed: once the
    # node runs again, that claim must not hide the live older one.
    live_holder = await c.session("agent", others[1], name="lab-shadow")
    await c.session("agent", victim_tag, name="lab-shadow")
    c.nodes[victim].send_signal(signal.SIGKILL)
    t_kill = time.monotonic()
    c.nodes[victim].wait(5)
    attempts = 0
    while True:
        # Until the agent has claimed its name again, the newest claim is
        # its session on the killed node, whose pipes are never attached.
        attempts += 1
        r = await c.request(client, "@" + NAME, timeout=1)
        if r["type"] == 2:
            pid = r["payload"]["sessionId"]
            cp = await c.ws("client", f"/ws/pipe/{pid}", [("Session", client.sid)])
            if await ready_for(client, pid, 0.1):
                break
            cp.transport.abort()   # an end attached alone is not read until the other comes
        assert time.monotonic() - t_kill < 5, f"@{NAME} not reachable 5 s after the kill: {r}"
        await asyncio.sleep(0.02)
    reachable = time.monotonic() - t_kill
    await cp.close()
    assert not pipes.broken(), pipes.broken()
    # The killed node runs again, at once (its address no longer answers).
    c.start_node(victim)
    rejoined = await c.wait_ready(victim)
    # Its earlier run's claim is gone: the name still reaches the live agent.
    r = await c.request(client, "@" + NAME)
    assert r["type"] == 2, f"@{NAME} after {victim_tag} came back: {r}"
    pid = r["payload"]["sessionId"]
    cp = await c.ws("client", f"/ws/pipe/{pid}", [("Session", client.sid)])
    assert await ready_for(client, pid, 2), f"@{NAME} went to a session of {victim_tag}'s earlier run"
    await cp.close()
    shadowed = await names_not_with(c, client, {"lab-shadow": live_holder})
    assert not shadowed, f"a claim of {victim_tag}'s earlier run hides the live one"
    counts, failed = await pipes.finish()
    figures("kill", killed=victim_tag, agent_reachable_after_ms=ms(reachable), requests_tried=attempts,
            node_ready_again_s=round(rejoined, 2), pipes_elsewhere=len(counts), round_trips=sum(counts))
    assert reachable <= 2.0, f"@{NAME} reachable again only after {ms(reachable)} ms"
    assert not failed, failed
    await c.close_all()


async def names_not_with(c, client, holders):
    """The names whose request does not reach the given holder."""
    wrong = []
    for name, holder in holders.items():
        r = await c.request(client, "@" + name)
        assert r["type"] == 2, r
        try:
            if await holder.next(1) != r:
                wrong.append(name)
        except asyncio.TimeoutError:
            wrong.append(name)
    return wrong


async def scenario_redis_restart(c, state):
    """Redis killed and started again empty under 100 pipes: no pipe loses a
    byte, cross-node requests work again within a second of Redis
    answering, and every name still goes to its newest claim whatever order
    the nodes come back in."""
    tags = list(TAGS.values())
    pipes = await spread_pipes(c, 100, tags, "redis-restart")
    # Each name claimed twice, the newer claim on the next node round.
    newest = {}
    for i, (old, new) in enumerate(zip(tags, tags[1:] + tags[:1])):
        name = f"lab-name-{i}"
        await c.session("agent", old, name=name)
        newest[name] = await c.session("agent", new, name=name)
    client, target = await c.session("client", "a1"), await c.session("agent", "c3")
    assert not await names_not_with(c, client, newest), "an older claim won before the restart"
    c.redis.kill()
    c.redis.wait(5)
    c.start_redis()
    t_up = time.monotonic()
    while True:
        r = await c.request(client, target.sid)
        if r["type"] == 2:
            break
        await asyncio.sleep(0.01)
    back = time.monotonic() - t_up
    await target.next()
    # Wait for every node to have sent its claims again, then ask for each name.
    while any(c.redis_cli("zcard", f"ferry:name:{n}") != "2" for n in newest):
        assert time.monotonic() - t_up < 5, "the claims were not sent again"
        await asyncio.sleep(0.02)
    wrong = await names_not_with(c, client, newest)
    counts, failed = await pipes.finish()
    figures("redis-restart", pipes=len(counts), round_trips=sum(counts), failed_pipes=len(failed),
            cross_requests_back_ms=ms(back), names_with_the_newest_holder=f"{len(newest) - len(wrong)}/{len(newest)}")
    assert not failed, failed[:5]
    assert back <= 1.0, f"cross-node requests back only after {ms(back)} ms"
    assert not wrong, f"an older claim won: {wrong}"
    await c.close_all()


async def connect_times(c, host, n=15):
    times = []
    for _ in range(n):
        t0 = time.monotonic()
        s = await c.lab.connect("client", (c.lab.hosts[host], PORT))
        times.append(time.monotonic() - t0)
        s.close()
    return statistics.median(times)


async def throughput(cp, ap, seconds=1.0, size=65536):
    """MB/s one way from the client end to the agent end."""
    msg = b"x" * size
    got = 0

    async def read():
        nonlocal got
        async for m in ap:
            got += len(m)
    reader = asyncio.create_task(read())
    t0 = time.monotonic()
    sent = 0
    while time.monotonic() - t0 < seconds:
        await cp.send(msg)
        sent += size
    while got < sent and not reader.done():   # until all of it has arrived
        await asyncio.sleep(0.001)
    reader.cancel()
    return round(got / 1e6 / (time.monotonic() - t0), 1)


async def scenario_delay(c, state):
    """n3 (c3) 20 ± 5 ms away each way: a cross-node setup to its agent costs
    at most one extra round trip of that link, and pipes of the other nodes
    keep their throughput."""
    client = await c.session("client", "a1")
    agent_c3 = await c.session("agent", "c3")
    tp_client, tp_agent = await c.session("client", "a1"), await c.session("agent", "a1")
    cp, ap = await c.pipe(tp_client, tp_agent)
    slow_cp, slow_ap = await c.pipe(client, agent_c3)

    async def setups(n=15):
        times = []
        for _ in range(n):
            t0 = time.monotonic()
            p, q = await c.pipe(client, agent_c3)
            times.append(time.monotonic() - t0)
            await close_pipe(p, q)
        return statistics.median(times)

    base_setup, base_rtt = await setups(), await connect_times(c, "n3")
    base_tp = await throughput(cp, ap)
    c.lab.slow("20+5")
    try:
        slow_setup, slow_rtt = await setups(), await connect_times(c, "n3")
        # The undelayed pipe measured while c3's pipe carries traffic too.
        busy = asyncio.Event()
        slow_traffic = asyncio.create_task(echo_loop(slow_cp, slow_ap, busy, size=16384))
        slow_tp = await throughput(cp, ap)
        busy.set()
        await slow_traffic
    finally:
        c.lab.slow("0")
    extra_setup, extra_rtt = slow_setup - base_setup, slow_rtt - base_rtt
    figures("delay", link_rtt_extra_ms=ms(extra_rtt), setup_ms=f"{ms(base_setup)}->{ms(slow_setup)}",
            setup_extra_ms=ms(extra_setup), a1_pipe_mb_per_s=f"{base_tp}->{slow_tp}")
    # One round trip of the slowed link, its jitter (±5 ms each way) allowed;
    # two would be twice the link's.
    assert extra_setup <= extra_rtt * 1.25 + 0.005, "a setup to the slowed node cost more than one extra round trip"
    assert slow_tp >= base_tp / 2, "the undelayed pipe lost its throughput"
    await close_pipe(cp, ap)
    await close_pipe(slow_cp, slow_ap)
    await c.close_all()


SCENARIOS = [scenario_baseline, scenario_redis_partition, scenario_node_partition, scenario_kill_agents_node,
             scenario_redis_restart, scenario_delay]
# LAB_ONLY=kill,delay runs only the scenarios whose names contain one of these.
if os.environ.get("LAB_ONLY"):
    SCENARIOS = [s for s in SCENARIOS if any(w in s.__name__ for w in os.environ["LAB_ONLY"].split(","))]


async def run(lab, server, ferry):
    # SIGTERM (ctest's timeout, a stopped run) cancels the run, and the
    # hosts are torn down all the same.
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, asyncio.current_task().cancel)
    c = Cluster(lab, server, ferry)
    tally = Tally()
    c.start()
    for host in TAGS:
        await c.wait_ready(host)
    t0 = time.monotonic()
    while True:   # nginx listening
        try:
            (await c.lab.connect("client", (c.lab.hosts["nginx"], NGINX_PORT))).close()
            break
        except OSError:
            assert time.monotonic() - t0 < 10, "nginx did not start"
            await asyncio.sleep(0.02)
    state = {"line": CommandLine(c, 200)}
    for scenario in SCENARIOS:
        t0 = time.monotonic()
        try:
            await asyncio.wait_for(scenario(c, state), 90)
            tally.ok(f"{scenario.__name__} ({time.monotonic() - t0:.1f} s)")
        except Exception as e:  # report every scenario, then fail the run
            where = [f"line {f.lineno}" for f in traceback.extract_tb(e.__traceback__) if f.filename == __file__]
            tally.fail(f"{scenario.__name__}: {type(e).__name__}: {e} ({', '.join(where[-3:])})")
            c.dump_logs()
            try:
                await c.close_all()
            except Exception:
                c.peers.clear()
    for host in TAGS:
        if c.nodes[host].poll() is not None:
            tally.fail(f"{host} exited with {c.nodes[host].returncode}")
    return tally


def main(server, ferry):
    if not netlab.available():
        print("skipped: no network namespaces")
        return 77
    lab = netlab.Lab()
    tally = None
    try:
        tally = asyncio.run(run(lab, os.path.abspath(server), os.path.abspath(ferry)))
    except asyncio.CancelledError:
        print("stopped")
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)   # the teardown is not cut short
        lab.teardown()
        left = lab.leftovers()
    if tally is None:
        return 1
    tally.check(not left, f"left behind: {left}")
    print(f"     teardown: nothing left of {lab.prefix} (ip netns list, ip link)" if not left else "")
    return tally.status()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
