"""Shared pieces of the Python flows: the server binary in a temporary
directory (with an admin listener unless told otherwise), peers over ws:// or
wss://, sessions and pipes, the admin listener's answers, and the runner that
prints one line per case."""
import asyncio
import base64
import hashlib
import json
import os
import random
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

import websockets

SALT = "python-flow-salt"
TIMEOUT = 5


def auth(user="py", age=0):
    t = int(time.time()) - age
    token = hashlib.md5(f"{user}:{t}:{SALT}".encode()).hexdigest()
    return base64.b64encode(json.dumps({"username": user, "time": t, "authtoken": token}).encode()).decode()


def free_port():
    """A port nobody listens on, below the kernel's range for outgoing
    connections, so the thousands of connections other tests open at the
    same time never take it before the server binds it."""
    rng = random.SystemRandom()
    while True:
        port = rng.randrange(20000, 32768)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port


def says_hello(port):
    """Whether "/hello" on the port answers "hello" now."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/hello", timeout=1) as r:
            return r.read() == b"hello"
    except OSError:
        return False


def wait_hello(port, limit=10):
    deadline = time.time() + limit
    while time.time() < deadline:
        if says_hello(port):
            return
        time.sleep(0.02)
    raise RuntimeError(f"nothing answers on port {port}")


class Server:
    """ferry-server in a temporary directory; `conf` is merged into the
    default configuration (loopback, a free port, an admin listener, with the
    settings of `admin` when it is a dict)."""

    def __init__(self, binary, conf=None, files=None, admin=True):
        self.dir = tempfile.mkdtemp(prefix="ferry-ops-")
        self.port = free_port()
        self.admin_port = free_port() if admin else None
        self.conf = {"host": "127.0.0.1", "port": str(self.port), "salt": SALT,
                     "log": {"categories": {"server": {"level": "info"}}}}
        if admin:
            self.conf["admin"] = {"listen": f"127.0.0.1:{self.admin_port}", **(admin if isinstance(admin, dict) else {})}
        self.conf.update(conf or {})
        for name, path in (files or {}).items():
            shutil.copy(path, os.path.join(self.dir, name))
        with open(os.path.join(self.dir, "conf.json"), "w") as f:
            json.dump(self.conf, f)
        self.tls = bool(self.conf.get("cert"))
        self.out = open(os.path.join(self.dir, "out.txt"), "wb")
        self.proc = subprocess.Popen([binary], cwd=self.dir, stdout=self.out, stderr=subprocess.STDOUT)
        self.wait_ready()

    def wait_ready(self):
        deadline = time.time() + 10
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited with {self.proc.returncode}: {self.log()}")
            try:
                if self.admin_port:
                    if self.get("/readyz")[0] == 200:
                        return
                elif self.tls:
                    with socket_connect(self.port):
                        return
                elif says_hello(self.port):
                    return
            except OSError:
                pass
            time.sleep(0.02)
        raise RuntimeError("server did not start")

    def path(self, name):
        return os.path.join(self.dir, name)

    def get(self, path):
        """(status, content type, body text) of a GET on the admin listener."""
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.admin_port}{path}", timeout=TIMEOUT) as r:
                return r.status, r.headers.get("Content-Type"), r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.headers.get("Content-Type"), e.read().decode()

    def metrics(self):
        status, _, body = self.get("/metrics")
        assert status == 200, status
        return body

    def log(self):
        if not self.out.closed:
            self.out.flush()
        with open(self.path("out.txt"), "rb") as f:
            return f.read().decode(errors="replace")

    def signal(self, signo=signal.SIGHUP):
        self.proc.send_signal(signo)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(10)
        self.out.close()
        return self.proc.returncode

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.cleanup()


def socket_connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=1)


def client_tls_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


# The peers below take where to connect as a port (plain ws://) or a Server
# (wss:// when it serves TLS).

async def connect(where, path, headers=()):
    port, tls = (where.port, where.tls) if isinstance(where, Server) else (where, False)
    return await websockets.connect(
        f"{'wss' if tls else 'ws'}://127.0.0.1:{port}{path}",
        ssl=client_tls_context() if tls else None,
        extra_headers=[("Authorization", auth())] + list(headers),
        max_size=None, compression=None, ping_interval=None, open_timeout=TIMEOUT)


async def recv_cmd(ws):
    """The next command: one text message ending in a single line feed."""
    msg = await asyncio.wait_for(ws.recv(), TIMEOUT)
    assert isinstance(msg, str) and msg.endswith("\n") and not msg.endswith("\n\n"), repr(msg)
    return json.loads(msg)


async def session(where, role):
    """A command connection and the session id it was given."""
    ws = await connect(where, f"/ws/{role}")
    cmd = await recv_cmd(ws)
    assert cmd["type"] == 0 and len(cmd["payload"]["sessionId"]) == 16, cmd
    return ws, cmd["payload"]["sessionId"]


async def attach_pipe(where, client, cid, agent, aid, extra=None):
    """Asks for a pipe from the client's session to the agent's and attaches
    both ends; (the command both were sent, client end, agent end)."""
    payload = {"target": aid}
    payload.update(extra or {})
    await client.send(json.dumps({"type": 1, "payload": payload}))
    inited = await recv_cmd(client)
    inited_a = await recv_cmd(agent)
    assert inited == inited_a and inited["type"] == 2, (inited, inited_a)
    pipe_id = inited["payload"]["sessionId"]
    ap = await connect(where, f"/ws/pipe/{pipe_id}", [("Session", aid)])
    cp = await connect(where, f"/ws/pipe/{pipe_id}", [("Session", cid)])
    ready = await recv_cmd(client)
    assert ready == {"type": 3, "payload": {"sessionId": pipe_id}}, ready
    return inited, cp, ap


async def open_pipe(where, client, cid, agent, aid):
    """A pipe from the client to the agent; (client end, agent end)."""
    _, cp, ap = await attach_pipe(where, client, cid, agent, aid)
    return cp, ap


async def relay_both_ways(cp, ap, count, to_target=b"t" * 100, to_client=b"c" * 50):
    for i in range(count):
        await cp.send(to_target)
        assert await asyncio.wait_for(ap.recv(), TIMEOUT) == to_target
        await ap.send(to_client)
        assert await asyncio.wait_for(cp.recv(), TIMEOUT) == to_client


def wait_for(predicate, what, timeout=5):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class Tally:
    """Cases passed and failed, one line printed per case."""

    def __init__(self):
        self.passed = self.failed = 0

    def ok(self, what):
        self.passed += 1
        print(f"ok   {what}", flush=True)

    def fail(self, what):
        self.failed += 1
        print(f"FAIL {what}", flush=True)

    def check(self, good, what):
        """A check after the cases: counted when it holds, printed when not."""
        if good:
            self.passed += 1
        else:
            self.fail(what)

    async def run_async(self, cases, *args, timeout=60):
        """Runs each case (async) on the running event loop."""
        for case in cases:
            try:
                await asyncio.wait_for(case(*args), timeout)
                self.ok(case.__name__)
            except Exception as e:  # report every case, then fail the run
                self.fail(f"{case.__name__}: {type(e).__name__}: {e}")

    def run(self, cases, *args, timeout=120):
        """Runs each case (a plain or async function), an async one on an event loop of its own."""
        for case in cases:
            try:
                r = case(*args)
                if asyncio.iscoroutine(r):
                    asyncio.run(asyncio.wait_for(r, timeout))
                self.ok(case.__name__)
            except Exception as e:  # report every case, then fail the run
                self.fail(f"{case.__name__}: {type(e).__name__}: {e}")

    def status(self):
        """Prints the totals; the exit status."""
        print(f"{self.passed} passed, {self.failed} failed")
        return 1 if self.failed else 0


def run_cases(cases, *args):
    """Runs each case (a plain or async function), one line per case;
    returns the exit status."""
    tally = Tally()
    tally.run(cases, *args)
    return tally.status()
