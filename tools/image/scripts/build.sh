#!/usr/bin/env bash
# Configures and builds one configuration of the tool, with the presets of
# CMakePresets.json (which holds each configuration's directory and flags).
#   scripts/build.sh [release|asan|tool]   (default: release)
# release: tools/image/build, optimised, with the tests
# asan:    tools/image/build-asan, AddressSanitizer + UndefinedBehaviorSanitizer, with the tests
# tool:    tools/image/build-tool, optimised, the tool alone (no GoogleTest needed)
# The configurations with tests treat compiler warnings as errors. The fuzz
# targets have their own preset, fuzz, which scripts/fuzz.sh builds.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
config=${1:-release}
case "$config" in
  release | asan | tool) ;;
  *) echo "usage: build.sh [release|asan|tool]" >&2; exit 2 ;;
esac
cd "$here"
cmake --preset "$config" >/dev/null
cmake --build --preset "$config" -j "$(nproc)"
