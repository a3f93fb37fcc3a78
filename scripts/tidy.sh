#!/usr/bin/env bash
# Runs clang-tidy, with the checks of .clang-tidy, over every library source
# (server/ util/ pealwick/ skrivel/ websocket/ peer/) and main.cpp, one file
# per job, JOBS (default: every CPU) at a time. Prints each finding and fails
# when there is any. Usage: scripts/tidy.sh [BUILD]; BUILD (default ./build)
# is a configured build directory: its compile_commands.json gives each
# file's flags.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-$ROOT/build}
[[ "$BUILD" = /* ]] || BUILD="$PWD/$BUILD"
JOBS=${JOBS:-$(nproc)}
DB="$BUILD/compile_commands.json"

command -v clang-tidy >/dev/null || { echo "tidy: clang-tidy is not installed (scripts/setup.sh installs it)" >&2; exit 2; }
[[ -f "$DB" ]] || { echo "tidy: no $DB; configure the build first (cmake -S . -B $BUILD)" >&2; exit 2; }

cd "$ROOT"
dirs=(server util pealwick skrivel websocket peer)
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t all < <(git ls-files -- main.cpp "${dirs[@]/%//*.cpp}")
else
  mapfile -t all < <(ls main.cpp; find "${dirs[@]}" -name '*.cpp' | sort)
fi
# Only what this build compiles (FERRY_PEER=OFF leaves peer/ out).
files=()
for f in "${all[@]}"; do
  if grep -qF "\"$ROOT/$f\"" "$DB"; then files+=("$f"); else echo "tidy: $f is not in this build; not checked"; fi
done

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
start=$(date +%s)
# Each file's findings go to a log of its own, kept only when it has any.
printf '%s\n' "${files[@]}" | xargs -P "$JOBS" -I{} bash -c '
  log="$3/$(tr / _ <<<"$2").log"
  if clang-tidy -p "$1" --quiet --warnings-as-errors="*" "$2" >"$log" 2>&1; then rm -f "$log"; fi' _ "$BUILD" {} "$out"

failed=("$out"/*.log)
if [[ -e "${failed[0]}" ]]; then
  cat "${failed[@]}"
  # A finding in a header shows once for each source that includes it.
  findings=$(cat "${failed[@]}" | grep -E ': (warning|error): ' | sort -u | wc -l)
  echo "tidy: $findings finding(s) in ${#failed[@]} of ${#files[@]} files ($(($(date +%s) - start)) s)" >&2
  exit 1
fi
echo "tidy: ${#files[@]} files clean ($(($(date +%s) - start)) s)"
