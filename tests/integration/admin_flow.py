#!/usr/bin/env python3
"""The admin listener, the configuration check and the command line, against
the server binary: exact metric values after a scripted scenario (checked by
promtool and by the Prometheus Python parser), health, readiness, refusals,
--check, --version, --help and usage errors."""
import asyncio
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

from flow_support import TIMEOUT, Server, free_port, open_pipe, relay_both_ways, run_cases, session, wait_for

BINARY = sys.argv[1]
CERT, KEY = sys.argv[2], sys.argv[3]
PROMTOOL = "/usr/bin/promtool"

# Every series the server must show, by sample name, with exactly these label names.
LABELS = {
    "ferry_build_info": {("version",)},
    "ferry_sessions": {("role",)},
    "ferry_sessions_total": {("role",)},
    "ferry_pipes": {("state",)},
    "ferry_pipes_total": {()},
    "ferry_pipes_abandoned_total": {()},
    "ferry_pipe_setup_seconds_bucket": {("le",)},
    "ferry_pipe_setup_seconds_count": {()},
    "ferry_pipe_setup_seconds_sum": {()},
    "ferry_relayed_messages_total": {("direction",)},
    "ferry_relayed_bytes_total": {("direction",)},
    "ferry_http_requests_total": {("code",)},
    "ferry_auth_failures_total": {()},
    "ferry_error_commands_total": {("error",)},
    "ferry_send_queue_overflows_total": {()},
    "process_cpu_seconds_total": {()},
    "process_resident_memory_bytes": {()},
    "process_open_fds": {()},
    "process_max_fds": {()},
    "process_start_time_seconds": {()},
}


def samples(text):
    """{(sample name, frozenset of labels): value} and the label names seen per sample name."""
    values, labels = {}, {}
    for fam in text_string_to_metric_families(text):
        for s in fam.samples:
            values[(s.name, frozenset(s.labels.items()))] = s.value
            labels.setdefault(s.name, set()).add(tuple(sorted(s.labels)))
    return values, labels


def value(values, name, **labels):
    return values[(name, frozenset(labels.items()))]


async def scenario(server):
    a1, a1id = await session(server, "agent")
    a2, a2id = await session(server, "agent")
    c, cid = await session(server, "client")
    # Three requests: two pipes and one naming no session.
    cp1, ap1 = await open_pipe(server, c, cid, a1, a1id)
    cp2, ap2 = await open_pipe(server, c, cid, a2, a2id)
    await c.send(json.dumps({"type": 1, "payload": {"target": "no-such-session!"}}))
    err = json.loads(await asyncio.wait_for(c.recv(), TIMEOUT))
    assert err["type"] == 4 and err["payload"]["error"] == "target session not found", err
    await relay_both_ways(cp1, ap1, 10)
    await relay_both_ways(cp2, ap2, 10)
    await cp2.close()  # the second pipe ends
    await ap2.wait_closed()
    return [a1, a2, c, cp1, ap1]


