#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while on a copy
# of its seed corpus, then prints per target: executions, exec/s, the last
# cov:/ft: figures, the corpus size reached and any crash.
#
#   bash fuzz/run.sh [seconds per target, default 60] [target...]
#
# Environment: FUZZ_PARALLEL targets at once (default 1), FUZZ_BUILD the
# build directory (default build-fuzz). Each run keeps its log, grown corpus
# and crash files in $FUZZ_BUILD/fuzz-runs/<target>/; nothing is written to
# fuzz/corpus (merge new inputs there by hand, see fuzz/README.md).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
seconds=${1:-60}
shift || true
build=${FUZZ_BUILD:-$top/build-fuzz}
parallel=${FUZZ_PARALLEL:-1}
all=(frame_fuzz auth_fuzz command_fuzz config_fuzz format_fuzz handshake_fuzz path_fuzz proxy_fuzz)
targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=("${all[@]}")

if [[ ! -f $build/build.ninja ]]; then
  CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DFERRY_FUZZ=ON -DFERRY_TESTS=OFF \
    -DFERRY_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
fi
cmake --build "$build" --target "${targets[@]}" || exit 1

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

runone() {
  local t=$1 dir=$build/fuzz-runs/$1
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp "$here/corpus/$t/"* "$dir/corpus/" 2>/dev/null
  "$build/fuzz/$t" "$dir/corpus" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$dir/artifacts/" >"$dir/log" 2>&1
  echo $? >"$dir/rc"
}

summary() {
  local t=$1 dir=$build/fuzz-runs/$1
  local rc execs rate status crashes
  rc=$(cat "$dir/rc" 2>/dev/null || echo '?')
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$')
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$dir/log" | grep -o '[0-9]*$')
  status=$(grep -E '^#[0-9]+' "$dir/log" | grep -o 'cov: [0-9]* ft: [0-9]*' | tail -1)
  crashes=$(ls "$dir/artifacts" 2>/dev/null | tr '\n' ' ')
  printf '%-15s rc=%-3s execs=%-10s exec/s=%-7s %-22s corpus=%-5s %s\n' "$t" "$rc" "${execs:-?}" \
    "${rate:-?}" "${status:-?}" "$(ls "$dir/corpus" | wc -l)" "${crashes:+CRASH: $crashes}"
}

running=0
for t in "${targets[@]}"; do
  runone "$t" &
  running=$((running + 1))
  if ((running >= parallel)); then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=0
for t in "${targets[@]}"; do
  summary "$t"
  if [[ $(cat "$build/fuzz-runs/$t/rc" 2>/dev/null) != 0 ]]; then
    failed=1
    grep -m1 -E 'ERROR: |check failed|runtime error' "$build/fuzz-runs/$t/log"
  fi
done
exit $failed
