#!/usr/bin/env bash
# Push throughput of `image publish-oci` against the local docker-registry,
# compared in the same run with the registry's own ingest limit: curl
# uploading the same blobs (POST, then one PUT of the whole blob with
# ?digest=), four at a time for several layers, one at a time for one layer.
# Every measured push gets a registry with fresh storage, so the tool and curl
# do the same work. Also reports the re-push of an image already there (its
# requests and time) and the tool's peak resident memory.
#
# Then the multi-platform push: a two-platform layout (4 x 32 MiB
# incompressible layers per platform, one of them shared) published with
# `publish-oci --all-platforms`, against `skopeo copy --all` of the same layout
# and against two one-platform `publish-oci` runs one after the other; the
# medians are compared.
#
#   bench/publish_bench.sh [image-binary]   (default: tools/image/build/image)
#   RUNS=3 (repetitions; the fastest of each is compared, the median for the
#   multi-platform push)
#   ONLY=all-platforms runs only the multi-platform comparison
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$here/build/image}
build=$(cd "$(dirname "$tool")" && pwd)
runs=${RUNS:-3}
[ -x "$tool" ] || { echo "no $tool; build first (scripts/build.sh release)" >&2; exit 2; }
command -v docker-registry >/dev/null || { echo "docker-registry is not installed" >&2; exit 2; }

# shellcheck source-path=SCRIPTDIR source=../scripts/lib/registry.sh
. "$here/scripts/lib/registry.sh"
work=$(mktemp -d "$build/bench-publish.XXXXXX")
cleanup() { registry_stop; rm -rf "$work"; }
trap cleanup EXIT

now() { date +%s.%N; }
# shellcheck source-path=SCRIPTDIR source=lib/figures.sh
. "$here/bench/lib/figures.sh"

# Starts a registry with empty storage and its access log (the re-push
# counts its requests there); sets $host and $log.
start_registry() {
  registry_stop
  local dir; dir=$(mktemp -d "$work/registry.XXXXXX")
  registry_start "$dir" --access-log || { echo "registry did not start" >&2; exit 1; }
  host=$registry_host
  log=$registry_log
}

# Writes an OCI layout with `count` random layers of `size` bytes in $1.
make_layout() {
  local dir=$1 count=$2 size=$3
  mkdir -p "$dir/blobs/sha256"
  local layers=""
  for _ in $(seq 1 "$count"); do
    head -c "$size" /dev/urandom >"$dir/blobs/tmp"
    local hex; hex=$(sha256sum "$dir/blobs/tmp" | cut -d' ' -f1)
    mv "$dir/blobs/tmp" "$dir/blobs/sha256/$hex"
    layers+="${layers:+,}{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar+gzip\",\"digest\":\"sha256:$hex\",\"size\":$size}"
  done
  local config='{"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}}'
  printf '%s' "$config" >"$dir/blobs/tmp"
  local chex; chex=$(sha256sum "$dir/blobs/tmp" | cut -d' ' -f1)
  mv "$dir/blobs/tmp" "$dir/blobs/sha256/$chex"
  local manifest="{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"config\":{\"mediaType\":\"application/vnd.oci.image.config.v1+json\",\"digest\":\"sha256:$chex\",\"size\":${#config}},\"layers\":[$layers]}"
  printf '%s' "$manifest" >"$dir/blobs/tmp"
  local mhex; mhex=$(sha256sum "$dir/blobs/tmp" | cut -d' ' -f1)
  mv "$dir/blobs/tmp" "$dir/blobs/sha256/$mhex"
  printf '{"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"sha256:%s","size":%d,"platform":{"architecture":"amd64","os":"linux"}}]}' \
    "$mhex" "${#manifest}" >"$dir/index.json"
}

# Uploads one blob file with curl: POST, then a single PUT of the whole blob.
curl_upload() {
  local host=$1 file=$2
  local digest
  digest="sha256:$(basename "$file")"
  local location
  location=$(curl -sS --noproxy '*' -o /dev/null -w '%header{location}' -X POST "http://$host/v2/bench/app/blobs/uploads/")
  case "$location" in http*) ;; *) location="http://$host$location" ;; esac
  local sep='?'; case "$location" in *\?*) sep='&' ;; esac
  local code
  code=$(curl -sS --noproxy '*' -o /dev/null -w '%{http_code}' -X PUT -H 'Content-Type: application/octet-stream' \
    -T "$file" "$location${sep}digest=${digest/:/%3A}")
  [ "$code" = 201 ] || { echo "curl upload of $file: status $code" >&2; return 1; }
}
export -f curl_upload

