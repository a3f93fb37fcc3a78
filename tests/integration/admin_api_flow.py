#!/usr/bin/env python3
"""The admin listener's live view and its writes, against the server binary:
who is connected, what each pipe carried (exact byte counts), the paging and
filters as a table, 404s, and closing sessions and pipes with no token, a
wrong one and the right one, audited and rotated on SIGHUP."""
import asyncio
import datetime
import json
import os
import signal
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

import websockets

from flow_support import TIMEOUT, Server, attach_pipe, free_port, relay_both_ways, run_cases, session, wait_for

BINARY = sys.argv[1]
TOKEN = "operators-token-0123456789abcdef"


def api(server, path, method="GET", token=None, header=None):
    """(status, decoded JSON body) of a request to the admin listener."""
    req = urllib.request.Request(f"http://127.0.0.1:{server.admin_port}{path}", method=method,
                                 data=b"" if method == "POST" else None)
    if header is not None:
        req.add_header("Authorization", header)
    elif token is not None:
        req.add_header("Authorization", f"Bearer {token}")
    try:
        with urllib.request.urlopen(req, timeout=TIMEOUT) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        body = e.read()
        is_json = e.headers.get("Content-Type") == "application/json"
        return e.code, json.loads(body) if is_json else body.decode()


def listing(server, kind, query=""):
    status, body = api(server, f"/api/{kind}{query}")
    assert status == 200, (query, status, body)
    return body


def all_pages(server, kind, query):
    """Every record of a listing, page by page, and the number of pages."""
    items, after, pages = [], None, 0
    while True:
        sep = "&" if query else ""
        body = listing(server, kind, "?" + query + (f"{sep}after={after}" if after else ""))
        items += body[kind]
        pages += 1
        if body["next"] is None:
            return items, pages
        after = body["next"]


async def named_agent(server, name):
    return await session(server, f"agent?name={name}")


def local_addr(ws):
    host, port = ws.transport.get_extra_info("sockname")[:2]
    return f"{host}:{port}"


def since_is_now(text):
    t = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    return abs((datetime.datetime.now(datetime.timezone.utc) - t).total_seconds()) < 60


