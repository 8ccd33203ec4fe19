#!/usr/bin/env bash
# Runs every fuzz target built in BUILD_DIR (fuzz_* binaries) for SECONDS
# each, JOBS at a time, starting from the checked-in seeds. New inputs go to a
# working corpus under BUILD_DIR/fuzz-corpus/<name> (the checked-in seeds are
# left alone); a crash leaves its input in BUILD_DIR/fuzz-crashes/<name>/ and
# a one-line reproduction command. Prints each target's executions and
# coverage; exits non-zero when any target failed.
#   usage: fuzz/run.sh BUILD_DIR [SECONDS] [JOBS] [TARGET_REGEX]
set -uo pipefail

build=${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS] [JOBS] [TARGET_REGEX]}
seconds=${2:-60}
jobs=${3:-4}
only=${4:-.}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
logs="$build/fuzz-logs"
mkdir -p "$logs"

run_one() {
  local bin=$1 name
  name=$(basename "$bin")
  name=${name#fuzz_}
  local work="$build/fuzz-corpus/$name" crashes="$build/fuzz-crashes/$name/" log="$logs/$name.log"
  mkdir -p "$work" "$crashes"
  local extra=()
  # The adapters' server and client threads keep allocating across inputs, so
  # libFuzzer would scan for leaks after every input, at a tenth of the speed;
  # their leaks are left to the replay under LeakSanitizer in `make test`.
  case "$name" in adapter_*) extra+=(-detect_leaks=0) ;; esac
  # -timeout: one input taking this long is a hang; -rss_limit_mb bounds a
  # target's memory (amplification shows as an out-of-memory crash).
  "$bin" "$work" "$root/fuzz/corpus/$name" \
    -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$crashes" "${extra[@]}" >"$log" 2>&1
  local status=$?
  local execs cov ft
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  if [ "$status" -eq 0 ]; then
    printf '%-26s ok     execs %-10s cov %-6s ft %s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}"
  else
    local artifact
    artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
    printf '%-26s FAILED execs %-10s cov %-6s ft %s (log %s)\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$log"
    if [ -n "$artifact" ]; then
      printf '  reproduce: %s %s\n' "$bin" "$artifact"
    fi
    return 1
  fi
}
export -f run_one
export build root seconds logs

bins=$(find "$build/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x | grep -E "fuzz_($only)" | sort)
if [ -z "$bins" ]; then
  echo "fuzz: no targets in $build/fuzz" >&2
  exit 1
fi
echo "fuzz: $(echo "$bins" | wc -l) targets, ${seconds}s each, $jobs at a time"
echo "$bins" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {}
