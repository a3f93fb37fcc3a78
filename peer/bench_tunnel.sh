#!/usr/bin/env bash
# Throughput of downloads through agent + relay + client, against the same
# downloads over direct loopback TCP, over ws://, wss:// or both. Loopback
# only; everything it starts is stopped on exit.
#   peer/bench_tunnel.sh [BUILD_DIR] [MIB] [ws|wss|both] [PARALLEL] [RUNS]
#     (defaults: build, 1024, both, 1, 5)
# A download is PARALLEL connections carrying MIB/PARALLEL mebibytes each
# (MIB in all), read to their ends. Every tunnel (one server, agent and
# client per scheme and build) is set up once; then RUNS rounds each run one
# direct download and one through every tunnel in turn, so that the load of
# a shared machine falls on all of them alike. With FERRY_BENCH_BEFORE=DIR
# the binaries of DIR run beside those of BUILD_DIR, as "before". Prints each
# download, then the medians: the rate and the CPU seconds per GiB that the
# relay server, the agent and the client used, and wss/ws, with the load
# average at the start and the end.
set -euo pipefail

build=$(realpath "${1:-build}")
mib=${2:-1024}
scheme=${3:-both}
parallel=${4:-1}
runs=${5:-5}
builds=("after:$build")
[[ -n ${FERRY_BENCH_BEFORE:-} ]] && builds=("before:$(realpath "$FERRY_BENCH_BEFORE")" "${builds[@]}")
for b in "${builds[@]}"; do
  d=${b#*:}
  [[ -x $d/peer/ferry && -x $d/ferry-server ]] || { echo "bench_tunnel: build ferry and ferry-server in $d first" >&2; exit 1; }
done
case $scheme in ws | wss) schemes=("$scheme") ;; both) schemes=(ws wss) ;;
  *) echo "bench_tunnel: scheme is ws, wss or both" >&2; exit 1 ;; esac
(( mib % parallel == 0 )) || { echo "bench_tunnel: MIB must be a multiple of PARALLEL" >&2; exit 1; }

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
load() { cut -d" " -f1 /proc/loadavg; }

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

python3 "$work/source.py" "$work/source.port" "$((mib / parallel))" & pids+=($!)
wait_for "$work/source.port"
source_port=$(cat "$work/source.port")

openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
export FERRY_SALT=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')

# Starts server, agent and client for build $2 (binaries in $3) over scheme
# $1; sets tunnel_port and the three pids.
start_tunnel() {
  local scheme=$1 name=$2 dir=$3 t=$work/$2-$1
  mkdir -p "$t"
  cp "$work/cert.pem" "$work/key.pem" "$t/"
  local relay_port tls="" peer_tls=()
  relay_port=$(free_port)
  if [[ $scheme == wss ]]; then
    tls=',"cert":"cert.pem","key":"key.pem"'
    peer_tls=(--ca "$work/cert.pem")
  fi
  printf '{"host":"127.0.0.1","port":"%s","salt":"%s"%s,"log":{"categories":{"server":{"level":"error"}}}}\n' \
    "$relay_port" "$FERRY_SALT" "$tls" > "$t/conf.json"
  # FERRY_BENCH_WRAP runs the server under a tool, e.g. "perf record -g -o /tmp/relay.data --".
  (cd "$t" && exec ${FERRY_BENCH_WRAP:-} "$dir/ferry-server" > server.log 2>&1) & server_pid=$!; pids+=($server_pid)
  for _ in $(seq 1 500); do
    curl -sk -o /dev/null "$( [[ $scheme == wss ]] && echo https || echo http )://127.0.0.1:$relay_port/hello" && break
    sleep 0.02
  done
  "$dir/peer/ferry" agent --server "$scheme://127.0.0.1:$relay_port" "${peer_tls[@]}" --forward "127.0.0.1:$source_port" \
    --id-file "$t/agent.id" > /dev/null 2> "$t/agent.err" & agent_pid=$!; pids+=($agent_pid)
  wait_for "$t/agent.id"
  ${FERRY_BENCH_CLIENT_WRAP:-} "$dir/peer/ferry" client --server "$scheme://127.0.0.1:$relay_port" "${peer_tls[@]}" \
    --target "$(cat "$t/agent.id")" --listen 127.0.0.1:0 > "$t/client.addr" 2> "$t/client.err" & client_pid=$!
  pids+=($client_pid)
  wait_for "$t/client.addr"
  tunnel_port=$(cut -d: -f2 < "$t/client.addr")
}