# Sets $elapsed to the wall seconds of curl uploading the $3 layers of
# layout $1, $2 at a time.
time_curl() {
  local layout=$1 parallel=$2 count=$3
  start_registry
  local files
  # The largest blobs first (names are hex digests: no blanks).
  # shellcheck disable=SC2012
  files=$(ls -S "$layout"/blobs/sha256/* | head -n "$count")
  local t0; t0=$(now)
  # shellcheck disable=SC2016 # the inner shell expands them
  printf '%s\n' "$files" | xargs -P "$parallel" -I{} bash -c 'curl_upload "$0" "$1"' "$host" {}
  local t1; t1=$(now)
  elapsed=$(calc "$t1 - $t0")
}

# Sets $elapsed to the wall seconds and $tool_rss to the peak RSS (KiB) of
# the tool pushing layout $1 (to a fresh registry unless $2 is "again").
time_tool() {
  local layout=$1
  [ "${2:-}" = again ] || start_registry
  local t0 t1
  t0=$(now)
  env -u HTTP_PROXY -u HTTPS_PROXY -u http_proxy -u https_proxy DOCKER_CONFIG="$work/docker" \
    HOME="$work/home" XDG_RUNTIME_DIR="$work/xdg" /usr/bin/time -f 'rss %M' \
    "$tool" publish-oci "$layout" "$host/bench/app:v1" >/dev/null 2>"$work/tool.err" ||
    { cat "$work/tool.err" >&2; exit 1; }
  t1=$(now)
  tool_rss=$(sed -n 's/^rss //p' "$work/tool.err")
  elapsed=$(calc "$t1 - $t0")
}

min() { printf '%s\n' "$@" | sort -g | head -n1; }

# Writes $1 as buildah does for two platforms: index.json names one image
# index, which names a linux/amd64 and a linux/arm64 manifest. Each has
# `count` layers of `size` random bytes; the first layer is the same in both.
make_platform_layout() {
  local dir=$1 count=$2 size=$3
  mkdir -p "$dir/blobs/sha256"
  # Stores stdin as a blob; prints its hex digest.
  store() {
    cat >"$dir/blobs/tmp"
    local hex; hex=$(sha256sum "$dir/blobs/tmp" | cut -d' ' -f1)
    mv "$dir/blobs/tmp" "$dir/blobs/sha256/$hex"
    echo "$hex"
  }
  local shared; shared=$(head -c "$size" /dev/urandom | store)
  local entries="" arch
  for arch in amd64 arm64; do
    local layers="{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar+gzip\",\"digest\":\"sha256:$shared\",\"size\":$size}"
    for _ in $(seq 2 "$count"); do
      local hex; hex=$(head -c "$size" /dev/urandom | store)
      layers+=",{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar+gzip\",\"digest\":\"sha256:$hex\",\"size\":$size}"
    done
    local config="{\"architecture\":\"$arch\",\"os\":\"linux\",\"rootfs\":{\"type\":\"layers\",\"diff_ids\":[]}}"
    local chex; chex=$(printf '%s' "$config" | store)
    local manifest="{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"config\":{\"mediaType\":\"application/vnd.oci.image.config.v1+json\",\"digest\":\"sha256:$chex\",\"size\":${#config}},\"layers\":[$layers]}"
    local mhex; mhex=$(printf '%s' "$manifest" | store)
    entries+="${entries:+,}{\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"digest\":\"sha256:$mhex\",\"size\":${#manifest},\"platform\":{\"architecture\":\"$arch\",\"os\":\"linux\"}}"
  done
  local index="{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.index.v1+json\",\"manifests\":[$entries]}"
  local ihex; ihex=$(printf '%s' "$index" | store)
  printf '{"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.index.v1+json","digest":"sha256:%s","size":%d,"annotations":{"org.opencontainers.image.ref.name":"v1"}}]}' \
    "$ihex" "${#index}" >"$dir/index.json"
}

# Sets $elapsed to the wall seconds of running "$@" against a fresh registry
# ({host} in the arguments stands for it).
time_fresh() {
  start_registry
  local args=("${@//\{host\}/$host}")
  local t0 t1
  t0=$(now)
  env -u HTTP_PROXY -u HTTPS_PROXY -u http_proxy -u https_proxy DOCKER_CONFIG="$work/docker" \
    HOME="$work/home" XDG_RUNTIME_DIR="$work/xdg" "${args[@]}" >"$work/cmd.out" 2>"$work/cmd.err" ||
    { echo "failed: ${args[*]}" >&2; cat "$work/cmd.err" >&2; exit 1; }
  t1=$(now)
  elapsed=$(calc "$t1 - $t0")
}


# publish-oci --all-platforms against skopeo copy --all and against two
# one-platform runs, each into a fresh registry, alternating run by run.
compare_all_platforms() {
  command -v skopeo >/dev/null || { echo "skopeo is not installed" >&2; exit 2; }
  local layout=$work/layout-platforms
  make_platform_layout "$layout" 4 33554432
  local all=() skopeo=() two=()
  for _ in $(seq 1 "$runs"); do
    time_fresh "$tool" publish-oci --all-platforms "$layout" "{host}/bench/app:v1"
    all+=("$elapsed")
    time_fresh skopeo copy --all --dest-tls-verify=false "oci:$layout:v1" "docker://{host}/bench/app:v1"
    skopeo+=("$elapsed")
    time_fresh bash -c "\"\$0\" publish-oci --platform linux/amd64 \"\$1\" \"\$2\" && \"\$0\" publish-oci --platform linux/arm64 \"\$1\" \"\$2\"" \
      "$tool" "$layout" "{host}/bench/app:v1"
    two+=("$elapsed")
  done
  local a s t
  a=$(median "${all[@]}") s=$(median "${skopeo[@]}") t=$(median "${two[@]}")
  echo "two platforms, 4 x 32 MiB layers each, one shared (median of $runs):"
  printf '  %-34s %8.3f s   (runs: %s)\n' "publish-oci --all-platforms" "$a" "${all[*]}"
  printf '  %-34s %8.3f s   (runs: %s)\n' "skopeo copy --all" "$s" "${skopeo[*]}"
  printf '  %-34s %8.3f s   (runs: %s)\n' "two one-platform publish-oci runs" "$t" "${two[*]}"
  printf '  ratio to skopeo copy --all:         %6.3f (limit 0.6)\n' "$(calc "$a / $s")"
  printf '  ratio to two one-platform runs:     %6.3f (limit 1.0)\n' "$(calc "$a / $t")"
  rm -rf "$layout"
}

mkdir -p "$work/docker" "$work/home" "$work/xdg"
if [ "${ONLY:-}" = all-platforms ]; then
  compare_all_platforms
  exit 0
fi
printf '%-28s %10s %10s %8s %10s %8s\n' scenario "tool s" "curl s" ratio "limit" "rss MiB"
declare -A rss_by
for scenario in "4x64MiB 4 67108864 4 1.0" "16x8MiB 16 8388608 4 1.0" "1x1GiB 1 1073741824 1 1.05"; do
  read -r name count size parallel limit <<<"$scenario"
  layout=$work/layout-$name
  make_layout "$layout" "$count" "$size"
  tool_times=() curl_times=() peak=0
  for _ in $(seq 1 "$runs"); do
    time_tool "$layout"
    tool_times+=("$elapsed")
    [ "$tool_rss" -gt "$peak" ] && peak=$tool_rss
    if [ "$name" = 4x64MiB ] && [ -z "${repush:-}" ]; then
      # Re-push into the registry that already holds the image.
      before=$(grep -c '^127.0.0.1 - ' "$log")
      time_tool "$layout" again
      repush="$elapsed s; requests:
$(grep '^127.0.0.1 - ' "$log" | tail -n +"$((before + 1))" | sed -E 's/^[^"]*"([A-Z]+ [^ ]+)[^"]*" ([0-9]+).*/  \1 \2/')"
    fi
    time_curl "$layout" "$parallel" "$count"
    curl_times+=("$elapsed")
  done
  t=$(min "${tool_times[@]}") c=$(min "${curl_times[@]}")
  rss_by[$name]=$peak
  printf '%-28s %10.3f %10.3f %8.3f %10s %8.1f\n' "$name" "$t" "$c" "$(calc "$t / $c")" "<= $limit" "$(calc "$peak / 1024")"
  rm -rf "$layout"
done
echo "re-push of the 4x64MiB image already there: $repush"
echo "peak RSS 1x1GiB / 4x64MiB: $(calc "${rss_by[1x1GiB]} / ${rss_by[4x64MiB]}") (limit 24 MiB, must not grow with layer size)"
compare_all_platforms
