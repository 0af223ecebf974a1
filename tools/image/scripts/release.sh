#!/usr/bin/env bash
# The release (README command 1). Installs what is missing, builds the tool
# alone (build-tool), checks that REGISTRY, when set, is a repository
# reference, then runs from the repository root, one line per step, stopping
# at the first failure with the step's name (or, on SIGINT or SIGTERM, saying
# which step was interrupted, with status 130 or 143):
#   1. build and verify binaries: `image build-all` into dist/, then
#      `image verify-artifact` on both binaries against the checked-out commit
#   2. package: buildah builds tools/image/Containerfile for linux/amd64, then
#      linux/arm64, into one list written as the OCI layout dist/oci
#   3. verify index: `image verify-index` on the layout's platform index
#   4. publish: `image publish-oci --all-platforms --sign-key <key> dist/oci
#      $REGISTRY:<version>` (without REGISTRY, to a docker-registry started on
#      127.0.0.1 for this run and removed at its end): every platform image
#      with a signed SBOM and provenance, the index with a signed statement,
#      all attached before the tag moves; the public key is kept as
#      dist/release.pub
#   5. read back: `image verify-release --key dist/release.pub --version
#      <version> --source <repository>` proves from the registry that the tag
#      holds exactly the two images, each with the binary of its receipt in
#      dist/ at its entrypoint, built from the commit, that their statements
#      are signed by that key and state this version from this source; once
#      more with the public key alone, as a consumer verifies; then skopeo,
#      a client independent of the tool, must read the tag as the very bytes
#      of the index verified in step 3
#   6. copy (with RELEASE_MIRRORS or RELEASE_LAYOUT): `image copy-release
#      --key dist/release.pub` from the published tag to <mirror>:<version>
#      for every mirror and to oci:$RELEASE_LAYOUT:<version>, the release's
#      referrers with it, every tag moving only once every copy holds it all;
#      then `image verify-release` with the read back's options on each copy
#
# Environment:
#   REGISTRY               repository to publish to, e.g. ghcr.io/org/plinthcove;
#                          credentials as Docker's client finds them
#   RELEASE_SIGNING_KEY    the release's private key (PKCS#8 PEM, ECDSA P-256 or
#                          Ed25519, readable by its owner only); required with
#                          REGISTRY. Without REGISTRY and without a key, a
#                          throwaway Ed25519 key signs the run's release.
#   IMAGE_SIGNING_KEY_PASSWORD  the passphrase of an encrypted key
#   RELEASE_UNSIGNED       1: with REGISTRY and no key, publish without signatures
#   RELEASE_REQUIRE_CLEAN  1: refuse a dirty work tree (build-all --require-clean)
#   IMAGE_HTTP_TIMEOUT     seconds without a byte moving after which an exchange
#                          of `image` with the registry fails (default 60);
#                          checked before anything is built
#   SSL_CERT_FILE          trusted roots for the registry (a private CA), used
#                          by both `image` and skopeo (skopeo checks no
#                          certificate of a registry the tool may reach over
#                          plain HTTP: registry_plain_http_candidate)
#   SOURCE_DATE_EPOCH      image timestamps; default: the commit time, or 0
#                          outside a Git checkout
#   RELEASE_MIRRORS        repositories to copy the release to after step 5,
#                          separated by blanks (each checked before the build,
#                          as REGISTRY is), e.g. "registry.example.com/mirror/plinthcove"
#   RELEASE_LAYOUT         a directory: the release is copied there too, as an
#                          OCI layout, for sites that verify it offline
#   RELEASE_TOOL           an `image` binary already built: no set-up, no build
#
# Apart from the set-up (packages, tools/image/build-tool), the Go build
# cache and, without root, the caches and locks buildah and skopeo keep under
# HOME, the release writes only into dist/ and one temporary directory, which
# it removes at its end, also on failure or interruption.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib/registry.sh
. "$here/scripts/lib/registry.sh"
# The Go toolchain keeps its build cache under HOME; a bare CI environment
# may not set it.
if [ -z "${HOME:-}" ]; then
  HOME=$(getent passwd "$(id -u)" | cut -d: -f6)
  export HOME
fi

work=
containers=
current=
interrupted=
names=() times=()
started=0