tunnels=()  # "label port server_pid agent_pid client_pid"
for b in "${builds[@]}"; do
  for s in "${schemes[@]}"; do
    start_tunnel "$s" "${b%%:*}" "${b#*:}"
    tunnels+=("${b%%:*}-$s $tunnel_port $server_pid $agent_pid $client_pid")
  done
done

want=$((mib * 1048576))
gib=$(awk -v m="$mib" 'BEGIN { print m / 1024 }')
load0=$(load)
results=$work/results
echo "download ${parallel} x $((mib / parallel)) MiB, $runs rounds (load average $load0 at the start)"
for r in $(seq 1 "$runs"); do
  read -r bytes secs < <(python3 "$work/download.py" 127.0.0.1 "$source_port" "$parallel")
  [[ $bytes == "$want" ]] || { echo "bench_tunnel: direct download got $bytes of $want bytes" >&2; exit 1; }
  echo "direct $bytes $secs 0 0 0" >> "$results"
  printf 'round %d  %-12s %6.0f MiB/s\n' "$r" direct "$(awk -v b="$bytes" -v s="$secs" 'BEGIN { print b / 1048576 / s }')"
  # Each round takes the tunnels in another order.
  n=${#tunnels[@]}
  for i in $(seq 0 $((n - 1))); do
    read -r label port spid apid cpid <<< "${tunnels[$(((i + r) % n))]}"
    s0=$(cpu "$spid"); a0=$(cpu "$apid"); c0=$(cpu "$cpid")
    read -r bytes secs < <(python3 "$work/download.py" 127.0.0.1 "$port" "$parallel")
    s1=$(cpu "$spid"); a1=$(cpu "$apid"); c1=$(cpu "$cpid")
    [[ $bytes == "$want" ]] || { echo "bench_tunnel: $label got $bytes of $want bytes" >&2; exit 1; }
    awk -v l="$label" -v b="$bytes" -v t="$secs" -v g="$gib" -v s0="$s0" -v s1="$s1" -v a0="$a0" -v a1="$a1" \
      -v c0="$c0" -v c1="$c1" -v r="$r" 'BEGIN {
        printf "%s %s %s %.3f %.3f %.3f\n", l, b, t, (s1 - s0) / g, (a1 - a0) / g, (c1 - c0) / g >> "'"$results"'"
        printf "round %d  %-12s %6.0f MiB/s  CPU-s per GiB: server %.2f, agent %.2f, client %.2f\n",
          r, l, b / 1048576 / t, (s1 - s0) / g, (a1 - a0) / g, (c1 - c0) / g }'
  done
done
echo "medians of $runs rounds, load average $load0 at the start, $(load) at the end:"
python3 - "$results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    label, b, t, s, a, c = line.split()
    rows.setdefault(label, []).append((int(b) / 1048576 / float(t), float(s), float(a), float(c)))
med = {k: [statistics.median(x[i] for x in v) for i in range(4)] for k, v in rows.items()}
print("%-12s %8s   %s" % ("", "MiB/s", "CPU-s per GiB: server  agent  client"))
for k, m in med.items():
    print("%-12s %8.0f" % (k, m[0]) + ("" if k == "direct" else "   %20.2f %6.2f %7.2f" % tuple(m[1:])))
for b in ("before", "after"):
    if b + "-ws" in med and b + "-wss" in med:
        ws, wss = med[b + "-ws"], med[b + "-wss"]
        print("%s wss/ws: rate %.2f, server CPU per GiB %.2f, agent %.2f, client %.2f" %
              (b, wss[0] / ws[0], wss[1] / ws[1], wss[2] / ws[2], wss[3] / ws[3]))
PY
