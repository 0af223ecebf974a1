#!/usr/bin/env bash
# Installs what the tool needs that is missing, builds the tool alone (no
# tests) in build-tool, releases this repository's Go program for both Linux
# targets and checks each stored binary against its receipt and the
# checked-out commit.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# The Go toolchain keeps its build cache under HOME; a bare CI environment
# may not set it.
if [ -z "${HOME:-}" ]; then
  HOME=$(getent passwd "$(id -u)" | cut -d: -f6)
  export HOME
fi
"$here/scripts/setup.sh" tool
"$here/scripts/build.sh" tool
cd "$here/../.."
image="$here/build-tool/image"
"$image" build-all
commit=$(git rev-parse HEAD)
for arch in amd64 arm64; do
  "$image" verify-artifact --arch "$arch" --commit "$commit" \
    "dist/plinthcove-linux-$arch" "dist/plinthcove-linux-$arch.receipt.json"
done