now_ms() { echo $(($(date +%s%N) / 1000000)); }
finish_step() {
  if [ -n "$current" ]; then
    names+=("$current")
    times+=($(($(now_ms) - started)))
    current=
  fi
}
# step NAME [DETAIL]: ends the running step and announces the next one.
step() {
  finish_step
  current=$1
  started=$(now_ms)
  echo "release: $1${2:+ ($2)}"
}
fail() {
  echo "release: $*" >&2
  exit 1
}
seconds() { printf '%d.%d s' $(($1 / 1000)) $(($1 % 1000 / 100)); }

# buildah's storage, removed as buildah made it. Without root, buildah works
# in a user namespace of its own, as root there, and leaves directories that
# their owner may not write (an image's read-only root directory): plain rm
# cannot empty them, buildah unshare can. As root, rm can.
remove_containers() {
  if [ -n "$containers" ] && [ -d "$containers" ] && [ "$(id -u)" != 0 ]; then
    # Its own files (without XDG_RUNTIME_DIR, under TMPDIR) go with the run's
    # temporary directory. Its warnings (no subordinate ID ranges) are no
    # news; should it fail, the rm that follows reports what is left.
    TMPDIR=$work buildah unshare rm -rf "$containers" 2>/dev/null || true
  fi
}
# The end of every run, also on failure or interruption. A signal that
# arrives while it runs is ignored, so that it always ends its work.
cleanup() {
  local status=$?
  trap '' INT TERM
  registry_stop
  remove_containers
  if [ -n "$work" ]; then rm -rf "$work" || true; fi
  if [ -n "$interrupted" ]; then
    local during=
    if [ -n "$current" ]; then during=" during step '$current'"; fi
    echo "release: interrupted by $interrupted$during" >&2
  elif [ "$status" -ne 0 ] && [ -n "$current" ]; then
    echo "release: step '$current' failed" >&2
  fi
  exit "$status"
}
# interrupt SIGNAL STATUS: runs once, when bash has seen the signal (for a
# signal to the script alone, once the command in progress has ended; a
# terminal's Ctrl-C and timeout(1) signal the whole process group).
interrupt() {
  [ -z "$interrupted" ] || return 0
  interrupted=$1
  exit "$2"
}
trap cleanup EXIT
trap 'interrupt SIGINT 130' INT
trap 'interrupt SIGTERM 143' TERM
work=$(mktemp -d "${TMPDIR:-/tmp}/release.XXXXXX")

