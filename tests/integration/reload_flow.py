#!/usr/bin/env python3
"""SIGHUP against the server binary: the certificate files swapped and
reloaded (the next handshake shows the new certificate while a pipe over TLS
keeps relaying), a bad pair keeping the old one with an error line, a server
without TLS living through it, and a log file moved away made anew with no
line lost."""
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile

from flow_support import Server, client_tls_context, open_pipe, relay_both_ways, run_cases, session, wait_for

BINARY = sys.argv[1]


def make_pair(directory, name):
    cert, key = os.path.join(directory, f"{name}.crt"), os.path.join(directory, f"{name}.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN={name}",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


def der(cert_path):
    with open(cert_path) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


def served_certificate(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        with client_tls_context().wrap_socket(raw) as s:
            return s.getpeercert(binary_form=True)


def install(server, cert, key):
    """Puts the pair in place the way a renewal does: each file replaced whole."""
    for src, name in ((cert, "cert.pem"), (key, "key.pem")):
        tmp = server.path(name + ".new")
        with open(src, "rb") as f, open(tmp, "wb") as out:
            out.write(f.read())
        os.replace(tmp, server.path(name))


def count(server, needle):
    return server.log().count(needle)


RELOADED, FAILED = "INFO - reload certificate:", "server : ERROR - reload certificate failed:"


def reload(server, pair, line, times, served):
    """Installs `pair` (None: leaves the files as they are), sends SIGHUP,
    waits until `line` has been logged `times` times, and checks that the
    next handshake shows the certificate `served`."""
    if pair:
        install(server, *pair)
    server.signal(signal.SIGHUP)
    wait_for(lambda: count(server, line) == times, f"{line!r} logged {times} times")
    assert served_certificate(server.port) == der(served)


async def case_certificate_swap_and_bad_pair():
    with tempfile.TemporaryDirectory() as d:
        first, second, third = make_pair(d, "first"), make_pair(d, "second"), make_pair(d, "third")
        with Server(BINARY, {"cert": "cert.pem", "key": "key.pem"},
                    files={"cert.pem": first[0], "key.pem": first[1]}) as server:
            assert served_certificate(server.port) == der(first[0])
            a, aid = await session(server, "agent")
            c, cid = await session(server, "client")
            cp, ap = await open_pipe(server, c, cid, a, aid)
            await relay_both_ways(cp, ap, 5)

            reload(server, second, RELOADED, 1, second[0])
            await relay_both_ways(cp, ap, 5)  # the open pipe over the old pair goes on

            # Bad pairs: garbage, a key that is not the certificate's, a missing file.
            bad = os.path.join(d, "bad.pem")
            with open(bad, "w") as f:
                f.write("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n")
            for n, pair in enumerate([(bad, second[1]), (third[0], second[1])], start=1):
                reload(server, pair, FAILED, n, second[0])
            os.remove(server.path("cert.pem"))
            reload(server, None, FAILED, 3, second[0])
            await relay_both_ways(cp, ap, 5)
            # New sessions and pipes are made over the kept pair.
            a2, a2id = await session(server, "agent")
            cp2, ap2 = await open_pipe(server, c, cid, a2, a2id)
            await relay_both_ways(cp2, ap2, 3)

            reload(server, third, RELOADED, 2, third[0])
            await relay_both_ways(cp, ap, 2)
            await relay_both_ways(cp2, ap2, 2)
            for ws in (a, c, cp, ap, a2, cp2, ap2):
                await ws.close()
            assert server.stop() == 0


def case_sighup_without_tls_or_admin():
    with Server(BINARY, admin=False) as server:
        for _ in range(3):
            server.signal(signal.SIGHUP)
        import time
        time.sleep(0.3)
        with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
            s.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            assert b"hello" in s.recv(4096)
        assert server.proc.poll() is None
        assert server.stop() == 0
        assert "reload certificate" not in server.log()


def case_log_file_reopened_without_losing_a_line():
    log = {"appenders": {"file": {"type": "file", "options": {"file": "logs/server.log"}}},
           "categories": {"server": {"level": "info", "appenders": ["file"]}}}
    with Server(BINARY, {"log": log}) as server:
        def hello(n):
            for i in range(n):
                with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
                    s.sendall(f"GET /hello?{i} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
                    while s.recv(4096):
                        pass
        current, rotated = server.path("logs/server.log"), server.path("logs/server.log.1")
        hello(200)
        os.rename(current, rotated)  # what logrotate does, before its postrotate
        hello(100)
        server.signal(signal.SIGHUP)
        wait_for(lambda: os.path.exists(current), "the log file made anew")
        hello(200)
        assert server.stop() == 0
        lines = []
        for path in (rotated, current):
            with open(path) as f:
                lines += [line for line in f if line.endswith("INFO - request: /hello\n")]
        assert len(lines) == 500, len(lines)
        with open(current) as f:
            assert f.read().count("request: /hello") >= 200


if __name__ == "__main__":
    sys.exit(run_cases([case_certificate_swap_and_bad_pair, case_sighup_without_tls_or_admin,
                        case_log_file_reopened_without_losing_a_line]))