def case_metrics_after_scenario():
    with Server(BINARY) as server:
        # One request without a token.
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{server.port}/ws/agent", timeout=TIMEOUT)
        except urllib.error.HTTPError as e:
            assert e.code == 401, e.code

        async def run():
            keep = await scenario(server)
            wait_for(lambda: 'ferry_pipes{state="relaying"} 1' in server.metrics(), "the ended pipe to leave the gauge")
            text = server.metrics()
            for ws in keep:
                await ws.close()
            return text

        text = asyncio.run(run())
        status, ctype, _ = server.get("/metrics")
        assert ctype == "text/plain; version=0.0.4; charset=utf-8", ctype

    promtool = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True, text=True)
    assert promtool.returncode == 0, promtool.stdout + promtool.stderr

    values, labels = samples(text)
    for name, expected in LABELS.items():
        assert labels.get(name) == expected, (name, labels.get(name), expected)
    expected = [
        (("ferry_build_info",), {"version": "0.1.0"}, 1),
        (("ferry_sessions",), {"role": "agent"}, 2),
        (("ferry_sessions",), {"role": "client"}, 1),
        (("ferry_sessions_total",), {"role": "agent"}, 2),
        (("ferry_sessions_total",), {"role": "client"}, 1),
        (("ferry_pipes",), {"state": "waiting"}, 0),
        (("ferry_pipes",), {"state": "relaying"}, 1),
        (("ferry_pipes_total",), {}, 2),
        (("ferry_pipes_abandoned_total",), {}, 0),
        (("ferry_pipe_setup_seconds_count",), {}, 2),
        (("ferry_pipe_setup_seconds_bucket",), {"le": "+Inf"}, 2),
        (("ferry_relayed_messages_total",), {"direction": "to_target"}, 20),
        (("ferry_relayed_messages_total",), {"direction": "to_client"}, 20),
        (("ferry_relayed_bytes_total",), {"direction": "to_target"}, 2000),
        (("ferry_relayed_bytes_total",), {"direction": "to_client"}, 1000),
        # 3 command connections and 4 pipe connections upgraded; one refusal.
        (("ferry_http_requests_total",), {"code": "101"}, 7),
        (("ferry_http_requests_total",), {"code": "401"}, 1),
        (("ferry_auth_failures_total",), {}, 1),
        (("ferry_error_commands_total",), {"error": "target session not found"}, 1),
        (("ferry_send_queue_overflows_total",), {}, 0),
    ]
    for (name,), lbl, v in expected:
        assert value(values, name, **lbl) == v, (name, lbl, value(values, name, **lbl), v)
    codes = {k for (n, k) in values if n == "ferry_http_requests_total"}
    assert len(codes) == 2, codes  # nothing else was answered
    assert 0 < value(values, "ferry_pipe_setup_seconds_sum") < 10
    assert value(values, "process_resident_memory_bytes") > 1e6
    assert value(values, "process_open_fds") > 5
    assert value(values, "process_max_fds") >= value(values, "process_open_fds")
    import time
    assert abs(value(values, "process_start_time_seconds") - time.time()) < 120
    assert value(values, "process_cpu_seconds_total") >= 0
    # One node: nothing of several nodes is shown.
    assert not [n for (n, _) in values if n.startswith("ferry_cluster_")], text


def case_health_readiness_and_refusals():
    with Server(BINARY) as server:
        assert server.get("/healthz")[0::2] == (200, "ok")
        assert server.get("/readyz")[0::2] == (200, "ready")
        for path in ("/nope", "/metrics/", "/healthz/x", "/api", "/api/stats/", "/index.html", "/favicon.ico"):
            status, _, body = server.get(path)
            assert status == 404, (path, status)
        req = urllib.request.Request(f"http://127.0.0.1:{server.admin_port}/metrics", data=b"x", method="POST")
        try:
            urllib.request.urlopen(req, timeout=TIMEOUT)
            raise AssertionError("POST /metrics answered")
        except urllib.error.HTTPError as e:
            assert e.code == 405 and e.headers["Allow"] == "GET, HEAD", e.code
        # The admin listener needs no token; the main one still does.
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{server.port}/metrics", timeout=TIMEOUT)
            raise AssertionError("main listener served /metrics")
        except urllib.error.HTTPError as e:
            assert e.code == 401, e.code
        stats = json.loads(server.get("/api/stats")[2])
        assert stats["version"] == "0.1.0" and stats["sessions"] == {"agent": 0, "client": 0}, stats
        status, ctype, page = server.get("/")
        assert status == 200 and ctype.startswith("text/html"), (status, ctype)
        # One self-contained page: nothing loaded from elsewhere.
        assert not re.search(r'(src|href)\s*=\s*"(https?:)?//', page), "external asset"
        assert "@import" not in page and "<script src" not in page


