#!/usr/bin/env bash
# What the admin listener costs: bench/admin.sh [reps]
#
# 1. Relay throughput at 64 B and 16 KiB with the admin listener off, and on
#    with /metrics scraped every second, in the same run (alternating pairs,
#    `reps` of them, default 11); the median of the pairs' ratios.
# 2. The time of one scrape while 10,000 sessions and 1,000 pipes are open.
# Writes bench/results/admin-<date>.md. Environment: BUILD (a Release build
# directory; default ./build-release, configured and built when missing).
set -euo pipefail

REPS=${1:-11}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TAG="admin bench"
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
release_binaries
SALT="bench-$RANDOM$RANDOM"
TMP=$(mktemp -d /tmp/ferry-admin-bench.XXXXXX)
OUT="$ROOT/bench/results/admin-$(date +%Y-%m-%d-%H%M%S).md"
FERRY_PID= SCRAPER_PID= OFF_PID= ON_PID=

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
stop() {
  [[ -n "$SCRAPER_PID" ]] && { kill "$SCRAPER_PID" 2>/dev/null || true; wait "$SCRAPER_PID" 2>/dev/null || true; }
  local pid
  for pid in $FERRY_PID $OFF_PID $ON_PID; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  SCRAPER_PID= FERRY_PID= OFF_PID= ON_PID=
}
trap 'stop; rm -rf "$TMP"' EXIT
raise_nofile() { ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"; }

start_ferry() {  # admin: 1 or 0; sets PORT, ADMIN and FERRY_PID
  PORT=$(free_port) ADMIN=$(free_port)
  local admin="" d="$TMP/ferry-$1"
  mkdir -p "$d"
  [[ $1 == 1 ]] && admin=",\"admin\":{\"listen\":\"127.0.0.1:$ADMIN\"}"
  echo "{\"host\":\"127.0.0.1\",\"port\":\"$PORT\",\"salt\":\"$SALT\"$admin}" >"$d/conf.json"
  (cd "$d" && raise_nofile && exec taskset -c "$MB_SET" "$SERVER") >"$d/ferry.log" 2>&1 &
  FERRY_PID=$!
  for _ in $(seq 1 100); do (echo >"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && return; sleep 0.05; done
  echo "admin bench: server did not start" >&2; exit 1
}

throughput() {  # port size: messages/s of one run
  (raise_nofile; taskset -c "$GEN_SET" "$GEN" --topo ferry --port "$1" --salt "$SALT" --mode throughput \
    --size "$2" --pipes 16 --inflight 16 --warmup 0.3 --duration 1.5) |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["msgs_per_s"])'
}

# Both servers run side by side on the same CPUs (one loaded at a time); the
# one with the admin listener is scraped every second throughout. Runs
# alternate, each pair in turned order, and the ratio is taken per pair, so
# that the load of a shared machine drifting over the run cancels out.
start_ferry 0; OFF_PORT=$PORT OFF_PID=$FERRY_PID
start_ferry 1; ON_PORT=$PORT ON_PID=$FERRY_PID ON_ADMIN=$ADMIN
(while sleep 1; do curl -s -o /dev/null "http://127.0.0.1:$ON_ADMIN/metrics"; done) &
SCRAPER_PID=$!
{
  echo "# Admin listener cost ($(date -u +%Y-%m-%dT%H:%MZ), $NCPU CPUs, load average $(cut -d" " -f1-3 /proc/loadavg), servers on $MB_SET, $REPS pairs)"
  echo
  echo "| size | admin off (msg/s, median) | admin on, scraped every 1 s (msg/s, median) | on / off (median of pairs) |"
  echo "|---:|---:|---:|---:|"
} >"$OUT"
for size in 64 16384; do
  paired_runs throughput "$OFF_PORT" "$ON_PORT" "$size" "$REPS"
  ratio=$(median <"$TMP/ratio")
  echo "admin bench: $size B: off $(median <"$TMP/off"), on $(median <"$TMP/on"), pair ratios $(paste -sd' ' "$TMP/ratio")"
  printf '| %s | %.0f | %.0f | %.3f |\n' "$size" "$(median <"$TMP/off")" "$(median <"$TMP/on")" "$ratio" >>"$OUT"
done
kill "$SCRAPER_PID"; wait "$SCRAPER_PID" 2>/dev/null || true; SCRAPER_PID=
stop

# One scrape with 10,000 sessions open, 2,000 of them the ends of 1,000 pipes.
start_ferry 1
(raise_nofile; taskset -c "$GEN_SET" "$GEN" --topo ferry --port "$PORT" --salt "$SALT" --mode idle-sessions \
  --count 8000 --hold 30) >"$TMP/sessions.json" &
S_PID=$!
(raise_nofile; taskset -c "$GEN_SET" "$GEN" --topo ferry --port "$PORT" --salt "$SALT" --mode idle-pipes \
  --count 1000 --hold 30) >"$TMP/pipes.json" &
P_PID=$!
python3 - "$ADMIN" "$OUT" <<'EOF'
import re, statistics, sys, time, urllib.request
admin, out = sys.argv[1], sys.argv[2]
url = f"http://127.0.0.1:{admin}/metrics"
def scrape():
    t = time.perf_counter()
    body = urllib.request.urlopen(url, timeout=10).read().decode()
    return time.perf_counter() - t, body
def gauge(body, series):
    m = re.search(r"^" + re.escape(series) + r" (\S+)$", body, re.M)
    return float(m.group(1)) if m else 0
deadline = time.time() + 25
while time.time() < deadline:
    _, body = scrape()
    sessions = gauge(body, 'ferry_sessions{role="agent"}') + gauge(body, 'ferry_sessions{role="client"}')
    if sessions >= 10000 and gauge(body, 'ferry_pipes{state="relaying"}') >= 1000:
        break
    time.sleep(0.2)
else:
    sys.exit(f"admin bench: only {sessions} sessions open")
times = [scrape()[0] * 1000 for _ in range(50)]
line = (f"Scrape of /metrics with {int(sessions)} sessions and 1000 pipes open: median {statistics.median(times):.2f} ms, "
        f"max {max(times):.2f} ms over 50 scrapes ({len(body)} bytes).")
print("admin bench:", line)
with open(out, "a") as f:
    f.write("\n" + line + "\n")
EOF
wait "$S_PID" "$P_PID" || true
stop
echo "admin bench: wrote $OUT"
