#!/usr/bin/env bash
# Throughput of downloads through agent + relay + client, against the same
# downloads over direct loopback TCP, over ws:// or wss://. Loopback only;
# everything it starts is stopped on exit.
#   peer/bench_tunnel.sh [BUILD_DIR] [MIB] [ws|wss] [PARALLEL]   (defaults: build, 200, ws, 1)
# Each of PARALLEL downloads carries MIB mebibytes. Prints the aggregate
# rate and the CPU seconds the relay server, the agent and the client used.
set -euo pipefail

build=$(realpath "${1:-build}")
mib=${2:-200}
scheme=${3:-ws}
parallel=${4:-1}
ferry=$build/peer/ferry
server=$build/ferry-server
[[ -x $ferry && -x $server ]] || { echo "bench_tunnel: build ferry and ferry-server in $build first" >&2; exit 1; }
[[ $scheme == ws || $scheme == wss ]] || { echo "bench_tunnel: scheme is ws or wss" >&2; exit 1; }

work=$(mktemp -d /tmp/ferry-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() { for _ in $(seq 1 500); do [[ -s $1 ]] && return 0; sleep 0.02; done; echo "bench_tunnel: timed out waiting for $1" >&2; exit 1; }
cpu() { awk '{ printf "%.2f", ($14 + $15) / 100 }' "/proc/$1/stat"; }

# source: sends MIB mebibytes to every connection, then closes it.
cat > "$work/source.py" <<'PY'
import socket, sys, os, threading
mib = int(sys.argv[2])
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0)); srv.listen(128)
open(sys.argv[1] + ".tmp", "w").write(str(srv.getsockname()[1])); os.rename(sys.argv[1] + ".tmp", sys.argv[1])
block = b"\x5a" * (1 << 20)
def send(c):
    try:
        for _ in range(mib):
            c.sendall(block)
    finally:
        c.close()
while True:
    c, _ = srv.accept()
    threading.Thread(target=send, args=(c,), daemon=True).start()
PY
# download: PARALLEL connections at once, each read to its end; prints the
# total bytes and the seconds from the first connect to the last end.
cat > "$work/download.py" <<'PY'
import socket, sys, threading, time
host, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
totals = [0] * n
def one(i):
    c = socket.create_connection((host, port)); buf = bytearray(1 << 20)
    while True:
        k = c.recv_into(buf)
        if not k: break
        totals[i] += k
start = time.monotonic()
ts = [threading.Thread(target=one, args=(i,)) for i in range(n)]
for t in ts: t.start()
for t in ts: t.join()
print(sum(totals), "%.6f" % (time.monotonic() - start))
PY

python3 "$work/source.py" "$work/source.port" "$mib" & pids+=($!)
wait_for "$work/source.port"
source_port=$(cat "$work/source.port")

relay_port=$(free_port)
salt=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
tls=""
peer_tls=()
if [[ $scheme == wss ]]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
  tls=',"cert":"cert.pem","key":"key.pem"'
  peer_tls=(--ca "$work/cert.pem")
fi
printf '{"host":"127.0.0.1","port":"%s","salt":"%s"%s,"log":{"categories":{"server":{"level":"error"}}}}\n' \
  "$relay_port" "$salt" "$tls" > "$work/conf.json"
# FERRY_BENCH_WRAP runs the server under a tool, e.g. "perf record -g -o /tmp/relay.data --".
(cd "$work" && exec ${FERRY_BENCH_WRAP:-} "$server" > server.log 2>&1) & server_pid=$!; pids+=($server_pid)
for _ in $(seq 1 500); do curl -sk -o /dev/null "$( [[ $scheme == wss ]] && echo https || echo http )://127.0.0.1:$relay_port/hello" && break; sleep 0.02; done

export FERRY_SALT=$salt
"$ferry" agent --server "$scheme://127.0.0.1:$relay_port" "${peer_tls[@]}" --forward "127.0.0.1:$source_port" \
  --id-file "$work/agent.id" > /dev/null 2> "$work/agent.err" & agent_pid=$!; pids+=($agent_pid)
wait_for "$work/agent.id"
${FERRY_BENCH_CLIENT_WRAP:-} "$ferry" client --server "$scheme://127.0.0.1:$relay_port" "${peer_tls[@]}" --target "$(cat "$work/agent.id")" \
  --listen 127.0.0.1:0 > "$work/client.addr" 2> "$work/client.err" & client_pid=$!; pids+=($client_pid)
wait_for "$work/client.addr"
client_port=$(cut -d: -f2 < "$work/client.addr")

rate() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / 1048576 / s }'; }
read -r dbytes dsecs < <(python3 "$work/download.py" 127.0.0.1 "$source_port" "$parallel")
s0=$(cpu $server_pid); a0=$(cpu $agent_pid); c0=$(cpu $client_pid)
read -r tbytes tsecs < <(python3 "$work/download.py" 127.0.0.1 "$client_port" "$parallel")
s1=$(cpu $server_pid); a1=$(cpu $agent_pid); c1=$(cpu $client_pid)
want=$((mib * 1048576 * parallel))
[[ $dbytes == "$want" && $tbytes == "$want" ]] || { echo "bench_tunnel: byte counts differ: $want $dbytes $tbytes" >&2; exit 1; }
d=$(rate "$dbytes" "$dsecs"); t=$(rate "$tbytes" "$tsecs")
echo "download ${parallel} x ${mib} MiB over $scheme://"
echo "direct loopback TCP:       $d MiB/s (${dsecs}s)"
echo "agent + relay + client:    $t MiB/s (${tsecs}s)"
awk -v d="$d" -v t="$t" 'BEGIN { printf "tunnel / direct:           %.1f%%\n", 100 * t / d }'
awk -v s0="$s0" -v s1="$s1" -v a0="$a0" -v a1="$a1" -v c0="$c0" -v c1="$c1" \
  'BEGIN { printf "cpu seconds: server %.2f, agent %.2f, client %.2f\n", s1 - s0, a1 - a0, c1 - c0 }'
