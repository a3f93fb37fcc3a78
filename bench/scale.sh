# shellcheck shell=bash
# The `scale` cell group of bench/run.sh, sourced by it (it uses run.sh's
# SERVER, GEN, ECHO, SALT, TMP, RAW, MODE, CPU sets and lib.sh).
#
# SCALE_SESSIONS (default 100,000; 20,000 in a quick run) idle agent
# sessions, spread over as many ferry-server processes as the descriptor
# limit needs (one generator process per server, the connections made from
# 127.0.0.2-127.0.0.50 in turn), then: connects/s, resident memory per
# session idle and after one ping each (what a keep-alive every 30 s leaves
# between its pings), idle CPU over SCALE_IDLE_S seconds and the time from
# SIGTERM until every server has exited; the same count held by nginx (as
# many workers as its two descriptors per session need, in front of as many
# echo servers). Then SCALE_PIPES (default 10,000; 2,000 quick) pipes with
# one 1 KiB message each way per second each, p50/p99/p99.9 of the round
# trip, through ferry and through nginx.

SCALE_SOURCES=127.0.0.2-50

# The descriptors one process may have, less a margin for its own.
scale_per_process() {
  local n
  n=$( (raise_nofile; ulimit -n) )
  ((n > 20000)) && n=20000
  echo $((n - 400))
}

rss_kib() {  # pids...: resident KiB summed
  local p s=0 v
  for p in "$@"; do v=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0); s=$((s + ${v:-0})); done
  echo $s
}
cpu_ticks() {  # pids...: utime+stime summed, in clock ticks
  local p s=0 v
  for p in "$@"; do
    v=$(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)
    s=$((s + ${v:-0}))
  done
  echo $s
}

