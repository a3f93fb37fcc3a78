"""Simulated hosts for the tests that need several: a network namespace per
host on a bridge of its own, with nftables rules to cut links and a vde
wirefilter to slow one.

Every name this run makes (namespaces, the bridge, veth and tap devices)
starts with a prefix of its own, so runs side by side do not meet, and
teardown() removes all of it, the processes first. No host has a route out:
the bridge has no address in the first namespace, so traffic stays between
the hosts. The test talks to the hosts through sockets made inside their
namespaces (socket_in), never through an address of its own."""
import asyncio
import concurrent.futures
import ctypes
import os
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

CLONE_NEWNET = 0x40000000
PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _enter(netns):
    fd = os.open(f"/run/netns/{netns}", os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {netns}")
    finally:
        os.close(fd)


def _die_with_parent():
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def _run(*cmd):
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {r.stderr.strip()}")
    return r.stdout


def available():
    """Whether this machine lets us make network namespaces (root, and the
    kernel allows it)."""
    if os.geteuid() != 0 or not shutil.which("ip"):
        return False
    probe = "flprobe" + secrets.token_hex(3)
    if subprocess.run(["ip", "netns", "add", probe], capture_output=True).returncode != 0:
        return False
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return True


class Lab:
    """Hosts on one bridge, subnet 10.211.0.0/24 (no route leaves it)."""

    SUBNET = "10.211.0"

    def __init__(self):
        for tool in ("nft", "vde_switch", "wirefilter"):
            if not shutil.which(tool):
                raise RuntimeError(f"{tool} is not installed (scripts/setup.sh installs it)")
        self.prefix = "fl" + secrets.token_hex(3)
        self.dir = tempfile.mkdtemp(prefix=f"ferry-lab-{self.prefix}-")
        self.hosts = {}          # name -> address
        self.links = []          # devices made in the first namespace
        self.procs = []          # every process started, in order
        self.executors = {}      # host -> a thread inside its namespace
        self.wirefilter_mgmt = None
        self.stuck = []          # processes that would not die
        self.bridge = f"{self.prefix}-br"
        _run("ip", "link", "add", self.bridge, "type", "bridge")
        self.links.append(self.bridge)
        _run("ip", "link", "set", self.bridge, "up")

    def netns(self, host):
        return f"{self.prefix}-{host}"

    def add_host(self, host, last_octet, slowable=False):
        """A namespace with loopback and one interface, eth0, on the bridge:
        a veth pair, or with `slowable` a tap that reaches the bridge through
        two vde switches and a wirefilter between them (see slow())."""
        ns = self.netns(host)
        _run("ip", "netns", "add", ns)
        self.hosts[host] = f"{self.SUBNET}.{last_octet}"
        _run("ip", "-n", ns, "link", "set", "lo", "up")
        outer = f"{self.prefix}-{host}"
        if not slowable:
            _run("ip", "link", "add", outer, "type", "veth", "peer", "name", "eth0", "netns", ns)
            self.links.append(outer)
        else:
            _run("ip", "-n", ns, "tuntap", "add", "dev", "eth0", "mode", "tap")
            _run("ip", "tuntap", "add", "dev", outer, "mode", "tap")
            self.links.append(outer)
            inner_sw, outer_sw = (os.path.join(self.dir, f"vde-{host}-{side}") for side in ("in", "out"))
            self.spawn(None, ["vde_switch", "-s", inner_sw, "-t", "eth0"], host_ns=ns, stdin=subprocess.PIPE)
            self.spawn(None, ["vde_switch", "-s", outer_sw, "-t", outer], stdin=subprocess.PIPE)
            self.wait_for(lambda: all(os.path.exists(os.path.join(s, "ctl")) for s in (inner_sw, outer_sw)),
                          "the vde switches")
            self.wirefilter_mgmt = os.path.join(self.dir, f"wirefilter-{host}")
            self.spawn(None, ["wirefilter", "-v", f"{inner_sw}:{outer_sw}", "-M", self.wirefilter_mgmt],
                       stdin=subprocess.PIPE)
            self.wait_for(lambda: os.path.exists(self.wirefilter_mgmt), "the wirefilter")
        _run("ip", "link", "set", outer, "master", self.bridge, "up")
        _run("ip", "-n", ns, "addr", "add", f"{self.hosts[host]}/24", "dev", "eth0")
        _run("ip", "-n", ns, "link", "set", "eth0", "up")
        self.executors[host] = concurrent.futures.ThreadPoolExecutor(
            max_workers=4, initializer=_enter, initargs=(ns,))

    @staticmethod
    def wait_for(predicate, what, timeout=10):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                raise RuntimeError(f"timed out waiting for {what}")
            time.sleep(0.01)

    def spawn(self, host, cmd, host_ns=None, cwd=None, out=None, err=None, stdin=subprocess.DEVNULL):
        """A process in the host's namespace (killed with this one should it
        die first); its output to the file out (standard error too unless
        err names another)."""
        ns = host_ns or (self.netns(host) if host else None)
        full = (["ip", "netns", "exec", ns] if ns else []) + list(cmd)
        stdout = open(out, "wb") if out else subprocess.DEVNULL
        stderr = open(err, "wb") if err else subprocess.STDOUT
        p = subprocess.Popen(full, cwd=cwd, stdin=stdin, stdout=stdout, stderr=stderr,
                             preexec_fn=_die_with_parent)
        for f in (stdout, stderr):
            if hasattr(f, "close"):
                f.close()
        self.procs.append(p)
        return p

    def run_in(self, host, *cmd):
        return _run("ip", "netns", "exec", self.netns(host), *cmd)

    # Cuts: an nftables table per host that drops (silently) what goes to or
    # comes from the given hosts.

    def cut(self, host, *others):
        ns = self.netns(host)
        rules = ["add table inet lab", "add chain inet lab in { type filter hook input priority 0; }",
                 "add chain inet lab out { type filter hook output priority 0; }"]
        for o in others:
            rules += [f"add rule inet lab in ip saddr {self.hosts[o]} drop",
                      f"add rule inet lab out ip daddr {self.hosts[o]} drop"]
        subprocess.run(["ip", "netns", "exec", ns, "nft", "-f", "-"], input="\n".join(rules) + "\n",
                       text=True, check=True, capture_output=True)

    def heal(self, host):
        _run("ip", "netns", "exec", self.netns(host), "nft", "delete", "table", "inet", "lab")

    def slow(self, delay):
        """Sets the wirefilter's delay, both ways ("20+5": 20 ms, give or
        take 5, drawn evenly; "0": none)."""
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(self.wirefilter_mgmt)
            s.settimeout(5)
            buf = b""
            while not buf.endswith(b"$ "):
                buf += s.recv(4096)
            s.sendall(f"delay {delay}\n".encode())
            buf = b""
            while b"$ " not in buf:
                buf += s.recv(4096)
            if b"1000 Success" not in buf:
                raise RuntimeError(f"wirefilter: {buf!r}")

    # Sockets and HTTP from inside a host.

    async def connect(self, host, address):
        """A TCP socket made in the host's namespace, connected to address."""
        loop = asyncio.get_running_loop()
        sock = await loop.run_in_executor(self.executors[host], socket.socket)
        sock.setblocking(False)
        try:
            await asyncio.wait_for(loop.sock_connect(sock, address), 5)
        except BaseException:
            sock.close()
            raise
        return sock

    async def in_host(self, host, fn, *args):
        """Runs a blocking fn on a thread inside the host's namespace."""
        return await asyncio.get_running_loop().run_in_executor(self.executors[host], fn, *args)

    async def http_get(self, host, url):
        """(status, body) of a GET made from the host."""
        def get():
            try:
                with urllib.request.urlopen(url, timeout=5) as r:
                    return r.status, r.read().decode()
            except urllib.error.HTTPError as e:
                return e.code, e.read().decode()
        return await self.in_host(host, get)

    def teardown(self):
        # SIGTERM first, so that a process stops what it started (nginx its
        # workers, which outlive a killed master); then whatever is still in
        # one of the namespaces is killed by its id.
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        for p in self.procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(5)
        for host in self.hosts:
            self.kill_all_in(self.netns(host))
        for ex in self.executors.values():
            ex.shutdown(wait=True)
        for host in self.hosts:
            subprocess.run(["ip", "netns", "del", self.netns(host)], capture_output=True)
        for link in reversed(self.links):
            subprocess.run(["ip", "link", "del", link], capture_output=True)
        if os.environ.get("LAB_KEEP") == "1":
            print(f"     kept {self.dir}")
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    @staticmethod
    def pids_in(ns):
        r = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True)
        return [int(p) for p in r.stdout.split()]

    def kill_all_in(self, ns):
        deadline = time.monotonic() + 5
        while pids := self.pids_in(ns):
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            if time.monotonic() > deadline:
                self.stuck += [f"process {pid} in {ns}" for pid in pids]
                return
            time.sleep(0.01)

    def leftovers(self):
        """What of this run is still there (processes, namespaces, devices);
        empty after teardown()."""
        left = list(self.stuck)
        left += [n.split()[0] for n in _run("ip", "netns", "list").splitlines() if n.startswith(self.prefix)]
        for line in _run("ip", "-o", "link").splitlines():
            name = line.split(":")[1].strip().split("@")[0]
            if name.startswith(self.prefix):
                left.append(name)
        return left
