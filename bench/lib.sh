# shellcheck shell=bash disable=SC2034  # the variables set here are the callers'
# Shell pieces the benchmark scripts share; sourced, never run.
#
# The caller sets TAG (the prefix of its messages), TMP (its scratch
# directory), MB_CPUS, MB_SET and ECHO_SET (the CPU split), ECHO (the echo
# server binary), ECHO_PORT and NGINX_PORT before it calls start_echo or
# start_nginx.
#
# The scripts that pin their parts split the CPUs of BENCH_CPUS (FIRST-LAST,
# default all) among themselves, so that a run can be kept to a part of a
# shared machine; ON_CPUS runs a command (a build) inside them.
if [[ -n ${BENCH_CPUS:-} ]]; then
  CPU_BASE=${BENCH_CPUS%-*}
  CPU_LAST=${BENCH_CPUS#*-}
  ON_CPUS=(taskset -c "$BENCH_CPUS")
else
  CPU_BASE=0
  CPU_LAST=$(($(nproc) - 1))
  ON_CPUS=()
fi
cpu_range() { echo "$((CPU_BASE + $1))-$((CPU_BASE + $2))"; }  # first last, counted from CPU_BASE

free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((10000 + RANDOM % 20000))
    if ! ss -Hltn "sport = :$p" 2>/dev/null | grep -q .; then echo "$p"; return; fi
  done
  echo "$TAG: no free port" >&2; exit 1
}
wait_port() {  # port: up to 10 s
  for _ in $(seq 1 100); do
    if (echo >"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "$TAG: nothing listens on $1" >&2; return 1
}

stop_pid() {  # pid: SIGTERM, then SIGKILL after 5 s
  local pid=$1
  [[ -n "$pid" ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Idle runs hold ~20,000 descriptors in a process; the hard limit may be lower
# than what we ask for, then the hard limit is what we get.
raise_nofile() { ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"; }

start_echo() {  # sets ECHO_PID
  (raise_nofile; exec taskset -c "$ECHO_SET" "$ECHO" --port "$ECHO_PORT" --threads "$MB_CPUS") >"$TMP/echo.log" 2>&1 &
  ECHO_PID=$!
  wait_port "$ECHO_PORT"
}

HAVE_NGINX=0
NGINX_BIN=$(command -v nginx || true)
[[ -z "$NGINX_BIN" && -x /usr/sbin/nginx ]] && NGINX_BIN=/usr/sbin/nginx
start_nginx() {  # with MB_CPUS workers in front of the echo server; sets NGINX_PID and HAVE_NGINX
  [[ -n "$NGINX_BIN" ]] || return 0
  local d="$TMP/nginx" nofile
  mkdir -p "$d"
  nofile=$( (raise_nofile; ulimit -n) )
  sed -e "s|@PREFIX@|$d|g" -e "s|@WORKERS@|$MB_CPUS|g" -e "s|@PORT@|$NGINX_PORT|g" \
      -e "s|@ECHO_PORT@|$ECHO_PORT|g" -e "s|@NOFILE@|$nofile|g" -e "s|@CONNECTIONS@|$nofile|g" \
      "$ROOT/bench/nginx.conf.in" >"$d/nginx.conf"
  (raise_nofile; exec taskset -c "$MB_SET" "$NGINX_BIN" -p "$d" -c "$d/nginx.conf" -e "$d/error.log" -g 'daemon off;') \
    >"$TMP/nginx.log" 2>&1 &
  NGINX_PID=$!
  wait_port "$NGINX_PORT"
  HAVE_NGINX=1
}

# ferry-server BIN in directory DIR (its conf.json written there, its output
# in DIR.log) on PORT with SALT, pinned to the middlebox CPUs; EXTRA, when
# given, is more members of conf.json (`"limits":{...}`); sets STARTED_PID.
start_ferry_in() {  # dir port bin [extra]
  local d=$1 port=$2 bin=$3 extra=${4:+,$4}
  mkdir -p "$d"
  echo "{\"host\":\"127.0.0.1\",\"port\":\"$port\",\"salt\":\"$SALT\",\"log\":{\"categories\":{\"server\":{\"level\":\"error\"}}}$extra}" \
    >"$d/conf.json"
  (cd "$d" && raise_nofile && exec taskset -c "$MB_SET" "$bin") >"$d.log" 2>&1 &
  STARTED_PID=$!
  wait_port "$port"
}

# For the scripts that measure on their own (not run.sh): the Release
# binaries (BUILD, default ./build-release, configured and built when
# missing) in SERVER and GEN, and the CPU split: the middlebox on MB_SET
# (MB_CPUS of them), the generator on GEN_SET.
release_binaries() {
  BUILD=${BUILD:-$ROOT/build-release}
  if [[ ! -f "$BUILD/build.ninja" ]]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERRY_TESTS=OFF -DFERRY_PEER=OFF \
      -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
  fi
  "${ON_CPUS[@]}" cmake --build "$BUILD" --target ferry-server ferry-bench -- -j8 >/dev/null
  SERVER="$BUILD/ferry-server"
  GEN="$BUILD/bench/ferry-bench"
  NCPU=$((CPU_LAST - CPU_BASE + 1))
  MB_CPUS=${MB_CPUS:-$((NCPU >= 12 ? 4 : (NCPU / 4 > 0 ? NCPU / 4 : 1)))}
  MB_SET=$(cpu_range 0 $((MB_CPUS - 1)))
  GEN_SET=$(cpu_range "$MB_CPUS" $((NCPU - 1)))
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

# measure OFF ON SIZE REPS: REPS pairs of runs of `measure PORT SIZE` (it
# prints one figure) against the ports OFF and ON, each pair in turned order,
# into $TMP/off, $TMP/on and $TMP/ratio (on / off per pair), so that the load
# of a shared machine drifting over the run cancels out.
paired_runs() {
  local measure=$1 off_port=$2 on_port=$3 size=$4 reps=$5 r off on
  : >"$TMP/off"; : >"$TMP/on"; : >"$TMP/ratio"
  for ((r = 1; r <= reps; r++)); do
    if ((r % 2)); then
      off=$("$measure" "$off_port" "$size"); on=$("$measure" "$on_port" "$size")
    else
      on=$("$measure" "$on_port" "$size"); off=$("$measure" "$off_port" "$size")
    fi
    echo "$off" >>"$TMP/off"; echo "$on" >>"$TMP/on"
    python3 -c "print($on / $off)" >>"$TMP/ratio"
  done
}
