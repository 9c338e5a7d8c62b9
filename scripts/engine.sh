#!/usr/bin/env bash
# Installs what is needed, builds, and runs the engine with the given arguments, e.g.
#   bash scripts/engine.sh transcribe --file recording.wav
# The first transcription downloads the recognition models into the user's model cache.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
bash scripts/build.sh
exec build/engine "$@"
