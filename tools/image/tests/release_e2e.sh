#!/usr/bin/env bash
# End-to-end test of scripts/release.sh, in a fresh clone of this checkout
# that holds the checkout's current files (committed there, tagged v9.8.7):
#   - the script's copy of the tool's plain-HTTP rule, on a table of
#     registries;
#   - refusals before anything is built: a REGISTRY or a mirror that is no
#     repository reference, REGISTRY without RELEASE_SIGNING_KEY, a signing
#     key that is no file, whose passphrase is wrong or missing, that group
#     and others may read, or of a type the tool does not sign with;
#   - a dirty tree with RELEASE_REQUIRE_CLEAN=1 stops at the first step;
#   - a release to a docker-registry with TLS (a test CA trusted through
#     SSL_CERT_FILE alone) and htpasswd authentication (credentials in a
#     temporary DOCKER_CONFIG), with RELEASE_REQUIRE_CLEAN=1, signed with an
#     encrypted ECDSA P-256 key: the tag holds the layout's platform index,
#     the registry holds the signed SBOM and provenance of each platform and
#     the index's signed statement that publish-oci printed, the read-back
#     step proved both platforms and their signatures with verify-release
#     (with the receipts and with the public key alone), and dist/release.pub
#     is the key's public half;
#   - the same with the credentials in the file REGISTRY_AUTH_FILE names,
#     signed with an Ed25519 key: skopeo reads back with the credential file
#     the tool chose, not with the wrong password of a containers auth file
#     it would prefer itself, and the registry keeps the referrers of both
#     publications;
#   - an independent rebuild of that release from a second clone, which
#     attaches a verification summary signed by the rebuilder's key, and a
#     consumer's proof that requires it (--rebuilt-by);
#   - an unsigned release (RELEASE_UNSIGNED=1) to a plain-HTTP
#     docker-registry on 127.0.0.1 given as REGISTRY: the tool and skopeo
#     both reach it, nothing is signed and dist/ holds no public key;
#   - a release to the embedded default registry with HOME unset, as the
#     README runs it, copied to a mirror in the plain-HTTP registry and into
#     an OCI layout (RELEASE_MIRRORS, RELEASE_LAYOUT), each copy proved where
#     it landed and the layout again offline: signed with a throwaway Ed25519
#     key whose public half
#     is dist/release.pub and whose private half is left nowhere; it leaves
#     no registry process and no temporary directory behind, and this
#     second packaging of the commit gives a byte-identical OCI layout;
#   - SIGTERM during the publish step, to the script alone and to its whole
#     process group: the run says which step was interrupted, exits with 143
#     and leaves no registry process and no temporary directory behind;
#   - the README's way without root (as the user nobody when the test runs
#     as root), in a clone that user owns: buildah works in a user namespace
#     of its own and leaves directories that only it can empty; the release
#     succeeds, removes all of its temporary directory, and packages the
#     commit byte for byte as root did.
#   tests/release_e2e.sh <image-binary>   (default: $RELEASE_TOOL)
# The tool is given, so the releases skip set-up and build. Registries listen
# on 127.0.0.1 only; every release is bounded by a timeout.
set -euo pipefail
checkout=$(cd "$(dirname "$0")/../../.." && pwd)
# shellcheck source-path=SCRIPTDIR source=../scripts/lib/registry.sh
. "$(dirname "$0")/../scripts/lib/registry.sh"
tool=${1:-${RELEASE_TOOL:-}}
[ -x "$tool" ] || { echo "usage: release_e2e.sh <image-binary>" >&2; exit 2; }
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")

work=$(mktemp -d "${TMPDIR:-/tmp}/release-e2e.XXXXXX")
unprivileged=
cleanup() {
  registry_stop
  rm -rf "$work" ${unprivileged:+"$unprivileged"}
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "release_e2e: FAIL: $*" >&2
  exit 1
}
# expect_line FILE LINE: FILE holds LINE as a whole line.
expect_line() {
  grep -qxF -- "$2" "$1" || { cat "$1" >&2; fail "no line \"$2\""; }
}
digest_of() { echo "sha256:$(sha256sum <"$1" | cut -d' ' -f1)"; }

# ---------------------------------------------------------------------------
# The repository: a clone of the checkout, with the checkout's uncommitted
# and untracked (not ignored) files brought over and committed.
repo=$work/repo
# Git, with an identity for the commits and the tag this test makes.
git() { command git -c user.name=release-e2e -c user.email=release-e2e@example.invalid "$@"; }
git clone -q --no-hardlinks "$checkout" "$repo"
export GIT_OPTIONAL_LOCKS=0
{
  git -C "$checkout" diff --name-only -z HEAD
  git -C "$checkout" ls-files --others --exclude-standard -z
} | while IFS= read -r -d '' path; do
  if [ -e "$checkout/$path" ]; then
    mkdir -p "$(dirname "$repo/$path")"
    cp -p "$checkout/$path" "$repo/$path"
  else
    rm -f "$repo/$path"
  fi
done
if [ -n "$(git -C "$repo" status --porcelain)" ]; then
  git -C "$repo" add -A
  git -C "$repo" commit -q -m "Working tree under test"
