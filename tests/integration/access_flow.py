#!/usr/bin/env python3
"""The access log, JSON log lines and the client's address behind a proxy,
against the server binary: the access line of each outcome with its fields,
every console line parsed as JSON while a file appender writes text, and the
address taken from X-Forwarded-For or a PROXY protocol header (v1, v2) only
when the peer is a trusted proxy; a connection without the header is refused
where the listener expects one."""
import asyncio
import base64
import hashlib
import json
import signal
import socket
import ssl
import struct
import sys
import time

import websockets

from flow_support import (SALT, Server, TIMEOUT, auth, client_tls_context, recv_cmd, relay_both_ways, run_cases,
                          session, wait_for)

BINARY = sys.argv[1]
CERT, KEY = sys.argv[2], sys.argv[3]
DEV_SALT = "device-salt-long-enough"


def auth_as(user, salt):
    t = int(time.time())
    token = hashlib.md5(f"{user}:{t}:{salt}".encode()).hexdigest()
    return base64.b64encode(json.dumps({"username": user, "time": t, "authtoken": token}).encode()).decode()


def conf(extra=None):
    c = {"trustedProxies": ["127.0.0.1"],
         "users": {"dev": {"salt": DEV_SALT, "names": ["printer-*"], "reach": []}},
         "log": {"format": "json",
                 "appenders": {"out": {"type": "console"},
                               "text": {"type": "file", "format": "text", "options": {"file": "text.log"}}},
                 "categories": {"default": {"level": "debug", "appenders": ["out", "text"]}}}}
    c.update(extra or {})
    return c


def raw_request(port, data, source="127.0.0.1"):
    """Sends `data` from `source` and returns everything the server answers."""
    with socket.socket() as s:
        s.settimeout(TIMEOUT)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        local = s.getsockname()
        s.sendall(data)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out, local
            out += chunk
            if b"\r\n\r\n" in out and b"Connection: close" not in out:
                return out, local


def get(path, headers=()):
    lines = [f"GET {path} HTTP/1.1", "Host: x"] + [f"{k}: {v}" for k, v in headers] + ["", ""]
    return "\r\n".join(lines).encode()


def json_lines(server, complaints=0):
    """Every line of the console, each parsed: the run fails on one that is
    not JSON, but for the HTTP server's own complaints on standard error
    (this many of them)."""
    text = [line for line in server.log().splitlines() if line]
    assert sum(line.startswith("http: ") for line in text) == complaints, text
    lines = [json.loads(line) for line in text if not line.startswith("http: ")]
    for line in lines:
        assert set(list(line)[:4]) == {"time", "level", "category", "message"}, line
        assert len(line["time"]) == 24 and line["time"].endswith("Z"), line
    return lines


def stopped(server):
    server.signal(signal.SIGTERM)
    # Waited for here: stop() would send a second SIGTERM to a server still
    # on its way out, which may then die of it.
    server.proc.wait(TIMEOUT)
    code = server.stop()
    assert code == 0, (code, server.log()[-4000:])


def access_lines(lines):
    return [line for line in lines if line["category"] == "access"]


async def refused(server, path, headers, status):
    try:
        ws = await websockets.connect(f"ws://127.0.0.1:{server.port}{path}", extra_headers=headers,
                                      open_timeout=TIMEOUT)
    except websockets.exceptions.InvalidStatusCode as e:
        assert e.status_code == status, (path, e.status_code)
        return
    await ws.close()
    raise AssertionError(f"{path} was not refused")