async def case_live_view():
    with Server(BINARY) as server:
        p1, p1id = await named_agent(server, "printer-1")
        p2, p2id = await named_agent(server, "printer-2")
        sc, scid = await named_agent(server, "scanner")
        c1, c1id = await session(server, "client")
        c2, c2id = await session(server, "client")
        agents, clients = [p1id, p2id, scid], [c1id, c2id]
        everyone = agents + clients
        _, cp, ap = await attach_pipe(server, c1, c1id, p1, p1id, {"service": "ssh"})
        await relay_both_ways(cp, ap, 7)  # 700 bytes to the target, 350 back

        body = listing(server, "sessions")
        assert set(body) == {"sessions", "next"} and body["next"] is None, body
        assert [s["id"] for s in body["sessions"]] == everyone, body  # in the order they came
        by_id = {s["id"]: s for s in body["sessions"]}
        for s in body["sessions"]:
            assert set(s) == {"id", "role", "name", "user", "remote", "since", "pipes", "bytesIn", "bytesOut"}, s
            assert since_is_now(s["since"]) and s["user"] == "", s
        for ws, sid in ((p1, p1id), (c1, c1id), (c2, c2id)):
            assert by_id[sid]["remote"] == local_addr(ws), (by_id[sid], local_addr(ws))
        assert by_id[p1id] | {"since": None, "remote": None} == {
            "id": p1id, "role": "agent", "name": "printer-1", "user": "", "remote": None, "since": None,
            "pipes": 1, "bytesIn": 350, "bytesOut": 700}, by_id[p1id]
        assert (by_id[c1id]["role"], by_id[c1id]["name"], by_id[c1id]["pipes"], by_id[c1id]["bytesIn"],
                by_id[c1id]["bytesOut"]) == ("client", None, 1, 700, 350), by_id[c1id]
        assert (by_id[c2id]["pipes"], by_id[c2id]["bytesIn"], by_id[c2id]["bytesOut"]) == (0, 0, 0), by_id[c2id]

        # Filters and paging: (query, the ids listed over every page, pages).
        table = [
            ("", everyone, 1),
            ("role=agent", agents, 1),
            ("role=client", clients, 1),
            ("name=printer-*", [p1id, p2id], 1),
            ("name=printer-%3F&role=agent", [p1id, p2id], 1),  # ? percent-encoded
            ("name=*&role=client", [], 1),  # clients have no name
            ("name=scan*", [scid], 1),
            ("name=nobody", [], 1),
            ("limit=2", everyone, 3),
            ("limit=1&role=agent", agents, 3),  # a full last page still has a next
            ("limit=5", everyone, 1),
            ("limit=4000", everyone, 1),  # more than the most a page holds: the most
        ]
        for query, ids, pages in table:
            got, n = all_pages(server, "sessions", query)
            assert [s["id"] for s in got] == ids, (query, got)
            assert n in (pages, pages + 1), (query, n)
        for query in ("role=nobody", "limit=0", "limit=-1", "limit=ten", "after=x", "after=-3"):
            status, body = api(server, f"/api/sessions?{query}")
            assert status == 400 and set(body) == {"error"}, (query, status, body)

        pipes = listing(server, "pipes")
        assert pipes["next"] is None and len(pipes["pipes"]) == 1, pipes
        pipe = pipes["pipes"][0]
        assert since_is_now(pipe["since"]), pipe
        assert pipe | {"since": None} == {
            "id": pipe["id"], "client": {"id": c1id, "name": None, "user": ""},
            "agent": {"id": p1id, "name": "printer-1", "user": ""}, "service": "ssh", "state": "relaying",
            "since": None, "bytesToTarget": 700, "bytesToClient": 350}, pipe
        assert api(server, f"/api/pipes/{pipe['id']}") == (200, pipe)
        assert api(server, f"/api/sessions/{p1id}") == (200, by_id[p1id])

        # A pipe waiting for its second end, named no service.
        await c2.send(json.dumps({"type": 1, "payload": {"target": "@scanner"}}))
        waiting_id = json.loads(await asyncio.wait_for(c2.recv(), TIMEOUT))["payload"]["sessionId"]
        await asyncio.wait_for(sc.recv(), TIMEOUT)
        status, waiting = api(server, f"/api/pipes/{waiting_id}")
        assert status == 200 and (waiting["state"], waiting["service"]) == ("waiting", None), waiting
        assert [p["id"] for p in listing(server, "pipes")["pipes"]] == [pipe["id"], waiting_id]
        assert [p["id"] for p in all_pages(server, "pipes", "limit=1")[0]] == [pipe["id"], waiting_id]

        # Ended ones are gone; a session keeps the bytes of its ended pipes.
        await cp.close()
        await ap.wait_closed()
        wait_for(lambda: api(server, f"/api/pipes/{pipe['id']}")[0] == 404, "the ended pipe to go")
        s = api(server, f"/api/sessions/{c1id}")[1]
        assert (s["pipes"], s["bytesIn"], s["bytesOut"]) == (0, 700, 350), s
        await c2.close()
        wait_for(lambda: api(server, f"/api/sessions/{c2id}")[0] == 404, "the ended session to go")
        assert c2id not in [s["id"] for s in listing(server, "sessions")["sessions"]]
        for path in ("/api/sessions/nosuchsession000", "/api/pipes/nosuchpipe000000", "/api/nothing",
                     f"/api/sessions/{p1id}/more", "/api/sessions/"):
            assert api(server, path)[0] == 404, path
        assert api(server, "/api/sessions", method="POST")[0] == 405
        assert api(server, f"/api/sessions/{p1id}/close")[0] == 405
        for ws in (p1, p2, sc, c1):
            await ws.close()


def write_token(server, text):
    with open(server.path("token.txt"), "w") as f:
        f.write(text)
    os.chmod(server.path("token.txt"), 0o600)


