#!/usr/bin/env bash
# Benchmarks verify-release --rebuild (not a test; prints figures and the
# ratio). The release is the one README command 1 makes, in the same shape:
# both binaries of `image build-all` in a temporary repository holding this
# repository's program, each alone in its platform's image, published signed
# to a fresh local plain-HTTP docker-registry under its version's tag.
#
# `image verify-release --key <key> --rebuild <tag>`, run in that repository,
# against the work it stands for: `image verify-release --key <key> <tag>`
# and then a bare `image build-all` at the same commit into a directory of
# its own. The Go build cache is warm for both (one untimed run of each
# first); the two run in turn, the order alternating, and the medians are
# compared (target: at most 1.10).
#
#   bench/rebuild_bench.sh [image-binary]   (default: tools/image/build/image)
#   RUNS=7   repetitions of each
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$here/build/image}
runs=${RUNS:-7}
[ -x "$tool" ] || { echo "no $tool; build first (scripts/build.sh release)" >&2; exit 2; }
tool=$(realpath "$tool")
build=$(dirname "$tool")
for command in docker-registry jq go git gzip tar sha256sum openssl; do
  command -v "$command" >/dev/null || { echo "$command is not installed" >&2; exit 2; }
done

# shellcheck source-path=SCRIPTDIR source=../scripts/lib/registry.sh
. "$here/scripts/lib/registry.sh"
work=$(mktemp -d "$build/bench-rebuild.XXXXXX")
cleanup() {
  registry_stop
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/docker" "$work/home" "$work/xdg" "$work/tmp"

# shellcheck source-path=SCRIPTDIR source=lib/figures.sh
. "$here/bench/lib/figures.sh"

repo=$work/repo
# shellcheck source-path=SCRIPTDIR source=lib/fixture_repo.sh
. "$here/bench/lib/fixture_repo.sh"
fixture_release "$repo" "$work/home" "$tool"
# The variables fixture_repo exports, for the runs below.
export GOCACHE=${GOCACHE:-$(go env GOCACHE)} GOPATH=${GOPATH:-$(go env GOPATH)}
export HOME=$work/home GIT_CONFIG_NOSYSTEM=1
unset GITHUB_SHA GITHUB_REF_TYPE GITHUB_REF_NAME GOOS GOARCH CGO_ENABLED GOFLAGS
dist=$repo/dist

# shellcheck source-path=SCRIPTDIR source=lib/release_layout.sh
. "$here/bench/lib/release_layout.sh"
make_release_layout "$work/layout" 0 0
openssl genpkey -algorithm ed25519 -out "$work/key.pem" 2>/dev/null
openssl pkey -in "$work/key.pem" -pubout -out "$work/key.pub" 2>/dev/null

registry_start "$work/registry" || { echo "registry did not start" >&2; exit 1; }
reference=$registry_host/bench/plinthcove:v1.0.0
run_tool() {
  env -u HTTP_PROXY -u HTTPS_PROXY -u http_proxy -u https_proxy -u ALL_PROXY -u all_proxy \
    -u GITHUB_REF -u GITHUB_SERVER_URL -u GITHUB_REPOSITORY -u GITHUB_WORKFLOW_REF \
    DOCKER_CONFIG="$work/docker" XDG_RUNTIME_DIR="$work/xdg" TMPDIR="$work/tmp" "$tool" "$@"
}
run_tool publish-oci --all-platforms --sign-key "$work/key.pem" --receipts "$dist" "$work/layout" "$reference" \
  >/dev/null

# Sets $elapsed to the wall seconds of "$@", run in $repo; its output goes to
# $work/cmd.out.
timed() {
  local t0 t1
  t0=$(date +%s%N)
  (cd "$repo" && "$@") >"$work/cmd.out" 2>"$work/cmd.err" ||
    { echo "failed: $*" >&2; cat "$work/cmd.err" >&2; exit 1; }
  t1=$(date +%s%N)
  elapsed=$(calc "($t1 - $t0) / 1e9")
}
rebuild() {
  timed run_tool verify-release --key "$work/key.pub" --rebuild "$reference"
  [ "$(grep -c "^reproduced $reference linux/" "$work/cmd.out")" = 2 ] ||
    { echo "verify-release --rebuild printed:" >&2; cat "$work/cmd.out" >&2; exit 1; }
}
# The proof, then the build it stands for: build-all at the same commit.
proof_and_build() {
  rm -rf "$work/bare"
  timed sh -c "$(printf '%q ' env -u HTTP_PROXY -u HTTPS_PROXY -u http_proxy -u https_proxy \
    DOCKER_CONFIG="$work/docker" XDG_RUNTIME_DIR="$work/xdg" \
    "$tool" verify-release --key "$work/key.pub" "$reference") && $(printf '%q ' "$tool" build-all --output \
    "$work/bare")"
}

# Warm: the Go cache holds both builds.
rebuild
proof_and_build
declare -a rebuilt=() separate=()
for ((i = 0; i < runs; i++)); do
  if ((i % 2 == 0)); then
    rebuild; rebuilt+=("$elapsed"); proof_and_build; separate+=("$elapsed")
  else
    proof_and_build; separate+=("$elapsed"); rebuild; rebuilt+=("$elapsed")
  fi
done
a=$(median "${rebuilt[@]}")
b=$(median "${separate[@]}")
echo "verify-release --rebuild of the README's release (median of $runs, alternating, warm Go cache):"
printf '  %-58s %8.3f s   (runs: %s)\n' "image verify-release --key <key> --rebuild" "$a" "${rebuilt[*]}"
printf '  %-58s %8.3f s   (runs: %s)\n' "image verify-release --key <key>, then image build-all" "$b" "${separate[*]}"
printf '  ratio --rebuild / (verify-release + build-all): %.3f (target <= 1.10)\n' "$(calc "$a / $b")"