async def case_an_access_line_for_each_outcome_and_every_line_is_json():
    with Server(BINARY, conf()) as server:
        agent = await websockets.connect(f"ws://127.0.0.1:{server.port}/ws/agent?name=printer-1",
                                         extra_headers=[("Authorization", auth_as("dev", DEV_SALT))],
                                         open_timeout=TIMEOUT)
        aid = (await recv_cmd(agent))["payload"]["sessionId"]
        client, cid = await session(server, "client")
        await client.send(json.dumps({"type": 1, "payload": {"target": aid}}))
        pipe_id = (await recv_cmd(client))["payload"]["sessionId"]
        await recv_cmd(agent)
        ap = await websockets.connect(f"ws://127.0.0.1:{server.port}/ws/pipe/{pipe_id}",
                                      extra_headers=[("Authorization", auth_as("dev", DEV_SALT)), ("Session", aid)],
                                      open_timeout=TIMEOUT)
        cp = await websockets.connect(f"ws://127.0.0.1:{server.port}/ws/pipe/{pipe_id}",
                                      extra_headers=[("Authorization", auth()), ("Session", cid)],
                                      open_timeout=TIMEOUT)
        await recv_cmd(client)
        await relay_both_ways(cp, ap, 3)  # 300 bytes to the agent, 150 back
        await cp.close()
        await ap.wait_closed()
        await agent.close(4000, "bye")
        await client.close()
        await refused(server, "/ws/agent", [], 401)
        await refused(server, "/ws/agent?name=bad%20name", [("Authorization", auth())], 400)
        await refused(server, "/ws/agent?name=other", [("Authorization", auth_as("dev", DEV_SALT))], 403)
        answer, _ = raw_request(server.port, b"NOT HTTP AT ALL\r\n\r\n")
        assert answer.startswith(b"HTTP/1.1 400"), answer
        wait_for(lambda: server.log().count('"category":"access"') >= 8, "eight access lines")
        stopped(server)
        lines = json_lines(server)
        with open(server.path("text.log")) as f:
            text = f.read()

    kinds = {(line["category"], line["message"].split(" ")[0]) for line in lines}
    for kind in [("server", "create"), ("server", "request:"), ("server", "auth:"), ("server", "upgrade"),
                 ("access", "access:"), ("audit", "name"), ("audit", "pipe")]:
        assert kind in kinds, (kind, kinds)

    access = access_lines(lines)
    def one(**want):
        found = [a for a in access if all(a.get(k) == v for k, v in want.items())]
        assert len(found) == 1, (want, access)
        a = found[0]
        assert a["remote"].startswith("127.0.0.1:") and isinstance(a["durationMs"], int), a
        return a

    a = one(role="agent", status=101, name="printer-1")
    assert a["user"] == "dev" and a["session"] == aid and a["closeCode"] == 4000 and a["path"] == "/ws/agent", a
    assert a["bytesIn"] == 0 and a["bytesOut"] > 0, a  # the agent sent no command
    c = one(role="client", status=101)
    assert c["session"] == cid and c["name"] is None and c["bytesIn"] > 0 and c["bytesOut"] > 0, c
    assert c["user"] == "operator:py", c
    p = one(role="pipe", status=101, session=cid)
    assert (p["pipe"], p["bytesIn"], p["bytesOut"], p["closeCode"]) == (pipe_id, 300, 150, 1000), p
    p = one(role="pipe", status=101, session=aid)
    assert (p["pipe"], p["bytesIn"], p["bytesOut"]) == (pipe_id, 150, 300), p
    r = one(status=401)
    assert (r["path"], r["role"], r["user"], r["closeCode"], r["bytesIn"]) == ("/ws/agent", "agent", None, None, 0), r
    one(status=400, role="agent")
    r = one(status=403)
    assert (r["name"], r["user"]) == ("other", "dev"), r
    r = one(status=400, path=None)
    # Audit lines carry their fields as members too.
    claimed = [line for line in lines if line["category"] == "audit" and line.get("outcome") == "claimed"]
    assert claimed and claimed[0]["name"] == "printer-1" and claimed[0]["user"] == "dev", claimed

    # The text file has the same lines as text, without colour.
    assert "\x1b" not in text
    assert f"access : INFO - access: remote=127.0.0.1:" in text
    assert f"session={cid} pipe={pipe_id} name=- user=operator:py status=101" in text, text
    assert "] server : INFO - request: /ws/agent\n" in text


def remote_of(server, path, complaints=0):
    found = [a for a in access_lines(json_lines(server, complaints)) if a["path"] == path]
    assert len(found) == 1, (path, found)
    return found[0]["remote"]


def case_x_forwarded_for_only_from_trusted_proxies():
    cases = [  # (peer, X-Forwarded-For headers, the client's address: None for the peer's own)
        ("127.0.0.1", ["203.0.113.7"], "203.0.113.7:0"),
        ("127.0.0.1", ["198.51.100.1, 127.0.0.1"], "198.51.100.1:0"),  # the proxy's own entry is skipped
        ("127.0.0.1", ["10.9.9.9, 203.0.113.8:4444"], "203.0.113.8:4444"),  # the rightmost that is not trusted
        ("127.0.0.1", ["1.1.1.1", "2.2.2.2"], "2.2.2.2:0"),  # several headers read as one list
        ("127.0.0.1", ["[2001:db8::5]:80"], "[2001:db8::5]:80"),
        ("127.0.0.1", ["203.0.113.9, nonsense"], None),  # garbage: the hop that wrote it
        ("127.0.0.2", ["203.0.113.7"], None),  # not a trusted proxy: ignored
        ("127.0.0.1", [], None),
    ]
    with Server(BINARY, conf()) as server:
        peers = []
        for i, (peer, xff, _) in enumerate(cases):
            _, local = raw_request(server.port, get(f"/xff/{i}", [("X-Forwarded-For", v) for v in xff]), peer)
            peers.append(local)
        wait_for(lambda: server.log().count('"category":"access"') >= len(cases), "the access lines")
        stopped(server)
        for i, (peer, xff, want) in enumerate(cases):
            expected = want or f"{peers[i][0]}:{peers[i][1]}"
            assert remote_of(server, f"/xff/{i}") == expected, (cases[i], remote_of(server, f"/xff/{i}"))


V2_SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"


def v2(command, family, addresses):
    return V2_SIGNATURE + bytes([0x20 | command, family]) + struct.pack("!H", len(addresses)) + addresses


