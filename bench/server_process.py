"""ferry-server on a free loopback port in a directory of its own, and the
figures /proc shows of it; shared by the Python scripts that load a server
(bench/burst_memory.py, scripts/soak.py)."""
import json
import os
import socket
import subprocess
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(binary, directory, conf, stdout=None):
    """Writes conf.json into `directory` (`conf` with host and a free port
    added) and starts `binary` there; (process, port) once "/hello" answers."""
    port = free_port()
    with open(os.path.join(directory, "conf.json"), "w") as f:
        json.dump({"host": "127.0.0.1", "port": str(port), **conf}, f)
    proc = subprocess.Popen([os.path.abspath(binary)], cwd=directory, stdout=stdout)
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/hello", timeout=1) as r:
                r.read()
                return proc, port
        except OSError:
            if proc.poll() is not None:
                break
            time.sleep(0.02)
    proc.kill()
    proc.wait()
    raise SystemExit(f"{binary} did not start on port {port}")


def proc_status(pid):
    """Resident size in KiB, threads and open descriptors of process `pid`."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return int(out["VmRSS"].split()[0]), int(out["Threads"]), len(os.listdir(f"/proc/{pid}/fd"))
