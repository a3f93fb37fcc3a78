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
# only when named), AB_LAT_DUR (seconds per latency run, default 2).
set -euo pipefail

OLD=${1:?usage: $0 OLD-ferry-server NEW-ferry-server [pairs]}
NEW=${2:?usage: $0 OLD-ferry-server NEW-ferry-server [pairs]}
PAIRS=${3:-5}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-release}
GEN="$BUILD/bench/ferry-bench"
ECHO="$BUILD/bench/ferry-bench-echo"
MB_CPUS=${MB_CPUS:-4}
NCPU=$(nproc)
MB_SET="0-$((MB_CPUS - 1))"
ECHO_SET="$MB_CPUS-$((2 * MB_CPUS - 1))"
GEN_SET="$((2 * MB_CPUS))-$((NCPU - 1))"
LAT_DUR=${AB_LAT_DUR:-2}
SALT="ab-$RANDOM$RANDOM"
TMP=$(mktemp -d /tmp/ferry-ab.XXXXXX)
DATE=$(date +%Y-%m-%d-%H%M%S)
OUT="$ROOT/bench/results/ab-$DATE"
RAW="$OUT.jsonl"
: >"$RAW"

free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((10000 + RANDOM % 20000))
    if ! ss -Hltn "sport = :$p" 2>/dev/null | grep -q .; then echo "$p"; return; fi
  done
  echo "ab: no free port" >&2; exit 1
}
wait_port() {
  for _ in $(seq 1 100); do (echo >"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done
  echo "ab: nothing listens on $1" >&2; return 1
}
stop_pid() {
  local pid=$1
  [[ -n "$pid" ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
raise_nofile() { ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"; }

ECHO_PORT=$(free_port); NGINX_PORT=$(free_port)
declare -A PORT PID BIN=([old]=$OLD [new]=$NEW)
PORT[old]=$(free_port); PORT[new]=$(free_port)
PID[old]=; PID[new]=; ECHO_PID=; NGINX_PID=
cleanup() {
  stop_pid "${PID[old]}"; stop_pid "${PID[new]}"; stop_pid "$NGINX_PID"; stop_pid "$ECHO_PID"
  rm -rf "$TMP"
}
trap cleanup EXIT

(raise_nofile; exec taskset -c "$ECHO_SET" "$ECHO" --port "$ECHO_PORT" --threads "$MB_CPUS") >"$TMP/echo.log" 2>&1 &
ECHO_PID=$!
wait_port "$ECHO_PORT"

NGINX_BIN=$(command -v nginx || echo /usr/sbin/nginx)
HAVE_NGINX=0
if [[ -x "$NGINX_BIN" ]]; then
  mkdir -p "$TMP/nginx"
  nofile=$( (raise_nofile; ulimit -n) )
  sed -e "s|@PREFIX@|$TMP/nginx|g" -e "s|@WORKERS@|$MB_CPUS|g" -e "s|@PORT@|$NGINX_PORT|g" \
      -e "s|@ECHO_PORT@|$ECHO_PORT|g" -e "s|@NOFILE@|$nofile|g" -e "s|@CONNECTIONS@|$nofile|g" \
      "$ROOT/bench/nginx.conf.in" >"$TMP/nginx/nginx.conf"
  (raise_nofile; exec taskset -c "$MB_SET" "$NGINX_BIN" -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" \
      -e "$TMP/nginx/error.log" -g 'daemon off;') >"$TMP/nginx.log" 2>&1 &
  NGINX_PID=$!
  wait_port "$NGINX_PORT"
  HAVE_NGINX=1
fi

start_server() {  # old|new
  local v=$1 d="$TMP/$1"
  mkdir -p "$d"
  echo "{\"host\":\"127.0.0.1\",\"port\":\"${PORT[$v]}\",\"salt\":\"$SALT\",\"log\":{\"categories\":{\"server\":{\"level\":\"error\"}}}}" \
    >"$d/conf.json"
  (cd "$d" && raise_nofile && exec taskset -c "$MB_SET" "${BIN[$v]}") >"$d.log" 2>&1 &
  PID[$v]=$!
  wait_port "${PORT[$v]}"
}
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

CELLS=(pingpong16 open2000 open20000 window64x16 window1kx16 window1kx1 tput16kx16 tput1mx16 idle)
read -r -a CELLS <<<"${AB_CELLS:-${CELLS[*]}}"
args_of() {
  case $1 in
    pingpong16) echo "--mode pingpong --size 1024 --pipes 16 --warmup 0.5 --duration $LAT_DUR" ;;
    open2000) echo "--mode openloop --size 1024 --pipes 16 --rate 2000 --warmup 0.5 --duration $LAT_DUR" ;;
    open20000) echo "--mode openloop --size 1024 --pipes 16 --rate 20000 --warmup 0.5 --duration $LAT_DUR" ;;
    tput32x16) echo "--mode throughput --size 32 --pipes 16 --inflight 16 --warmup 0.5 --duration 1.5" ;;
    tput1kx1) echo "--mode throughput --size 1024 --pipes 1 --inflight 16 --warmup 0.5 --duration 1.5" ;;
    window64x16) echo "--mode throughput --size 64 --pipes 16 --inflight 1024 --warmup 0.5 --duration 1.5" ;;
    window1kx16) echo "--mode throughput --size 1024 --pipes 16 --inflight 1024 --warmup 0.5 --duration 1.5" ;;
    window1kx1) echo "--mode throughput --size 1024 --pipes 1 --inflight 1024 --warmup 0.5 --duration 1.5" ;;
    tput16kx16) echo "--mode throughput --size 16384 --pipes 16 --inflight 16 --warmup 0.5 --duration 1.5" ;;
    tput1mx16) echo "--mode throughput --size 1048576 --pipes 16 --inflight 16 --warmup 0.5 --duration 1.5" ;;
  esac
}

echo "ab: $PAIRS pairs, cells: ${CELLS[*]}; load $(cut -d' ' -f1-3 /proc/loadavg)"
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
    # shellcheck disable=SC2046
    for v in "${ORDER[@]}"; do run "$pair" "$v" "$cell" $(args_of "$cell"); done
  done
  echo "ab: pair $pair/$PAIRS done, load $(cut -d' ' -f1-3 /proc/loadavg)"
done

python3 - "$RAW" "$OUT.md" "$LOAD_BEFORE" "$(cut -d' ' -f1-3 /proc/loadavg)" "$OLD" "$NEW" <<'EOF'
import collections, json, statistics, sys
raw, out, load0, load1, old, new = sys.argv[1:]
runs = [json.loads(l) for l in open(raw) if l.strip()]
FIELDS = ["msgs_per_s", "p50_us", "p99_us", "mb_cpu_s_per_gb", "rss_per_item_kib"]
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
