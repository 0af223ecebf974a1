#!/usr/bin/env bash
# Installs what is missing, builds the tool and runs its main job on this
# repository.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
"$here/scripts/build.sh" release
cd "$here/../.."
# Until the release build lands, check the index shipped in the repository.
"$here/build/image" verify-index "$here/testdata/index.json"
