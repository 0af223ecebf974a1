# shellcheck shell=bash
# A docker-registry of a script's own on 127.0.0.1, on a port the system
# chooses, and the rule by which `image` reaches a registry over plain HTTP.
# Sourced (not run) by scripts/release.sh, tests/release_e2e.sh and the
# registry benchmarks; one registry at a time per shell.
#
#   registry_start DIR [--tls CERT KEY] [--htpasswd FILE] [--access-log]
#       Writes DIR/config.yml (storage in DIR/storage, upload purging off) and
#       starts the registry with its output in DIR/log. --tls serves HTTPS
#       with that certificate and key; --htpasswd asks for basic
#       authentication against that file; --access-log adds one line per
#       request to the log. Waits up to 20 s for it to listen, then sets
#       registry_host (127.0.0.1:PORT) and registry_log. When it does not
#       listen in time, prints its log on standard error, stops it and
#       returns 1.
#   registry_stop
#       Stops the registry (SIGTERM, SIGKILL after 10 s) and waits for it;
#       does nothing when none runs. Callers put it in their EXIT trap.
#   registry_plain_http_candidate REGISTRY
#       Succeeds when `image` tries plain HTTP beside HTTPS for REGISTRY (a
#       reference's registry part: host, optional port).

registry_pid=
registry_host=
registry_log=

registry_start() {
  local dir=$1
  shift
  local cert='' key='' htpasswd='' access_log=false
  while [ $# -gt 0 ]; do
    case $1 in
      --tls) cert=$2 key=$3; shift 3 ;;
      --htpasswd) htpasswd=$2; shift 2 ;;
      --access-log) access_log=true; shift ;;
      *) echo "registry_start: unknown option $1" >&2; return 2 ;;
    esac
  done
  registry_stop
  mkdir -p "$dir/storage"
  registry_log=$dir/log
  registry_host=
  {
    cat <<EOF
version: 0.1
log:
  level: info
  accesslog:
    disabled: $([ "$access_log" = true ] && echo false || echo true)
storage:
  filesystem:
    rootdirectory: "$dir/storage"
  maintenance:
    uploadpurging:
      enabled: false
http:
  addr: 127.0.0.1:0
  secret: $(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
EOF
    if [ -n "$cert" ]; then
      printf '  tls:\n    certificate: "%s"\n    key: "%s"\n' "$cert" "$key"
    fi
    if [ -n "$htpasswd" ]; then
      printf 'auth:\n  htpasswd:\n    realm: registry\n    path: "%s"\n' "$htpasswd"
    fi
  } >"$dir/config.yml"
  docker-registry serve "$dir/config.yml" >"$registry_log" 2>&1 </dev/null &
  registry_pid=$!
  # Port 0 lets the system choose a free port; the registry logs the address
  # it listens on (msg="listening on 127.0.0.1:PORT", with ", tls" for TLS).
  local _
  for _ in $(seq 1 400); do
    registry_host=$(sed -n 's/.*msg="listening on \(127\.0\.0\.1:[0-9]*\).*/\1/p;T;q' "$registry_log")
    if [ -n "$registry_host" ] || ! kill -0 "$registry_pid" 2>/dev/null; then break; fi
    sleep 0.05
  done
  if [ -z "$registry_host" ]; then
    cat "$registry_log" >&2
    registry_stop
    return 1
  fi
}

registry_stop() {
  [ -n "$registry_pid" ] || return 0
  local pid=$registry_pid _
  registry_pid=
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 200); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# The tool's rule for trying plain HTTP beside HTTPS, which this function
# mirrors: IsPlainHttpCandidate in registry/registry_reference.cpp (change
# the two together). REGISTRY is a candidate when
#   - its text before the first ":" is an IPv4 address in 10.0.0.0/8,
#     172.16.0.0/12 or 192.168.0.0/16 (dotted decimal, no leading zeros);
#   - it begins with "localhost:";
#   - it ends with ".local" or ".localhost", optionally followed by ":" and
#     one to five digits;
#   - or it contains "127.0.0.1" or "::1" anywhere.
# The tool races HTTPS against plain HTTP for a candidate and keeps the
# scheme that answers; every other registry is reached over HTTPS only.
registry_plain_http_candidate() {
  local registry=$1 octet='(0|[123456789][0123456789]?[0123456789]?)'
  if [[ ${registry%%:*} =~ ^$octet\.$octet\.$octet\.$octet$ ]]; then
    local a=${BASH_REMATCH[1]} b=${BASH_REMATCH[2]} c=${BASH_REMATCH[3]} d=${BASH_REMATCH[4]}
    if ((a <= 255 && b <= 255 && c <= 255 && d <= 255)) &&
      ((a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168))); then
      return 0
    fi
  fi
  case $registry in
    localhost:* | *127.0.0.1* | *::1*) return 0 ;;
  esac
  local name=$registry
  if [[ $registry =~ ^(.*):[0123456789]{1,5}$ ]]; then name=${BASH_REMATCH[1]}; fi
  case $name in
    *.local | *.localhost) return 0 ;;
  esac
  return 1
}
