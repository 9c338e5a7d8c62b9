#!/usr/bin/env bash
# Configures and builds everything into build/ (warnings are errors when WERROR=1).
set -euo pipefail
cd "$(dirname "$0")/.."
werror=OFF
[ "${WERROR:-0}" = "1" ] && werror=ON
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOCALITH_WERROR="$werror" >/dev/null
cmake --build build --parallel "$(nproc)"
