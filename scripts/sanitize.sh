#!/usr/bin/env bash
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/ and runs every test
# there; any sanitizer report fails the test that caused it.
set -euo pipefail
cd "$(dirname "$0")/.."
SANITIZE=1 WERROR=1 bash scripts/build.sh
cd build-asan
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --output-on-failure --parallel "${TEST_JOBS:-$(nproc)}" --timeout 3600