def listening_ports(pid):
    """TCP ports the process listens on."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                cols = line.split()
                if cols[3] == "0A" and cols[9] in inodes:
                    ports.add(int(cols[1].rsplit(":", 1)[1], 16))
    return ports


def case_no_admin_without_the_setting():
    with Server(BINARY, admin=False) as server:
        assert listening_ports(server.proc.pid) == {server.port}
        assert "admin" not in server.log()
    with Server(BINARY) as server:
        assert listening_ports(server.proc.pid) == {server.port, server.admin_port}


def run_in(conf_text, args=(), files=None):
    with tempfile.TemporaryDirectory() as d:
        if conf_text is not None:
            with open(os.path.join(d, "conf.json"), "w") as f:
                f.write(conf_text)
        for name, path in (files or {}).items():
            with open(path) as src, open(os.path.join(d, name), "w") as dst:
                dst.write(src.read())
        return subprocess.run([BINARY, *args], cwd=d, capture_output=True, text=True, timeout=20)


def case_admin_setting_failures():
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    cases = [
        ({"admin": 5}, "parse config file failed: json: cannot unmarshal number into field admin of type object"),
        ({"admin": {"listen": 9180}},
         "parse config file failed: json: cannot unmarshal number into field admin.listen of type string"),
        ({"admin": {"listen": f"127.0.0.1:{busy.getsockname()[1]}"}}, "admin listen failed: 127.0.0.1:"),
        ({"admin": {"listen": "not an address"}},
         "config: admin.listen \"not an address\": 'not an address' is not HOST:PORT"),
        ({"admin": {}}, "config: admin.listen \"\": '' is not HOST:PORT"),
    ]
    for extra, needle in cases:
        conf = {"host": "127.0.0.1", "port": str(free_port()), "salt": "s"}
        conf.update(extra)
        r = run_in(json.dumps(conf))
        assert r.returncode == 1, (extra, r.returncode, r.stdout)
        assert needle in r.stdout + r.stderr, (extra, r.stdout, r.stderr)
    busy.close()


def case_check():
    """--check makes the start's checks: read and parse failures on stdout,
    the file's other faults as one "config: ..." line on stderr."""
    good = json.dumps({"host": "127.0.0.1", "port": "1", "salt": "s", "cert": "cert.pem", "key": "key.pem",
                       "admin": {"listen": "127.0.0.1:1"}})
    pair = {"cert.pem": CERT, "key.pem": KEY}
    short = "config: salt is shorter than 16 characters; set a long random salt in conf.json\n"
    cases = [
        (good, pair, 0, "configuration ok\n", short),
        (json.dumps({"port": "8080"}), None, 1, "", "config: salt is empty; set a long random salt in conf.json\n"),
        (None, None, 1, "read config file failed: open ", ""),
        ("{not json", None, 1, "parse config file failed: ", ""),
        (json.dumps({"port": 8080}), None, 1,
         "parse config file failed: json: cannot unmarshal number into field port of type string", ""),
        (json.dumps({"limits": {"maxHeaderBytes": 1}}), None, 1, "parse config file failed: json: value 1 out of range",
         ""),
        (good, {"cert.pem": CERT}, 1, "", short + "config: load certificate failed: "),
        (good, {"cert.pem": KEY, "key.pem": CERT}, 1, "", short + "config: load certificate failed: "),
        (good, {"cert.pem": CERT, "key.pem": CERT}, 1, "", short + "config: load certificate failed: "),
    ]
    for conf, files, code, out, err in cases:
        r = run_in(conf, ["--check"], files)
        assert r.returncode == code, (conf, files, r.returncode, r.stdout, r.stderr)
        assert r.stdout.startswith(out) and (r.stdout == "" or r.stdout.endswith("\n")), (conf, files, r.stdout)
        assert r.stderr.startswith(err) and (out == "" or r.stderr == err), (conf, files, r.stderr)
        assert (r.stdout == "") == (out == ""), (conf, files, r.stdout)
    # It binds nothing: a port in use does not matter.
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    r = run_in(json.dumps({"host": "127.0.0.1", "port": str(busy.getsockname()[1]), "salt": "a-long-enough-salt"}),
               ["--check"])
    assert (r.returncode, r.stdout, r.stderr) == (0, "configuration ok\n", ""), r
    busy.close()


