#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the fuzz targets need
# (clang with its libFuzzer and sanitizer runtimes, and its OpenMP runtime).
# Safe to run any number of times: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev ffmpeg
  libopenblas-dev libdnnl-dev
  libcurl4-openssl-dev libcpp-httplib-dev
  libicu-dev uuid-dev
  libpulse-dev pulseaudio pulseaudio-utils
  libwebrtc-audio-processing-dev
  clang libclang-rt-14-dev libomp-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
