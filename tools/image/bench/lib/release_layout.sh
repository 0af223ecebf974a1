# shellcheck shell=bash disable=SC2154 # $work and $dist are the caller's
# OCI layouts of a two-platform release for the benchmarks, written as image
# builders write them. Sourced (not run); uses the caller's $work (scratch
# space, with $work/tmp) and $dist (the build-all output holding both
# binaries).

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
      size: $size, annotations: {"org.opencontainers.image.ref.name": "v1"}}]}' >"$layout/index.json"
}
