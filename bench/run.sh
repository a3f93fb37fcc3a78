#!/usr/bin/env bash
# Runs the benchmark suite: bench/run.sh full|quick
#
# Starts the echo server, nginx (when installed) and ferry-server on loopback,
# pinned to separate CPUs, runs every workload against the direct, nginx and
# ferry topologies (interleaved, repeated), and writes
#   bench/results/<date>.json   every run and the medians
#   bench/results/<date>.md     ratio tables and the targets
#   bench/results/<date>.png    throughput vs message size
#
# Environment: BUILD (a Release build dir to take the binaries from; default
# ./build, used only when it is a Release build, else ./build-release is
# configured and built), MB_CPUS (CPUs for the middlebox), BENCH_CPUS (FIRST-LAST:
# the only CPUs the run may use, the build included, for a machine shared with
# other measurements; default all, from CPU 0), CELL_GROUPS (the cell groups to
# run, default all), KEEP_TMP=1.
set -euo pipefail

MODE=${1:-quick}
case "$MODE" in full | quick) ;; *) echo "usage: $0 full|quick" >&2; exit 2 ;; esac

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
BUILD=${BUILD:-build}
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"

# --- binaries: always measured from a Release build --------------------------
build_type() { sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$1/CMakeCache.txt" 2>/dev/null; }
if [[ "$(build_type "$BUILD")" != Release ]]; then
  BUILD="$ROOT/build-release"
  if [[ ! -f "$BUILD/build.ninja" ]]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERRY_TESTS=OFF >/dev/null
  fi
fi
TAG=bench
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
NCPU=$((CPU_LAST - CPU_BASE + 1))
echo "bench: building in $BUILD"
"${ON_CPUS[@]}" cmake --build "$BUILD" --target ferry-server ferry-bench ferry-bench-echo -- -j"$NCPU" >/dev/null
SERVER="$BUILD/ferry-server"
GEN="$BUILD/bench/ferry-bench"
ECHO="$BUILD/bench/ferry-bench-echo"

# --- CPU split -----------------------------------------------------------------
# The middlebox (ferry or nginx) gets MB_CPUS cores, the echo server as many,
# the generator the rest, so the measured process never competes with the
# load it serves. The server sizes its I/O thread pool from its affinity mask.
if [[ -z "${MB_CPUS:-}" ]]; then
  if ((NCPU >= 12)); then MB_CPUS=4; else MB_CPUS=$((NCPU / 4 > 0 ? NCPU / 4 : 1)); fi
fi
if ((NCPU >= 3 * MB_CPUS)); then
  MB_SET=$(cpu_range 0 $((MB_CPUS - 1)))
  ECHO_SET=$(cpu_range "$MB_CPUS" $((2 * MB_CPUS - 1)))
  GEN_SET=$(cpu_range $((2 * MB_CPUS)) $((NCPU - 1)))
  GEN_CPUS=$((NCPU - 2 * MB_CPUS))
  PINNED=1
else
  # The middlebox still gets exactly MB_CPUS CPUs: ferry-server sizes its
  # thread pool from its affinity mask and nginx runs MB_CPUS workers, so on
  # all CPUs ferry would run more threads than nginx workers, spread its pipes
  # thinner and report a CPU per GB that cannot be compared.
  MB_SET=$(cpu_range 0 $((MB_CPUS - 1))); ECHO_SET=$(cpu_range 0 $((NCPU - 1))); GEN_SET=$ECHO_SET; GEN_CPUS=$NCPU; PINNED=0
  echo "bench: only $NCPU CPUs, the echo server and the generator share them with the middlebox (numbers are indicative)" >&2
fi

if [[ $MODE == full ]]; then
  REPS=3; WARM=0.5; DUR=1.5; LAT_DUR=2
else
  REPS=1; WARM=0.3; DUR=0.7; LAT_DUR=1
fi
SIZES=(32 1024 16384 65536 1048576)
PIPES=(1 16 256)
SESSIONS=10000
IDLE_PIPES=2500
# History that comes and goes (growth, scrape): a million in a full run, with
# the server's default bound on ended entries (100,000); a tenth of both in a
# quick run.
if [[ $MODE == full ]]; then GROWTH=1000000; GROWTH_LIMITS=""; else
  GROWTH=100000; GROWTH_LIMITS='"limits":{"endedRetentionMax":10000}'; fi
OPEN_RATE=20000
SALT="bench-$RANDOM$RANDOM"

TMP=$(mktemp -d /tmp/ferry-bench.XXXXXX)
DATE=$(date +%Y-%m-%d-%H%M%S)
OUT="$ROOT/bench/results"
mkdir -p "$OUT"
RAW="$TMP/runs.jsonl"
: >"$RAW"

# shellcheck source=bench/scale.sh
source "$ROOT/bench/scale.sh"

ECHO_PORT=$(free_port)
NGINX_PORT=$(free_port)
FERRY_PORT=$(free_port)
ADMIN_PORT=$(free_port)
ECHO_PID= NGINX_PID= FERRY_PID=

cleanup() {
  stop_pid "$FERRY_PID"; stop_pid "$NGINX_PID"; stop_pid "$ECHO_PID"
  [[ "${KEEP_TMP:-0}" == 1 ]] || rm -rf "$TMP"
}
trap cleanup EXIT

nginx_workers() {
  local w
  for _ in $(seq 1 50); do
    w=$(pgrep -P "$NGINX_PID" | paste -sd, -)
    [[ $(tr ',' '\n' <<<"$w" | grep -c .) -ge $MB_CPUS ]] && { echo "$w"; return; }
    sleep 0.1
  done
  echo "$w"
}

start_ferry() { start_ferry_in "$TMP/ferry" "$FERRY_PORT" "$SERVER" "${1:-}"; FERRY_PID=$STARTED_PID; }
restart_ferry() { stop_pid "$FERRY_PID"; FERRY_PID=; start_ferry "${1:-}"; }
restart_nginx() { [[ $HAVE_NGINX == 1 ]] || return 0; stop_pid "$NGINX_PID"; NGINX_PID=; start_nginx; }

start_echo
start_nginx
[[ $HAVE_NGINX == 1 ]] || echo "bench: nginx not installed, the proxy topology is skipped" >&2
start_ferry
SERVER_NOFILE=$(awk '/Max open files/ {print $4}' "/proc/$FERRY_PID/limits")

TOPOS=(direct ferry)
[[ $HAVE_NGINX == 1 ]] && TOPOS=(direct ferry nginx)

# One generator run; appends {"rep":..,"result":{..}} to the raw log.
gen() {  # rep topo args...
  local rep=$1 topo=$2 port pids=""
  shift 2
  case $topo in
    direct) port=$ECHO_PORT ;;
    ferry) port=$FERRY_PORT; pids=$FERRY_PID ;;
    nginx) port=$NGINX_PORT; pids=$(nginx_workers) ;;
  esac
  local line
  if ! line=$(taskset -c "$GEN_SET" "$GEN" --topo "$topo" --port "$port" --salt "$SALT" \
      ${pids:+--pids "$pids"} "$@" 2>"$TMP/gen.err"); then
    echo "bench: run failed: $topo $* $(cat "$TMP/gen.err") $line" >&2
  fi
  [[ -n "$line" ]] && echo "{\"rep\":$rep,\"result\":$line}" >>"$RAW"
  printf '  %-6s %s\n' "$topo" "$(cut -c1-160 <<<"$line")"
  # Let the middlebox tear down what the last run left before the next one.
  sleep 0.2
}
# Rotates the topology order each repetition so that slow drift of the
# machine does not favour one of them.
order() {  # rep
  local n=${#TOPOS[@]} i
  for ((i = 0; i < n; i++)); do echo "${TOPOS[$(((i + $1) % n))]}"; done
}

echo "bench: $MODE, $REPS rep(s), CPUs: middlebox $MB_SET, echo $ECHO_SET, generator $GEN_SET ($NCPU total)"
echo "bench: checking every echoed byte once per topology"
for t in "${TOPOS[@]}"; do
  for s in 1024 1048576; do
    gen 0 "$t" --mode throughput --size $s --pipes 4 --warmup 0.1 --duration 0.3 --verify 1
  done
done

# --- cell groups ---------------------------------------------------------------
# One function per group of cells, called once per repetition with the
# repetition number; a new group is a new function added to CELL_GROUPS. Every
# group runs each cell against all topologies in turn (see order).

# Idle memory on freshly started middleboxes: a process that has just relayed
# gigabytes keeps freed memory around and would hide the growth.
group_idle() {
  local rep=$1
  restart_ferry
  gen "$rep" ferry --mode idle-sessions --count $SESSIONS
  restart_ferry
  gen "$rep" ferry --mode idle-pipes --count $IDLE_PIPES
  if [[ $HAVE_NGINX == 1 ]]; then
    restart_nginx
    gen "$rep" nginx --mode idle-sessions --count $SESSIONS
  fi
  restart_ferry
  restart_nginx
}

# Throughput, 16 messages in flight per pipe, over every size and pipe count.
group_throughput() {
  local rep=$1 s p t
  for s in "${SIZES[@]}"; do
    for p in "${PIPES[@]}"; do
      for t in $(order "$rep"); do
        gen "$rep" "$t" --mode throughput --size "$s" --pipes "$p" --inflight 16 --warmup $WARM --duration $DUR
      done
    done
  done
}

# Deep windows: size:pipes:in flight.
WINDOWS=(64:1:1024 64:16:1024 1024:1:1024 1024:16:1024 1024:16:256 16384:1:64)
group_windows() {
  local rep=$1 w s p n t
  for w in "${WINDOWS[@]}"; do
    IFS=: read -r s p n <<<"$w"
    for t in $(order "$rep"); do
      gen "$rep" "$t" --mode throughput --size "$s" --pipes "$p" --inflight "$n" --warmup $WARM --duration $DUR
    done
  done
}

# Latency: one ping-pong; 16 concurrent ping-pongs of 1 KiB; open loop at
# 20,000 msg/s of 64 B, and of 1 KiB at a low and a medium rate.
LOW_RATES=(2000 20000)
group_latency() {
  local rep=$1 t r
  for t in $(order "$rep"); do
    gen "$rep" "$t" --mode pingpong --size 64 --warmup $WARM --duration $LAT_DUR
  done
  for t in $(order "$rep"); do
    gen "$rep" "$t" --mode pingpong --size 1024 --pipes 16 --warmup $WARM --duration $LAT_DUR
  done
  for t in $(order "$rep"); do
    gen "$rep" "$t" --mode openloop --size 64 --pipes 16 --rate $OPEN_RATE --warmup $WARM --duration $LAT_DUR
  done
  for r in "${LOW_RATES[@]}"; do
    for t in $(order "$rep"); do
      gen "$rep" "$t" --mode openloop --size 1024 --pipes 16 --rate "$r" --warmup $WARM --duration $LAT_DUR
    done
  done
}

group_setup() {
  local rep=$1 t
  gen "$rep" ferry --mode setup --concurrency 64 --warmup $WARM --duration $DUR
  for t in $(order "$rep"); do
    gen "$rep" "$t" --mode connect --concurrency 64 --warmup $WARM --duration $DUR
  done
}

# Memory and setup latency while history grows: $GROWTH pipe setups, then
# $GROWTH sessions that come and go, 64 at a time, each on a fresh server
# with the default retention (an hour, at most 100,000 ended entries: in a
# run of minutes the bound is what forgets). Once per run: it takes minutes.
group_growth() {
  [[ $1 == 1 ]] || return 0
  restart_ferry "$GROWTH_LIMITS"
  gen "$1" ferry --mode growth-pipes --count $GROWTH --concurrency 64
  restart_ferry "$GROWTH_LIMITS"
  gen "$1" ferry --mode growth-sessions --count $GROWTH --concurrency 64
  restart_ferry
}

# Connection requests at 2,000/s over 16 clients after $GROWTH sessions came
# and went, in phases of 10 s without and with one /metrics scrape a second
# on the admin listener. Once per run.
group_scrape() {
  [[ $1 == 1 ]] || return 0
  restart_ferry "${GROWTH_LIMITS:+$GROWTH_LIMITS,}\"admin\":{\"listen\":\"127.0.0.1:$ADMIN_PORT\"}"
  gen "$1" ferry --mode scrape --admin-port "$ADMIN_PORT" --count $GROWTH --concurrency 64 --pipes 16 \
    --rate 2000 --duration 10 --rounds 2
  restart_ferry
}

# CELL_GROUPS (space-separated names without the group_ prefix) runs a subset,
# e.g. CELL_GROUPS="windows latency" for the cells of one change.
CELL_GROUPS=${CELL_GROUPS:-idle throughput windows latency setup growth scrape scale}

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
START=$(date +%s)
for ((rep = 1; rep <= REPS; rep++)); do
  echo "bench: repetition $rep/$REPS"
  for g in $CELL_GROUPS; do "group_$g" "$rep"; done
done
ELAPSED=$(($(date +%s) - START))

CPU_MODEL=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
python3 "$ROOT/bench/report.py" --raw "$RAW" --out "$OUT/$DATE" \
  --meta "mode=$MODE" "reps=$REPS" "cores=$NCPU" "cpu_model=$CPU_MODEL" "kernel=$(uname -r)" \
  "middlebox_cpus=$MB_SET" "middlebox_cpu_count=$MB_CPUS" "echo_cpus=$ECHO_SET" "generator_cpus=$GEN_SET" \
  "generator_threads=$GEN_CPUS" "pinned=$PINNED" "server_nofile=$SERVER_NOFILE" "elapsed_s=$ELAPSED" \
  "nginx=$([[ $HAVE_NGINX == 1 ]] && "$NGINX_BIN" -v 2>&1 | sed 's/.*: //' || echo absent)" \
  "warmup_s=$WARM" "duration_s=$DUR" "latency_duration_s=$LAT_DUR" "open_rate=$OPEN_RATE" \
  "sessions=$SESSIONS" "idle_pipes=$IDLE_PIPES" "growth=$GROWTH" "growth_limits=${GROWTH_LIMITS:-defaults}" "groups=$CELL_GROUPS" "load_before=$LOAD_BEFORE" \
  "load_after=$(cut -d' ' -f1-3 /proc/loadavg)"
echo "bench: wrote $OUT/$DATE.{json,md,png}"
