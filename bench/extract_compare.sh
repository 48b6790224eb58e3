#!/usr/bin/env bash
# Times Wux's extraction beside pdftotext, catdoc, unrtf and uchardet + iconv on the same
# files. Usage: bench/extract_compare.sh BUILD_DIR   (needs scripts/setup-bench)
set -euo pipefail
build=${1:-build/default}
export WUX_BENCH_DIR=${WUX_BENCH_DIR:-/tmp/wux-extract-bench}
mkdir -p "$WUX_BENCH_DIR"
"$build/bench/extract_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_format=csv 2>/dev/null | tee "$WUX_BENCH_DIR/wux.csv" | grep -E '_median' || true

best_of_3() {  # prints the best wall time in ms of a shell command
  local best=""
  for _ in 1 2 3; do
    local s e
    s=$(date +%s%N)
    bash -c "$1" >/dev/null 2>&1
    e=$(date +%s%N)
    local ms=$(( (e - s) / 1000000 ))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}

d=$WUX_BENCH_DIR
wux_ms() { grep "$1_median" "$d/wux.csv" | cut -d, -f3 | cut -d. -f1; }
pdf=$(best_of_3 "pdftotext '$d/pages200.pdf' -")
catdoc_ms=$(best_of_3 "catdoc '$d/doc50mb.rtf'")
unrtf_ms=$(best_of_3 "unrtf --text '$d/doc50mb.rtf'")
iconv_ms=$(best_of_3 "cs=\$(uchardet '$d/text100mb-cp1252.txt'); iconv -f \"\$cs\" -t UTF-8 '$d/text100mb-cp1252.txt'")
printf '%-28s %8s %8s %8s\n' case wux_ms peer_ms peer/wux
row() { printf '%-28s %8s %8s %8.2f\n' "$1" "$2" "$3" "$(echo "$3 / $2" | bc -l)"; }
row "pdf 200 pages vs pdftotext" "$(wux_ms BM_PdfExtractText200Pages)" "$pdf"
row "rtf 50MB vs catdoc" "$(wux_ms BM_ReadFileTextRtf50MB)" "$catdoc_ms"
row "rtf 50MB vs unrtf --text" "$(wux_ms BM_ReadFileTextRtf50MB)" "$unrtf_ms"
row "text 100MB vs uchardet+iconv" "$(wux_ms BM_ReadFileTextLegacy100MB)" "$iconv_ms"
