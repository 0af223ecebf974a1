#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang-19 (libFuzzer, ASan+UBSan) in
# tools/image/build-fuzz and runs each target in turn: first once over every
# seed input (the corpus in fuzz/corpus/<target>, and for elf_fuzzer a small
# static Go binary built now), then fuzzing for a bounded time.
#   scripts/fuzz.sh [seconds-per-target [runs-per-target]]
#     seconds: fuzzing time of each target (default 60); runs: stop a target
#     after that many inputs if that comes first (default: no limit).
# Environment:
#   FUZZ_TARGETS  the targets to run, separated by blanks (default: all)
#   FUZZ_WORK     directory for the working corpora, logs and crash inputs
#                 (default: a temporary directory, removed when nothing failed)
#   FUZZ_NICE     niceness of the fuzzing processes (default 0)
#   FUZZ_MAX_LEN  largest generated input in bytes (default 4096, elf_fuzzer 16384)
# Prints one line per target: executed inputs, time and result. Exits 1 when
# a target failed (a crash, a sanitizer report or a violated property); its
# input is kept in FUZZ_WORK.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
runs=${2:-}
build="$here/build-fuzz"
all_targets=(json_fuzzer receipt_fuzzer image_index_fuzzer image_manifest_fuzzer credentials_fuzzer
  elf_fuzzer module_text_fuzzer reference_fuzzer options_fuzzer auth_challenge_fuzzer url_fuzzer
  base64_fuzzer layer_fuzzer signing_key_fuzzer attestation_fuzzer)
read -r -a targets <<< "${FUZZ_TARGETS:-${all_targets[*]}}"
nice_level=${FUZZ_NICE:-0}

compiler=$(command -v clang++-19 || true)
if [[ -z $compiler ]]; then
  echo "fuzz: clang++-19 not found (scripts/setup.sh tests installs clang-19 and libclang-rt-19-dev)" >&2
  exit 2
fi
# Warnings are not errors here: the release and sanitizer builds, with the
# project's compiler, are where warnings are gated.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$compiler" \
  -DIMAGE_FUZZ=ON >/dev/null
nice -n "$nice_level" cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

if [[ -n ${FUZZ_WORK:-} ]]; then
  work=$FUZZ_WORK
  keep_work=1
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/image-fuzz.XXXXXX")
  keep_work=0
fi

# A small static Go binary: a real seed for the ELF target, built now rather
# than kept in the tree.
go_seeds="$work/seeds/elf_fuzzer"
if [[ " ${targets[*]} " == *" elf_fuzzer "* && ! -f $go_seeds/go-static-amd64 ]] && command -v go >/dev/null; then
  mkdir -p "$go_seeds" "$work/seeds/go-src"
  printf 'module example.com/fuzzseed\n\ngo 1.19\n' > "$work/seeds/go-src/go.mod"
  printf 'package main\n\nfunc main() {}\n' > "$work/seeds/go-src/main.go"
  (cd "$work/seeds/go-src" && CGO_ENABLED=0 GOOS=linux GOARCH=amd64 GOFLAGS=-buildvcs=false GOWORK=off \
    GOPROXY=off go build -trimpath -ldflags=-s -o "$go_seeds/go-static-amd64" .)
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
summary=()
for target in "${targets[@]}"; do
  binary="$build/fuzz/$target"
  dir="$work/$target"
  mkdir -p "$dir/corpus"
  seed_dirs=("$here/fuzz/corpus/$target")
  [[ -d $work/seeds/$target ]] && seed_dirs+=("$work/seeds/$target")
  max_len=${FUZZ_MAX_LEN:-$([[ $target == elf_fuzzer ]] && echo 16384 || echo 4096)}
  log="$dir/fuzz.log"

  # Every seed once, whole (libFuzzer would cut inputs longer than max_len).
  mapfile -t seeds < <(find "${seed_dirs[@]}" -type f | sort)
  if ! nice -n "$nice_level" "$binary" "${seeds[@]}" > "$dir/replay.log" 2>&1; then
    echo "fuzz: $target failed on a seed input; see $dir/replay.log" >&2
    tail -n 30 "$dir/replay.log" >&2
    status=1
    summary+=("$(printf '%-22s %12s %8s  %s' "$target" - - "FAILED on a seed")")
    continue
  fi

  limits=(-max_total_time="$seconds")
  [[ -n $runs ]] && limits+=(-runs="$runs")
  start=$(date +%s)
  result=ok
  if ! nice -n "$nice_level" "$binary" "${limits[@]}" -max_len="$max_len" -timeout=120 -print_final_stats=1 \
      -artifact_prefix="$dir/" "$dir/corpus" "${seed_dirs[@]}" > "$log" 2>&1; then
    result="FAILED: $(find "$dir" -maxdepth 1 \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' \
      -o -name 'leak-*' \) | head -n 1)"
    echo "fuzz: $target failed; see $log" >&2
    tail -n 40 "$log" >&2
    status=1
  fi
  elapsed=$(($(date +%s) - start))
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  summary+=("$(printf '%-22s %12s %7ss  %s' "$target" "${executed:-?}" "$elapsed" "$result")")
done

printf '%-22s %12s %8s  %s\n' target executed time result
printf '%s\n' "${summary[@]}"
if ((status == 0 && keep_work == 0)); then
  rm -rf "$work"
else
  echo "fuzz: working corpora and logs in $work"
fi
exit $status
