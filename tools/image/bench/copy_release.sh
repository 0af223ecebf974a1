#!/usr/bin/env bash
# Benchmarks copy-release on two fresh local plain-HTTP docker-registry
# instances (not a test; prints figures and ratios). The release is
# verify_release.sh's: both binaries of a real `image build-all` (tag
# v1.0.0), each packaged for its platform behind 4 x 32 MiB incompressible
# gzip layers and the binary's, published signed with an Ed25519 key to the
# first registry.
#
# 1. `image copy-release --key` from the first registry to the second, each
#    run to a fresh registry of its own (so that every blob goes over),
#    against `skopeo copy --all` of the same tag to a fresh registry (which
#    copies less: no referrers); the two alternate, and the medians are
#    compared (target: at most 0.5).
# 2. `image copy-release --key` within the first registry (every blob
#    mounted), each run to a repository of its own, against `image
#    verify-release --key` of the same tag (target: at most 1.25).
# Also prints the peak resident memory of copy-release (target: at most 32
# MiB, whatever the layer size).
#
#   bench/copy_release.sh [image-binary]   (default: tools/image/build/image)
#   RUNS=5          repetitions of each command
#   BENCH_LARGE=1   also a release of one LARGE_MIB MiB layer per platform,
#                   copied once between the registries, for its peak RSS
#   LARGE_MIB=1024  the size of that layer's random content
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$here/build/image}
runs=${RUNS:-5}
large_mib=${LARGE_MIB:-1024}
[ -x "$tool" ] || { echo "no $tool; build first (scripts/build.sh release)" >&2; exit 2; }
tool=$(realpath "$tool")
build=$(dirname "$tool")
for command in docker-registry skopeo jq go git gzip tar sha256sum openssl; do
  command -v "$command" >/dev/null || { echo "$command is not installed" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (Debian package time)" >&2; exit 2; }

# shellcheck source-path=SCRIPTDIR source=../scripts/lib/registry.sh
. "$here/scripts/lib/registry.sh"
work=$(mktemp -d "$build/bench-copy-release.XXXXXX")
source_pid=
cleanup() {
  registry_stop
  registry_pid=$source_pid
  registry_stop
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/docker" "$work/home" "$work/xdg" "$work/tmp"

# shellcheck source-path=SCRIPTDIR source=lib/figures.sh
. "$here/bench/lib/figures.sh"

# The release: this repository's program in a repository of its own,
# committed, tagged and built by build-all into $repo/dist.
repo=$work/repo
# shellcheck source-path=SCRIPTDIR source=lib/fixture_repo.sh
. "$here/bench/lib/fixture_repo.sh"
fixture_release "$repo" "$work/home" "$tool"
dist=$repo/dist

# The signing keys, PKCS#8 as release.sh makes them, and their public halves.
openssl genpkey -algorithm ed25519 -out "$work/ed25519.pem" 2>/dev/null
openssl pkey -in "$work/ed25519.pem" -pubout -out "$work/ed25519.pub" 2>/dev/null

# shellcheck source-path=SCRIPTDIR source=lib/release_layout.sh
. "$here/bench/lib/release_layout.sh"

# Runs "$@" with no proxy, no key password, no CI variables and empty
# credential files, under /usr/bin/time;
# sets $elapsed (wall seconds) and $rss (peak resident KiB). Its output goes
# to $work/cmd.out.
timed() {
  local t0 t1
  t0=$(date +%s%N)
  env -u HTTP_PROXY -u HTTPS_PROXY -u http_proxy -u https_proxy -u ALL_PROXY -u all_proxy \
    -u IMAGE_SIGNING_KEY_PASSWORD -u GITHUB_REF -u GITHUB_SERVER_URL -u GITHUB_REPOSITORY -u GITHUB_WORKFLOW_REF \
    DOCKER_CONFIG="$work/docker" HOME="$work/home" XDG_RUNTIME_DIR="$work/xdg" \
    /usr/bin/time -o "$work/time" -f %M "$@" >"$work/cmd.out" 2>"$work/cmd.err" ||
    { echo "failed: $*" >&2; cat "$work/cmd.err" >&2; exit 1; }
  t1=$(date +%s%N)
  elapsed=$(calc "($t1 - $t0) / 1e9")
  rss=$(tail -n1 "$work/time")
}


ref_name=bench/release:v1.0.0
copy_release() {
  timed "$tool" copy-release --key "$work/ed25519.pub" "$1" "$2"
  grep -q "^copied $1 to $2 index sha256:[0-9a-f]* (5 referrers)$" "$work/cmd.out" ||
    { echo "copy-release of $1 to $2 printed:" >&2; cat "$work/cmd.out" >&2; exit 1; }
}
verify_key_alone() {
  timed "$tool" verify-release --key "$work/ed25519.pub" "$1"
  [ "$(grep -c "^signed $1 " "$work/cmd.out" || true)" = 3 ] ||
    { echo "verify-release of $1 printed:" >&2; cat "$work/cmd.out" >&2; exit 1; }
}
skopeo_copy() {
  timed skopeo copy -q --all --src-tls-verify=false --dest-tls-verify=false "docker://$1" "docker://$2"
}

registry_start "$work/source" || { echo "registry did not start" >&2; exit 1; }
source_host=$registry_host
source_pid=$registry_pid
registry_pid=
# Each copy between registries goes to a registry of its own, started
# fresh (and untimed): nothing there, and nothing that skopeo's blob cache
# remembers of an earlier run to mount from.
fresh_mirror() {
  registry_stop
  rm -rf "$work/mirror"
  registry_start "$work/mirror" || { echo "registry did not start" >&2; exit 1; }
  mirror_host=$registry_host
}

make_release_layout "$work/layout" 4 32
timed "$tool" publish-oci --all-platforms --sign-key "$work/ed25519.pem" --receipts "$dist" "$work/layout" \
  "$source_host/$ref_name"
rm -rf "$work/layout"
from=$source_host/$ref_name
verify_key_alone "$from" # the registry's storage read once before the timed runs

print_row() { printf '  %-46s %8.3f s   peak RSS %6s MiB   (runs: %s)\n' "$1" "$2" "$(mib "$3")" "$4"; }

copy_s=() copy_rss=() skopeo_s=() skopeo_rss=()
for ((i = 0; i < runs; i++)); do
  for step in $((i % 2)) $((1 - i % 2)); do
    fresh_mirror
    if [ "$step" = 0 ]; then
      copy_release "$from" "$mirror_host/copy-$i/release:v1.0.0"
      copy_s+=("$elapsed") copy_rss+=("$rss")
    else
      skopeo_copy "$from" "$mirror_host/skopeo-$i/release:v1.0.0"
      skopeo_s+=("$elapsed") skopeo_rss+=("$rss")
    fi
  done
done
c=$(median "${copy_s[@]}") s=$(median "${skopeo_s[@]}")
echo "registry to registry, two platforms, 4 x 32 MiB incompressible gzip layers and the binary's each, signed (median of $runs, alternating):"
print_row "image copy-release --key" "$c" "$(largest "${copy_rss[@]}")" "${copy_s[*]}"
print_row "skopeo copy --all" "$s" "$(largest "${skopeo_rss[@]}")" "${skopeo_s[*]}"
printf '  ratio copy-release --key / skopeo copy --all: %.3f (target <= 0.5)\n' "$(calc "$c / $s")"
peak=$(largest "${copy_rss[@]}")

mount_s=() mount_rss=() verify_s=() verify_rss=()
for ((i = 0; i < runs; i++)); do
  for step in $((i % 2)) $((1 - i % 2)); do
    if [ "$step" = 0 ]; then
      copy_release "$from" "$source_host/mount-$i/release:v1.0.0"
      mount_s+=("$elapsed") mount_rss+=("$rss")
    else
      verify_key_alone "$from"
      verify_s+=("$elapsed") verify_rss+=("$rss")
    fi
  done
done
m=$(median "${mount_s[@]}") v=$(median "${verify_s[@]}")
echo "within one registry (mounts), the same release (median of $runs, alternating):"
print_row "image copy-release --key" "$m" "$(largest "${mount_rss[@]}")" "${mount_s[*]}"
print_row "image verify-release --key" "$v" "$(largest "${verify_rss[@]}")" "${verify_s[*]}"
printf '  ratio copy-release --key / verify-release --key: %.3f (target <= 1.25)\n' "$(calc "$m / $v")"
peak=$(largest "$peak" "${mount_rss[@]}")
printf 'peak RSS of copy-release: %s MiB (target <= 32 MiB)\n' "$(mib "$peak")"
if [ -n "${BENCH_LARGE:-}" ]; then
  make_release_layout "$work/layout" 1 "$large_mib"
  timed "$tool" publish-oci --all-platforms --sign-key "$work/ed25519.pem" --receipts "$dist" "$work/layout" \
    "$source_host/bench/large:v1.0.0"
  rm -rf "$work/layout"
  fresh_mirror
  copy_release "$source_host/bench/large:v1.0.0" "$mirror_host/large/release:v1.0.0"
  printf 'copy-release --key of two %d MiB layers: %.3f s, peak RSS %s MiB (32 MiB layers: %s MiB)\n' \
    "$large_mib" "$elapsed" "$(mib "$rss")" "$(mib "$peak")"
fi
