#!/usr/bin/env bash
# The cluster cells: bench/cluster.sh [quick|full]
#
# Two ferry-server nodes (a1, b2) on one redis-server, on loopback, each
# pinned to NODE_CPUS cores, the generator on the rest. Measures
#   - pipe throughput at 16 KiB and 64 B: same node (both peers on a1)
#     against cross node (client on a1, agent on b2: the pipe is a1's, the
#     agent's attach reaches b2 and is handed over once);
#   - full pipe setups/s, same node against cross node;
#   - Redis commands per session and per full pipe setup (INFO stats);
#   - the Redis outage: how a cross-node request is answered while Redis is
#     down, and how long after Redis comes back (empty) cross-node requests
#     work again.
# Prints a Markdown table, and writes it to bench/results/<date>-cluster.md.
set -euo pipefail
MODE=${1:-quick}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
BUILD=${BUILD:-$ROOT/build-release}
if [[ ! -f "$BUILD/build.ninja" ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERRY_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD" --target ferry-server ferry-bench -- -j8 >/dev/null
SERVER="$BUILD/ferry-server"
GEN="$BUILD/bench/ferry-bench"
if [[ $MODE == full ]]; then REPS=3; WARM=0.5; DUR=1.5; else REPS=1; WARM=0.3; DUR=1.0; fi
NODE_CPUS=${NODE_CPUS:-2}
NCPU=$(nproc)
A_SET="0-$((NODE_CPUS - 1))"
B_SET="$NODE_CPUS-$((2 * NODE_CPUS - 1))"
R_SET="$((2 * NODE_CPUS))"
G_SET="$((2 * NODE_CPUS + 1))-$((NCPU - 1))"

TMP=$(mktemp -d /tmp/ferry-cluster-bench.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [[ "${KEEP_TMP:-0}" == 1 ]] || rm -rf "$TMP"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
SALT="cluster-bench-$RANDOM"
RPORT=$(free_port)
REDIS_PID=
start_redis() {
  taskset -c "$R_SET" redis-server --port "$RPORT" --bind 127.0.0.1 --save '' --appendonly no --dir "$TMP" \
    --logfile "$TMP/redis.log" &
  REDIS_PID=$!
  PIDS+=("$REDIS_PID")
  until [[ "$(redis-cli -p "$RPORT" ping 2>/dev/null)" == PONG ]]; do sleep 0.02; done
}
start_redis
declare -A PORT NODE_PID
for tag in a1 b2; do
  PORT[$tag]=$(free_port)
  mkdir -p "$TMP/$tag"
  cat >"$TMP/$tag/conf.json" <<JSON
{"host":"127.0.0.1","port":"${PORT[$tag]}","salt":"$SALT",
 "cluster":{"node":"$tag","redis":"redis://127.0.0.1:$RPORT/0","advertise":"127.0.0.1:${PORT[$tag]}"}}
JSON
  set=$A_SET; [[ $tag == b2 ]] && set=$B_SET
  (cd "$TMP/$tag" && exec taskset -c "$set" "$SERVER" >out.txt 2>&1) &
  NODE_PID[$tag]=$!
  PIDS+=("${NODE_PID[$tag]}")
  until curl -sf "http://127.0.0.1:${PORT[$tag]}/hello" >/dev/null; do sleep 0.02; done
done
A=${PORT[a1]}
B=${PORT[b2]}

gen() { taskset -c "$G_SET" "$GEN" --topo ferry --host 127.0.0.1 --salt "$SALT" --warmup $WARM --duration $DUR "$@"; }
field() {
  python3 -c 'import json,sys
d = json.loads(sys.stdin.read())
if sys.argv[1] not in d: sys.exit("bench: the generator failed: " + json.dumps(d))
print(round(d[sys.argv[1]], 1))' "$1"
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

declare -A R
for size in 16384 64; do
  for where in same cross; do
    vals=()
    for ((i = 0; i < REPS; i++)); do
      extra=(); [[ $where == cross ]] && extra=(--agent-port "$B")
      vals+=("$(gen --mode throughput --port "$A" "${extra[@]}" --size $size --pipes 16 --inflight 16 | field mb_per_s)")
    done
    R[tp_${where}_$size]=$(median "${vals[@]}")
  done
done
for where in same cross; do
  vals=()
  for ((i = 0; i < REPS; i++)); do
    extra=(); [[ $where == cross ]] && extra=(--agent-port "$B")
    vals+=("$(gen --mode setup --port "$A" "${extra[@]}" --concurrency 64 | field per_s)")
  done
  R[setup_$where]=$(median "${vals[@]}")
done

# Redis commands (counted over N sessions and N cross-node setups, one at a
# time; the nodes' liveness refreshes add 4 commands per 5 s), then the
# outage, timed by a python3-websockets peer.
FIGURES=$(/usr/bin/python3 - "$A" "$B" "$SALT" "$RPORT" "$TMP" <<'PY'
import asyncio, base64, hashlib, json, subprocess, sys, time
import websockets
a, b, salt, rport, tmp = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
N = 200
def auth():
    t = int(time.time()); tok = hashlib.md5(f"b:{t}:{salt}".encode()).hexdigest()
    return base64.b64encode(json.dumps({"username": "b", "time": t, "authtoken": tok}).encode()).decode()
async def conn(port, path, headers=()):
    return await websockets.connect(f"ws://127.0.0.1:{port}{path}", extra_headers=[("Authorization", auth())] + list(headers))
async def sess(port, role):
    ws = await conn(port, f"/ws/{role}")
    return ws, json.loads(await ws.recv())["payload"]["sessionId"]
async def ask(c, target):
    t = time.monotonic(); await c.send(json.dumps({"type": 1, "payload": {"target": target}}))
    r = json.loads(await c.recv()); return r, (time.monotonic() - t) * 1000
def commands():
    # What the nodes send: every command Redis ran, less those its scripts
    # ran inside (HGET and EXISTS of a lookup, HDEL and SET of an end), less
    # the INFO asking.
    out = subprocess.run(["redis-cli", "-p", rport, "info", "commandstats"], capture_output=True, text=True).stdout
    calls = {l.split(":")[0][8:]: int(l.split("calls=")[1].split(",")[0]) for l in out.splitlines()
             if l.startswith("cmdstat_")}
    inner = calls.get("hget", 0) + calls.get("exists", 0) + 2 * calls.get("hdel", 0)
    return sum(calls.values()) - inner - calls.get("info", 0)
async def settle():
    await asyncio.sleep(0.3)
async def main():
    c0 = commands()
    for _ in range(N):
        ws, _ = await sess(b, "agent"); await ws.close()
    await settle()
    per_session = (commands() - c0) / N
    c0 = commands()
    for _ in range(N):
        ag, aid = await sess(b, "agent"); cl, cid = await sess(a, "client")
        r, _ = await ask(cl, aid); pid = r["payload"]["sessionId"]; await ag.recv()
        pa = await conn(b, f"/ws/pipe/{pid}", [("Session", aid)]); pc = await conn(a, f"/ws/pipe/{pid}", [("Session", cid)])
        await cl.recv()
        for w in (pa, pc, ag, cl): await w.close()
    await settle()
    per_setup = (commands() - c0) / N
    ag, aid = await sess(b, "agent"); cl, _ = await sess(a, "client")
    subprocess.run(["redis-cli", "-p", rport, "shutdown", "nosave"], capture_output=True)
    await asyncio.sleep(0.3)
    down = [await ask(cl, aid) for _ in range(20)]
    assert all(r["type"] == 4 for r, _ in down), down
    worst = max(ms for _, ms in down)
    # Started on its own: it must not hold this script's output open.
    again = subprocess.Popen(["redis-server", "--port", rport, "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                              "--dir", tmp, "--logfile", tmp + "/redis2.log"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while subprocess.run(["redis-cli", "-p", rport, "ping"], capture_output=True).stdout != b"PONG\n":
        await asyncio.sleep(0.005)
    t0 = time.monotonic()
    while True:
        r, _ = await ask(cl, aid)
        if r["type"] == 2: break
        await asyncio.sleep(0.01)
    print(f"{per_session:.2f} {per_setup:.2f} {worst:.1f} {(time.monotonic() - t0) * 1000:.0f} {again.pid}")
asyncio.run(main())
PY
)
read -r PER_SESSION PER_SETUP DOWN_MS BACK_MS REDIS_AGAIN <<<"$FIGURES"
PIDS+=("$REDIS_AGAIN")

ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }
OUT="bench/results/$(date +%Y-%m-%d)-cluster.md"
{
  echo "| cluster cell ($MODE, $REPS rep., nodes on $NODE_CPUS CPUs each) | same node | cross node | ratio |"
  echo "|---|---|---|---|"
  echo "| pipe throughput 16 KiB, MB/s one way (16 pipes) | ${R[tp_same_16384]} | ${R[tp_cross_16384]} | $(ratio ${R[tp_cross_16384]} ${R[tp_same_16384]}) |"
  echo "| pipe throughput 64 B, MB/s one way (16 pipes) | ${R[tp_same_64]} | ${R[tp_cross_64]} | $(ratio ${R[tp_cross_64]} ${R[tp_same_64]}) |"
  echo "| full pipe setups/s (64 workers) | ${R[setup_same]} | ${R[setup_cross]} | $(ratio ${R[setup_cross]} ${R[setup_same]}) |"
  echo
  echo "| Redis | figure |"
  echo "|---|---|"
  echo "| commands per session (opened and closed) | $PER_SESSION |"
  echo "| commands per cross-node pipe setup, its two sessions included | $PER_SETUP |"
  echo "| a cross-node request while Redis is down: slowest answer of 20 (\"target session not found\") | $DOWN_MS ms |"
  echo "| Redis back empty: until a cross-node request works again | $BACK_MS ms |"
} | tee "$OUT"
