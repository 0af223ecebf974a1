#!/usr/bin/env bash
# Benchmarks `image verify-static` (not a test; prints figures and ratios):
#   1. a 512 MiB accepted binary (a real static Go binary padded with a
#      non-allocated section), warm cache, best of several runs: its hashing
#      speed (file size / wall time) against this machine's SHA-256 speed
#      from `openssl speed -evp sha256` on 16 KiB blocks, measured between
#      those runs (the best of them: a shared machine's speed varies from
#      second to second), target >= 0.90; and its wall time against
#      `openssl dgst -sha256` on the same file, target <= 1.10;
#   2. peak resident memory of verify-static on that file and on a 64 MiB one,
#      target <= 16 MiB and not growing with the file size;
#   3. verify-static against `go version -m` on a real Go binary of about
#      10 MB: target faster (ratio < 1).
# Usage: bench/verify_static.sh [path-to-image-binary]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
image=${1:-$here/../build/image}
out=$here/out/verify_static
runs=${BENCH_RUNS:-5}
mkdir -p "$out/src"
[[ -x $image ]] || { echo "no image binary at $image (run scripts/build.sh release)" >&2; exit 2; }

# A Go program that pulls in enough of the standard library for about 10 MB.
cat > "$out/src/go.mod" <<'GO'
module example.com/benchfixture

go 1.19
GO
cat > "$out/src/main.go" <<'GO'
package main

import (
	"archive/zip"
	"compress/bzip2"
	"crypto/tls"
	"crypto/x509"
	"database/sql"
	"encoding/json"
	"encoding/xml"
	"fmt"
	"go/format"
	"go/parser"
	"go/types"
	"html/template"
	"image/gif"
	"image/jpeg"
	"image/png"
	"net/http"
	"net/http/httputil"
	"net/rpc"
	"net/smtp"
	"os"
	"regexp"
	"runtime/pprof"
)

var keep = []any{
	httputil.NewSingleHostReverseProxy, template.New, xml.Marshal, zip.NewReader,
	bzip2.NewReader, x509.ParseCertificate, sql.Open, format.Source, parser.ParseFile,
	types.NewPackage, gif.Decode, jpeg.Decode, png.Decode, rpc.NewServer, smtp.Dial,
	regexp.MustCompile, pprof.StartCPUProfile, http.ListenAndServe, tls.Dial,
}

func main() {
	b, _ := json.Marshal(len(keep))
	fmt.Fprintln(os.Stdout, string(b))
}
GO
bin=$out/go-binary
if [[ ! -f $bin ]]; then
  (cd "$out/src" && CGO_ENABLED=0 GOOS=linux GOARCH=amd64 GOFLAGS='' GOPROXY=off GOWORK=off \
    go build -buildvcs=false -o "$bin" .)
fi

pad() {  # pad <size-MiB> <output>
  local size=$1 target=$2
  [[ -f $target ]] && return
  head -c "$((size * 1024 * 1024))" /dev/urandom > "$out/pad.bin"
  objcopy --add-section ".bench.pad=$out/pad.bin" --set-section-flags .bench.pad=readonly \
    "$bin" "$target"
  rm -f "$out/pad.bin"
}
pad 512 "$out/padded-512"
pad 64 "$out/padded-64"

# Seconds of wall time of the best of $runs runs of a command (output discarded).
best() {
  local best_ns='' start end
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    "$@" > /dev/null
    end=$(date +%s%N)
    if [[ -z $best_ns || $((end - start)) -lt $best_ns ]]; then best_ns=$((end - start)); fi
  done
  echo "$best_ns"
}
# Peak resident set in KiB.
peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
ms() { awk -v a="$1" 'BEGIN { printf "%.1f ms", a / 1e6 }'; }

"$image" verify-static --arch amd64 "$out/padded-512" > /dev/null  # accepted, and warms the cache
cat "$out/padded-512" > /dev/null

# SHA-256 bytes per second of this machine (OpenSSL's own loop over one
# 16 KiB buffer in memory): no file, no copy.
sha256_speed() {
  openssl speed -evp sha256 -bytes 16384 -seconds 1 -mr 2>/dev/null | awk -F: '$1 == "+F" { print $4 }'
}

size=$(stat -c %s "$out/padded-512")
# The tool and the reference in turn, so that both meet the same moments.
v='' speed='' speeds=()
for ((round = 0; round < runs; round++)); do
  t=$(runs=1 best "$image" verify-static --arch amd64 "$out/padded-512")
  if [[ -z $v || $t -lt $v ]]; then v=$t; fi
  s=$(sha256_speed)
  speeds+=("$(awk -v a="$s" 'BEGIN { printf "%.3f", a / 1e9 }')")
  speed=$(awk -v a="$s" -v b="${speed:-0}" 'BEGIN { print (a > b) ? a : b }')
done
o=$(best openssl dgst -sha256 "$out/padded-512")
gbs() { awk -v a="$1" 'BEGIN { printf "%.3f GB/s", a / 1e9 }'; }
echo "512 MiB file ($size bytes), best of $runs:"
echo "  verify-static        $(ms "$v")   $(gbs "$(awk -v s="$size" -v t="$v" 'BEGIN { print s / t * 1e9 }')")"
echo "  openssl dgst -sha256 $(ms "$o")"
echo "  openssl speed -evp sha256, 16 KiB blocks: $(gbs "$speed") (runs, GB/s: ${speeds[*]})"
echo "  ratio verify-static speed / openssl speed = $(awk -v s="$size" -v t="$v" -v r="$speed" \
  'BEGIN { printf "%.3f", s / t * 1e9 / r }')   (target >= 0.90)"
echo "  ratio verify-static / openssl dgst = $(ratio "$v" "$o")   (target <= 1.10)"

m512=$(peak_kib "$image" verify-static --arch amd64 "$out/padded-512")
m64=$(peak_kib "$image" verify-static --arch amd64 "$out/padded-64")
echo "peak resident memory of verify-static:"
echo "  512 MiB file: $((m512 / 1024)).$(( (m512 % 1024) * 10 / 1024 )) MiB ($m512 KiB)   (target <= 16 MiB)"
echo "   64 MiB file: $((m64 / 1024)).$(( (m64 % 1024) * 10 / 1024 )) MiB ($m64 KiB)"
echo "  ratio 512 MiB / 64 MiB = $(ratio "$m512" "$m64")   (target: about 1)"

gsize=$(stat -c %s "$bin")
"$image" verify-static --arch amd64 "$bin" > /dev/null
go version -m "$bin" > /dev/null
v=$(best "$image" verify-static --arch amd64 "$bin")
g=$(best go version -m "$bin")
echo "Go binary of $gsize bytes, best of $runs:"
echo "  verify-static   $(ms "$v")"
echo "  go version -m   $(ms "$g")"
echo "  ratio verify-static / go version -m = $(ratio "$v" "$g")   (target < 1)"
