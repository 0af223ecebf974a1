#!/usr/bin/env bash
# Installs what is missing, builds the tool, releases this repository's Go
# program for both Linux targets and checks each stored binary against its
# receipt and the checked-out commit.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# The Go toolchain keeps its build cache under HOME; a bare CI environment
# may not set it.
if [ -z "${HOME:-}" ]; then
  HOME=$(getent passwd "$(id -u)" | cut -d: -f6)
  export HOME
fi
"$here/scripts/setup.sh"
"$here/scripts/build.sh" release
cd "$here/../.."
image="$here/build/image"
"$image" build-all
commit=$(git rev-parse HEAD)
for arch in amd64 arm64; do
  "$image" verify-artifact --arch "$arch" --commit "$commit" \
    "dist/plinthcove-linux-$arch" "dist/plinthcove-linux-$arch.receipt.json"
done
