#!/usr/bin/env bash
# Installs what is needed, builds with warnings as errors, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
WERROR=1 bash scripts/build.sh
cd build
ctest --output-on-failure --parallel "$(nproc)" --timeout 900