fi
git -C "$repo" tag v9.8.7
commit=$(git -C "$repo" rev-parse HEAD)
# What a signed release says of itself outside CI: the images' source label,
# from go.mod's module path, and the local builder.
source_url=https://$(awk '$1 == "module" { print $2; exit }' "$repo/go.mod")
local_builder=https://example.com/plinthcove/release/builder/local

# run_release [-u VAR]... [VAR=VALUE]...: becomes the release script in the
# clone, under timeout(1), which leads the release's own process group; in
# this environment without the release's own variables, changed as given
# (RELEASE_TOOL is the tool under test unless given); as another user when
# run_as holds the command that makes it so.
run_as=()
run_release() {
  export RELEASE_TOOL=$tool
  cd "$repo" && exec env -u REGISTRY -u RELEASE_REQUIRE_CLEAN -u RELEASE_SIGNING_KEY -u RELEASE_UNSIGNED \
    -u IMAGE_SIGNING_KEY_PASSWORD -u DOCKER_CONFIG -u REGISTRY_AUTH_FILE -u SSL_CERT_FILE -u SSL_CERT_DIR -u SOURCE_DATE_EPOCH -u GITHUB_SHA -u GITHUB_REF_TYPE \
    -u GITHUB_REF_NAME -u GITHUB_REF -u GITHUB_SERVER_URL -u GITHUB_REPOSITORY -u GITHUB_WORKFLOW_REF \
    -u GITHUB_RUN_ID -u GITHUB_RUN_ATTEMPT "$@" "${run_as[@]}" timeout -k 10 300 bash tools/image/scripts/release.sh
}
report_release() { echo "release_e2e: $1: status $status; $(tail -n 1 "$work/$1.out")"; }
# release NAME [-u VAR]... [VAR=VALUE]...: runs the release script (as
# run_release); its output goes to $work/NAME.out and .err, its status to
# $status.
release() {
  local name=$1
  shift
  status=0
  (run_release "$@") >"$work/$name.out" 2>"$work/$name.err" || status=$?
  report_release "$name"
}
# platform_index LAYOUT: prints the path of the layout's platform index, the
# one image index that index.json names.
platform_index() {
  local hex
  hex=$(jq -r '.manifests | if length == 1 then .[0].digest else empty end
    | select(test("^sha256:[0-9a-f]{64}$")) | ltrimstr("sha256:")' "$1/index.json")
  [ -n "$hex" ] || fail "index.json names no single index: $(cat "$1/index.json")"
  echo "$1/blobs/sha256/$hex"
}
# platforms INDEX: prints "linux/<arch> <digest>" for each platform of
# INDEX, in its order (two of them).
platforms() {
  local lines
  lines=$(jq -r '.manifests[] | select(.platform.os == "linux") | "linux/\(.platform.architecture) \(.digest)"' "$1")
  [ "$(grep -c . <<<"$lines")" = 2 ] || fail "the layout's index: $(cat "$1")"
  echo "$lines"
}
# publication OUT: the lines publish-oci printed in OUT.
publication() { sed -n '/^release: publish (/,/^release: read back (/{/^release: /!p}' "$1"; }
# expect_publication OUT REFERENCE INDEX signed|unsigned: publish-oci
# printed each platform's manifest, in the index's order; when signed, then
# the SBOM and the provenance pushed for each platform and the index's
# signature (any digests, compared with the registry's by
# expect_referrers); then the index.
expect_publication() {
  local want arch digest
  want=$(while read -r arch digest; do echo "$2 $arch $digest"; done < <(platforms "$3"))
  if [ "$4" = signed ]; then
    while read -r arch digest; do
      want+=$'\n'"$2 $arch sbom <digest>"$'\n'"$2 $arch provenance <digest>"
    done < <(platforms "$3")
    want+=$'\n'"$2 index signature <digest>"
  fi
  want+=$'\n'"$2 index $(digest_of "$3")"
  [ "$(publication "$1" | sed -E 's/ (sbom|provenance|signature) sha256:[0-9a-f]{64}$/ \1 <digest>/')" = "$want" ] ||
    { cat "$1" >&2; fail "publish-oci did not print: $want"; }
}
# expect_proof OUT REFERENCE INDEX signed|unsigned: the read-back step in
# OUT proved REFERENCE with verify-release: one line per platform of INDEX,
# in its order, then one for INDEX itself; when signed, each followed by the
# line of its signed statements, then the line that names the release (the
# tag's version, the module's source URL, the tag's ref, the commit, the
# local builder), and all of it twice (with the receipts and the commit,
# then with the public key alone).
expect_proof() {
  local want arch digest
  want=$(while read -r arch digest; do
    echo "verified $2 $arch $digest at $commit"
    if [ "$4" = signed ]; then echo "signed $2 $arch sbom provenance"; fi
  done < <(platforms "$3"))
  want+=$'\n'"verified $2 index $(digest_of "$3")"
  if [ "$4" = signed ]; then
    want+=$'\n'"signed $2 index"
    want+=$'\n'"release $2 ${2##*:} from $source_url refs/tags/${2##*:} at $commit built by $local_builder"
    want+=$'\n'"$want"
  fi
  [ "$(sed -n '/^release: read back /,/^release: copy /p' "$1" | grep -e '^verified ' -e '^signed ' -e '^release [^:]')" = "$want" ] ||
    { cat "$1" >&2; fail "verify-release did not print: $want"; }
}
read_back() { echo "release: read back ($1, with image verify-release and skopeo)"; }
# expect_release NAME REFERENCE signed|unsigned [PUBLIC-KEY]: the release
# NAME succeeded and published REFERENCE from the layout in dist/oci, as
# publish-oci and verify-release printed it; when signed, dist/release.pub
# holds the public key (PUBLIC-KEY's bytes, when given), else it is absent.
expect_release() {
  local out=$work/$1.out index public=$repo/dist/release.pub signed=
  [ "$status" = 0 ] || { cat "$out" "$work/$1.err" >&2; fail "$1 release: status $status"; }
  if [ "$3" = signed ]; then signed=", signed"; fi
  expect_line "$out" "release: publish ($2$signed)"
  expect_line "$out" "$(read_back "$2")"
  index=$(platform_index "$repo/dist/oci")
  expect_publication "$out" "$2" "$index" "$3"
  expect_proof "$out" "$2" "$index" "$3"
  grep -q "^release: released $2 (" "$out" || fail "$1: no final line: $(tail -n 1 "$out")"
  if [ "$3" = unsigned ]; then
    [ ! -e "$public" ] || fail "$1: an unsigned release left dist/release.pub"
  elif [ ! -f "$public" ]; then
    fail "$1: no dist/release.pub"
  elif [ -n "${4:-}" ] && ! cmp -s "$public" "$4"; then
    fail "$1: dist/release.pub is not the public key of the signing key: $(cat "$public")"
  fi
}
# The registry under test, asked directly: registry_curl (curl with the
# options it needs) and registry_scheme (https or http).
registry_curl=() registry_scheme=
# registry_manifest REFERENCE FILE: fetches REFERENCE (<host>/<name>:<tag>)
# as an OCI index into FILE; prints the status and the Docker-Content-Digest.
registry_manifest() {
  local path=${1#*/}
  "${registry_curl[@]}" -sS --noproxy '*' -o "$2" -w '%{http_code} %header{docker-content-digest}' \
    -H 'Accept: application/vnd.oci.image.index.v1+json' \
    "$registry_scheme://${1%%/*}/v2/${path%:*}/manifests/${path##*:}"
}
# expect_referrers REFERENCE INDEX OUT...: the registry holds, for each
# platform manifest of INDEX and for INDEX itself, the referrers that the
# publications in OUT... printed, and no others: the fallback tag
# sha256-<hex> of each subject is absent (no referrers) or an index of
# sigstore bundles, each with the predicate type of its kind.
expect_referrers() {
  local want got subject digest answer
  want=$(for out in "${@:3}"; do publication "$out"; done | { grep -E ' (sbom|provenance|signature) ' || true; } | sort)
  got=$({ platforms "$2"; echo "index $(digest_of "$2")"; } | while read -r subject digest; do
    answer=$(registry_manifest "${1%:*}:sha256-${digest#sha256:}" "$work/referrers.json")
    case ${answer%% *} in
      200) ;;
      404) continue ;; # no referrers
      *) echo "registry answers \"$answer\" for the referrers of $subject"; continue ;;
    esac
    jq -r --arg prefix "$1 $subject" '{"https://cyclonedx.org/bom": "sbom",
        "https://slsa.dev/provenance/v1": "provenance",
        "https://example.com/plinthcove/release/index/v2": "signature"} as $kinds
      | .manifests[]
      | if .artifactType == "application/vnd.dev.sigstore.bundle.v0.3+json"
        then "\($prefix) \($kinds[.annotations["dev.sigstore.bundle.predicateType"] // ""] // "unknown") \(.digest)"
        else "\($prefix) not a sigstore bundle: \(tojson)" end' "$work/referrers.json"
  done | sort)
  [ "$got" = "$want" ] || fail "the registry holds the referrers
