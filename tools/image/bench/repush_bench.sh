#!/usr/bin/env bash
# Latency of a re-push: `image publish-oci` of an image that a local
# plain-HTTP docker-registry already holds under the same tag, against
# `skopeo copy` of the same layout to the same tag, in the same run and
# interleaved, so that both meet the same machine load. 127.0.0.1 is a
# plain-HTTP candidate, so the tool runs its HTTPS/HTTP check race; skopeo is
# told the registry is plain HTTP (--dest-tls-verify=false).
#
# The tool's re-push is its start-up, the API check race and one HEAD, so the
# figure is mostly start-up: loading libcurl, and the TLS attempt against a
# port that answers in plain HTTP (no trusted roots are read for it). Runs
# with SSL_CERT_FILE and SSL_CERT_DIR unset (the system's trusted roots);
# when the calling environment sets SSL_CERT_FILE, a last line shows the tool
# with it too.
#
#   bench/repush_bench.sh [image-binary]   (default: tools/image/build/image)
#   RUNS=30 (re-pushes of each; the median and the fastest are compared)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$here/build/image}
build=$(cd "$(dirname "$tool")" && pwd)
runs=${RUNS:-30}
[ -x "$tool" ] || { echo "no $tool; build first (scripts/build.sh release)" >&2; exit 2; }
command -v docker-registry >/dev/null || { echo "docker-registry is not installed" >&2; exit 2; }
command -v skopeo >/dev/null || { echo "skopeo is not installed" >&2; exit 2; }

# shellcheck source-path=SCRIPTDIR source=../scripts/lib/registry.sh
. "$here/scripts/lib/registry.sh"
work=$(mktemp -d "$build/bench-repush.XXXXXX")
cleanup() {
  registry_stop
  rm -rf "$work"
}
trap cleanup EXIT

registry_start "$work/registry" || { echo "registry did not start" >&2; exit 1; }
host=$registry_host

# A small image: one 4 KiB layer and its configuration.
layout=$work/layout
mkdir -p "$layout/blobs/sha256"
put_blob() {  # writes stdin as a blob, prints its hex digest
  cat >"$layout/blobs/tmp"
  local hex; hex=$(sha256sum "$layout/blobs/tmp" | cut -d' ' -f1)
  mv "$layout/blobs/tmp" "$layout/blobs/sha256/$hex"
  echo "$hex"
}
layer=$(head -c 4096 /dev/urandom | put_blob)
config='{"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}}'
chex=$(printf '%s' "$config" | put_blob)
manifest="{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"config\":{\"mediaType\":\"application/vnd.oci.image.config.v1+json\",\"digest\":\"sha256:$chex\",\"size\":${#config}},\"layers\":[{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar+gzip\",\"digest\":\"sha256:$layer\",\"size\":4096}]}"
mhex=$(printf '%s' "$manifest" | put_blob)
printf '{"imageLayoutVersion":"1.0.0"}' >"$layout/oci-layout"
printf '{"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"sha256:%s","size":%d,"platform":{"architecture":"amd64","os":"linux"}}]}' \
  "$mhex" "${#manifest}" >"$layout/index.json"

mkdir -p "$work/docker" "$work/home"
ref=$host/bench/app:v1
"$tool" publish-oci "$layout" "$ref" >/dev/null  # the image is there from now on

# Interleaved runs, timed from Python around each whole process.
TOOL="$tool" LAYOUT="$layout" REF="$ref" RUNS="$runs" WORK="$work" python3 - <<'EOF'
import os, statistics, subprocess, time

env = {k: v for k, v in os.environ.items()
       if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR") and not k.lower().endswith("_proxy")}
env.update(DOCKER_CONFIG=os.environ["WORK"] + "/docker", HOME=os.environ["WORK"] + "/home")
tool = [os.environ["TOOL"], "publish-oci", os.environ["LAYOUT"], os.environ["REF"]]
skopeo = ["skopeo", "copy", "-q", "--dest-tls-verify=false", "oci:" + os.environ["LAYOUT"],
          "docker://" + os.environ["REF"]]

def timed(argv, environment):
    t0 = time.perf_counter()
    subprocess.run(argv, env=environment, check=True, stdout=subprocess.DEVNULL)
    return (time.perf_counter() - t0) * 1000

runs = int(os.environ["RUNS"])
timed(skopeo, env)  # warm the page cache for both
tool_ms, skopeo_ms = [], []
for _ in range(runs):
    tool_ms.append(timed(tool, env))
    skopeo_ms.append(timed(skopeo, env))

def line(name, ms):
    return f"{name:<30} median {statistics.median(ms):7.1f} ms   fastest {min(ms):7.1f} ms"

print(f"re-push of an image already present, {runs} runs each, interleaved")
print(line("image publish-oci", tool_ms))
print(line("skopeo copy", skopeo_ms))
print(f"ratio (median) {statistics.median(tool_ms) / statistics.median(skopeo_ms):.2f}x   "
      f"(fastest) {min(tool_ms) / min(skopeo_ms):.2f}x   target <= 0.50x")
cert_file = os.environ.get("SSL_CERT_FILE")
if cert_file:
    with_file = dict(env, SSL_CERT_FILE=cert_file)
    ms = [timed(tool, with_file) for _ in range(max(5, runs // 3))]
    print(line("image, SSL_CERT_FILE set", ms) + f"   ({cert_file})")
EOF
