#!/usr/bin/env bash
# Configures and builds everything into build/ (warnings are errors when WERROR=1).
# SANITIZE=1 builds with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/ instead;
# FUZZ=1 builds only the fuzz targets, with clang, libFuzzer and both sanitizers, into build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
werror=OFF
[ "${WERROR:-0}" = "1" ] && werror=ON
sanitize=OFF
dir=build
[ "${SANITIZE:-0}" = "1" ] && sanitize=ON && dir=build-asan
# The plain build carries no debug sections: every test and benchmark program links the whole
# library, and with them the build tree grows past 8 GB. BUILD_TYPE=RelWithDebInfo puts them back.
type=${BUILD_TYPE:-Release}
[ "$sanitize" = "ON" ] && type=RelWithDebInfo
fuzz=(-DVOCALITH_FUZZ=OFF)
[ "${FUZZ:-0}" = "1" ] && dir=build-fuzz && type=RelWithDebInfo &&
  fuzz=(-DVOCALITH_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVOCALITH_BENCHMARKS=OFF)
launcher=()
# A developer's ccache, when installed, is used; the build does not need it.
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DVOCALITH_WERROR="$werror" \
  -DVOCALITH_SANITIZE="$sanitize" "${fuzz[@]}" "${launcher[@]}" >/dev/null
cmake --build "$dir" --parallel "${BUILD_JOBS:-$(nproc)}"