# Starts one generator per (port, count) pair in the background, each
# writing its one line to $TMP/scale.gen.N; waits until all have written it
# (they then hold their connections). Sets SCALE_GENS (their pids).
scale_generators() {  # topo extra-args -- port:count...
  local topo=$1 extra=$2 i=0 pc port count
  shift 3
  SCALE_GENS=()
  for pc in "$@"; do
    port=${pc%%:*} count=${pc##*:}
    : >"$TMP/scale.gen.$i"
    # shellcheck disable=SC2086  # extra is a list of options
    (raise_nofile; exec taskset -c "$GEN_SET" "$GEN" --topo "$topo" --port "$port" --salt "$SALT" \
      --sources "$SCALE_SOURCES" --count "$count" --concurrency 64 $extra) \
      >"$TMP/scale.gen.$i" 2>"$TMP/scale.gen.$i.err" &
    SCALE_GENS+=($!)
    i=$((i + 1))
  done
  local n=$i t
  for t in $(seq 1 3000); do
    local ready=0
    for ((i = 0; i < n; i++)); do [[ -s "$TMP/scale.gen.$i" ]] && ready=$((ready + 1)); done
    ((ready == n)) && return 0
    sleep 0.2
  done
  echo "bench: scale generators did not report in time" >&2
}
scale_stop_generators() {
  local p
  for p in "${SCALE_GENS[@]}"; do kill -KILL "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  SCALE_GENS=()
}
# The generators' lines: the largest connect time and the errors, as "secs errors".
scale_gen_summary() {
  python3 - "$TMP"/scale.gen.[0-9]* <<'EOF'
import json, sys
secs, errors = 0.0, 0
for f in sys.argv[1:]:
    if f.endswith(".err"):
        continue
    try:
        r = json.loads(open(f).read().strip().splitlines()[-1])
    except (ValueError, IndexError):
        errors += 1
        continue
    secs = max(secs, r.get("connect_s", 0.0))
    errors += r.get("errors", 0)
print(secs, errors)
EOF
}

# Opens the sessions of an idle round and takes its figures: resident size
# before and after, CPU over SCALE_IDLE_S seconds of idling, the generators'
# connect time and errors (HOLD_BEFORE, HOLD_AFTER, HOLD_TICKS, HOLD_SECS,
# HOLD_ERRORS). The sessions stay open.
scale_hold() {  # topo generator-args "middlebox pids" port:count...
  local topo=$1 args=$2 pids
  read -r -a pids <<<"$3"
  shift 3
  sleep 0.5
  HOLD_BEFORE=$(rss_kib "${pids[@]}")
  rm -f "$TMP"/scale.gen.*
  scale_generators "$topo" "$args" -- "$@"
  sleep 1
  HOLD_AFTER=$(rss_kib "${pids[@]}")
  local t0; t0=$(cpu_ticks "${pids[@]}")
  sleep "$SCALE_IDLE_S"
  HOLD_TICKS=$(($(cpu_ticks "${pids[@]}") - t0))
  read -r HOLD_SECS HOLD_ERRORS < <(scale_gen_summary)
}

# The result line of an idle round held by scale_hold and stopped from
# `start` to `end`.
scale_idle_line() {  # rep topo ping count processes start end
  local rep=$1 topo=$2 ping=$3 total=$4 processes=$5 start=$6 end=$7 line
  line=$(python3 -c "
import json
print(json.dumps({'mode': 'scale-idle', 'topo': '$topo', 'ping': $ping == 1, 'count': $total, 'processes': $processes,
  'connects_per_s': $total / $HOLD_SECS if $HOLD_SECS > 0 else 0, 'rss_per_item_kib': ($HOLD_AFTER - $HOLD_BEFORE) / $total,
  'idle_cpu_util': $HOLD_TICKS / $(getconf CLK_TCK) / $SCALE_IDLE_S, 'sigterm_s': $end - $start,
  'errors': $HOLD_ERRORS, 'load': open('/proc/loadavg').read().split()[:3]}))")
  echo "{\"rep\":$rep,\"result\":$line}" >>"$RAW"
  printf '  %-6s %s\n' "$topo" "$line"
}

# One idle round through ferry: fresh servers, every session open (and
# pinged once), then the figures, then SIGTERM.
scale_ferry_idle() {  # rep ping
  local rep=$1 ping=$2 per k each i port pids=() dirs=() pairs=()
  per=$(scale_per_process)
  k=$(((SCALE_SESSIONS + per - 1) / per))
  each=$(((SCALE_SESSIONS + k - 1) / k))
  for ((i = 0; i < k; i++)); do
    port=$(free_port)
    start_ferry_in "$TMP/scale-ferry-$i" "$port" "$SERVER"
    pids+=("$STARTED_PID")
    pairs+=("$port:$each")
  done
  scale_hold ferry "--mode idle-sessions --ping $ping --hold 3600" "${pids[*]}" "${pairs[@]}"
  # SIGTERM with every session still open: until the last server is gone.
  local start end p
  start=$(date +%s.%N)
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    while kill -0 "$p" 2>/dev/null; do sleep 0.01; done
    wait "$p" 2>/dev/null || true
  done
  end=$(date +%s.%N)
  scale_stop_generators
  scale_idle_line "$rep" ferry "$ping" $((each * k)) "$k" "$start" "$end"
}

# nginx holding the same count: as many workers as two descriptors per
# session need, in front of as many echo servers as one per session need.
scale_nginx_idle() {  # rep
  local rep=$1 per workers k each i d port echoes=() echo_pids=() pairs=()
  per=$(scale_per_process)
  workers=$(((2 * SCALE_SESSIONS * 5 / 4 + per - 1) / per))  # a quarter to spare: reuseport spreads unevenly
  k=$(((SCALE_SESSIONS + per - 1) / per))
  each=$(((SCALE_SESSIONS + k - 1) / k))
  for ((i = 0; i < k; i++)); do
    port=$(free_port)
    (raise_nofile; exec taskset -c "$ECHO_SET" "$ECHO" --port "$port" --threads "$MB_CPUS") >"$TMP/scale-echo-$i.log" 2>&1 &
    echo_pids+=($!)
    echoes+=("$port")
    wait_port "$port"
  done
  d="$TMP/scale-nginx"
  mkdir -p "$d"
  local nport; nport=$(free_port)
  # The bench's own configuration, with the upstream spread over the echo servers.
  sed -e "s|@PREFIX@|$d|g" -e "s|@WORKERS@|$workers|g" -e "s|@PORT@|$nport|g" \
      -e "s|@NOFILE@|$((per + 400))|g" -e "s|@CONNECTIONS@|$per|g" "$ROOT/bench/nginx.conf.in" |
    awk -v ports="${echoes[*]}" '/server 127.0.0.1:@ECHO_PORT@;/ {
        n = split(ports, p, " "); for (i = 1; i <= n; i++) print "        server 127.0.0.1:" p[i] ";"; next } { print }' \
    >"$d/nginx.conf"
  (raise_nofile; exec taskset -c "$MB_SET" "$NGINX_BIN" -p "$d" -c "$d/nginx.conf" -e "$d/error.log" -g 'daemon off;') \
    >"$TMP/scale-nginx.log" 2>&1 &
  local master=$!
  wait_port "$nport"
  local wpids=() w
  for _ in $(seq 1 50); do
    mapfile -t wpids < <(pgrep -P "$master")
    ((${#wpids[@]} >= workers)) && break
    sleep 0.1
  done
  for ((i = 0; i < k; i++)); do pairs+=("$nport:$each"); done
  scale_hold nginx "--mode idle-sessions --hold 3600" "${wpids[*]}" "${pairs[@]}"
  local start end
  start=$(date +%s.%N)
  kill -TERM "$master" 2>/dev/null || true
  while kill -0 "$master" 2>/dev/null; do sleep 0.01; done
  wait "$master" 2>/dev/null || true
  end=$(date +%s.%N)
  scale_stop_generators
  for w in "${echo_pids[@]}"; do stop_pid "$w"; done
  scale_idle_line "$rep" nginx 0 $((each * k)) "$workers" "$start" "$end"
}

# SCALE_PIPES pipes, one 1 KiB message per second each way on each, over
# generators (and ferry servers) enough for four descriptors per pipe.
scale_pipes() {  # rep topo
  local rep=$1 topo=$2 per k each i port pids=() pairs=() files=()
  # A generator that fails writes no samples: the last topology's must not
  # stand in for them.
  rm -f "$TMP"/scale.lat.* "$TMP"/scale.pipes.*
  per=$(scale_per_process)
  k=$(((4 * SCALE_PIPES + per - 1) / per))
  each=$(((SCALE_PIPES + k - 1) / k))
  for ((i = 0; i < k; i++)); do
    if [[ $topo == ferry ]]; then
      port=$(free_port)
      start_ferry_in "$TMP/scale-pipes-$i" "$port" "$SERVER"
      pids+=("$STARTED_PID")
    else
      port=$NGINX_PORT
    fi
    pairs+=("$port")
  done
  local gens=()
  for ((i = 0; i < k; i++)); do
    files+=("$TMP/scale.lat.$i")
    (raise_nofile; exec taskset -c "$GEN_SET" "$GEN" --topo "$topo" --port "${pairs[$i]}" --salt "$SALT" \
      --sources "$SCALE_SOURCES" --mode openloop --size 1024 --pipes "$each" --rate "$each" --concurrency 64 \
      --warmup 3 --duration "$SCALE_PIPE_S" --latency-out "$TMP/scale.lat.$i") \
      >"$TMP/scale.pipes.$i" 2>"$TMP/scale.pipes.$i.err" &
    gens+=($!)
  done
  local g
  for g in "${gens[@]}"; do wait "$g" || true; done
  for p in "${pids[@]}"; do stop_pid "$p"; done
  local line
  line=$(python3 - "$topo" "$((each * k))" "$k" "$TMP"/scale.pipes.[0-9]* <<'EOF'
import array, json, sys
topo, pipes, procs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
samples, errors, rate = array.array("I"), 0, 0.0
for f in sys.argv[4:]:
    if f.endswith(".err"):
        continue
    try:
        r = json.loads(open(f).read().strip().splitlines()[-1])
    except (ValueError, IndexError):
        errors += 1
        continue
    errors += r.get("errors", 0)
    rate += r.get("msgs_per_s", 0)
    try:
        with open(f.replace("scale.pipes.", "scale.lat."), "rb") as lat:
            samples.frombytes(lat.read())
    except OSError:
        errors += 1
s = sorted(samples)
q = lambda p: s[int(p * (len(s) - 1))] / 1000 if s else 0
print(json.dumps({"mode": "scale-pipes", "topo": topo, "pipes": pipes, "processes": procs, "size": 1024,
                  "msgs_per_s": rate, "samples": len(s), "p50_us": q(0.5), "p99_us": q(0.99), "p999_us": q(0.999),
                  "max_us": s[-1] / 1000 if s else 0, "errors": errors,
                  "load": open("/proc/loadavg").read().split()[:3]}))
EOF
)
  echo "{\"rep\":$rep,\"result\":$line}" >>"$RAW"
  printf '  %-6s %s\n' "$topo" "$line"
}

group_scale() {
  [[ $1 == 1 ]] || return 0
  if [[ $MODE == full ]]; then
    SCALE_SESSIONS=${SCALE_SESSIONS:-100000}; SCALE_PIPES=${SCALE_PIPES:-10000}; SCALE_IDLE_S=10; SCALE_PIPE_S=20
  else
    SCALE_SESSIONS=${SCALE_SESSIONS:-20000}; SCALE_PIPES=${SCALE_PIPES:-2000}; SCALE_IDLE_S=3; SCALE_PIPE_S=8
  fi
  # The servers of the other groups are not needed meanwhile.
  stop_pid "$FERRY_PID"; FERRY_PID=
  scale_ferry_idle "$1" 0
  scale_ferry_idle "$1" 1
  if [[ $HAVE_NGINX == 1 ]]; then
    stop_pid "$NGINX_PID"; NGINX_PID=
    scale_nginx_idle "$1"
    start_nginx
  fi
  scale_pipes "$1" ferry
  [[ $HAVE_NGINX == 1 ]] && scale_pipes "$1" nginx
  start_ferry
}
