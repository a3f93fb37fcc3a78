#!/usr/bin/env bash
# What listing every session costs the relay: bench/listing.sh [reps] [sessions]
#
# Two servers side by side on the same CPUs, each holding `sessions` idle
# agent sessions (default 16,000, from two generator processes: a process
# may hold 20,000 descriptors) and an admin listener. On one of them every
# session is listed once a second, in pages of 1,000 (/api/sessions until
# "next" is null). Relay throughput at 64 B and 16 KiB over 16 pipes is
# measured on both in alternating pairs (`reps` of them, default 9), and the
# median of the pairs' ratios (listed / not listed) is the figure; the
# target is at least 0.95. Also the time of one full listing.
# Writes bench/results/listing-<date>.md. Environment: BUILD (a Release build
# directory; default ./build-release, configured and built when missing).
set -euo pipefail

REPS=${1:-9}
SESSIONS=${2:-16000}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TAG="listing bench"
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
release_binaries
SALT="bench-$RANDOM$RANDOM"
TMP=$(mktemp -d /tmp/ferry-listing-bench.XXXXXX)
OUT="$ROOT/bench/results/listing-$(date +%Y-%m-%d-%H%M%S).md"
PIDS=()

stop() {
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  PIDS=()
}
trap 'stop; rm -rf "$TMP"' EXIT

start_ferry() {  # name; sets PORT, ADMIN
  PORT=$(free_port) ADMIN=$(free_port)
  local d="$TMP/ferry-$1"
  mkdir -p "$d"
  echo "{\"host\":\"127.0.0.1\",\"port\":\"$PORT\",\"salt\":\"$SALT\",\"admin\":{\"listen\":\"127.0.0.1:$ADMIN\"}}" >"$d/conf.json"
  (cd "$d" && raise_nofile && exec taskset -c "$MB_SET" "$SERVER") >"$d/ferry.log" 2>&1 &
  PIDS+=($!)
  wait_port "$PORT"
}

hold_sessions() {  # port: $SESSIONS idle agent sessions from two processes, held until the end
  local half=$((SESSIONS / 2)) i
  for i in 1 2; do
    (raise_nofile; exec taskset -c "$GEN_SET" "$GEN" --topo ferry --port "$1" --salt "$SALT" --mode idle-sessions \
      --count "$half" --concurrency 256 --hold 3600) >/dev/null 2>&1 &
    PIDS+=($!)
  done
}

sessions_open() {  # admin port: sessions the server counts open
  curl -s "http://127.0.0.1:$1/metrics" | awk '/^ferry_sessions\{/ {n += $2} END {print n + 0}'
}

throughput() {  # port size: messages/s of one run
  (raise_nofile; taskset -c "$GEN_SET" "$GEN" --topo ferry --port "$1" --salt "$SALT" --mode throughput \
    --size "$2" --pipes 16 --inflight 16 --warmup 0.3 --duration 1.5) |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["msgs_per_s"])'
}

start_ferry off; OFF_PORT=$PORT OFF_ADMIN=$ADMIN
start_ferry on; ON_PORT=$PORT ON_ADMIN=$ADMIN
hold_sessions "$OFF_PORT"
hold_sessions "$ON_PORT"
for _ in $(seq 1 600); do
  (($(sessions_open "$OFF_ADMIN") >= SESSIONS && $(sessions_open "$ON_ADMIN") >= SESSIONS)) && break
  sleep 0.1
done
(($(sessions_open "$ON_ADMIN") >= SESSIONS)) || { echo "listing bench: sessions did not open" >&2; exit 1; }

# The lister: every second, every session, a page of 1,000 at a time; it
# notes how long each full listing took and how many it listed.
python3 - "$ON_ADMIN" "$TMP/listings" <<'EOF' &
import json, sys, time, urllib.request
admin, out = sys.argv[1], sys.argv[2]
while True:
    start = time.perf_counter()
    after, listed, pages = None, 0, 0
    while True:
        url = f"http://127.0.0.1:{admin}/api/sessions?limit=1000" + (f"&after={after}" if after else "")
        body = json.load(urllib.request.urlopen(url, timeout=10))
        listed += len(body["sessions"])
        pages += 1
        after = body["next"]
        if after is None:
            break
    took = time.perf_counter() - start
    with open(out, "a") as f:
        f.write(f"{took * 1000:.1f} {listed} {pages}\n")
    time.sleep(max(0.0, 1 - took))
EOF
PIDS+=($!)

{
  echo "# Relay throughput with every session listed each second ($(date -u +%Y-%m-%dT%H:%MZ), $NCPU CPUs, load average $(cut -d" " -f1-3 /proc/loadavg), servers on $MB_SET, $SESSIONS idle sessions on each, $REPS pairs)"
  echo
  echo "| size | not listed (msg/s, median) | all $SESSIONS sessions listed every 1 s, pages of 1,000 (msg/s, median) | listed / not listed (median of pairs) | target |"
  echo "|---:|---:|---:|---:|---|"
} >"$OUT"
for size in 64 16384; do
  paired_runs throughput "$OFF_PORT" "$ON_PORT" "$size" "$REPS"
  ratio=$(median <"$TMP/ratio")
  met=$(python3 -c "print('met' if $ratio >= 0.95 else 'missed')")
  echo "listing bench: $size B: off $(median <"$TMP/off"), on $(median <"$TMP/on"), pair ratios $(paste -sd' ' "$TMP/ratio")"
  printf '| %s | %.0f | %.0f | %.3f | ≥ 0.95 %s |\n' "$size" "$(median <"$TMP/off")" "$(median <"$TMP/on")" "$ratio" "$met" >>"$OUT"
done
python3 - "$TMP/listings" "$OUT" <<'EOF'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
times = [float(r[0]) for r in rows]
line = (f"{len(rows)} full listings during the runs, {rows[-1][1]} sessions in {rows[-1][2]} pages each: "
        f"median {statistics.median(times):.1f} ms, max {max(times):.1f} ms per full listing.")
print("listing bench:", line)
with open(sys.argv[2], "a") as f:
    f.write("\n" + line + "\n")
EOF
stop
echo "listing bench: wrote $OUT"
