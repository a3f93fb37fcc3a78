#!/usr/bin/env python3
"""Draining on SIGTERM with "drainSeconds", against the server binary: readiness
off and new sessions refused at once, a running pipe relaying through the
drain, the stop as soon as no pipe is left or when the time is up, and a
second SIGTERM (or SIGINT) that stops at once."""
import asyncio
import signal
import sys

import websockets

from flow_support import Server, TIMEOUT, auth, open_pipe, relay_both_ways, run_cases, session, wait_for

BINARY = sys.argv[1]


async def refused_with_503(server, role):
    try:
        ws = await websockets.connect(f"ws://127.0.0.1:{server.port}/ws/{role}",
                                      extra_headers=[("Authorization", auth())],
                                      open_timeout=TIMEOUT)
    except websockets.exceptions.InvalidStatusCode as e:
        return e.status_code == 503
    await ws.close()
    return False


async def draining(server):
    """SIGTERM, then until /readyz says 503."""
    server.signal(signal.SIGTERM)
    wait_for(lambda: server.get("/readyz")[0] == 503, "readiness off")


def exits(server, limit=TIMEOUT):
    server.proc.wait(limit)
    assert server.proc.returncode == 0, (server.proc.returncode, server.log())
    return server.proc.returncode


async def case_pipe_relays_through_the_drain_and_the_stop_follows_its_end():
    with Server(BINARY, {"drainSeconds": 60}) as server:
        agent, aid = await session(server, "agent")
        client, cid = await session(server, "client")
        cp, ap = await open_pipe(server, client, cid, agent, aid)
        await relay_both_ways(cp, ap, 3)
        await draining(server)
        assert await refused_with_503(server, "client")
        assert await refused_with_503(server, "agent")
        assert server.get("/healthz")[0] == 200
        # The pipe goes on relaying, both ways, and the sessions already open
        # stay: a pipe they ask for now is made and attached.
        await relay_both_ways(cp, ap, 50, to_target=b"x" * 70000)
        cp2, ap2 = await open_pipe(server, client, cid, agent, aid)
        await relay_both_ways(cp2, ap2, 3)
        await cp.close()
        await relay_both_ways(cp2, ap2, 3)
        assert server.proc.poll() is None
        await ap2.close()
        assert exits(server) == 0
        log = server.log()
        assert "INFO - drain: 1 pipes relaying; stopping when none is left or after 60 s" in log, log
        assert "INFO - refuse session: draining" in log, log
        assert "INFO - drain done: no pipe relays" in log, log


async def case_a_second_sigterm_stops_at_once():
    with Server(BINARY, {"drainSeconds": 60}) as server:
        agent, aid = await session(server, "agent")
        client, cid = await session(server, "client")
        cp, ap = await open_pipe(server, client, cid, agent, aid)
        await draining(server)
        await relay_both_ways(cp, ap, 1)
        server.signal(signal.SIGTERM)
        assert exits(server) == 0  # long before the 60 s
        await asyncio.wait_for(ap.wait_closed(), TIMEOUT)
        assert "drain done" not in server.log()


async def case_the_drain_time_ends_the_pipes_left():
    with Server(BINARY, {"drainSeconds": 1}) as server:
        agent, aid = await session(server, "agent")
        client, cid = await session(server, "client")
        cp, ap = await open_pipe(server, client, cid, agent, aid)
        server.signal(signal.SIGTERM)
        assert exits(server) == 0
        await asyncio.wait_for(cp.wait_closed(), TIMEOUT)
        assert "INFO - drain done: 1 pipes still relaying are cut" in server.log(), server.log()


async def case_without_pipes_or_with_sigint_the_stop_is_at_once():
    for signo in (signal.SIGTERM, signal.SIGINT):
        with Server(BINARY, {"drainSeconds": 60}) as server:
            agent, _ = await session(server, "agent")
            server.signal(signo)
            assert exits(server) == 0
            assert ("drain done: no pipe relays" in server.log()) == (signo == signal.SIGTERM), server.log()
    # Without the setting SIGTERM stops at once, pipes and all, as it always did.
    with Server(BINARY) as server:
        agent, aid = await session(server, "agent")
        client, cid = await session(server, "client")
        cp, ap = await open_pipe(server, client, cid, agent, aid)
        server.signal(signal.SIGTERM)
        assert exits(server) == 0
        assert "drain" not in server.log()


if __name__ == "__main__":
    sys.exit(run_cases([case_pipe_relays_through_the_drain_and_the_stop_follows_its_end,
                        case_a_second_sigterm_stops_at_once, case_the_drain_time_ends_the_pipes_left,
                        case_without_pipes_or_with_sigint_the_stop_is_at_once]))
