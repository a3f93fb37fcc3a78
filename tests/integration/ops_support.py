"""Shared pieces of the operator-facing tests: a server binary in a temporary
directory with an admin listener, peers over ws:// or wss://, and the
admin listener's answers."""
import asyncio
import json
import os
import shutil
import signal
import ssl
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

import websockets

from relay_flow import TIMEOUT, auth, free_port, recv_cmd


class Server:
    """ferry-server in a temporary directory; `conf` is merged into the
    default configuration (loopback, a free port, an admin listener)."""

    def __init__(self, binary, conf=None, files=None, admin=True):
        self.dir = tempfile.mkdtemp(prefix="ferry-ops-")
        self.port = free_port()
        self.admin_port = free_port() if admin else None
        self.conf = {"host": "127.0.0.1", "port": str(self.port), "salt": "python-flow-salt",
                     "log": {"categories": {"server": {"level": "info"}}}}
        if admin:
            self.conf["admin"] = {"listen": f"127.0.0.1:{self.admin_port}"}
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
                else:
                    with socket_connect(self.port):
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
    import socket
    return socket.create_connection(("127.0.0.1", port), timeout=1)


def client_tls_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


async def connect(server, path, headers=()):
    scheme = "wss" if server.tls else "ws"
    return await websockets.connect(
        f"{scheme}://127.0.0.1:{server.port}{path}",
        ssl=client_tls_context() if server.tls else None,
        extra_headers=[("Authorization", auth())] + list(headers),
        max_size=None, compression=None, ping_interval=None, open_timeout=TIMEOUT)


async def session(server, role):
    ws = await connect(server, f"/ws/{role}")
    cmd = await recv_cmd(ws)
    assert cmd["type"] == 0, cmd
    return ws, cmd["payload"]["sessionId"]


async def open_pipe(server, client, cid, agent, aid):
    """A pipe from the client to the agent; (client end, agent end)."""
    await client.send(json.dumps({"type": 1, "payload": {"target": aid}}))
    inited = await recv_cmd(client)
    assert inited == await recv_cmd(agent) and inited["type"] == 2, inited
    pipe_id = inited["payload"]["sessionId"]
    ap = await connect(server, f"/ws/pipe/{pipe_id}", [("Session", aid)])
    cp = await connect(server, f"/ws/pipe/{pipe_id}", [("Session", cid)])
    ready = await recv_cmd(client)
    assert ready == {"type": 3, "payload": {"sessionId": pipe_id}}, ready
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


def run_cases(cases, *args):
    """Runs each case (a plain or async function), one line per case;
    returns the exit status."""
    failed = 0
    for case in cases:
        try:
            r = case(*args)
            if asyncio.iscoroutine(r):
                asyncio.run(asyncio.wait_for(r, 120))
            print(f"ok   {case.__name__}", flush=True)
        except Exception as e:  # report every case, then fail the run
            failed += 1
            print(f"FAIL {case.__name__}: {type(e).__name__}: {e}", flush=True)
    print(f"{len(cases) - failed} passed, {failed} failed")
    return 1 if failed else 0