$got
not those published:
$want"
}
# expect_refusal NAME MESSAGE [-u VAR]... [VAR=VALUE]...: the release NAME
# (run as run_release) stops before anything is built, with status 1,
# nothing on standard output and MESSAGE on standard error.
expect_refusal() {
  local name=$1 message=$2
  shift 2
  release "$name" "$@"
  [ "$status" = 1 ] || fail "$name: status $status, want 1"
  [ ! -s "$work/$name.out" ] || fail "$name printed: $(cat "$work/$name.out")"
  [ "$(cat "$work/$name.err")" = "$message" ] || fail "$name reported: $(cat "$work/$name.err")"
  [ ! -e "$repo/dist" ] || fail "$name: dist/ was written"
}

# ---------------------------------------------------------------------------
# The script's copy of the tool's plain-HTTP rule, on the cases of the tool's
# own test (tests/registry_reference_test.cpp) and a few more.
while read -r registry want; do
  got=false
  if registry_plain_http_candidate "$registry"; then got=true; fi
  [ "$got" = "$want" ] || fail "registry_plain_http_candidate $registry: $got, want $want"
done <<'CASES'
192.168.1.10:5000 true
10.0.0.1 true
10.255.255.255:5000 true
172.16.0.1 true
172.31.255.255:1 true
10.1.2.3:x true
localhost:5000 true
127.0.0.1:5000 true
127.0.0.10:5000 true
registry.127.0.0.1.example true
[::1]:5000 true
[fd00::1]:5000 true
registry.local true
registry.local:5000 true
registry.local:12345 true
registry.localhost true
registry.localhost:8080 true
172.32.0.1:5000 false
172.15.0.1 false
192.169.0.1 false
010.0.0.1 false
10.0.0 false
10.0.0.1.2 false
10.0.0.256 false
[fd00::2]:5000 false
localhost false
localhost.example:5000 false
registry.local:123456 false
registry.local: false
registry.LOCAL false
index.docker.io false
ghcr.io false
CASES

