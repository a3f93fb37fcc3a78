# A relay that misbehaves on purpose, for the agent's fault tests. It
# answers every WebSocket upgrade; an agent's command connection gets a
# greeting and then what MODE says; pipe attaches are logged with the
# first message the agent sends on them.
#   fake_relay.py PORTFILE LOGFILE MODE [N]
#   MODE: protocol  a frame with a reserved bit set, then silence
#         inject    connect_inited whose pipe id carries CR LF and a header, then a good one
#         flood     N connect_inited with good ids
#         unauthorized, name-not-allowed, name-held
#                   the first N command connections (all when N is 0) are
#                   declined with 401, or 403 and the body "name not allowed"
#                   or "name held by another user"; later ones are greeted
import base64, hashlib, json, os, socket, struct, sys, threading

portfile, logfile, mode = sys.argv[1], sys.argv[2], sys.argv[3]
count = int(sys.argv[4]) if len(sys.argv) > 4 else 0
lock = threading.Lock()
declines = {"unauthorized": (401, "Unauthorized", ""),
            "name-not-allowed": (403, "Forbidden", "name not allowed"),
            "name-held": (403, "Forbidden", "name held by another user")}
declined = 0

def decline_now(path):
    global declined
    if mode not in declines or path.startswith("/ws/pipe/"):
        return False
    with lock:
        if count and declined >= count:
            return False
        declined += 1
        return True

def log(line):
    with lock, open(logfile, "a") as f:
        f.write(line + "\n")

def frame(payload, opcode=1, first=0x80):
    n = len(payload)
    head = bytes([first | opcode])
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack(">H", n)
    else:
        head += bytes([127]) + struct.pack(">Q", n)
    return head + payload

def command(t, payload):
    return frame((json.dumps({"type": t, "payload": payload}) + "\n").encode())

def read_exact(c, n):
    b = b""
    while len(b) < n:
        got = c.recv(n - len(b))
        if not got:
            raise EOFError
        b += got
    return b

def read_frame(c):
    h = read_exact(c, 2)
    n = h[1] & 0x7F
    if n == 126:
        n = struct.unpack(">H", read_exact(c, 2))[0]
    elif n == 127:
        n = struct.unpack(">Q", read_exact(c, 8))[0]
    mask = read_exact(c, 4) if h[1] & 0x80 else b"\0\0\0\0"
    data = bytes(b ^ mask[i % 4] for i, b in enumerate(read_exact(c, n)))
    return h[0] & 0x0F, data

def serve(c):
    try:
        req = b""
        while b"\r\n\r\n" not in req:
            got = c.recv(4096)
            if not got:
                return
            req += got
        head = req.split(b"\r\n\r\n")[0].decode("latin-1")
        log("request " + repr(head))
        lines = head.split("\r\n")
        path = lines[0].split(" ")[1]
        headers = {l.split(":", 1)[0].strip().lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
        if decline_now(path):
            status, reason, body = declines[mode]
            # Logged first: once the peer has read the answer, the log holds it.
            log("declined " + path + " " + str(status))
            c.sendall(("HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                       "Connection: close\r\n\r\n%s" % (status, reason, len(body), body)).encode())
            return
        accept = base64.b64encode(hashlib.sha1((headers["sec-websocket-key"] +
                 "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
        c.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: " + accept + "\r\n\r\n").encode())
        if path.startswith("/ws/pipe/"):
            log("attach " + path + " session=" + headers.get("session", ""))
            c.settimeout(5)
            opcode, data = read_frame(c)
            log("first " + path + " " + str(opcode) + " " + data.decode("latin-1"))
            c.settimeout(None)
        elif path.startswith("/ws/agent"):
            c.sendall(command(0, {"sessionId": "AgentAgentAgent1"}))
            if mode == "protocol":
                c.sendall(frame(b"hi", first=0x80 | 0x40))
            elif mode == "inject":
                c.sendall(command(2, {"sessionId": "abcdefghABCDEF0\r\nX-Evil: 1", "target": "AgentAgentAgent1"}))
                c.sendall(command(2, {"sessionId": "GoodPipeGoodPipe", "target": "AgentAgentAgent1"}))
            elif mode == "flood":
                for i in range(count):
                    c.sendall(command(2, {"sessionId": "FloodPipe%07d" % i, "target": "AgentAgentAgent1"}))
        elif path.startswith("/ws/client"):
            c.sendall(command(0, {"sessionId": "ClientClientCli1"}))
        while c.recv(65536):
            pass
    except (EOFError, OSError, socket.timeout, KeyError, IndexError):
        pass
    finally:
        c.close()

srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(64)
with open(portfile + ".tmp", "w") as f:
    f.write("%d\n" % srv.getsockname()[1])
os.rename(portfile + ".tmp", portfile)
while True:
    conn, _ = srv.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
