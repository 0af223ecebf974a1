#!/usr/bin/env bash
# Benchmarks `image verify-static` (not a test; prints figures and ratios):
#   1. a 512 MiB accepted binary (a real static Go binary padded with a
#      non-allocated section) against `openssl dgst -sha256` on the same file,
#      warm cache, best of several runs: wall-time ratio, target <= 1.10;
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
  (cd "$out/src" && CGO_ENABLED=0 GOOS=linux GOARCH=amd64 GOFLAGS= GOPROXY=off GOWORK=off \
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
  local best_ns= start end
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

size=$(stat -c %s "$out/padded-512")
v=$(best "$image" verify-static --arch amd64 "$out/padded-512")
o=$(best openssl dgst -sha256 "$out/padded-512")
echo "512 MiB file ($size bytes), best of $runs:"
echo "  verify-static        $(ms "$v")"
echo "  openssl dgst -sha256 $(ms "$o")"
echo "  ratio verify-static / openssl = $(ratio "$v" "$o")   (target <= 1.10)"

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
