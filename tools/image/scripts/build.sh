#!/usr/bin/env bash
# Configures and builds one configuration of the tool.
#   scripts/build.sh [release|asan|tool]   (default: release)
# release: tools/image/build, optimised, with the tests
# asan:    tools/image/build-asan, AddressSanitizer + UndefinedBehaviorSanitizer, with the tests
# tool:    tools/image/build-tool, optimised, the tool alone (no GoogleTest needed)
# The configurations with tests treat compiler warnings as errors.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
config=${1:-release}
case "$config" in
  release)
    dir="$here/build"
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DIMAGE_SANITIZE=OFF -DIMAGE_WERROR=ON -DIMAGE_BUILD_TESTS=ON) ;;
  asan)
    dir="$here/build-asan"
    flags=(-DCMAKE_BUILD_TYPE=Debug -DIMAGE_SANITIZE=ON -DIMAGE_WERROR=ON -DIMAGE_BUILD_TESTS=ON) ;;
  tool)
    dir="$here/build-tool"
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DIMAGE_SANITIZE=OFF -DIMAGE_WERROR=OFF -DIMAGE_BUILD_TESTS=OFF) ;;
  *) echo "usage: build.sh [release|asan|tool]" >&2; exit 2 ;;
esac
cmake -S "$here" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