# ---------------------------------------------------------------------------
# A REGISTRY that is no repository reference (upper case, a scheme, an empty
# component, a registry without a repository, a tag, a digest): refused
# before anything is built, naming REGISTRY and what is wrong with it.
case_number=0
paths=', which a repository path may not (lower-case letters, digits, "_", "-", "." and "/")'
while IFS='|' read -r bad reason; do
  case_number=$((case_number + 1))
  expect_refusal "bad-registry-$case_number" \
    "release: REGISTRY \"$bad\" is not a repository reference: ${reason/<paths>/$paths}" REGISTRY="$bad"
done <<'CASES'
ghcr.io/Team/plinthcove|its repository path has upper case ("Team"): repository paths are lower case
https://ghcr.io/team/plinthcove|it names a scheme ("https://"): name the registry host alone
ghcr.io/team//plinthcove|its repository path has an empty component
127.0.0.1:5000|its repository path holds ":"<paths>
ghcr.io/team/plinthcove:v1|its repository path holds ":"<paths>
ghcr.io/team/plinthcove@sha256:0000000000000000000000000000000000000000000000000000000000000000|its digest "sha256:0000000000000000000000000000000000000000000000000000000000000000:check" is not sha256:<64 lower-case hex digits>
CASES

# An IMAGE_HTTP_TIMEOUT that is no bound: refused before anything is built,
# in the tool's words, with or without REGISTRY.
expect_refusal bad-http-timeout \
  'release: IMAGE_HTTP_TIMEOUT "soon" is not a number of seconds from 0.001 to 86400' IMAGE_HTTP_TIMEOUT=soon
expect_refusal bad-http-timeout-registry \
  'release: IMAGE_HTTP_TIMEOUT "0" is not a number of seconds from 0.001 to 86400' IMAGE_HTTP_TIMEOUT=0 \
  REGISTRY=registry.example/team/plinthcove

# ---------------------------------------------------------------------------
# The release's signing keys, outside the repository and readable by their
# owner only: an ECDSA P-256 key encrypted with a passphrase and an Ed25519
# key, each beside its public half as openssl writes it.
keys=$work/keys
mkdir "$keys"
key_password='key secret'
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes-256-cbc -pass "pass:$key_password" \
  -out "$keys/p256.pem" 2>/dev/null
openssl genpkey -algorithm ed25519 -out "$keys/ed25519.pem" 2>/dev/null
chmod 600 "$keys/p256.pem" "$keys/ed25519.pem"
openssl pkey -in "$keys/p256.pem" -passin "pass:$key_password" -pubout -out "$keys/p256.pub"
openssl pkey -in "$keys/ed25519.pem" -pubout -out "$keys/ed25519.pub"

# Refused before anything is built: REGISTRY without a signing key (only
# RELEASE_UNSIGNED=1 publishes unsigned), a key that is no file, and an
# encrypted key whose passphrase is wrong or missing.
unsigned_refusal="release: REGISTRY is set but RELEASE_SIGNING_KEY is not: set it to the release's private key (PKCS#8 PEM, chmod 600), or RELEASE_UNSIGNED=1 to publish without signatures"
refused_key="release: RELEASE_SIGNING_KEY \"$keys/p256.pem\" is refused: image: signing key $keys/p256.pem:"
wrong_password="$refused_key the passphrase in IMAGE_SIGNING_KEY_PASSWORD does not decrypt the key"
no_password="$refused_key the key is encrypted: set IMAGE_SIGNING_KEY_PASSWORD to its passphrase"
expect_refusal bad-mirror \
  "release: RELEASE_MIRRORS \"127.0.0.1:5000\" is not a repository reference: its repository path holds \":\", which a repository path may not (lower-case letters, digits, \"_\", \"-\", \".\" and \"/\")" \
  RELEASE_MIRRORS="registry.example/mirror/plinthcove 127.0.0.1:5000"
expect_refusal no-key "$unsigned_refusal" REGISTRY=registry.example/team/plinthcove
expect_refusal no-key-unsigned-0 "$unsigned_refusal" REGISTRY=registry.example/team/plinthcove RELEASE_UNSIGNED=0
expect_refusal key-directory "release: RELEASE_SIGNING_KEY \"$keys\" is not a file" \
  REGISTRY=registry.example/team/plinthcove RELEASE_SIGNING_KEY="$keys"
expect_refusal wrong-password "$wrong_password" REGISTRY=registry.example/team/plinthcove \
  RELEASE_SIGNING_KEY="$keys/p256.pem" IMAGE_SIGNING_KEY_PASSWORD=wrong
