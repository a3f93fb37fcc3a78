#!/usr/bin/env bash
# What users and rules cost a pipe setup: bench/users.sh [pairs]
#
# Full pipe setups per second (64 workers; agents claim a name, clients ask
# for it by "@name") against two servers side by side: one with the salt
# alone, one with 1,000 users of 10 name patterns and 10 reach patterns each
# (the bench's user matching only its last patterns). Run in alternating
# pairs (`pairs` of them, default 7) on the same CPUs, one server loaded at a
# time; prints and writes the median of the pairs' ratios to
# bench/results/users-<date>.md. Environment: BUILD (a Release build
# directory; default ./build-release, configured and built when missing).
set -euo pipefail

PAIRS=${1:-7}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TAG="users bench"
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
release_binaries
SALT="bench-$RANDOM$RANDOM"
USER_SALT="bench-user-$RANDOM$RANDOM"
TMP=$(mktemp -d /tmp/ferry-users-bench.XXXXXX)
OUT="$ROOT/bench/results/users-$(date +%Y-%m-%d-%H%M%S).md"
OFF_PID= ON_PID=

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
stop() {
  local pid
  for pid in $OFF_PID $ON_PID; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  OFF_PID= ON_PID=
}
trap 'stop; rm -rf "$TMP"' EXIT
raise_nofile() { ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"; }

# 1,000 users; "bench" is the last, and only its last patterns match what
# the bench claims and asks for.
python3 - "$TMP/users.json" "$USER_SALT" <<'EOF'
import json, sys
path, salt = sys.argv[1], sys.argv[2]
users = {}
for i in range(999):
    users[f"team-{i}"] = {"salt": f"salt-of-team-{i}-0123456789",
                          "names": [f"t{i}-dev-{k}-*" for k in range(9)] + [f"t{i}-?x*"],
                          "reach": [f"@t{i}-dev-{k}-*" for k in range(8)] + [f"user:team-{i}", f"@t{i}-?x*"]}
users["bench"] = {"salt": salt,
                  "names": [f"b-dev-{k}-*" for k in range(9)] + ["bench-*"],
                  "reach": [f"@b-dev-{k}-*" for k in range(8)] + ["user:team-1", "@bench-*"]}
json.dump(users, open(path, "w"))
EOF

start_ferry() {  # off|on; sets PORT_<off|on> and <OFF|ON>_PID
  local port d="$TMP/ferry-$1" extra
  port=$(free_port)
  mkdir -p "$d"
  if [[ $1 == on ]]; then
    cp "$TMP/users.json" "$d/users.json"
    extra=",\"usersFile\":\"users.json\",\"log\":{\"categories\":{\"audit\":{\"level\":\"off\"}}}"
  else
    extra=""
  fi
  echo "{\"host\":\"127.0.0.1\",\"port\":\"$port\",\"salt\":\"$SALT\"$extra}" >"$d/conf.json"
  (cd "$d" && raise_nofile && exec taskset -c "$MB_SET" "$SERVER") >"$d/ferry.log" 2>&1 &
  if [[ $1 == on ]]; then ON_PID=$! PORT_ON=$port; else OFF_PID=$! PORT_OFF=$port; fi
  for _ in $(seq 1 100); do (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return; sleep 0.05; done
  echo "users bench: server did not start: $(cat "$d/ferry.log")" >&2
  exit 1
}

setups() {  # port user salt: full pipe setups/s of one run
  (raise_nofile; taskset -c "$GEN_SET" "$GEN" --topo ferry --port "$1" --user "$2" --salt "$3" --mode setup \
    --named 1 --concurrency 64 --warmup 0.5 --duration 3) |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["per_s"])'
}

start_ferry off
start_ferry on
OFF=() ON=() RATIOS=()
for ((p = 1; p <= PAIRS; p++)); do
  if ((p % 2)); then
    off=$(setups "$PORT_OFF" bench "$SALT")
    on=$(setups "$PORT_ON" bench "$USER_SALT")
  else
    on=$(setups "$PORT_ON" bench "$USER_SALT")
    off=$(setups "$PORT_OFF" bench "$SALT")
  fi
  OFF+=("$off") ON+=("$on")
  RATIOS+=("$(python3 -c "print($on / $off)")")
  echo "users bench: pair $p: no users $off/s, 1,000 users $on/s"
done
stop

median() { printf '%s\n' "$@" | sort -g | python3 -c 'import sys,statistics; print(round(statistics.median(float(l) for l in sys.stdin), 3))'; }
M_OFF=$(median "${OFF[@]}") M_ON=$(median "${ON[@]}") M_RATIO=$(median "${RATIOS[@]}")
{
  echo "# Users and rules: pipe setups/s, $(date -u +%Y-%m-%dT%H:%MZ)"
  echo
  echo "$PAIRS alternating pairs, server on $MB_CPUS CPUs, 64 workers, agents named, requests by @name."
  echo "Load before: $(cut -d' ' -f1-3 /proc/loadavg)."
  echo
  echo "| cell | no users | 1,000 users × 10 patterns | ratio (median of pairs) |"
  echo "|---|---|---|---|"
  echo "| full pipe setups/s | $M_OFF | $M_ON | $M_RATIO |"
  echo
  echo "Pairs (no users, users, ratio): $(paste -d, <(printf '%s\n' "${OFF[@]}") <(printf '%s\n' "${ON[@]}") <(printf '%s\n' "${RATIOS[@]}") | paste -sd' ' -)"
} | tee "$OUT"
