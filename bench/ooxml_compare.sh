#!/usr/bin/env bash
# Wux's extraction of a large .docx beside docx2txt and pandoc -t plain: wall time and
# peak memory of each. Usage: bench/ooxml_compare.sh BUILD_DIR [MB of document XML]
set -euo pipefail
build=${1:?build dir}
mb=${2:-20}
here=$(cd "$(dirname "$0")" && pwd)
"$here/../scripts/setup-bench"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$build/bench/ooxml_tool" make "$tmp/large.docx" "$mb"
ls -l "$tmp/large.docx"
run() {
  local name=$1; shift
  /usr/bin/time -f "$name: %e s wall, %M KiB peak" "$@" >/dev/null
}
run wux "$build/bench/ooxml_tool" read "$tmp/large.docx"
run docx2txt docx2txt "$tmp/large.docx" "$tmp/out.txt"
run pandoc pandoc -t plain "$tmp/large.docx" -o "$tmp/out2.txt"