def case_proxy_protocol_from_trusted_and_untrusted_peers():
    v6 = socket.inet_pton(socket.AF_INET6, "2001:db8::1") + socket.inet_pton(socket.AF_INET6, "2001:db8::2")
    v4 = socket.inet_aton("192.0.2.9") + socket.inet_aton("192.0.2.10")
    cases = [  # (peer, header, the client's address: None for the peer's own, False for refused)
        ("127.0.0.1", b"PROXY TCP4 192.0.2.1 192.0.2.2 4000 80\r\n", "192.0.2.1:4000"),
        ("127.0.0.1", b"PROXY TCP6 2001:db8::7 2001:db8::8 4001 80\r\n", "[2001:db8::7]:4001"),
        ("127.0.0.1", b"PROXY UNKNOWN\r\n", None),
        ("127.0.0.1", v2(1, 0x11, v4 + struct.pack("!HH", 5000, 80)), "192.0.2.9:5000"),
        ("127.0.0.1", v2(1, 0x21, v6 + struct.pack("!HH", 5001, 80) + b"\x03\x00\x04tlvs"), "[2001:db8::1]:5001"),
        ("127.0.0.1", v2(0, 0x00, b""), None),  # LOCAL: the proxy's own check
        ("127.0.0.2", b"PROXY TCP4 192.0.2.1 192.0.2.2 4000 80\r\n", None),  # read, and not believed
        ("127.0.0.2", v2(1, 0x11, v4 + struct.pack("!HH", 5000, 80)), None),
        ("127.0.0.1", b"", False),  # no header at all
        ("127.0.0.1", b"PROXY TCP4 192.0.2.1 192.0.2.2 04000 80\r\n", False),
        ("127.0.0.1", b"PROXY TCP4 2001:db8::7 192.0.2.2 4000 80\r\n", False),
        ("127.0.0.1", v2(1, 0x11, v4[:6]), False),  # addresses cut short
        ("127.0.0.1", V2_SIGNATURE + bytes([0x31, 0x11, 0, 0]), False),  # version 3
    ]
    # A listener that expects the header can't answer the readiness probe
    # without one: the server is watched through its admin listener.
    with Server(BINARY, conf({"proxyProtocol": True})) as server:
        peers = []
        for i, (peer, header, want) in enumerate(cases):
            answer, local = raw_request(server.port, header + get(f"/proxy/{i}"), peer)
            peers.append(local)
            if want is False:
                assert answer == b"", (cases[i], answer)
            else:
                assert answer.startswith(b"HTTP/1.1 401"), (cases[i], answer)
        hello, _ = raw_request(server.port, b"PROXY UNKNOWN\r\n" + get("/hello"))
        assert hello.endswith(b"hello"), hello
        answered = sum(1 for c in cases if c[2] is not False)
        wait_for(lambda: server.log().count('"category":"access"') >= answered, "the access lines")
        stopped(server)
        refusals = len(cases) - answered
        complaints = server.log().count("http: no valid PROXY protocol header from 127.0.0.1:")
        assert complaints == refusals, (complaints, refusals, server.log()[-4000:])
        for i, (peer, header, want) in enumerate(cases):
            if want is False:
                continue
            expected = want or f"{peers[i][0]}:{peers[i][1]}"
            got = remote_of(server, f"/proxy/{i}", refusals)
            assert got == expected, (cases[i], got)


def tls_request_after_header(port, header, request):
    """The PROXY header and the TLS client's first flight in one write, so
    the server reads the start of the handshake with the header; then the
    request over TLS. The decrypted answer's header."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = client_tls_context().wrap_bio(incoming, outgoing)
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        first = True
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                pending = outgoing.read()
                if pending:
                    s.sendall((header if first else b"") + pending)
                    first = False
                data = s.recv(65536)
                assert data, "closed during the handshake"
                incoming.write(data)
        tls.write(request)
        s.sendall(outgoing.read())
        answer = b""
        while b"\r\n\r\n" not in answer:
            try:
                answer += tls.read(65536)
            except ssl.SSLWantReadError:
                data = s.recv(65536)
                assert data, "closed before the answer"
                incoming.write(data)
        return answer


def case_proxy_protocol_before_tls():
    with Server(BINARY, conf({"proxyProtocol": True, "cert": CERT, "key": KEY})) as server:
        answer = tls_request_after_header(server.port, b"PROXY TCP4 192.0.2.77 192.0.2.2 4444 443\r\n",
                                          get("/tls/0"))
        assert answer.startswith(b"HTTP/1.1 401"), answer
        v2header = v2(1, 0x11, socket.inet_aton("192.0.2.78") + socket.inet_aton("192.0.2.2") +
                      struct.pack("!HH", 4445, 443))
        answer = tls_request_after_header(server.port, v2header, get("/tls/1"))
        assert answer.startswith(b"HTTP/1.1 401"), answer
        wait_for(lambda: server.log().count('"category":"access"') >= 2, "the access lines")
        stopped(server)
        assert remote_of(server, "/tls/0") == "192.0.2.77:4444"
        assert remote_of(server, "/tls/1") == "192.0.2.78:4445"


if __name__ == "__main__":
    sys.exit(run_cases([case_an_access_line_for_each_outcome_and_every_line_is_json,
                        case_x_forwarded_for_only_from_trusted_proxies,
                        case_proxy_protocol_from_trusted_and_untrusted_peers,
                        case_proxy_protocol_before_tls]))
