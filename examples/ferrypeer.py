"""Shared bits of the example peers: reading conf.json and making tokens."""
import base64
import hashlib
import json
import os
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def conf():
    with open(os.path.join(HERE, "conf.json")) as f:
        c = json.load(f)
    host = c.get("host") or "127.0.0.1"
    return f"ws://{host}:{c['port']}", c.get("salt", "")


def auth(salt, user="example"):
    t = int(time.time())
    token = hashlib.md5(f"{user}:{t}:{salt}".encode()).hexdigest()
    return base64.b64encode(json.dumps({"username": user, "time": t, "authtoken": token}).encode()).decode()
