#!/usr/bin/env bash
# Installs what is missing, checks every shell script with shellcheck, builds
# the release and the ASan+UBSan configurations, runs every test in both,
# then the fuzz smoke run: every
# fuzz target over its seeds, then fuzzing, as many targets at a time as
# there are processors, for FUZZ_SMOKE_BUDGET seconds of wall time in all
# (default 120) shared evenly by the rounds of targets, at least 5 s a
# target. The budget, not the number of targets, bounds the smoke run: on 2
# processors 12 targets fuzz 20 s each, 16 targets 15 s each.
# Prints the time of each stage at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# The Go toolchain keeps its build cache under HOME; a bare CI environment
# may not set it.
if [ -z "${HOME:-}" ]; then
  HOME=$(getent passwd "$(id -u)" | cut -d: -f6)
  export HOME
fi
stages=()
stage_start=$(date +%s)
# stage_done NAME: records the time since the previous stage ended.
stage_done() {
  local now
  now=$(date +%s)
  stages+=("$1 $((now - stage_start)) s")
  stage_start=$now
}
"$here/scripts/setup.sh" tests
stage_done "set-up"
status=0
# Every shell script of the tool and the CI entry, as shellcheck -x reads
# them (sourced files followed).
echo "== shellcheck"
mapfile -t scripts < <(find "$here" -type d \( -name 'build*' -o -name node_modules \) -prune -o -name '*.sh' -print | sort)
(cd "$here" && shellcheck -x "${scripts[@]}" "$here/../../.ci/run") || status=1
stage_done "shellcheck"
"$here/scripts/build.sh" release
stage_done "release build"
"$here/scripts/build.sh" asan
stage_done "asan build"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
echo "== tests (release)"
ctest --test-dir "$here/build" --output-on-failure -j "$(nproc)" || status=1
stage_done "release tests"
echo "== tests (asan+ubsan)"
ctest --test-dir "$here/build-asan" --output-on-failure -j "$(nproc)" || status=1
stage_done "asan tests"
echo "== fuzz smoke run"
FUZZ_JOBS=$(nproc) FUZZ_TOTAL_SECONDS=${FUZZ_SMOKE_BUDGET:-120} "$here/scripts/fuzz.sh" || status=1
stage_done "fuzz build and smoke run"
summary=$(printf '%s, ' "${stages[@]}")
echo "test.sh: ${summary%, }"
exit $status
