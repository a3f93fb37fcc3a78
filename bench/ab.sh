#!/usr/bin/env bash
# Compares two ferry-server binaries cell by cell: bench/ab.sh OLD NEW [pairs]
#
# Both servers run side by side (each pinned to the middlebox CPUs, only one
# loaded at a time) against one echo server and nginx; every cell runs old,
# new and nginx in turn, the order alternating per pair, so drift of a shared
# machine hits all of them alike. Prints per cell the median of each figure
# and the median of the per-pair new/old ratios, and writes the raw runs and
# that table to bench/results/ab-<date>.{jsonl,md}.
#
# Environment: BUILD (where ferry-bench and ferry-bench-echo are; default
# ./build-release), MB_CPUS (default 4), AB_CELLS (cell names below, default
# all; tput32x16 and tput1kx1, the small-message throughput cells of run.sh,
# only when named), AB_LAT_DUR (seconds per latency run, default 2),
# BENCH_CPUS (FIRST-LAST: the CPUs it splits, default all: the middlebox on
# the first MB_CPUS, the echo server on the next MB_CPUS, the generator on the
# rest; e.g. BENCH_CPUS=10-14 MB_CPUS=1).
set -euo pipefail

OLD=${1:?usage: $0 OLD-ferry-server NEW-ferry-server [pairs]}
NEW=${2:?usage: $0 OLD-ferry-server NEW-ferry-server [pairs]}
PAIRS=${3:-5}
# Each server starts in a directory of its own: relative paths would miss.
OLD=$(realpath "$OLD"); NEW=$(realpath "$NEW")
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-release}
GEN="$BUILD/bench/ferry-bench"
ECHO="$BUILD/bench/ferry-bench-echo"
MB_CPUS=${MB_CPUS:-4}
LAT_DUR=${AB_LAT_DUR:-2}
SALT="ab-$RANDOM$RANDOM"
TMP=$(mktemp -d /tmp/ferry-ab.XXXXXX)
DATE=$(date +%Y-%m-%d-%H%M%S)
OUT="$ROOT/bench/results/ab-$DATE"
RAW="$OUT.jsonl"
: >"$RAW"

TAG=ab
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
NCPU=$((CPU_LAST - CPU_BASE + 1))
MB_SET=$(cpu_range 0 $((MB_CPUS - 1)))
ECHO_SET=$(cpu_range "$MB_CPUS" $((2 * MB_CPUS - 1)))
GEN_SET=$(cpu_range $((2 * MB_CPUS)) $((NCPU - 1)))

ECHO_PORT=$(free_port); NGINX_PORT=$(free_port)
declare -A PORT PID BIN=([old]=$OLD [new]=$NEW)
PORT[old]=$(free_port); PORT[new]=$(free_port)
PID[old]=; PID[new]=; ECHO_PID=; NGINX_PID=
cleanup() {
  stop_pid "${PID[old]}"; stop_pid "${PID[new]}"; stop_pid "$NGINX_PID"; stop_pid "$ECHO_PID"
  rm -rf "$TMP"
}
trap cleanup EXIT

start_echo
start_nginx

start_server() { start_ferry_in "$TMP/$1" "${PORT[$1]}" "${BIN[$1]}"; PID[$1]=$STARTED_PID; }  # old|new
restart_server() { stop_pid "${PID[$1]}"; PID[$1]=; start_server "$1"; }
start_server old
start_server new

run() {  # pair variant cell args...
  local pair=$1 v=$2 cell=$3 line topo=ferry port pids
  shift 3
  if [[ $v == nginx ]]; then
    topo=nginx; port=$NGINX_PORT; pids=$(pgrep -P "$NGINX_PID" | paste -sd, -)
  else
    port=${PORT[$v]}; pids=${PID[$v]}
  fi
  line=$(taskset -c "$GEN_SET" "$GEN" --topo "$topo" --port "$port" --salt "$SALT" --pids "$pids" "$@" 2>"$TMP/gen.err") ||
    echo "ab: run failed: $v $cell $(cat "$TMP/gen.err")" >&2
  [[ -n "$line" ]] && echo "{\"pair\":$pair,\"variant\":\"$v\",\"cell\":\"$cell\",\"result\":$line}" >>"$RAW"
  sleep 0.2
}