async def case_writes_need_the_token():
    with Server(BINARY) as server:  # no token file: writes are disabled
        a, aid = await session(server, "agent")
        for token in (None, TOKEN):
            assert api(server, f"/api/sessions/{aid}/close", "POST", token) == (403, {"error": "writes are disabled"})
        assert api(server, "/api/pipes/nosuchpipe000000/close", "POST", TOKEN)[0] == 403
        assert api(server, f"/api/sessions/{aid}")[0] == 200  # still there
        await a.close()

    admin_port = free_port()
    conf = {"admin": {"listen": f"127.0.0.1:{admin_port}", "tokenFile": "token.txt"},
            "log": {"categories": {"server": {"level": "info"}, "audit": {"level": "info"}}}}
    tmp = tempfile.mkdtemp(prefix="ferry-token-")
    with open(os.path.join(tmp, "token.txt"), "w") as f:
        f.write(TOKEN + "\r\n")
    os.chmod(os.path.join(tmp, "token.txt"), 0o600)
    with Server(BINARY, conf, files={"token.txt": os.path.join(tmp, "token.txt")}, admin=False) as server:
        server.admin_port = admin_port
        wait_for(lambda: server.get("/readyz")[0] == 200, "the admin listener")
        a, aid = await session(server, "agent")
        c, cid = await session(server, "client")
        _, cp, ap = await attach_pipe(server, c, cid, a, aid)
        pid = listing(server, "pipes")["pipes"][0]["id"]
        refusals = [
            ({}, 401, "a token is required"),
            ({"header": ""}, 401, "a token is required"),
            ({"header": f"Basic {TOKEN}"}, 401, "a token is required"),
            ({"token": TOKEN[:-1]}, 401, "wrong token"),
            ({"token": TOKEN + "x"}, 401, "wrong token"),
            ({"token": TOKEN.upper()}, 401, "wrong token"),
        ]
        for how, status, error in refusals:
            for path in (f"/api/sessions/{aid}/close", f"/api/pipes/{pid}/close"):
                assert api(server, path, "POST", **how) == (status, {"error": error}), (how, path)
        assert api(server, "/api/sessions/nosuchsession000/close", "POST", TOKEN)[0] == 404
        assert api(server, "/api/pipes/nosuchpipe000000/close", "POST", TOKEN)[0] == 404

        # The pipe first: both its ends are closed, the sessions stay.
        assert api(server, f"/api/pipes/{pid}/close", "POST", header=f"bearer {TOKEN}") == (
            200, {"id": pid, "closed": True})
        await asyncio.wait_for(cp.wait_closed(), TIMEOUT)
        await asyncio.wait_for(ap.wait_closed(), TIMEOUT)
        assert api(server, f"/api/pipes/{pid}")[0] == 404
        assert api(server, f"/api/pipes/{pid}/close", "POST", TOKEN)[0] == 404  # ended already

        # Then a session, with a pipe of its own that goes with it.
        _, cp, ap = await attach_pipe(server, c, cid, a, aid)
        assert api(server, f"/api/sessions/{aid}/close", "POST", TOKEN) == (
            200, {"id": aid, "closed": True, "pipesEnded": 1})
        try:
            await asyncio.wait_for(a.recv(), TIMEOUT)
            raise AssertionError("the session was not closed")
        except websockets.ConnectionClosed as e:
            assert (e.rcvd.code, e.rcvd.reason) == (1008, "closed by operator"), e
        await asyncio.wait_for(cp.wait_closed(), TIMEOUT)
        wait_for(lambda: api(server, f"/api/sessions/{aid}")[0] == 404, "the closed session to go")

        # A new token on SIGHUP; the old one no longer writes.
        write_token(server, "the-next-token-9876543210\n")
        server.signal(signal.SIGHUP)
        wait_for(lambda: "reload admin token" in server.log(), "the token to be read again")
        assert api(server, f"/api/sessions/{cid}/close", "POST", TOKEN)[0] == 401
        write_token(server, "\n")  # a broken file keeps the token read before
        server.signal(signal.SIGHUP)
        wait_for(lambda: "reload admin token failed" in server.log(), "the broken token file to be read")
        assert api(server, f"/api/sessions/{cid}/close", "POST", "the-next-token-9876543210")[0] == 200

        # The log is written by its own thread: wait until the last write's line is there.
        lines = (f"audit : INFO - admin: 127.0.0.1:", f" close session {aid} refused: wrong token\n",
                 f" close pipe {pid} refused: a token is required\n", f" closed pipe {pid}\n",
                 f" closed session {aid} pipe ", f" closed session {cid}\n",
                 " close session nosuchsession000: no such session\n")
        wait_for(lambda: all(line in server.log() for line in lines), "every write's audit line")
        log = server.log()
        assert TOKEN not in log and "the-next-token" not in log, log
        await c.close()
    os.remove(os.path.join(tmp, "token.txt"))
    os.rmdir(tmp)


def case_token_file_check():
    cases = [
        ({"tokenFile": "missing.txt"}, None, "config: open missing.txt: No such file or directory"),
        ({"tokenFile": "token.txt"}, "\nsecond\n", "config: admin.tokenFile token.txt: the first line is empty"),
        ({"tokenFile": "token.txt"}, TOKEN + "\n", None),
    ]
    for admin, text, line in cases:
        conf = {"host": "127.0.0.1", "port": str(free_port()), "salt": "a-salt-long-enough-0123",
                "admin": {"listen": f"127.0.0.1:{free_port()}"} | admin}
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "conf.json"), "w") as f:
                json.dump(conf, f)
            if text is not None:
                with open(os.path.join(d, "token.txt"), "w") as f:
                    f.write(text)
                os.chmod(os.path.join(d, "token.txt"), 0o600)
            r = subprocess.run([BINARY, "--check"], cwd=d, capture_output=True, text=True, timeout=20)
            if line is None:
                assert (r.returncode, r.stdout, r.stderr) == (0, "configuration ok\n", ""), (admin, r)
            else:
                assert r.returncode == 1 and r.stderr.startswith(line), (admin, r)


if __name__ == "__main__":
    sys.exit(run_cases([case_live_view, case_writes_need_the_token, case_token_file_check]))
