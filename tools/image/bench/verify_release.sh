#!/usr/bin/env bash
# Benchmarks the signed release on a fresh local plain-HTTP docker-registry
# (not a test; prints figures and ratios). The release is real: both
# binaries and their receipts from `image build-all` in a temporary
# repository holding this repository's program, each packaged for its
# platform behind 4 x 32 MiB incompressible gzip layers (random bytes), with
# the source label a release image carries.
#
# 1. `image publish-oci --all-platforms --sign-key <key> --receipts <dir>`
#    against the same push without --sign-key, once with an Ed25519 key and
#    once with a P-256 key (both made with openssl): each push goes to a
#    repository of its own, so that every one uploads every blob; the three
#    run in turn, the order rotating, and the medians are compared (target:
#    at most 1.10).
# 2. `image verify-release` against `skopeo copy --all` of the same tag into
#    a fresh OCI layout, which only copies the blobs and checks their
#    digests: the release published without a key, proved with --commit and
#    --receipts; the release signed with the Ed25519 key, proved with --key,
#    --commit and --receipts and with --key alone. The commands run in turn,
#    the order alternating, and the medians are compared (target: at most
#    0.5). Also prints the peak resident memory of verify-release (target: at
#    most 32 MiB, whatever the layer size); with BENCH_LARGE=1 a second
#    release, one layer of LARGE_MIB MiB per platform before the binary's,
#    shows that it stays flat.
#
#   bench/verify_release.sh [image-binary]   (default: tools/image/build/image)
#   RUNS=5          repetitions of each command
#   BENCH_LARGE=1   also the release with one large layer per platform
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
work=$(mktemp -d "$build/bench-verify-release.XXXXXX")
cleanup() {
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
commit=$(git -C "$repo" rev-parse HEAD)
dist=$repo/dist

# The signing keys, PKCS#8 as release.sh makes them, and their public halves.
openssl genpkey -algorithm ed25519 -out "$work/ed25519.pem" 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/p256.pem" 2>/dev/null
for key in ed25519 p256; do openssl pkey -in "$work/$key.pem" -pubout -out "$work/$key.pub" 2>/dev/null; done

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

# The proofs of the tag $1: each checks that verify-release printed a line
# per image and the index's, and with --key as many signed lines.
proved() {
  local ref=$1 signed=$2 lines
  lines=$(grep -c "^verified $ref " "$work/cmd.out" || true)
  if [ "$signed" = yes ]; then lines=$lines/$(grep -c "^signed $ref " "$work/cmd.out" || true); fi
  [ "$lines" = "$([ "$signed" = yes ] && echo 3/3 || echo 3)" ] ||
    { echo "verify-release of $ref printed:" >&2; cat "$work/cmd.out" >&2; exit 1; }
}
verify() {
  timed "$tool" verify-release --commit "$commit" --receipts "$dist" "$1"
  proved "$1" no
}
verify_keyed() {
  timed "$tool" verify-release --key "$work/ed25519.pub" --commit "$commit" --receipts "$dist" "$1"
  proved "$1" yes
}
verify_key_alone() {
  timed "$tool" verify-release --key "$work/ed25519.pub" "$1"
  proved "$1" yes
}
copy() {
  rm -rf "$work/copy"
  timed skopeo copy -q --all --src-tls-verify=false "docker://$1" "oci:$work/copy"
  [ -f "$work/copy/index.json" ] || { echo "skopeo copy of $1 wrote no layout" >&2; exit 1; }
  rm -rf "$work/copy"
}

registry_start "$work/registry" || { echo "registry did not start" >&2; exit 1; }
host=$registry_host

# The pushes of layout $1 to the reference $2: without a key, and signed
# with the key $work/$3.pem. Each checks that the tool printed the images'
# lines and the index's, and signed, the five referrers' too.
push() {
  timed "$tool" publish-oci --all-platforms "$1" "$2"
  [ "$(wc -l <"$work/cmd.out")" = 3 ] || { echo "publish-oci to $2 printed:" >&2; cat "$work/cmd.out" >&2; exit 1; }
}
push_signed() {
  timed "$tool" publish-oci --all-platforms --sign-key "$work/$3.pem" --receipts "$dist" "$1" "$2"
  [ "$(wc -l <"$work/cmd.out")" = 8 ] || { echo "publish-oci to $2 printed:" >&2; cat "$work/cmd.out" >&2; exit 1; }
}

# Publishes a release of `count` layers of `mib` MiB per platform as
# $host/bench/release:$1 and removes its layout.
publish() {
  local tag=$1 count=$2 mib=$3
  make_release_layout "$work/layout" "$count" "$mib"
  push "$work/layout" "$host/bench/release:$tag"
  rm -rf "$work/layout"
}

# The push of layout $1 `runs` times without a key and signed with each
# key, each to a repository of its own, the order rotating; prints the
# medians, the ratios and the peak RSS under the title $2.
compare_publish() {
  local layout=$1 title=$2 kinds=(unsigned ed25519 p256) i j
  declare -A seconds=() peak_rss=()
  for ((i = 0; i < runs; i++)); do
    for ((j = 0; j < ${#kinds[@]}; j++)); do
      local kind=${kinds[(i + j) % ${#kinds[@]}]}
      local ref=$host/bench/publish-$i-$kind:v1
      if [ "$kind" = unsigned ]; then push "$layout" "$ref"; else push_signed "$layout" "$ref" "$kind"; fi
      seconds[$kind]+="$elapsed "
      peak_rss[$kind]=$(largest "${peak_rss[$kind]:-0}" "$rss")
    done
  done
  local -A median_of=()
  for kind in "${kinds[@]}"; do
    # shellcheck disable=SC2086 # the runs, split on purpose
    median_of[$kind]=$(median ${seconds[$kind]})
  done
  echo "$title (median of $runs, rotating):"
  printf '  %-46s %8.3f s   peak RSS %6s MiB   (runs: %s)\n' "image publish-oci --all-platforms" \
    "${median_of[unsigned]}" "$(mib "${peak_rss[unsigned]}")" "${seconds[unsigned]% }"
  for kind in ed25519 p256; do
    printf '  %-46s %8.3f s   peak RSS %6s MiB   (runs: %s)\n' "  ... --sign-key <$kind> --receipts <dir>" \
      "${median_of[$kind]}" "$(mib "${peak_rss[$kind]}")" "${seconds[$kind]% }"
  done
  for kind in ed25519 p256; do
    printf '  ratio signed (%s) / unsigned publish-oci: %.3f (target <= 1.10)\n' "$kind" \
      "$(calc "${median_of[$kind]} / ${median_of[unsigned]}")"
  done
}

# verify-release in each form named after the first two arguments (the
# functions above), `runs` times each against the tag $1, and skopeo copy as
# often, alternating which goes first; prints the medians, the ratio of each
# form and its peak RSS under the title $2.
compare() {
  local ref=$1 title=$2 form i
  shift 2
  local forms=("$@")
  for form in "${forms[@]}"; do "$form" "$ref"; done # the registry's storage read once before the timed runs
  copy "$ref"
  declare -A seconds=() peak_rss=()
  local skopeo_s=() skopeo_rss=()
  for ((i = 0; i < runs; i++)); do
    if ((i % 2 == 1)); then copy "$ref"; skopeo_s+=("$elapsed"); skopeo_rss+=("$rss"); fi
    for form in "${forms[@]}"; do
      "$form" "$ref"
      seconds[$form]+="$elapsed "
      peak_rss[$form]=$(largest "${peak_rss[$form]:-0}" "$rss")
    done
    if ((i % 2 == 0)); then copy "$ref"; skopeo_s+=("$elapsed"); skopeo_rss+=("$rss"); fi
  done
  local s; s=$(median "${skopeo_s[@]}")
  echo "$title (median of $runs, interleaved):"
  declare -A t=()
  for form in "${forms[@]}"; do
    # shellcheck disable=SC2086 # the runs, split on purpose
    t[$form]=$(median ${seconds[$form]})
    printf '  %-46s %8.3f s   peak RSS %6s MiB   (runs: %s)\n' "image $(form_label "$form")" "${t[$form]}" \
      "$(mib "${peak_rss[$form]}")" "${seconds[$form]% }"
  done
  printf '  %-46s %8.3f s   peak RSS %6s MiB   (runs: %s)\n' "skopeo copy --all" "$s" \
    "$(mib "$(largest "${skopeo_rss[@]}")")" "${skopeo_s[*]}"
  peak=0
  for form in "${forms[@]}"; do
    printf '  ratio %s / skopeo copy: %.3f (target <= 0.5)\n' "$(form_label "$form")" "$(calc "${t[$form]} / $s")"
    printf '  peak RSS of %s: %s MiB (target <= 32 MiB)\n' "$(form_label "$form")" "$(mib "${peak_rss[$form]}")"
    peak=$(largest "$peak" "${peak_rss[$form]}")
  done
}
form_label() {
  case $1 in
    verify) echo "verify-release --commit --receipts" ;;
    verify_keyed) echo "verify-release --key --commit --receipts" ;;
    verify_key_alone) echo "verify-release --key" ;;
  esac
}

default_title="two platforms, 4 x 32 MiB incompressible gzip layers and the binary's each"
make_release_layout "$work/layout" 4 32
push "$work/layout" "$host/bench/release:default"
push_signed "$work/layout" "$host/bench/signed-release:default" ed25519
compare_publish "$work/layout" "$default_title, pushed to a repository of its own"
rm -rf "$work/layout"
compare "$host/bench/release:default" "$default_title" verify
default_peak=$peak
compare "$host/bench/signed-release:default" "$default_title, signed with Ed25519" verify_keyed verify_key_alone
if [ -n "${BENCH_LARGE:-}" ]; then
  publish large 1 "$large_mib"
  compare "$host/bench/release:large" "two platforms, 1 x $large_mib MiB incompressible gzip layer and the binary's each" verify
  printf 'peak RSS of verify-release, %d MiB layers / 32 MiB layers: %.3f (target: about 1)\n' \
    "$large_mib" "$(calc "$peak / $default_peak")"
fi
