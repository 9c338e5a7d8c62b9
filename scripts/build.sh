#!/usr/bin/env bash
# Configures and builds everything into build/ (warnings are errors when WERROR=1).
set -euo pipefail
cd "$(dirname "$0")/.."
werror=OFF
[ "${WERROR:-0}" = "1" ] && werror=ON
launcher=()
# A developer's ccache, when installed, is used; the build does not need it.
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOCALITH_WERROR="$werror" "${launcher[@]}" >/dev/null
cmake --build build --parallel "${BUILD_JOBS:-$(nproc)}"
