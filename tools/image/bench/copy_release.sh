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
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$here/build/image}
runs=${RUNS:-5}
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

calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
largest() { printf '%s\n' "$@" | sort -g | tail -n1; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The release: this repository's program in a repository of its own,
# committed, tagged and built by build-all into $repo/dist.
repo=$work/repo
# shellcheck source-path=SCRIPTDIR source=lib/fixture_repo.sh
. "$here/bench/lib/fixture_repo.sh"
(
  fixture_repo "$repo" "$work/home"
  cd "$repo" && "$tool" build-all >/dev/null
)
dist=$repo/dist

# The signing keys, PKCS#8 as release.sh makes them, and their public halves.
openssl genpkey -algorithm ed25519 -out "$work/ed25519.pem" 2>/dev/null
openssl pkey -in "$work/ed25519.pem" -pubout -out "$work/ed25519.pub" 2>/dev/null

# Moves file $2 into layout $1 as a blob; prints its hex digest.
store() {
  local layout=$1 file=$2 hex
  hex=$(sha256sum "$file" | cut -d' ' -f1)
  mv "$file" "$layout/blobs/sha256/$hex"
  echo "$hex"
}

# Writes a gzip layer into layout $1 from the directory $2 and removes the
# directory; prints the layer's descriptor and its diff_id, tab-separated.
add_layer() {
  local layout=$1 root=$2 tar=$2.tar
  tar -C "$root" --numeric-owner --owner=0 --group=0 --mtime=@0 -cf "$tar" .
  rm -rf "$root"
  local diff_id; diff_id=sha256:$(sha256sum "$tar" | cut -d' ' -f1)
  gzip -1 -n "$tar"
  local size; size=$(stat -c %s "$tar.gz")
  local hex; hex=$(store "$layout" "$tar.gz")
  printf '{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":"sha256:%s","size":%d}\t%s\n' \
    "$hex" "$size" "$diff_id"
}

# Writes a layer of `mib` MiB of random bytes in the file data/<name>; the
# same, in the background, for every name after the first three arguments.
# Prints one line per layer, as add_layer, in the order of the names.
random_layers() {
  local layout=$1 mib=$2 name
  shift 2
  for name in "$@"; do
    (
      mkdir -p "$work/tmp/$name/data"
      head -c "$((mib << 20))" /dev/urandom >"$work/tmp/$name/data/$name"
      add_layer "$layout" "$work/tmp/$name" >"$work/tmp/$name.line"
    ) &
  done
  wait
  for name in "$@"; do cat "$work/tmp/$name.line"; done
}

# Writes an OCI layout in $1 as image builders write a two-platform release:
# index.json names one image index, which names a linux/amd64 and a
# linux/arm64 image; each has `count` layers of `mib` MiB of random bytes and
# then one holding its architecture's binary as /plinthcove, the entrypoint
# /plinthcove and the label naming the source repository.
make_release_layout() {
  local layout=$1 count=$2 mib=$3 arch entries=()
  mkdir -p "$layout/blobs/sha256"
  printf '{"imageLayoutVersion":"1.0.0"}' >"$layout/oci-layout"
  for arch in amd64 arm64; do
    local names=() i
    for ((i = 1; i <= count; i++)); do names+=("$arch-$i"); done
    local lines; lines=$(random_layers "$layout" "$mib" "${names[@]}")
    mkdir -p "$work/tmp/bin-$arch"
    cp "$dist/plinthcove-linux-$arch" "$work/tmp/bin-$arch/plinthcove"
    lines+=$'\n'$(add_layer "$layout" "$work/tmp/bin-$arch")
    local layers; layers=$(cut -f1 <<<"$lines" | jq -cs .)
    local diff_ids; diff_ids=$(cut -f2 <<<"$lines" | jq -cRs 'split("\n") | map(select(. != ""))')
    jq -cjn --arg arch "$arch" --argjson diff_ids "$diff_ids" \
      '{architecture: $arch, os: "linux",
        config: {Entrypoint: ["/plinthcove"],
                 Labels: {"org.opencontainers.image.source": "https://example.com/bench/plinthcove"}},
        rootfs: {type: "layers", diff_ids: $diff_ids}}' >"$work/tmp/config"
    local config_size; config_size=$(stat -c %s "$work/tmp/config")
    local config; config=$(store "$layout" "$work/tmp/config")
    jq -cjn --arg config "sha256:$config" --argjson config_size "$config_size" --argjson layers "$layers" \
      '{schemaVersion: 2, mediaType: "application/vnd.oci.image.manifest.v1+json",
        config: {mediaType: "application/vnd.oci.image.config.v1+json", digest: $config, size: $config_size},
        layers: $layers}' >"$work/tmp/manifest"
    local manifest_size; manifest_size=$(stat -c %s "$work/tmp/manifest")
    local manifest; manifest=$(store "$layout" "$work/tmp/manifest")
    entries+=("$(jq -cn --arg digest "sha256:$manifest" --argjson size "$manifest_size" --arg arch "$arch" \
      '{mediaType: "application/vnd.oci.image.manifest.v1+json", digest: $digest, size: $size,
        platform: {architecture: $arch, os: "linux"}}')")
  done
  printf '%s\n' "${entries[@]}" | jq -cjs \
    '{schemaVersion: 2, mediaType: "application/vnd.oci.image.index.v1+json", manifests: .}' >"$work/tmp/index"
  local index_size; index_size=$(stat -c %s "$work/tmp/index")
  local index; index=$(store "$layout" "$work/tmp/index")
  jq -cjn --arg digest "sha256:$index" --argjson size "$index_size" \
    '{schemaVersion: 2, manifests: [{mediaType: "application/vnd.oci.image.index.v1+json", digest: $digest,
      size: $size, annotations: {"org.opencontainers.image.ref.name": "v1.0.0"}}]}' >"$layout/index.json"
}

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
