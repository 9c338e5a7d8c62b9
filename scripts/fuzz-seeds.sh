#!/usr/bin/env bash
# Writes every fuzz target's seed corpus (Tests/Fuzz/<Name>/corpus/) anew from the test model
# bundles, vocabularies, listings and audio the tests make; saved regression inputs stay.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build/fuzz_seed_writer Tests/Fuzz
