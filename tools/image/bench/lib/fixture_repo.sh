# shellcheck shell=bash
# The program of this repository in a Git repository of a benchmark's own.
# Sourced (not run) by the benchmarks that build it.
#
#   fixture_repo REPO HOME [IGNORED...]
#       Copies go.mod, cmd/plinthcove and internal/buildinfo of this
#       repository into REPO, ignores /dist/ and each IGNORED path, and
#       commits it as tag v1.0.0 by a fixed author, HOME being the Git home.
#       Exports into the caller's shell the Go cache and module paths (kept
#       from the machine), HOME and the Git identity, and unsets the
#       variables that would change what build-all derives or builds.
#   fixture_release REPO HOME TOOL
#       fixture_repo REPO HOME, then TOOL build-all into REPO/dist, in a
#       subshell: the caller's environment stays as it was.

fixture_repo() {
  local repo=$1 home=$2 source
  shift 2
  source=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../.." && pwd)
  mkdir -p "$repo/cmd" "$repo/internal"
  cp "$source/go.mod" "$repo/"
  cp -r "$source/cmd/plinthcove" "$repo/cmd/"
  cp -r "$source/internal/buildinfo" "$repo/internal/"
  printf '%s\n' /dist/ "$@" >"$repo/.gitignore"

  export GOCACHE=${GOCACHE:-$(go env GOCACHE)} GOPATH=${GOPATH:-$(go env GOPATH)}
  export HOME=$home GIT_CONFIG_NOSYSTEM=1
  export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.com
  export GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.com
  unset GITHUB_SHA GITHUB_REF_TYPE GITHUB_REF_NAME GOOS GOARCH CGO_ENABLED GOFLAGS
  git -C "$repo" init -q -b main
  git -C "$repo" add .
  git -C "$repo" commit -q -m bench
  git -C "$repo" tag v1.0.0
}

fixture_release() {
  (
    fixture_repo "$1" "$2"
    cd "$1" && "$3" build-all >/dev/null
  )
}
