#!/usr/bin/env bash
# Benchmarks the start-up that a quick verification depends on (not a test;
# prints figures): whole-process wall time of
# `image verify-static --arch amd64 <small static Go binary>`, many runs of
# each given build interleaved, median and 10th/90th percentiles. Also shows
# each build's hardening: PIE, GNU_RELRO with BIND_NOW, stack protector and
# fortified calls.
# Usage: bench/startup.sh [image-binary ...]   (default: ../build/image)
# BENCH_STARTUP_RUNS: runs per binary (default 300).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$here/out/startup
runs=${BENCH_STARTUP_RUNS:-300}
binaries=("$@")
((${#binaries[@]})) || binaries=("$here/../build/image")
for b in "${binaries[@]}"; do
  [[ -x $b ]] || { echo "no image binary at $b (run scripts/build.sh release)" >&2; exit 2; }
done

mkdir -p "$out/src"
printf 'module example.com/startupfixture\n\ngo 1.19\n' > "$out/src/go.mod"
printf 'package main\n\nfunc main() {}\n' > "$out/src/main.go"
bin=$out/go-small
if [[ ! -f $bin ]]; then
  (cd "$out/src" && CGO_ENABLED=0 GOOS=linux GOARCH=amd64 GOFLAGS=-buildvcs=false GOPROXY=off GOWORK=off \
    go build -o "$bin" .)
fi
echo "binary checked: $bin ($(stat -c %s "$bin") bytes)"

for b in "${binaries[@]}"; do
  "$b" verify-static --arch amd64 "$bin" > /dev/null
  echo "$b:"
  type=$(readelf -h "$b" | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p')
  relro=$(readelf -lW "$b" | grep -c GNU_RELRO || true)
  now=$(readelf -dW "$b" | grep -cE 'BIND_NOW|FLAGS.*NOW' || true)
  canary=$(objdump -d --no-show-raw-insn "$b" | grep -c 'call.*<__stack_chk_fail' || true)
  fortify=$(readelf -sW "$b" | grep -cE '__[a-z_]+_chk(@|$| )' || true)
  echo "  ELF type $type (DYN is position-independent), GNU_RELRO: $((relro > 0)), BIND_NOW: $((now > 0)),"
  echo "  calls of __stack_chk_fail (protected functions): $canary, fortified (_chk) symbols: $fortify"
done

python3 - "$runs" "$bin" "${binaries[@]}" <<'PY'
import os, subprocess, sys, time
runs, target, binaries = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
times = {b: [] for b in binaries}
null = subprocess.DEVNULL
for _ in range(runs):
    for b in binaries:
        start = time.perf_counter_ns()
        subprocess.run([b, "verify-static", "--arch", "amd64", target], stdout=null, check=True)
        times[b].append(time.perf_counter_ns() - start)
def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(p * len(v)))] / 1e6
base = None
print(f"whole-process time of verify-static, {runs} runs each, interleaved (ms):")
for b in binaries:
    med = pct(times[b], 0.5)
    base = base or med
    print(f"  median {med:6.3f}  p10 {pct(times[b], 0.1):6.3f}  p90 {pct(times[b], 0.9):6.3f}"
          f"  ratio {med / base:5.3f}  {b}")
PY
