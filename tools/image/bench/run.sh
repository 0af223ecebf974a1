#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and runs every
# benchmark script in bench/ (the registry push benchmark with BENCH_PUBLISH=1;
# BENCH_LARGE=1 adds verify_release.sh's release with 1 GiB layers).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh" tests
"$here/scripts/build.sh" release
for script in "$here"/bench/*.sh; do
  [ "$(basename "$script")" = run.sh ] && continue
  if [ "$(basename "$script")" = publish_bench.sh ] && [ -z "${BENCH_PUBLISH:-}" ]; then
    echo "== publish_bench.sh skipped (pushes several GiB; set BENCH_PUBLISH=1 to run it)"
    continue
  fi
  echo "== $(basename "$script")"
  "$script" "$here/build/image"
done