# Paths in the variables are taken from the directory the release was
# started in, before it moves to the repository root.
case ${RELEASE_SIGNING_KEY:-} in
  "" | /*) ;;
  *) RELEASE_SIGNING_KEY=$PWD/$RELEASE_SIGNING_KEY ;;
esac
if [ -n "${RELEASE_TOOL:-}" ]; then
  tool=$(cd "$(dirname "$RELEASE_TOOL")" && pwd)/$(basename "$RELEASE_TOOL")
else
  step "set up" "packages, then the tool alone in tools/image/build-tool"
  "$here/scripts/setup.sh" tool
  "$here/scripts/build.sh" tool
  tool=$here/build-tool/image
fi
cd "$root"
# The time of the set-up ends here: the check of REGISTRY is no step.
finish_step

# REGISTRY and every mirror must be repository references by the tool's own
# grammar, and IMAGE_HTTP_TIMEOUT, when set, a bound the tool takes; all are
# checked before anything is built. No command of the tool only parses them,
# but verify-release takes IMAGE_HTTP_TIMEOUT first, then parses its
# reference, then reads its receipts, and sends no request before it has
# them: with an empty receipts directory it fails on the variable
# ("IMAGE_HTTP_TIMEOUT ..."), on the reference ("parse registry reference:
# ...") or on the first receipt, having sent nothing. Without REGISTRY the
# reference is one of the embedded registry's kind.
# check_settings NAME VALUE [SHOWN]: VALUE, the variable NAME's (shown as
# SHOWN), is a repository.
check_settings() {
  local name=$1 value=$2 shown=${3-$2} empty=$work/registry-check outcome
  mkdir "$empty"
  outcome=$("$tool" verify-release --commit "$(printf '0%.0s' {1..40})" --receipts "$empty" "$value:check" 2>&1 ||
    true)
  rmdir "$empty"
  case $outcome in
    "image: verify release: image: read artifact receipt: "*) ;;
    "image: IMAGE_HTTP_TIMEOUT "*) fail "${outcome#image: }" ;;
    "image: parse registry reference: could not parse reference: $value:check: "*)
      fail "$name \"$shown\" is not a repository reference: ${outcome#"image: parse registry reference: could not parse reference: $value:check: "}" ;;
    "image: parse registry reference: "*)
      fail "$name \"$shown\" is not a repository reference such as ghcr.io/org/plinthcove" ;;
    *) fail "could not check $name \"$shown\" and IMAGE_HTTP_TIMEOUT with image verify-release: $outcome" ;;
  esac
}
check_settings REGISTRY "${REGISTRY:-127.0.0.1:5000/plinthcove}" "${REGISTRY:-}"
read -r -a mirrors <<<"${RELEASE_MIRRORS:-}"
for mirror in "${mirrors[@]}"; do check_settings RELEASE_MIRRORS "$mirror"; done

# The signing key, settled before anything is built: the release's own key;
# without REGISTRY and without a key, a throwaway one made for this run (its
# public half is all that remains of it, in dist/release.pub); with REGISTRY
# and no key, nothing is published unless unsigned publication is asked for.
# The public key is derived now, so that a key that cannot be read (a wrong
# passphrase) stops the release before the build.
signing_key=
if [ -n "${RELEASE_SIGNING_KEY:-}" ]; then
  signing_key=$RELEASE_SIGNING_KEY
  [ -f "$signing_key" ] || fail "RELEASE_SIGNING_KEY \"$signing_key\" is not a file"
elif [ -z "${REGISTRY:-}" ]; then
  signing_key=$work/signing-key.pem
  (umask 077 && openssl genpkey -algorithm ed25519 -out "$signing_key" 2>/dev/null) ||
    fail "could not make a signing key with openssl"
elif [ "${RELEASE_UNSIGNED:-}" != 1 ]; then
  fail "REGISTRY is set but RELEASE_SIGNING_KEY is not: set it to the release's private key (PKCS#8 PEM, chmod 600), or RELEASE_UNSIGNED=1 to publish without signatures"
fi
# The key is checked by the tool itself, as publish-oci will read it (its
# mode, its type, its passphrase), so that a key it would refuse stops the
# release now: publish-oci reads the key before anything else, and with a
# layout that does not exist fails on the layout next, having sent nothing.
check_signing_key() {
  local empty=$work/key-check outcome
  mkdir "$empty"
  outcome=$("$tool" publish-oci --all-platforms --sign-key "$signing_key" --receipts "$empty" \
    "$empty/no-layout" localhost/key-check:v0 2>&1 || true)
  rmdir "$empty"
  case $outcome in
    "image: open OCI layout: "*) ;;
    *) fail "RELEASE_SIGNING_KEY \"$signing_key\" is refused: $outcome" ;;
  esac
}
if [ -n "$signing_key" ]; then
  check_signing_key
  # Without IMAGE_SIGNING_KEY_PASSWORD the passphrase is an empty line on
  # standard input: openssl would otherwise ask for one at a terminal, and
  # the tool would not be given it.
  passin=(-passin stdin)
  if [ -n "${IMAGE_SIGNING_KEY_PASSWORD:-}" ]; then passin=(-passin env:IMAGE_SIGNING_KEY_PASSWORD); fi
  openssl pkey -in "$signing_key" "${passin[@]}" -pubout -out "$work/release.pub" 2>/dev/null <<<"" ||
    fail "could not read the public key of RELEASE_SIGNING_KEY \"$signing_key\" (a wrong IMAGE_SIGNING_KEY_PASSWORD?)"
fi

# The commit the binaries must carry: Git's HEAD, or the CI's outside a
# Git checkout (the rule build-all follows).
if ! commit=$(git -C "$root" rev-parse HEAD 2>/dev/null); then
  commit=$(printf '%s' "${GITHUB_SHA:-}" | tr -d '[:space:]')
fi

# ---------------------------------------------------------------------------
step "build and verify binaries"
build_options=()
if [ "${RELEASE_REQUIRE_CLEAN:-}" = 1 ]; then build_options+=(--require-clean); fi
"$tool" build-all "${build_options[@]}" | tee "$work/build-all.out"
for arch in amd64 arm64; do
  "$tool" verify-artifact --arch "$arch" --commit "$commit" \
    "dist/plinthcove-linux-$arch" "dist/plinthcove-linux-$arch.receipt.json"
done
# The version build-all derived and printed on each line ("<binary>
# linux/<arch> <version>"); it becomes the image tag.
version=$(awk '{ print $3 }' "$work/build-all.out" | sort -u)
if [ "$(printf '%s\n' "$version" | wc -l)" -ne 1 ] || [ -z "$version" ]; then
  fail "build-all printed no single version"
fi
if ! [[ $version =~ ^[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}$ ]]; then
  fail "version $version is not a valid image tag"
fi

# ---------------------------------------------------------------------------
# buildah and skopeo run with their storage and temporary files in $work.
# They also keep a blob-location cache under /var/lib/containers/cache that
# no option moves; where a private mount namespace can be made, they see
# /var/lib read-only and keep that cache in memory instead.
containers=$work/containers
mkdir -p "$containers/tmp"
private_var_lib=0
remount='mount --bind /var/lib /var/lib && mount -o remount,bind,ro /var/lib'
if unshare --mount --propagation private -- sh -c "$remount" 2>/dev/null; then
  private_var_lib=1
fi
contained() {
  if [ "$private_var_lib" = 1 ]; then
    TMPDIR=$containers/tmp BUILDAH_ISOLATION=chroot \
      unshare --mount --propagation private -- sh -c "$remount"' && exec "$@"' contained "$@"
  else
    TMPDIR=$containers/tmp BUILDAH_ISOLATION=chroot "$@"
  fi
}
buildah=(buildah --root "$containers/root" --runroot "$containers/run" --storage-driver vfs)

step package "buildah, linux/amd64 then linux/arm64, into dist/oci"
# In a Git checkout the same commit gives the same image: timestamps from
# the commit, the source from go.mod's module path. (Outside one, neither the
# commit time nor VCS information in the binaries is there.)
epoch=${SOURCE_DATE_EPOCH:-}
if [ -z "$epoch" ] && ! epoch=$(git -C "$root" show -s --format=%ct HEAD 2>/dev/null); then
  epoch=0
fi
source_url=https://$(awk '$1 == "module" { print $2; exit }' go.mod)
# The build context holds the two binaries and nothing else.
mkdir "$work/context"
cp dist/plinthcove-linux-amd64 dist/plinthcove-linux-arm64 "$work/context/"
# One platform after the other, amd64 first: a parallel build lists the
# platforms in the order they finish.
for arch in amd64 arm64; do
  contained "${buildah[@]}" build --quiet --platform "linux/$arch" --timestamp "$epoch" \
    --build-arg "VERSION=$version" --build-arg "REVISION=$commit" --build-arg "SOURCE=$source_url" \
    --manifest plinthcove --file "$here/Containerfile" "$work/context" >/dev/null
done
rm -rf dist/oci
contained "${buildah[@]}" manifest push --quiet --all --format oci plinthcove "oci:dist/oci:$version"

# ---------------------------------------------------------------------------
step "verify index"
# The index that names the platforms: the single image index that
# index.json names (the shape buildah writes), otherwise index.json itself.
hex=$(jq -r '.manifests | if length == 1 and .[0].mediaType == "application/vnd.oci.image.index.v1+json"
  and (.[0].digest | type == "string" and test("^sha256:[0-9a-f]{64}$"))
  then .[0].digest | ltrimstr("sha256:") else empty end' dist/oci/index.json)
index=dist/oci/index.json
if [ -n "$hex" ]; then index=dist/oci/blobs/sha256/$hex; fi
"$tool" verify-index "$index"

# ---------------------------------------------------------------------------
if [ -n "${REGISTRY:-}" ]; then
  repository=$REGISTRY
else
  step "start registry" "docker-registry on 127.0.0.1, storage in a temporary directory"
  registry_start "$work/registry" || fail "docker-registry did not start"
  repository=$registry_host/plinthcove
fi
reference=$repository:$version

# The source repository the statements name: the CI's, else the images'
# source label (release_attestations.h).
if [ -n "${GITHUB_SERVER_URL:-}" ] && [ -n "${GITHUB_REPOSITORY:-}" ]; then
  signed_source=$GITHUB_SERVER_URL/$GITHUB_REPOSITORY
else
  signed_source=$source_url
fi
publish_options=() verify_options=()
if [ -n "$signing_key" ]; then
  cp "$work/release.pub" dist/release.pub
  publish_options=(--sign-key "$signing_key" --receipts dist)
  # The read back requires the release to be the one just signed: this
  # version, from this source.
  verify_options=(--key dist/release.pub --version "$version" --source "$signed_source")
else
  # Unsigned: no public key of an earlier release stays beside this one.
  rm -f dist/release.pub
fi
step publish "$reference${signing_key:+, signed}"
"$tool" publish-oci --all-platforms "${publish_options[@]}" dist/oci "$reference"

# ---------------------------------------------------------------------------
step "read back" "$reference, with image verify-release and skopeo"
# The proof, from the registry, against the receipts in dist/ and the commit,
# and the statements signed by the release's key.
"$tool" verify-release "${verify_options[@]}" --commit "$commit" --receipts dist "$reference"
# And as a consumer does, who has only the public key: the binaries are held
# against the signed provenance, and the commit printed is the one it names.
if [ -n "$signing_key" ]; then
  "$tool" verify-release "${verify_options[@]}" "$reference"
fi

# One check by a client independent of the tool: skopeo reads the tag as
# the bytes of the index that step 3 verified.
#
# skopeo is handed the credential file that `image` read, and looks there
# first: left to itself, it would prefer its containers auth files to
# Docker's configuration, which the tool prefers. It follows the file's
# "auths" and "credHelpers", not "credsStore". Like `image`, it trusts
# SSL_CERT_FILE instead of the system's roots when set.
is_file() { [ -e "$1" ] && [ ! -d "$1" ]; }
# Prints the credential file that `image` reads, or nothing when it reads
# none (registry/registry_credentials.cpp). Empty variables count as unset,
# as they do for the tool.
credential_file() {
  local docker_dir=${DOCKER_CONFIG:-$HOME/.docker}
  if is_file "$HOME/.docker/config.json" || { [ -n "${DOCKER_CONFIG:-}" ] && is_file "$DOCKER_CONFIG/config.json"; }; then
    # 1. Docker's configuration, once $HOME/.docker/config.json or
    #    $DOCKER_CONFIG/config.json exists: the one in DOCKER_CONFIG when
    #    that is set (no credentials when it holds none), else HOME's.
    if is_file "$docker_dir/config.json"; then echo "$docker_dir/config.json"; fi
  elif [ -n "${REGISTRY_AUTH_FILE:-}" ] && is_file "$REGISTRY_AUTH_FILE"; then
    # 2. Else the file REGISTRY_AUTH_FILE names, when it exists.
    echo "$REGISTRY_AUTH_FILE"
  elif is_file "${XDG_RUNTIME_DIR:+$XDG_RUNTIME_DIR/}containers/auth.json"; then
    # 3. Else the containers auth file, when it exists (relative to the
    #    current directory when XDG_RUNTIME_DIR is unset, as the tool takes it).
    echo "${XDG_RUNTIME_DIR:+$XDG_RUNTIME_DIR/}containers/auth.json"
  fi
}
auth_file=$(credential_file)
if [ -z "$auth_file" ]; then
  # The push was anonymous: an empty file, so that skopeo takes no
  # credentials from its containers auth files either.
  echo '{}' >"$work/empty-auth.json"
  auth_file=$work/empty-auth.json
fi
# The registry part of a repository reference, as the tool's grammar splits
# it: the first component when it holds a "." or ":" and a "/" follows it,
# else Docker Hub.
registry_of() {
  local first=${1%%/*}
  if [ "$first" != "$1" ] && [[ $first == *[.:]* ]]; then echo "$first"; else echo index.docker.io; fi
}
# Where the tool may have used plain HTTP, skopeo must be let to as well:
# without TLS verification it falls back to plain HTTP when HTTPS fails.
tls_verify=true
if registry_plain_http_candidate "$(registry_of "$repository")"; then tls_verify=false; fi
contained skopeo inspect --raw --tls-verify="$tls_verify" --authfile "$auth_file" "docker://$reference" \
  >"$work/tag-index.json"
want=$(sha256sum <"$index" | cut -d' ' -f1)
got=$(sha256sum <"$work/tag-index.json" | cut -d' ' -f1)
if [ "$got" != "$want" ]; then
  fail "$reference is sha256:$got, not the verified index sha256:$want"
fi

# ---------------------------------------------------------------------------
copies=()
for mirror in "${mirrors[@]}"; do copies+=("$mirror:$version"); done
if [ -n "${RELEASE_LAYOUT:-}" ]; then copies+=("oci:$RELEASE_LAYOUT:$version"); fi
if [ "${#copies[@]}" -gt 0 ]; then
  step copy "to ${copies[*]}"
  # Signed, the copy proves the release with its key before it commits
  # anything anywhere; each copy is then proved where it landed.
  "$tool" copy-release ${signing_key:+--key dist/release.pub} "$reference" "${copies[@]}"
  for copy in "${copies[@]}"; do
    "$tool" verify-release "${verify_options[@]}" --commit "$commit" --receipts dist "$copy"
  done
fi

finish_step
summary=
for i in "${!names[@]}"; do
  summary+="${summary:+, }${names[$i]} $(seconds "${times[$i]}")"
done
echo "release: released $reference ($summary)"
