#!/usr/bin/env bash
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/ and runs every test
# there; any sanitizer report fails the test that caused it.
set -euo pipefail
cd "$(dirname "$0")/.."
SANITIZE=1 WERROR=1 bash scripts/build.sh
cd build-asan
# Every report is also written to a file of its own: a test reads a child process's standard error
# only where it expects something there, so a report from the engine or a tool it runs could
# otherwise pass unseen. The run fails when any such file exists.
reports="$PWD/sanitizer-reports"
rm -rf "$reports" && mkdir -p "$reports"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}:log_path=$reports/asan"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}:log_path=$reports/ubsan"
status=0
ctest --output-on-failure --parallel "${TEST_JOBS:-$(nproc)}" --timeout 3600 || status=$?
if compgen -G "$reports/*" >/dev/null; then
  echo "Sanitizer reports (in $reports):" >&2
  cat "$reports"/* >&2
  status=1
fi
exit "$status"
