#!/usr/bin/env bash
# Runs every benchmark of the tool and prints its figures.
#   bench/run.sh [path-to-image-binary]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
echo "== verify-static"
"$here/verify_static.sh" "$@"
