#!/usr/bin/env bash
# System calls of ferry-server per relayed message in one cell:
#   bench/syscalls.sh SERVER GENERATOR-ARGS...
# e.g. bench/syscalls.sh build-release/ferry-server --mode openloop --size 1024 --pipes 16 --rate 2000
# Starts the echo server and SERVER pinned as run.sh pins them, runs the
# generator for 6 s and counts SERVER's calls with perf over 2 s of it.
# Environment: BUILD (where ferry-bench and ferry-bench-echo are; default ./build-release).
set -u
SERVER=$(realpath "${1:?usage: $0 SERVER GENERATOR-ARGS...}"); shift
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-release}
NCPU=$(nproc)
D=$(mktemp -d /tmp/ferry-syscalls.XXXXXX)
EP=$((20000 + RANDOM % 5000)); FP=$((25000 + RANDOM % 5000))
taskset -c 4-7 "$BUILD/bench/ferry-bench-echo" --port $EP --threads 4 >/dev/null 2>&1 & E=$!
echo "{\"host\":\"127.0.0.1\",\"port\":\"$FP\",\"salt\":\"s\",\"log\":{\"categories\":{\"server\":{\"level\":\"error\"}}}}" \
  >"$D/conf.json"
(cd "$D" && (ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)") && exec taskset -c 0-3 "$SERVER") >/dev/null 2>&1 &
S=$!
sleep 0.5
taskset -c "8-$((NCPU - 1))" "$BUILD/bench/ferry-bench" --topo ferry --port $FP --salt s --pids $S --warmup 1 \
  --duration 5 "$@" >"$D/gen.json" &
G=$!
sleep 2
perf stat -x, -e 'syscalls:sys_enter_recvfrom,syscalls:sys_enter_sendmsg,syscalls:sys_enter_epoll_wait,syscalls:sys_enter_epoll_ctl,syscalls:sys_enter_ioctl,syscalls:sys_enter_futex' \
  -p $S -- sleep 2 2>"$D/perf.txt"
wait $G
kill $S $E
wait $S $E 2>/dev/null
python3 - "$D/gen.json" "$D/perf.txt" <<'P'
import json, sys
g = json.load(open(sys.argv[1]))
relayed = g["msgs_per_s"] * 2  # both directions
calls = []
for line in open(sys.argv[2]):
    f = line.strip().split(",")
    if len(f) > 3 and f[0].isdigit():
        calls.append(f"{f[2].split(':')[1].replace('sys_enter_', '')} {int(f[0]) / 2 / relayed:.3f}")
print(f"msg/s {g['msgs_per_s']:.0f}, CPU-s/GB {g['mb_cpu_s_per_gb']:.2f}; per relayed message: " + ", ".join(calls))
P
rm -rf "$D"
