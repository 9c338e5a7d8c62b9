#!/usr/bin/env bash
# Installs what is needed, builds, and runs the engine with the given arguments
# (by default it transcribes the sample recording in Tests/Fixtures).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
bash scripts/build.sh
if [ $# -eq 0 ]; then
  set -- transcribe --file Tests/Fixtures/sample.wav
fi
exec build/engine "$@"
