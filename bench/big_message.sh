#!/usr/bin/env bash
# Resident size of ferry-server while it relays very large messages:
#   bench/big_message.sh [SIZE] [COUNT]      (default: one message of 1 GiB)
# Starts ferry-server on loopback (binaries from $BUILD, default ./build-release,
# as run.sh builds it), sends COUNT messages of SIZE bytes through one pipe and
# prints the generator's JSON: rss_before_kib, rss_peak_kib, rss_growth_kib.
# Not part of run.sh: it measures memory, not speed, and moves gigabytes.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-release}
SIZE=${1:-1073741824}
COUNT=${2:-1}
TMP=$(mktemp -d /tmp/ferry-big.XXXXXX)
PORT=$((20000 + RANDOM % 20000))
SALT="big-$RANDOM"
echo "{\"host\":\"127.0.0.1\",\"port\":\"$PORT\",\"salt\":\"$SALT\",\"log\":{\"categories\":{\"server\":{\"level\":\"error\"}}}}" \
  >"$TMP/conf.json"
(cd "$TMP" && exec "$BUILD/ferry-server") >"$TMP/server.log" 2>&1 &
SERVER=$!
trap 'kill $SERVER 2>/dev/null; wait $SERVER 2>/dev/null; rm -rf "$TMP"' EXIT
for _ in $(seq 1 100); do (echo >"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break; sleep 0.1; done
"$BUILD/bench/ferry-bench" --mode big --topo ferry --port "$PORT" --salt "$SALT" --size "$SIZE" --count "$COUNT" \
  --duration 300 --threads 2 --pids "$SERVER"
