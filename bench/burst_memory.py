#!/usr/bin/env python3
"""Resident memory of the server across bursts of connections.

Each round opens N connections that each send most of a large request
header and hold it (so every I/O thread's heap grows), then closes them all
and waits for the server to go quiet. Prints the server's resident size
before, at the peak of every round and some seconds after it.

  /usr/bin/python3 bench/burst_memory.py BUILD/ferry-server [--connections 3000] [--rounds 3] [--header 60000]
"""
import argparse
import resource
import socket
import subprocess
import tempfile
import time

from server_process import proc_status, start


def rss_mib(pid):
    return proc_status(pid)[0] / 1024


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
        server, port = start(args.server, d, {"salt": "burst-memory-salt"}, stdout=subprocess.DEVNULL)
        try:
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
