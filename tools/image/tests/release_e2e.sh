#!/usr/bin/env bash
# End-to-end test of scripts/release.sh, in a fresh clone of this checkout
# that holds the checkout's current files (committed there, tagged v9.8.7):
#   - the script's copy of the tool's plain-HTTP rule, on a table of
#     registries;
#   - a REGISTRY that is no repository reference is refused before anything
#     is built;
#   - a dirty tree with RELEASE_REQUIRE_CLEAN=1 stops at the first step;
#   - a release to a docker-registry with TLS (a test CA trusted through
#     SSL_CERT_FILE alone) and htpasswd authentication (credentials in a
#     temporary DOCKER_CONFIG), with RELEASE_REQUIRE_CLEAN=1: the tag holds
#     the layout's platform index, and the read-back step proved both
#     platforms with verify-release;
#   - the same with the credentials in the file REGISTRY_AUTH_FILE names:
#     skopeo reads back with the credential file the tool chose, not with
#     the wrong password of a containers auth file it would prefer itself;
#   - a release to a plain-HTTP docker-registry on 127.0.0.1 given as
#     REGISTRY: the tool and skopeo both reach it;
#   - a release to the embedded default registry with HOME unset, as the
#     README runs it: it leaves no registry process and no temporary
#     directory behind, and this second packaging of the commit gives a
#     byte-identical OCI layout;
#   - SIGTERM during the publish step, to the script alone and to its whole
#     process group: the run says which step was interrupted, exits with 143
#     and leaves no registry process and no temporary directory behind.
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
cleanup() {
  registry_stop
  rm -rf "$work"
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
git() { command git -c user.name=release-e2e -c user.email=release-e2e@example.invalid "$@"; }
if [ -n "$(git -C "$repo" status --porcelain)" ]; then
  git -C "$repo" add -A
  git -C "$repo" commit -q -m "Working tree under test"
fi
git -C "$repo" tag v9.8.7
commit=$(git -C "$repo" rev-parse HEAD)

# run_release [-u VAR]... [VAR=VALUE]...: becomes the release script in the
# clone, under timeout(1), which leads the release's own process group; in
# this environment without the release's own variables, changed as given
# (RELEASE_TOOL is the tool under test unless given).
run_release() {
  export RELEASE_TOOL=$tool
  cd "$repo" && exec env -u REGISTRY -u RELEASE_REQUIRE_CLEAN -u DOCKER_CONFIG -u REGISTRY_AUTH_FILE \
    -u SSL_CERT_FILE -u SSL_CERT_DIR -u SOURCE_DATE_EPOCH -u GITHUB_SHA -u GITHUB_REF_TYPE \
    -u GITHUB_REF_NAME "$@" timeout -k 10 300 bash tools/image/scripts/release.sh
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
# expect_proof OUT REFERENCE INDEX: the read-back step in OUT proved
# REFERENCE with verify-release: one line per platform of INDEX, in its
# order, then one for INDEX itself.
expect_proof() {
  local want
  want=$(jq -r --arg reference "$2" --arg commit "$commit" '.manifests[] | select(.platform.os == "linux")
    | "verified \($reference) linux/\(.platform.architecture) \(.digest) at \($commit)"' "$3")
  [ "$(grep -c . <<<"$want")" = 2 ] || fail "the layout's index: $(cat "$3")"
  want+=$'\n'"verified $2 index $(digest_of "$3")"
  [ "$(sed -n '/^release: read back /,$p' "$1" | grep '^verified ')" = "$want" ] ||
    { cat "$1" >&2; fail "verify-release did not print: $want"; }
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
# A REGISTRY that the tool's grammar refuses as a repository (upper case, a
# registry without a repository, a tag, a digest): refused before anything
# is built, naming REGISTRY.
while read -r bad; do
  release bad-registry REGISTRY="$bad"
  [ "$status" = 1 ] || fail "REGISTRY=$bad: status $status, want 1"
  [ ! -s "$work/bad-registry.out" ] || fail "REGISTRY=$bad printed: $(cat "$work/bad-registry.out")"
  [ "$(cat "$work/bad-registry.err")" = "release: REGISTRY \"$bad\" is not a repository reference such as ghcr.io/ORG/plinthcove" ] ||
    fail "REGISTRY=$bad reported: $(cat "$work/bad-registry.err")"
  [ ! -e "$repo/dist" ] || fail "REGISTRY=$bad: dist/ was written"
done <<'CASES'
ghcr.io/Team/plinthcove
127.0.0.1:5000
ghcr.io/team/plinthcove:v1
ghcr.io/team/plinthcove@sha256:0000000000000000000000000000000000000000000000000000000000000000
CASES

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

mkdir "$work/docker"
printf '{"auths":{"%s":{"auth":"%s"}}}\n' "$host" "$(printf '%s' 'releaser:release secret' | base64 -w0)" \
  >"$work/docker/config.json"
# The containers auth file, with a wrong password: skopeo prefers it to
# Docker's configuration when left to itself, the tool does not.
mkdir -p "$work/xdg/containers"
printf '{"auths":{"%s":{"auth":"%s"}}}\n' "$host" "$(printf '%s' 'releaser:wrong' | base64 -w0)" \
  >"$work/xdg/containers/auth.json"

reference=$host/team/plinthcove:v9.8.7
release secure RELEASE_REQUIRE_CLEAN=1 REGISTRY="$host/team/plinthcove" \
  SSL_CERT_FILE="$secure/ca.crt" DOCKER_CONFIG="$work/docker" XDG_RUNTIME_DIR="$work/xdg"
[ "$status" = 0 ] || { cat "$work/secure.out" "$work/secure.err" >&2; fail "TLS release: status $status"; }
out=$work/secure.out
read_back() { echo "release: read back ($1, with image verify-release and skopeo)"; }
for line in "release: build and verify binaries" \
  "plinthcove-linux-amd64 linux/amd64 v9.8.7" "plinthcove-linux-arm64 linux/arm64 v9.8.7" \
  "verified dist/plinthcove-linux-amd64 linux/amd64 at $commit" \
  "verified dist/plinthcove-linux-arm64 linux/arm64 at $commit" \
  "release: package (buildah, linux/amd64 then linux/arm64, into dist/oci)" \
  "release: verify index" "OCI index contains linux/amd64 and linux/arm64" \
  "release: publish ($reference)" "$(read_back "$reference")"; do
  expect_line "$out" "$line"
done
grep -q "^release: released $reference (" "$out" || fail "no final line: $(tail -n 1 "$out")"
if grep -q "start registry" "$out"; then fail "an embedded registry was started beside REGISTRY"; fi

layout_index=$(platform_index "$repo/dist/oci")
# publish-oci printed each platform's manifest, in the index's order, then
# the index.
published=$(jq -r --arg reference "$reference" '.manifests[] | select(.platform.os == "linux")
  | "\($reference) linux/\(.platform.architecture) \(.digest)"' "$layout_index")
[ "$(grep -c . <<<"$published")" = 2 ] || fail "the layout's index: $(cat "$layout_index")"
published+=$'\n'"$reference index $(digest_of "$layout_index")"
[ "$(grep -F "$reference " "$out" | grep -v -e '^release: ' -e '^verified ')" = "$published" ] ||
  { cat "$out" >&2; fail "publish-oci did not print: $published"; }
expect_proof "$out" "$reference" "$layout_index"
# The registry, asked with its credentials, holds that index under the tag.
answer=$(curl -sS --noproxy '*' --cacert "$secure/ca.crt" -u 'releaser:release secret' -o /dev/null \
  -w '%{http_code} %header{docker-content-digest}' -H 'Accept: application/vnd.oci.image.index.v1+json' \
  "https://$host/v2/team/plinthcove/manifests/v9.8.7")
[ "$answer" = "200 $(digest_of "$layout_index")" ] || fail "registry answers \"$answer\" for the tag"
cp -a "$repo/dist/oci" "$work/first-layout"

# The credentials in the file REGISTRY_AUTH_FILE names, and no Docker
# configuration (HOME an empty directory; the Go caches stay where they
# are): the tool reads that file, and skopeo must be handed it.
mkdir "$work/empty-home"
cp "$work/docker/config.json" "$work/registry-auth.json"
release auth-file RELEASE_REQUIRE_CLEAN=1 REGISTRY="$host/team/plinthcove" SSL_CERT_FILE="$secure/ca.crt" \
  REGISTRY_AUTH_FILE="$work/registry-auth.json" XDG_RUNTIME_DIR="$work/xdg" HOME="$work/empty-home" \
  GOCACHE="$(go env GOCACHE)" GOPATH="$(go env GOPATH)"
[ "$status" = 0 ] || { cat "$work/auth-file.out" "$work/auth-file.err" >&2; fail "REGISTRY_AUTH_FILE release: status $status"; }
expect_line "$work/auth-file.out" "$(read_back "$reference")"
expect_proof "$work/auth-file.out" "$reference" "$(platform_index "$repo/dist/oci")"
grep -q "^release: released $reference (" "$work/auth-file.out" || fail "no final line: $(tail -n 1 "$work/auth-file.out")"

# ---------------------------------------------------------------------------
# A registry over plain HTTP on 127.0.0.1 (in place of the TLS one), given
# as REGISTRY: the tool tries plain HTTP beside HTTPS for it, and skopeo
# must be let to as well.
registry_start "$work/plain-registry" || fail "the plain-HTTP registry did not start"
host=$registry_host
reference=$host/team/plinthcove:v9.8.7
release plain REGISTRY="$host/team/plinthcove"
[ "$status" = 0 ] || { cat "$work/plain.out" "$work/plain.err" >&2; fail "plain-HTTP release: status $status"; }
out=$work/plain.out
expect_line "$out" "release: publish ($reference)"
expect_line "$out" "$(read_back "$reference")"
layout_index=$(platform_index "$repo/dist/oci")
expect_proof "$out" "$reference" "$layout_index"
grep -q "^release: released $reference (" "$out" || fail "no final line: $(tail -n 1 "$out")"
if grep -q "start registry" "$out"; then fail "an embedded registry was started beside REGISTRY"; fi
answer=$(curl -sS --noproxy '*' -o /dev/null -w '%{http_code} %header{docker-content-digest}' \
  -H 'Accept: application/vnd.oci.image.index.v1+json' "http://$host/v2/team/plinthcove/manifests/v9.8.7")
[ "$answer" = "200 $(digest_of "$layout_index")" ] || fail "registry answers \"$answer\" for the tag"
registry_stop

# ---------------------------------------------------------------------------
# The README's way: no REGISTRY (the embedded registry), HOME unset.
mkdir "$work/tmp"
release embedded -u HOME TMPDIR="$work/tmp"
[ "$status" = 0 ] || { cat "$work/embedded.out" "$work/embedded.err" >&2; fail "embedded release: status $status"; }
out=$work/embedded.out
expect_line "$out" "release: start registry (docker-registry on 127.0.0.1, storage in a temporary directory)"
embedded=$(sed -n 's/^release: publish (\(127\.0\.0\.1:[0-9]*\/plinthcove:v9\.8\.7\))$/\1/p' "$out")
[ -n "$embedded" ] || { cat "$out" >&2; fail "no publish line for the embedded registry"; }
expect_line "$out" "$(read_back "$embedded")"
expect_proof "$out" "$embedded" "$(platform_index "$repo/dist/oci")"
grep -q "^release: released $embedded (" "$out" || fail "no final line: $(tail -n 1 "$out")"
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
if [ "\$1" = publish-oci ]; then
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
  grep -qx 'release: publish (127\.0\.0\.1:[0-9]*/plinthcove:v9\.8\.7)' "$out" ||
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
echo "release_e2e: passed"
