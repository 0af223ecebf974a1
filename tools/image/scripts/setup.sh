#!/usr/bin/env bash
# Installs the Debian packages one job needs, skipping those already present.
# Run as root.
#   scripts/setup.sh verify  building the tool to check releases (verify-release,
#                            copy-release): the compiler and the libraries only
#   scripts/setup.sh tool    building the tool and running the release
#                            (scripts/release.sh: buildah, skopeo, jq, openssl, the registry)
#   scripts/setup.sh tests   the above, plus the tests, the fuzz targets and the
#                            benchmarks (default)
set -euo pipefail

mode=${1:-tests}

# libcurl only recommends ca-certificates, and recommendations are not
# installed; without it no public registry's certificate can be verified.
verify_packages=(
  cmake ninja-build g++ pkg-config
  libcurl4-openssl-dev libssl-dev ca-certificates
  zlib1g-dev libzstd-dev
)
tool_packages=(
  "${verify_packages[@]}"
  golang-go git
  buildah skopeo docker-registry jq openssl
)
test_packages=(
  libgtest-dev
  apache2-utils curl
  unicode-data
  time python3 binutils shellcheck
  clang-19 libclang-rt-19-dev
)

# Node.js runs the independent verifiers of the attestation tests; Debian's
# packages only where no node and npm are on PATH already.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  test_packages+=(nodejs npm)
fi

case "$mode" in
  verify) packages=("${verify_packages[@]}") ;;
  tool) packages=("${tool_packages[@]}") ;;
  tests) packages=("${tool_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: setup.sh [verify|tool|tests]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The verifiers' npm packages, exactly as their lock file names them; nothing
# is fetched while node_modules holds what the lock file names.
if [[ $mode == tests ]]; then
  verifiers="$(cd "$(dirname "$0")/.." && pwd)/tests/verifiers"
  if ! cmp -s "$verifiers/package-lock.json" "$verifiers/node_modules/.installed-package-lock.json"; then
    echo "setup: installing the npm packages of tests/verifiers" >&2
    npm ci --prefix "$verifiers" --no-audit --no-fund >/dev/null
    cp "$verifiers/package-lock.json" "$verifiers/node_modules/.installed-package-lock.json"
  fi
fi