# Keys the tool would refuse at the publish step are refused now: one that
# group and others may read, and one of a type it does not sign with.
cp -p "$keys/ed25519.pem" "$keys/readable.pem"
chmod 644 "$keys/readable.pem"
expect_refusal readable-key "release: RELEASE_SIGNING_KEY \"$keys/readable.pem\" is refused: image: signing key $keys/readable.pem has mode 0644: it must not be accessible by group or others (chmod 600 $keys/readable.pem)" \
  REGISTRY=registry.example/team/plinthcove RELEASE_SIGNING_KEY="$keys/readable.pem"
# A relative RELEASE_SIGNING_KEY names a file from where the release starts,
# as RELEASE_TOOL does, not from the repository root.
status=0
(cd "$work" && env -u REGISTRY -u RELEASE_SIGNING_KEY -u IMAGE_SIGNING_KEY_PASSWORD RELEASE_TOOL="$tool" \
  REGISTRY=registry.example/team/plinthcove RELEASE_SIGNING_KEY="keys/readable.pem" \
  timeout -k 10 60 bash "$repo/tools/image/scripts/release.sh") >"$work/relative-key.out" 2>"$work/relative-key.err" ||
  status=$?
[ "$status" = 1 ] || fail "relative-key: status $status, want 1"
[ "$(cat "$work/relative-key.err")" = "release: RELEASE_SIGNING_KEY \"$keys/readable.pem\" is refused: image: signing key $keys/readable.pem has mode 0644: it must not be accessible by group or others (chmod 600 $keys/readable.pem)" ] ||
  fail "relative-key reported: $(cat "$work/relative-key.err")"