def case_arguments():
    r = run_in(None, ["--version"])
    assert (r.returncode, r.stdout, r.stderr) == (0, "ferry-server 0.1.0\n", ""), r
    r = run_in(None, ["--help"])
    assert r.returncode == 0 and r.stdout.startswith("usage: ferry-server") and "--check" in r.stdout, r
    assert "--config PATH" in r.stdout, r.stdout
    for args in (["--bogus"], ["check"], ["-c"], ["--config"], ["--config="], ["-c", "a", "-c", "b"],
                 ["--check", "--version"], [""], ["--version", "x"]):
        r = run_in(json.dumps({"port": "1"}), args)
        assert (r.returncode, r.stdout) == (2, ""), (args, r)
        assert r.stderr == "usage: ferry-server [--config PATH] [--check | --version | --help]\n", (args, r.stderr)


def case_users_check():
    """Users and salt files are checked by --check as by the start: the same line, exit 1."""
    salt = {"salt.txt": "a-long-random-salt-0123\n"}
    cases = [
        ({"users": {"alice": {"salt": ""}}}, {}, "parse config file failed: users.alice: salt is empty"),
        ({"users": {"alice": {}}}, {}, "parse config file failed: users.alice: salt or saltFile is required"),
        ({"users": {"a b": {"salt": "s"}}}, {}, 'parse config file failed: users: "a b" is not a user name'),
        ({"users": {"alice": {"salt": "s", "reach": ["x"]}}}, {},
         'parse config file failed: users.alice.reach: "x" is not *, @PATTERN or user:PATTERN'),
        ({"usersFile": "users.json"}, {"users.json": '{"bob": {"saltFile": "missing.salt"}}'},
         "read config file failed: open missing.salt: No such file or directory"),
        ({"usersFile": "users.json"}, {"users.json": '{"bob": 1}'},
         "parse config file failed: usersFile users.json: json: cannot unmarshal number into field users.bob"),
        ({"salt": "s", "saltFile": "salt.txt"}, salt, "parse config file failed: salt and saltFile are exclusive"),
        ({"saltFile": "salt.txt"}, {"salt.txt": "\n"}, "parse config file failed: saltFile salt.txt: the first line is empty"),
        ({"saltFile": "salt.txt"}, salt, None),
        ({"users": {"alice": {"salt": "alice-salt-0123456789"}}}, {}, None),
    ]
    for extra, files, line in cases:
        conf = {"host": "127.0.0.1", "port": str(free_port())}
        conf.update(extra)
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "conf.json"), "w") as f:
                json.dump(conf, f)
            for name, text in files.items():
                with open(os.path.join(d, name), "w") as f:
                    f.write(text)
                os.chmod(os.path.join(d, name), 0o600)
            r = subprocess.run([BINARY, "--check"], cwd=d, capture_output=True, text=True, timeout=20)
            if line is None:
                assert (r.returncode, r.stdout, r.stderr) == (0, "configuration ok\n", ""), (extra, r)
                continue
            assert r.returncode == 1 and r.stdout.startswith(line), (extra, r.returncode, r.stdout)
            start = subprocess.run([BINARY], cwd=d, capture_output=True, text=True, timeout=20)
            assert start.returncode == 1 and start.stdout.startswith(line), (extra, start.returncode, start.stdout)


if __name__ == "__main__":
    sys.exit(run_cases([case_metrics_after_scenario, case_health_readiness_and_refusals,
                        case_no_admin_without_the_setting, case_admin_setting_failures, case_check, case_arguments,
                        case_users_check]))
