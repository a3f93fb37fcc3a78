#!/usr/bin/env bash
# System calls of the middlebox per relayed message in one cell:
#   bench/syscalls.sh SERVER|nginx GENERATOR-ARGS...
# e.g. bench/syscalls.sh build-release/ferry-server --mode openloop --size 1024 --pipes 16 --rate 2000
# Starts the echo server and SERVER (or nginx in front of the echo server,
# with bench/nginx.conf.in) pinned as run.sh pins them, runs the generator
# for 6 s and counts the middlebox's calls (every nginx worker's) with perf
# over 2 s of it.
# Environment: BUILD (where ferry-bench and ferry-bench-echo are; default ./build-release),
# BENCH_CPUS as for ab.sh (the middlebox on the first MB_CPUS,
# default 4, the echo server on the next MB_CPUS, the generator on the rest).
set -u
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-release}
TMP=$(mktemp -d /tmp/ferry-syscalls.XXXXXX)
TAG=syscalls
MB_CPUS=${MB_CPUS:-4}
ECHO="$BUILD/bench/ferry-bench-echo"
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
NCPU=$((CPU_LAST - CPU_BASE + 1))
MB_SET=$(cpu_range 0 $((MB_CPUS - 1))); ECHO_SET=$(cpu_range "$MB_CPUS" $((2 * MB_CPUS - 1)))
ECHO_PORT=$(free_port); FP=$(free_port); NGINX_PORT=$FP
start_echo
if [[ ${1:?usage: $0 SERVER|nginx GENERATOR-ARGS...} == nginx ]]; then
  shift
  start_nginx
  ((HAVE_NGINX)) || { echo "syscalls: nginx is not installed" >&2; exit 1; }
  S=$NGINX_PID; TOPO=nginx; PIDS=$(pgrep -P "$NGINX_PID" | paste -sd, -)
else
  SERVER=$(realpath "$1"); shift
  SALT=s
  start_ferry_in "$TMP/ferry" "$FP" "$SERVER"
  S=$STARTED_PID; TOPO=ferry; PIDS=$S
fi
taskset -c "$(cpu_range $((2 * MB_CPUS)) $((NCPU - 1)))" "$BUILD/bench/ferry-bench" --topo $TOPO --port $FP --salt s --pids "$PIDS" --warmup 1 \
  --duration 5 "$@" >"$TMP/gen.json" &
G=$!
sleep 2
perf stat -x, -e 'syscalls:sys_enter_recvfrom,syscalls:sys_enter_sendmsg,syscalls:sys_enter_sendto,syscalls:sys_enter_readv,syscalls:sys_enter_writev,syscalls:sys_enter_epoll_wait,syscalls:sys_enter_epoll_ctl,syscalls:sys_enter_ioctl,syscalls:sys_enter_futex' \
  -p "$PIDS" -- sleep 2 2>"$TMP/perf.txt"
wait $G
stop_pid "$S"; stop_pid "$ECHO_PID"
python3 - "$TMP/gen.json" "$TMP/perf.txt" <<'P'
import json, sys
g = json.load(open(sys.argv[1]))
relayed = g["msgs_per_s"] * 2  # both directions
calls = []
for line in open(sys.argv[2]):
    f = line.strip().split(",")
    if len(f) > 3 and f[0].isdigit() and int(f[0]) > 0:
        calls.append(f"{f[2].split(':')[1].replace('sys_enter_', '')} {int(f[0]) / 2 / relayed:.4g}")
print(f"msg/s {g['msgs_per_s']:.0f}, CPU-s/GB {g['mb_cpu_s_per_gb']:.2f}; per relayed message: " + ", ".join(calls))
P
rm -rf "$TMP"
