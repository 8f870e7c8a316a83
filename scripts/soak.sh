#!/usr/bin/env bash
# Runs one test program again and again, to catch a test that fails only
# now and then:
#   scripts/soak.sh [-j JOBS] TEST_BINARY FILTER RUNS
# FILTER is a GoogleTest filter ('*' for all of the program's tests). A
# Windows program (*.exe) runs under wine64 (scripts/wine-run.sh). JOBS
# runs go at once (default 1), which also loads the machine as a busy one
# would. Each run starts in the program's own folder, as ctest starts it.
# Prints one line per failed run and a summary; the output of each failed
# run is kept in the log folder it names. Exits 1 when any run failed.
set -euo pipefail

jobs=1
if [ "${1:-}" = "-j" ]; then
  jobs=$2
  shift 2
fi
if [ $# -ne 3 ]; then
  echo "usage: scripts/soak.sh [-j JOBS] TEST_BINARY FILTER RUNS" >&2
  exit 2
fi
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
binary=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
filter=$2
runs=$3
[ -x "$binary" ] || [ -f "$binary" ] || {
  echo "soak: no such program: $1" >&2
  exit 2
}
[[ $runs =~ ^[0-9]+$ ]] && [[ $jobs =~ ^[1-9][0-9]*$ ]] || {
  echo "soak: RUNS and JOBS are counts" >&2
  exit 2
}
runner=()
[[ $binary == *.exe ]] && runner=("$repo/scripts/wine-run.sh")
logs=$(mktemp -d "${TMPDIR:-/tmp}/soak.$(basename "$binary").XXXXXX")

one_run() {
  local n=$1 log=$logs/run-$1.log status=0
  (cd "$(dirname "$binary")" &&
    "${runner[@]}" "$binary" --gtest_filter="$filter" >"$log" 2>&1) || status=$?
  if [ "$status" -eq 0 ]; then
    rm -f "$log"
  else
    echo "soak: exit status $status" >>"$log"
    echo "soak: run $n failed with exit status $status ($log)"
    grep -E '^\[  FAILED  \]|Failure|error' "$log" | head -n 5 || true
  fi
}

started=$SECONDS
for ((n = 1; n <= runs; n++)); do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  one_run "$n" &
done
wait
failed=$(find "$logs" -name 'run-*.log' | wc -l)
summary="soak: $(basename "$binary") '$filter': $runs runs, $failed failed ($((SECONDS - started)) s"
if [ "$failed" -eq 0 ]; then
  rmdir "$logs"
  echo "$summary)"
else
  echo "$summary; logs in $logs)"
  exit 1
fi
