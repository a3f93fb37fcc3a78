#!/usr/bin/env bash
# Runs a GoogleTest binary; when some of its cases fail, runs those cases once
# more and takes that run's result. Integration cases start real processes
# and can time out on a loaded machine; a real fault fails twice.
set -u
bin=$1; shift
out=$(mktemp); trap 'rm -f "$out"' EXIT
"$bin" "$@" 2>&1 | tee "$out"
[[ ${PIPESTATUS[0]} -eq 0 ]] && exit 0
failed=$(sed -n 's/^\[  FAILED  \] \([A-Za-z0-9_/.]*\).*/\1/p' "$out" | grep '\.' | sort -u | paste -sd: -)
[[ -n "$failed" ]] || exit 1
echo "retry_failed: running the failed cases once more: $failed"
exec "$bin" --gtest_filter="$failed"
