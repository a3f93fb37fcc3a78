#!/usr/bin/env python3
"""The python3-websockets flow through nginx over three nodes (commands round-robin, attaches to their owner).

Starts a redis-server, three server nodes sharing it and nginx with
examples/nginx-cluster.conf (its ports replaced by free ones), then runs the
relay flow's cases against nginx: every session, request and attach may land
on any node. Prints one line per case and "N passed, N failed".
"""
import asyncio
import json
import os
import subprocess
import sys
import tempfile
import time

import relay_flow
from flow_support import SALT, Tally, free_port, session, wait_hello

HERE = os.path.dirname(os.path.abspath(__file__))
NGINX_CONF = os.path.join(HERE, "..", "..", "examples", "nginx-cluster.conf")

CASES = [relay_flow.case_ids_and_request_members, relay_flow.case_messages_both_ways,
         relay_flow.case_order_within_a_direction, relay_flow.case_ping_is_answered_locally,
         relay_flow.case_close_ends_the_relay, relay_flow.case_message_sent_before_the_other_side_attaches,
         relay_flow.case_request_errors, relay_flow.case_attach_refusals]


class Cluster:
    def __init__(self, binary):
        self.dir = tempfile.TemporaryDirectory()
        self.procs = []
        try:
            self.start(os.path.abspath(binary))
        except BaseException:
            self.stop()
            raise

    def start(self, binary):
        d = self.dir.name
        self.redis_port = free_port()
        self.procs.append(subprocess.Popen(
            ["redis-server", "--port", str(self.redis_port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", d, "--logfile", os.path.join(d, "redis.log")]))
        self.node_ports = [free_port() for _ in range(3)]
        deadline = time.time() + 10
        while subprocess.run(["redis-cli", "-p", str(self.redis_port), "ping"], capture_output=True).stdout != b"PONG\n":
            if time.time() > deadline:
                raise RuntimeError("redis-server did not start")
            time.sleep(0.02)
        for i, port in enumerate(self.node_ports):
            nd = os.path.join(d, f"node{i}")
            os.mkdir(nd)
            conf = {"host": "127.0.0.1", "port": str(port), "salt": SALT,
                    "cluster": {"node": ("a1", "b2", "c3")[i], "redis": f"redis://127.0.0.1:{self.redis_port}/0",
                                "advertise": f"127.0.0.1:{port}"}}
            with open(os.path.join(nd, "conf.json"), "w") as f:
                json.dump(conf, f)
            out = open(os.path.join(nd, "out.txt"), "wb")
            self.procs.append(subprocess.Popen([binary], cwd=nd, stdout=out, stderr=subprocess.STDOUT))
            wait_hello(port)
        self.port = free_port()
        with open(NGINX_CONF) as f:
            text = f.read()
        text = text.replace("127.0.0.1:8080", f"127.0.0.1:{self.port}")
        for i, port in enumerate(self.node_ports):
            text = text.replace(f"127.0.0.1:808{i + 1}", f"127.0.0.1:{port}")
        ng = os.path.join(d, "nginx")
        os.mkdir(ng)
        with open(os.path.join(ng, "nginx.conf"), "w") as f:
            f.write(text)
        self.procs.append(subprocess.Popen(
            ["nginx", "-p", ng, "-e", os.path.join(ng, "error.log"), "-c", os.path.join(ng, "nginx.conf"),
             "-g", "daemon off;"]))
        wait_hello(self.port)

    def stop(self):
        for p in reversed(self.procs):
            p.terminate()
        codes = [p.wait(10) for p in self.procs]
        return codes[1:4]  # the nodes'


async def case_sessions_spread_over_the_nodes(port):
    tags = set()
    for _ in range(6):
        ws, sid = await session(port, "agent")
        tags.add(sid[:2])
        await ws.close()
    assert tags == {"a1", "b2", "c3"}, tags


async def main(binary):
    cluster = Cluster(binary)
    tally = Tally()
    try:
        await tally.run_async([case_sessions_spread_over_the_nodes] + CASES, cluster.port)
    finally:
        codes = cluster.stop()
    if any(codes):
        tally.fail(f"node exit statuses {codes}")
    return tally.status()


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1])))