CELLS=(pingpong16 open2000 open20000 window64x1 window64x16 window1kx16 window1kx1 tput16kx16 tput1mx16 setup idle)
read -r -a CELLS <<<"${AB_CELLS:-${CELLS[*]}}"
args_of() {
  case $1 in
    pingpong16) echo "--mode pingpong --size 1024 --pipes 16 --warmup 0.5 --duration $LAT_DUR" ;;
    open2000) echo "--mode openloop --size 1024 --pipes 16 --rate 2000 --warmup 0.5 --duration $LAT_DUR" ;;
    open20000) echo "--mode openloop --size 1024 --pipes 16 --rate 20000 --warmup 0.5 --duration $LAT_DUR" ;;
    tput32x16) echo "--mode throughput --size 32 --pipes 16 --inflight 16 --warmup 0.5 --duration 1.5" ;;
    tput1kx1) echo "--mode throughput --size 1024 --pipes 1 --inflight 16 --warmup 0.5 --duration 1.5" ;;
    window64x1) echo "--mode throughput --size 64 --pipes 1 --inflight 1024 --warmup 0.5 --duration 1.5" ;;
    window64x16) echo "--mode throughput --size 64 --pipes 16 --inflight 1024 --warmup 0.5 --duration 1.5" ;;
    window1kx16) echo "--mode throughput --size 1024 --pipes 16 --inflight 1024 --warmup 0.5 --duration 1.5" ;;
    window1kx1) echo "--mode throughput --size 1024 --pipes 1 --inflight 1024 --warmup 0.5 --duration 1.5" ;;
    tput16kx16) echo "--mode throughput --size 16384 --pipes 16 --inflight 16 --warmup 0.5 --duration 1.5" ;;
    tput1mx16) echo "--mode throughput --size 1048576 --pipes 16 --inflight 16 --warmup 0.5 --duration 1.5" ;;
    setup) echo "--mode setup --concurrency 64 --warmup 0.5 --duration 1.5" ;;
  esac
}

echo "ab: $PAIRS pairs, cells: ${CELLS[*]}; CPUs: middlebox $MB_SET, echo $ECHO_SET, generator $GEN_SET; load $(cut -d' ' -f1-3 /proc/loadavg)"
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
for ((pair = 1; pair <= PAIRS; pair++)); do
  if ((pair % 2)); then ORDER=(old new nginx); else ORDER=(new old nginx); fi
  ((HAVE_NGINX)) || ORDER=("${ORDER[@]:0:2}")
  for cell in "${CELLS[@]}"; do
    if [[ $cell == idle ]]; then
      # Idle memory on freshly started servers.
      for v in "${ORDER[@]:0:2}"; do
        restart_server "$v"; run "$pair" "$v" idle-sessions --mode idle-sessions --count 10000
        restart_server "$v"; run "$pair" "$v" idle-pipes --mode idle-pipes --count 2500
        restart_server "$v"
      done
      continue
    fi
    # Pipe setups are ferry's own: nginx has no pipes.
    variants=("${ORDER[@]}")
    [[ $cell == setup ]] && variants=("${ORDER[@]:0:2}")
    # shellcheck disable=SC2046
    for v in "${variants[@]}"; do run "$pair" "$v" "$cell" $(args_of "$cell"); done
  done
  echo "ab: pair $pair/$PAIRS done, load $(cut -d' ' -f1-3 /proc/loadavg)"
done

python3 - "$RAW" "$OUT.md" "$LOAD_BEFORE" "$(cut -d' ' -f1-3 /proc/loadavg)" "$OLD" "$NEW" <<'EOF'
import collections, json, statistics, sys
raw, out, load0, load1, old, new = sys.argv[1:]
runs = [json.loads(l) for l in open(raw) if l.strip()]
FIELDS = ["msgs_per_s", "per_s", "p50_us", "p99_us", "mb_cpu_s_per_gb", "rss_per_item_kib"]
by = collections.defaultdict(lambda: collections.defaultdict(dict))
for r in runs:
    by[r["cell"]][r["pair"]][r["variant"]] = r["result"]
lines = [f"# A/B of two ferry-server binaries", "",
         f"old: `{old}`, new: `{new}`. Load average before: {load0}, after: {load1}. "
         "Each figure is the median over the pairs; new/old is the median of the per-pair ratios.", "",
         "| cell | figure | old | new | nginx | new/old | new/nginx |", "|---|---|---|---|---|---|---|"]
for cell, pairs in by.items():
    for f in FIELDS:
        vals = {v: [p[v][f] for p in pairs.values() if v in p and f in p[v]] for v in ("old", "new", "nginx")}
        if not vals["old"] or not vals["new"]:
            continue
        ratios = [p["new"][f] / p["old"][f] for p in pairs.values()
                  if "old" in p and "new" in p and f in p["old"] and p["old"][f]]
        nr = [p["new"][f] / p["nginx"][f] for p in pairs.values()
              if "nginx" in p and "new" in p and f in p.get("nginx", {}) and p["nginx"][f]]
        med = lambda xs: f"{statistics.median(xs):.4g}" if xs else ""
        lines.append(f"| {cell} | {f} | {med(vals['old'])} | {med(vals['new'])} | {med(vals['nginx'])} | "
                     f"{med(ratios)} | {med(nr)} |")
open(out, "w").write("\n".join(lines) + "\n")
print("\n".join(lines))
EOF
echo "ab: wrote $OUT.{jsonl,md}"
