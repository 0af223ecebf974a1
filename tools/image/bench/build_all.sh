#!/usr/bin/env bash
# Measures what `image build-all` adds on top of the work it delegates: the
# same Git commands and the same two `go build` commands, run directly, in the
# same run and with a warm build cache. Prints both wall times and the ratio.
#   bench/build_all.sh [path/to/image] [rounds]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
image=$(realpath "${1:-$here/build/image}")
rounds=${2:-5}
work="$here/build/bench-work/build-all"
rm -rf "$work"
mkdir -p "$work/home"
repo="$work/repo"
# shellcheck source-path=SCRIPTDIR source=lib/fixture_repo.sh
. "$here/bench/lib/fixture_repo.sh"
fixture_repo "$repo" "$work/home" /direct/
commit=$(git -C "$repo" rev-parse HEAD)

pkg=example.com/plinthcove/internal/buildinfo
# One derivation of the source version: the three Git commands of the tool.
derive() {
  git -C "$repo" rev-parse HEAD >/dev/null 2>&1
  git -C "$repo" describe --tags --exact-match HEAD >/dev/null 2>&1
  git -C "$repo" status --porcelain --untracked-files=normal >/dev/null 2>&1
}
direct() {
  local out="$repo/direct"
  mkdir -p "$out"
  derive
  for arch in amd64 arm64; do
    derive
    (cd "$repo" && CGO_ENABLED=0 GOOS=linux GOARCH=$arch go build -trimpath -tags=netgo,osusergo \
      "-ldflags=-s -w -X $pkg.version=v1.0.0 -X $pkg.commit=$commit -X $pkg.dirty=false" \
      -o "$out/.plinthcove-tmp" ./cmd/plinthcove) >/dev/null 2>&1
    chmod 0755 "$out/.plinthcove-tmp"
    mv "$out/.plinthcove-tmp" "$out/plinthcove-linux-$arch"
  done
}
tool() { (cd "$repo" && "$image" build-all >/dev/null); }

now() { date +%s%N; }
# Warm the build cache for both architectures and both commands.
direct
tool
tool_ns=0
direct_ns=0
for ((i = 0; i < rounds; i++)); do
  # Alternate the order so that neither side always runs first.
  if ((i % 2 == 0)); then
    t0=$(now); direct; t1=$(now); tool; t2=$(now)
    direct_ns=$((direct_ns + t1 - t0)); tool_ns=$((tool_ns + t2 - t1))
  else
    t0=$(now); tool; t1=$(now); direct; t2=$(now)
    tool_ns=$((tool_ns + t1 - t0)); direct_ns=$((direct_ns + t2 - t1))
  fi
done
awk -v t="$tool_ns" -v d="$direct_ns" -v n="$rounds" 'BEGIN {
  printf "build-all: %d rounds, tool %.3f s/run, direct %.3f s/run, ratio %.4f, overhead %.2f%% (target <= 5%%)\n",
    n, t / n / 1e9, d / n / 1e9, t / d, (t - d) / t * 100
}'
