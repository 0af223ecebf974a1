#!/usr/bin/env bash
# Builds the release configuration and runs every benchmark script in bench/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/build.sh" release
for script in "$here"/bench/*.sh; do
  [ "$(basename "$script")" = run.sh ] && continue
  echo "== $(basename "$script")"
  "$script" "$here/build/image"
done