(umask 077 && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$keys/rsa.pem" 2>/dev/null)
expect_refusal rsa-key "release: RELEASE_SIGNING_KEY \"$keys/rsa.pem\" is refused: image: signing key $keys/rsa.pem: key type RSA is not supported: use ECDSA P-256 or Ed25519" \
  REGISTRY=registry.example/team/plinthcove RELEASE_SIGNING_KEY="$keys/rsa.pem"
# Without its passphrase, at a terminal (script(1) gives the release one): no
# passphrase is asked for, which the tool would not be given at the publish
# step; the release stops at once.
status=0
timeout -k 5 30 script -qec "$(printf '%q ' cd "$repo") && $(printf '%q ' env -u IMAGE_SIGNING_KEY_PASSWORD \
  -u REGISTRY RELEASE_TOOL="$tool" RELEASE_SIGNING_KEY="$keys/p256.pem" bash tools/image/scripts/release.sh) \
  2>$(printf '%q' "$work/no-password.err")" /dev/null </dev/null >"$work/no-password.tty" || status=$?
[ "$status" = 1 ] || { cat "$work/no-password.tty" >&2; fail "no-password: status $status, want 1"; }
[ ! -s "$work/no-password.tty" ] || fail "no-password printed at the terminal: $(cat "$work/no-password.tty")"
[ "$(cat "$work/no-password.err")" = "$no_password" ] || fail "no-password reported: $(cat "$work/no-password.err")"
[ ! -e "$repo/dist" ] || fail "no-password: dist/ was written"

# ---------------------------------------------------------------------------
# A dirty tree with RELEASE_REQUIRE_CLEAN=1: refused before anything is built.
touch "$repo/untracked"
release dirty RELEASE_REQUIRE_CLEAN=1
rm "$repo/untracked"
[ "$status" = 1 ] || fail "dirty release: status $status, want 1"
[ "$(cat "$work/dirty.out")" = "release: build and verify binaries" ] || fail "dirty release printed: $(cat "$work/dirty.out")"
[ "$(cat "$work/dirty.err")" = "image: publication requires a clean source revision; derived version ends in .dirty
release: step 'build and verify binaries' failed" ] || fail "dirty release reported: $(cat "$work/dirty.err")"
[ ! -e "$repo/dist" ] || fail "dirty release wrote dist/"

# ---------------------------------------------------------------------------
# A registry with TLS and htpasswd authentication, on a port of its choosing.
secure=$work/secure-registry
mkdir -p "$secure/storage"
printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=digitalSignature,keyEncipherment" \
  "extendedKeyUsage=serverAuth" "subjectAltName=IP:127.0.0.1" >"$secure/server.ext"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$secure/ca.key" \
  -out "$secure/ca.crt" -days 2 -subj "/CN=release test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$secure/server.key" \
  -out "$secure/server.csr" -subj "/CN=127.0.0.1" 2>/dev/null
openssl x509 -req -in "$secure/server.csr" -CA "$secure/ca.crt" -CAkey "$secure/ca.key" \
  -CAcreateserial -out "$secure/server.crt" -days 2 -extfile "$secure/server.ext" 2>/dev/null
htpasswd -Bbn releaser 'release secret' >"$secure/htpasswd"
registry_start "$secure" --tls "$secure/server.crt" "$secure/server.key" --htpasswd "$secure/htpasswd" ||
  fail "the TLS registry did not start"
host=$registry_host
registry_curl=(curl --cacert "$secure/ca.crt" -u 'releaser:release secret')
registry_scheme=https

mkdir "$work/docker"
printf '{"auths":{"%s":{"auth":"%s"}}}\n' "$host" "$(printf '%s' 'releaser:release secret' | base64 -w0)" \
  >"$work/docker/config.json"
# The containers auth file, with a wrong password: skopeo prefers it to
# Docker's configuration when left to itself, the tool does not.
mkdir -p "$work/xdg/containers"
printf '{"auths":{"%s":{"auth":"%s"}}}\n' "$host" "$(printf '%s' 'releaser:wrong' | base64 -w0)" \
  >"$work/xdg/containers/auth.json"

# Signed with the encrypted P-256 key.
reference=$host/team/plinthcove:v9.8.7
release secure RELEASE_REQUIRE_CLEAN=1 REGISTRY="$host/team/plinthcove" \
  SSL_CERT_FILE="$secure/ca.crt" DOCKER_CONFIG="$work/docker" XDG_RUNTIME_DIR="$work/xdg" \
  RELEASE_SIGNING_KEY="$keys/p256.pem" IMAGE_SIGNING_KEY_PASSWORD="$key_password"
expect_release secure "$reference" signed "$keys/p256.pub"
out=$work/secure.out
for line in "release: build and verify binaries" \
  "plinthcove-linux-amd64 linux/amd64 v9.8.7" "plinthcove-linux-arm64 linux/arm64 v9.8.7" \
  "verified dist/plinthcove-linux-amd64 linux/amd64 at $commit" \
  "verified dist/plinthcove-linux-arm64 linux/arm64 at $commit" \
  "release: package (buildah, linux/amd64 then linux/arm64, into dist/oci)" \
  "release: verify index" "OCI index contains linux/amd64 and linux/arm64"; do
  expect_line "$out" "$line"
done
if grep -q "start registry" "$out"; then fail "an embedded registry was started beside REGISTRY"; fi

layout_index=$(platform_index "$repo/dist/oci")
# The registry, asked with its credentials, holds that index under the tag,
# and the referrers publish-oci printed.
answer=$(registry_manifest "$reference" /dev/null)
[ "$answer" = "200 $(digest_of "$layout_index")" ] || fail "registry answers \"$answer\" for the tag"
expect_referrers "$reference" "$layout_index" "$out"
cp -a "$repo/dist/oci" "$work/first-layout"

# The credentials in the file REGISTRY_AUTH_FILE names, and no Docker
# configuration (HOME an empty directory; the Go caches stay where they
# are): the tool reads that file, and skopeo must be handed it. Signed with
# the Ed25519 key, into another repository: the tag that holds the index
# already would be left as it is, with the signatures of the first key.
mkdir "$work/empty-home"
cp "$work/docker/config.json" "$work/registry-auth.json"
reference=$host/team/plinthcove-ed25519:v9.8.7
release auth-file RELEASE_REQUIRE_CLEAN=1 REGISTRY="$host/team/plinthcove-ed25519" SSL_CERT_FILE="$secure/ca.crt" \
  REGISTRY_AUTH_FILE="$work/registry-auth.json" XDG_RUNTIME_DIR="$work/xdg" HOME="$work/empty-home" \
  GOCACHE="$(go env GOCACHE)" GOPATH="$(go env GOPATH)" RELEASE_SIGNING_KEY="$keys/ed25519.pem"
expect_release auth-file "$reference" signed "$keys/ed25519.pub"
expect_referrers "$reference" "$(platform_index "$repo/dist/oci")" "$work/auth-file.out"

# An independent rebuilder, in a second clone at another path: it proves the
# release, rebuilds both binaries at its commit, finds them identical and
# attaches a verification summary signed with a key of its own; a consumer
# then requires that rebuilder's word with --rebuilt-by.
openssl genpkey -algorithm ed25519 -out "$keys/rebuilder.pem" 2>/dev/null
chmod 600 "$keys/rebuilder.pem"
openssl pkey -in "$keys/rebuilder.pem" -pubout -out "$keys/rebuilder.pub"
rebuilder_hint=$(openssl pkey -pubin -in "$keys/rebuilder.pub" -outform DER | sha256sum | cut -d' ' -f1)
git clone -q "$repo" "$work/rebuilder"
rebuild_env=(env -u GITHUB_SHA -u GITHUB_REF_TYPE -u GITHUB_REF_NAME SSL_CERT_FILE="$secure/ca.crt"
  DOCKER_CONFIG="$work/docker" XDG_RUNTIME_DIR="$work/xdg")
(cd "$work/rebuilder" && "${rebuild_env[@]}" timeout -k 10 300 "$tool" verify-release --key "$keys/ed25519.pub" \
  --version v9.8.7 --rebuild --attest-key "$keys/rebuilder.pem" "$reference") >"$work/rebuild.out" 2>"$work/rebuild.err" ||
  { cat "$work/rebuild.out" "$work/rebuild.err" >&2; fail "the rebuild failed"; }
for arch in amd64 arm64; do
  expect_line "$work/rebuild.out" \
    "reproduced $reference linux/$arch sha256:$(sha256sum <"$repo/dist/plinthcove-linux-$arch" | cut -d' ' -f1) from $commit with $(go env GOVERSION)"
done
(cd "$work" && "${rebuild_env[@]}" timeout -k 10 120 "$tool" verify-release --key "$keys/ed25519.pub" \
  --rebuilt-by "$keys/rebuilder.pub" "$reference") >"$work/rebuilt-by.out" 2>"$work/rebuilt-by.err" ||
  { cat "$work/rebuilt-by.out" "$work/rebuilt-by.err" >&2; fail "the proof with the rebuilder's key failed"; }
expect_line "$work/rebuilt-by.out" "reproduced $reference index attested by $rebuilder_hint"

# ---------------------------------------------------------------------------
# A registry over plain HTTP on 127.0.0.1 (in place of the TLS one), given
# as REGISTRY: the tool tries plain HTTP beside HTTPS for it, and skopeo
# must be let to as well.
registry_start "$work/plain-registry" || fail "the plain-HTTP registry did not start"
host=$registry_host
registry_curl=(curl)
registry_scheme=http
reference=$host/team/plinthcove:v9.8.7

# Unsigned, as asked for: nothing is signed, and dist/ holds no public key
# (none of an earlier release either).
release plain REGISTRY="$host/team/plinthcove" RELEASE_UNSIGNED=1
expect_release plain "$reference" unsigned
out=$work/plain.out
if grep -q "start registry" "$out"; then fail "an embedded registry was started beside REGISTRY"; fi
layout_index=$(platform_index "$repo/dist/oci")
answer=$(registry_manifest "$reference" /dev/null)
[ "$answer" = "200 $(digest_of "$layout_index")" ] || fail "registry answers \"$answer\" for the tag"
expect_referrers "$reference" "$layout_index" "$out"
plain_host=$host

# ---------------------------------------------------------------------------
# The README's way: no REGISTRY (the embedded registry), HOME unset: signed
# with a throwaway Ed25519 key.
# With the plain-HTTP registry as a mirror and a layout for an air-gapped
# site: both copies are proved where they landed.
mkdir "$work/tmp"
mirror=$plain_host/mirror/plinthcove
release embedded -u HOME TMPDIR="$work/tmp" RELEASE_MIRRORS="$mirror" RELEASE_LAYOUT="$work/airgap"
out=$work/embedded.out
expect_line "$out" "release: start registry (docker-registry on 127.0.0.1, storage in a temporary directory)"
embedded=$(sed -n 's/^release: publish (\(127\.0\.0\.1:[0-9]*\/plinthcove:v9\.8\.7\), signed)$/\1/p' "$out")
[ -n "$embedded" ] || { cat "$out" "$work/embedded.err" >&2; fail "no signed publish line for the embedded registry"; }
expect_release embedded "$embedded" signed
# dist/release.pub is an Ed25519 public key: its DER form is the
# SubjectPublicKeyInfo of OID 1.3.101.112 and 32 bytes of key.
spki=$(openssl pkey -pubin -in "$repo/dist/release.pub" -outform DER | od -An -v -tx1 | tr -d ' \n')
[[ $spki =~ ^302a300506032b6570032100[0-9a-f]{64}$ ]] ||
  fail "dist/release.pub is no Ed25519 public key: $(cat "$repo/dist/release.pub")"
# The copies: copy-release printed one line for each, after every tag
# moved, and verify-release proved each with the read back's policy.
embedded_index=$(digest_of "$(platform_index "$repo/dist/oci")")
for copy in "$mirror:v9.8.7" "oci:$work/airgap:v9.8.7"; do
  expect_line "$out" "copied $embedded to $copy index $embedded_index (5 referrers)"
  expect_line "$out" "signed $copy index"
  expect_line "$out" "release $copy v9.8.7 from $source_url refs/tags/v9.8.7 at $commit built by $local_builder (signed for ${embedded%:*})"
done
answer=$(registry_manifest "$mirror:v9.8.7" /dev/null)
[ "$answer" = "200 $embedded_index" ] || fail "the mirror answers \"$answer\" for the tag"
registry_stop
# The air-gapped site's check, with no registry running at all.
"$tool" verify-release --key "$repo/dist/release.pub" --version v9.8.7 "oci:$work/airgap:v9.8.7" >"$work/airgap.out" ||
  fail "the layout copy does not verify offline"
expect_line "$work/airgap.out" "signed oci:$work/airgap:v9.8.7 index"

# Its private half is left nowhere in the repository: no file that Git
# does not hold as committed (dist/ and anything else ignored or untracked)
# contains a private key.
[ -z "$(git -C "$repo" diff --name-only HEAD)" ] || fail "the release changed files: $(git -C "$repo" diff --name-only HEAD)"
if git -C "$repo" ls-files -z --others | (cd "$repo" && xargs -0 -r grep -l -- "PRIVATE KEY"); then
  fail "a private key is left in the repository"
fi
# Nothing of the run is left: no temporary directory, no registry serving it.
[ -z "$(ls -A "$work/tmp")" ] || fail "left behind: $(ls -A "$work/tmp")"
if pgrep -f -- "$work/tmp/" >/dev/null; then fail "a process of the release still runs"; fi

# Packaging the same commit twice gives the same layout, byte for byte.
diff -r "$work/first-layout" "$repo/dist/oci" >/dev/null || fail "the second packaging differs from the first"

# ---------------------------------------------------------------------------
# SIGTERM during the publish step, with the embedded registry running. The
# tool's publish-oci is held until the signal is sent: it waits (at most
# 60 s) for $held/go after writing $held/started. Sent to the script alone,
# the signal takes effect once the step's command has ended (the script
# then stops the registry itself); sent to the release's process group, as
# timeout(1) and a terminal send it, at once.
held=$work/held
mkdir "$held"
cat >"$held/image" <<HELD
#!/usr/bin/env bash
# The publication of the layout, not the signing key's check before the build.
if [ "\$1" = publish-oci ] && [[ " \$* " == *" dist/oci "* ]]; then
  : >"$held/started"
  for _ in \$(seq 1 600); do [ -e "$held/go" ] && break; sleep 0.1; done
fi
exec "$tool" "\$@"
HELD
chmod +x "$held/image"
for target in script group; do
  name=interrupted-$target
  rm -f "$held/started" "$held/go"
  mkdir "$work/tmp-$target"
  (run_release TMPDIR="$work/tmp-$target" RELEASE_TOOL="$held/image") >"$work/$name.out" 2>"$work/$name.err" &
  leader=$!
  for _ in $(seq 1 1200); do
    if [ -e "$held/started" ] || ! kill -0 "$leader" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if [ ! -e "$held/started" ]; then
    kill -KILL -- "-$leader" 2>/dev/null || true
    wait "$leader" || true
    cat "$work/$name.out" "$work/$name.err" >&2
    fail "$name: publish-oci was not reached"
  fi
  if [ "$target" = script ]; then
    kill -TERM "$(pgrep -P "$leader" -x bash)"
  else
    kill -TERM -- "-$leader"
  fi
  : >"$held/go"
  status=0
  wait "$leader" || status=$?
  report_release "$name"
  [ "$status" = 143 ] || { cat "$work/$name.out" "$work/$name.err" >&2; fail "$name: status $status, want 143"; }
  out=$work/$name.out
  grep -qx 'release: publish (127\.0\.0\.1:[0-9]*/plinthcove:v9\.8\.7, signed)' "$out" ||
    { cat "$out" >&2; fail "$name: no publish step"; }
  if grep -q '^release: read back ' "$out"; then fail "$name: the release went on after the signal"; fi
  # Signalled with the script, the held tool dies of SIGTERM, and bash
  # reports that first ("Terminated"); no step is reported failed.
  report=$work/$name.err
  if [ "$target" = group ]; then report=$work/$name.last-err; tail -n 1 "$work/$name.err" >"$report"; fi
  [ "$(cat "$report")" = "release: interrupted by SIGTERM during step 'publish'" ] ||
    { cat "$work/$name.err" >&2; fail "$name: no report of the interruption"; }
  if grep -q "failed" "$work/$name.err"; then cat "$work/$name.err" >&2; fail "$name: a step was reported failed"; fi
  [ -z "$(ls -A "$work/tmp-$target")" ] || fail "$name: left behind: $(ls -A "$work/tmp-$target")"
  if pgrep -f -- "$work/tmp-$target/" >/dev/null; then fail "$name: a process of the release still runs"; fi
done

# ---------------------------------------------------------------------------
# Without root: as nobody when the test runs as root (else as the test's own
# user), in a clone of the repository that user owns, with a HOME of its own
# (and so its own Go caches), in a directory every user may reach.
parent=${TMPDIR:-/tmp}
if [ "$(id -u)" = 0 ]; then
  run_as=(setpriv --reuid 65534 --regid 65534 --clear-groups)
  if ! "${run_as[@]}" test -x "$parent"; then parent=/tmp; fi
fi
unprivileged=$(mktemp -d "$parent/release-e2e-unprivileged.XXXXXX")
chmod 755 "$unprivileged"
mkdir "$unprivileged/home" "$unprivileged/tmp"
git clone -q --no-hardlinks "$repo" "$unprivileged/repo"
cp "$tool" "$unprivileged/image"
if [ "$(id -u)" = 0 ]; then chown -R 65534:65534 "$unprivileged"; fi
root_repo=$repo
repo=$unprivileged/repo
release unprivileged HOME="$unprivileged/home" TMPDIR="$unprivileged/tmp" RELEASE_TOOL="$unprivileged/image"
out=$work/unprivileged.out
embedded=$(sed -n 's/^release: publish (\(127\.0\.0\.1:[0-9]*\/plinthcove:v9\.8\.7\), signed)$/\1/p' "$out")
[ -n "$embedded" ] || { cat "$out" "$work/unprivileged.err" >&2; fail "no signed publish line for the release without root"; }
expect_release unprivileged "$embedded" signed
if grep '^rm: ' "$work/unprivileged.err" >&2; then fail "the release without root could not remove its files"; fi
[ -z "$(ls -A "$unprivileged/tmp")" ] || fail "the release without root left behind: $(ls -A "$unprivileged/tmp")"
if pgrep -f -- "$unprivileged/tmp/" >/dev/null; then fail "a process of the release without root still runs"; fi
diff -r "$work/first-layout" "$repo/dist/oci" >/dev/null || fail "the packaging without root differs from root's"
repo=$root_repo
run_as=()
echo "release_e2e: passed"
