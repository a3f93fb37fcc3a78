#!/usr/bin/env bash
# Throughput of one TCP transfer through agent + relay + client, against the
# same transfer over direct loopback TCP. Loopback only; everything it starts
# is stopped on exit.
#   peer/bench_tunnel.sh [BUILD_DIR] [MIB]     (defaults: build, 1024)
set -euo pipefail

build=$(realpath "${1:-build}")
mib=${2:-1024}
ferry=$build/peer/ferry
server=$build/ferry-server
[[ -x $ferry && -x $server ]] || { echo "bench_tunnel: build ferry and ferry-server in $build first" >&2; exit 1; }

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

# sink: counts bytes until EOF, prints the count and the seconds since the first byte.
cat > "$work/sink.py" <<'PY'
import socket, sys, time, os
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0)); srv.listen(1)
open(sys.argv[1] + ".tmp", "w").write(str(srv.getsockname()[1])); os.rename(sys.argv[1] + ".tmp", sys.argv[1])
while True:
    c, _ = srv.accept()
    total, buf = 0, bytearray(1 << 20)
    n = c.recv_into(buf); start = time.monotonic()
    while n:
        total += n; n = c.recv_into(buf)
    c.sendall(b"%d %.6f\n" % (total, time.monotonic() - start)); c.close()
PY
# source: sends MIB mebibytes to HOST:PORT, half-closes, prints the sink's answer.
cat > "$work/source.py" <<'PY'
import socket, sys
host, port, mib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
c = socket.create_connection((host, port))
block = b"\x5a" * (1 << 20)
for _ in range(mib):
    c.sendall(block)
c.shutdown(socket.SHUT_WR)
print(c.makefile().readline().strip())
PY

python3 "$work/sink.py" "$work/sink.port" & pids+=($!)
wait_for "$work/sink.port"
sink_port=$(cat "$work/sink.port")

relay_port=$(free_port)
salt=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
printf '{"host":"127.0.0.1","port":"%s","salt":"%s","log":{"categories":{"server":{"level":"error"}}}}\n' \
  "$relay_port" "$salt" > "$work/conf.json"
(cd "$work" && exec "$server" > server.log 2>&1) & pids+=($!)
for _ in $(seq 1 500); do curl -s -o /dev/null "http://127.0.0.1:$relay_port/hello" && break; sleep 0.02; done

export FERRY_SALT=$salt
"$ferry" agent --server "ws://127.0.0.1:$relay_port" --forward "127.0.0.1:$sink_port" --id-file "$work/agent.id" \
  > /dev/null 2> "$work/agent.err" & pids+=($!)
wait_for "$work/agent.id"
"$ferry" client --server "ws://127.0.0.1:$relay_port" --target "$(cat "$work/agent.id")" --listen 127.0.0.1:0 \
  > "$work/client.addr" 2> "$work/client.err" & pids+=($!)
wait_for "$work/client.addr"
client_port=$(cut -d: -f2 < "$work/client.addr")

rate() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / 1048576 / s }'; }
read -r dbytes dsecs < <(python3 "$work/source.py" 127.0.0.1 "$sink_port" "$mib")
read -r tbytes tsecs < <(python3 "$work/source.py" 127.0.0.1 "$client_port" "$mib")
[[ $dbytes == $((mib * 1048576)) && $tbytes == "$dbytes" ]] || { echo "bench_tunnel: byte counts differ: $dbytes $tbytes" >&2; exit 1; }
d=$(rate "$dbytes" "$dsecs"); t=$(rate "$tbytes" "$tsecs")
echo "transfer ${mib} MiB"
echo "direct loopback TCP:            $d MiB/s (${dsecs}s)"
echo "agent + relay + client (ws://): $t MiB/s (${tsecs}s)"
awk -v d="$d" -v t="$t" 'BEGIN { printf "tunnel / direct:                %.1f%%\n", 100 * t / d }'
