#!/usr/bin/env python3
"""Resident memory of the server across bursts of connections.

Each round opens N connections that each send most of a large request
header and hold it (so every I/O thread's heap grows), then closes them all
and waits for the server to go quiet. Prints the server's resident size
before, at the peak of every round and some seconds after it.

  /usr/bin/python3 bench/burst_memory.py BUILD/ferry-server [--connections 3000] [--rounds 3] [--header 60000]
"""
import argparse
import json
import os
import resource
import socket
import subprocess
import tempfile
import time


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("server")
    ap.add_argument("--connections", type=int, default=3000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--header", type=int, default=60000)
    ap.add_argument("--quiet-seconds", type=float, default=5)
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, 2 * args.connections + 1000)
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))  # the server inherits it
    if want < args.connections + 100:
        raise SystemExit(f"descriptor limit {want} too low for {args.connections} connections")

    with tempfile.TemporaryDirectory() as d:
        port = free_port()
        with open(os.path.join(d, "conf.json"), "w") as f:
            json.dump({"host": "127.0.0.1", "port": str(port), "salt": "burst-memory-salt"}, f)
        server = subprocess.Popen([os.path.abspath(args.server)], cwd=d, stdout=subprocess.DEVNULL)
        try:
            for _ in range(200):
                try:
                    socket.create_connection(("127.0.0.1", port)).close()
                    break
                except OSError:
                    time.sleep(0.02)
            print(f"start: {rss_mib(server.pid):.0f} MiB")
            partial = b"GET /hello HTTP/1.1\r\nX-Long: " + b"a" * args.header
            for rnd in range(args.rounds):
                held = []
                for _ in range(args.connections):
                    s = socket.create_connection(("127.0.0.1", port))
                    s.sendall(partial)
                    held.append(s)
                time.sleep(1)
                peak = rss_mib(server.pid)
                for s in held:
                    s.close()
                time.sleep(args.quiet_seconds)
                print(f"round {rnd + 1}: peak {peak:.0f} MiB, {args.quiet_seconds:g} s after {rss_mib(server.pid):.0f} MiB")
        finally:
            server.terminate()
            server.wait()


if __name__ == "__main__":
    main()
