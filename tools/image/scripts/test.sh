#!/usr/bin/env bash
# Installs what is missing, builds the release and the ASan+UBSan
# configurations, runs every test in both, then the fuzz smoke run: every
# fuzz target over its seeds and fuzzing for FUZZ_SMOKE_SECONDS (default 15).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# The Go toolchain keeps its build cache under HOME; a bare CI environment
# may not set it.
if [ -z "${HOME:-}" ]; then
  HOME=$(getent passwd "$(id -u)" | cut -d: -f6)
  export HOME
fi
"$here/scripts/setup.sh" tests
"$here/scripts/build.sh" release
"$here/scripts/build.sh" asan
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
echo "== tests (release)"
ctest --test-dir "$here/build" --output-on-failure -j "$(nproc)" || status=1
echo "== tests (asan+ubsan)"
ctest --test-dir "$here/build-asan" --output-on-failure -j "$(nproc)" || status=1
echo "== fuzz smoke run"
fuzz_start=$(date +%s)
"$here/scripts/fuzz.sh" "${FUZZ_SMOKE_SECONDS:-15}" || status=1
echo "fuzz smoke run: $(($(date +%s) - fuzz_start)) s"
exit $status
