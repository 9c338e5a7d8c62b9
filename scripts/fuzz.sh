#!/usr/bin/env bash
# Builds the fuzz targets into build-fuzz/ and runs each for the given seconds (default 60),
# starting from its seed corpus in Tests/Fuzz/<Name>/corpus/. Any crash, sanitizer report, leak,
# timeout or out-of-memory fails the run, and the input that caused it is saved as
# Tests/Fuzz/<Name>/regressions/<kind>-<hash>, which the ordinary test suite (Fuzz.<Name>) replays.
#   FUZZ_JOBS=N            targets run at once (default 1)
#   FUZZ_TARGETS="A B"     only these targets (default: every Tests/Fuzz/<Name>.cpp)
#   FUZZ_MEMORY_MB=N       the whole process's memory limit (default 2048); one allocation may
#                          take a quarter of it, so a size read from the input cannot pass unseen
# A target's Tests/Fuzz/<Name>/options adds libFuzzer flags of its own after these (the text
# targets: inputs up to 128 KB and 5 s for one, so a path of square time fails the run).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
jobs="${FUZZ_JOBS:-1}"
memory="${FUZZ_MEMORY_MB:-2048}"

FUZZ=1 bash scripts/build.sh

targets=(${FUZZ_TARGETS:-$(ls Tests/Fuzz/*.cpp | xargs -n1 basename | sed 's/\.cpp$//')})
# Each run rewrites only its own targets' logs, so runs over different targets can overlap.
logs=build-fuzz/logs
mkdir -p "$logs"
# One thread each: the runs share the machine, and a report should not depend on timing.
export OMP_NUM_THREADS=1 VOCALITH_THREADS=1
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

# Runs one target; new inputs that reach new code go to its working corpus in build-fuzz/, the
# committed seeds stay as they are.
run() {
  local name="$1" program
  program="build-fuzz/fuzz_$(echo "$name" | tr '[:upper:]' '[:lower:]')"
  local corpus="build-fuzz/corpus/$name" regressions="Tests/Fuzz/$name/regressions"
  mkdir -p "$corpus" "$regressions"
  local inputs=("$corpus" "Tests/Fuzz/$name/corpus")
  compgen -G "$regressions/*" >/dev/null && inputs+=("$regressions")
  local options=()
  [ -f "Tests/Fuzz/$name/options" ] && read -r -a options <"Tests/Fuzz/$name/options"
  "$program" -max_total_time="$seconds" -timeout=20 -rss_limit_mb="$memory" -malloc_limit_mb=$((memory / 4)) \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$regressions/" "${options[@]}" "${inputs[@]}" >"$logs/$name.log" 2>&1
}

status=0
declare -A running=()
finish() {
  local pid rc=0 name
  wait -n -p pid || rc=$?
  name="${running[$pid]}"
  unset "running[$pid]"
  if [ "$rc" -eq 0 ]; then
    echo "fuzz $name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$logs/$name.log" | grep -o '[0-9]*$') runs, no finding"
  else
    echo "fuzz $name: FAILED (input saved in Tests/Fuzz/$name/regressions/)" >&2
    tail -n 60 "$logs/$name.log" >&2
    status=1
  fi
}
for name in "${targets[@]}"; do
  while [ "${#running[@]}" -ge "$jobs" ]; do finish; done
  run "$name" &
  running[$!]="$name"
done
while [ "${#running[@]}" -gt 0 ]; do finish; done
exit "$status"
