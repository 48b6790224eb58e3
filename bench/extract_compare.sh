#!/usr/bin/env bash
# Times Wux's extraction beside pdftotext, catdoc, unrtf and uchardet + iconv on the same
# files. Every tool runs as its own process, the tools take turns in each round (so a
# change in the machine's load hits all of them alike), and each gets its best wall time
# of RUNS rounds with the CPU time (user + sys, children included) of that run.
# Usage: bench/extract_compare.sh BUILD_DIR [RUNS]   (needs scripts/setup-bench)
# CASES="wux_txt uchardet_iconv ..." times only those tools, BENCH_FILTER picks Wux's own
# benchmarks; a row is printed when both of its figures are there.
set -euo pipefail
build=${1:-build/default}
runs=${2:-5}
export WUX_BENCH_DIR=${WUX_BENCH_DIR:-/tmp/wux-extract-bench}
mkdir -p "$WUX_BENCH_DIR"
d=$WUX_BENCH_DIR
tool=$build/bench/extract_tool
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The benchmark writes the files once; its own figures (helper reused) go to wux.csv.
"$build/bench/extract_bench" --benchmark_filter="${BENCH_FILTER:-.}" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_format=csv 2>/dev/null | tee "$d/wux.csv" | grep -E '_median' || true

rtf=$d/doc50mb.rtf
txt=$d/text100mb-cp1252.txt
cs=$(uchardet "$txt")
declare -A cmd=(
  [pdftotext]="pdftotext '$d/pages200.pdf' -"
  [wux_rtf]="'$tool' read '$rtf'"
  [wux_rtf_inproc]="'$tool' extract '$rtf'"
  [catdoc]="catdoc '$rtf'"
  [unrtf]="unrtf --text '$rtf'"
  [wux_txt]="'$tool' read '$txt'"
  [wux_txt_inproc]="'$tool' extract '$txt'"
  [uchardet]="uchardet '$txt'"
  [iconv]="iconv -f '$cs' -t UTF-8 '$txt'"
  [uchardet_iconv]="c=\$(uchardet '$txt'); iconv -f \"\$c\" -t UTF-8 '$txt'"
)
order=(pdftotext wux_rtf catdoc wux_rtf_inproc unrtf wux_txt uchardet_iconv wux_txt_inproc uchardet iconv)
[ -n "${CASES:-}" ] && read -r -a order <<<"$CASES"
declare -A wall cpu
: >"$d/rounds.txt"
for round in $(seq "$runs"); do
  for k in "${order[@]}"; do
    s=$(date +%s%N)
    /usr/bin/time -f '%U %S' -o "$tmp/t" bash -c "${cmd[$k]}" >/dev/null 2>"$tmp/err" || {
      cat "$tmp/err" >&2
      exit 1
    }
    e=$(date +%s%N)
    ms=$(((e - s) / 1000000))
    c=$(awk '{printf "%d", ($1 + $2) * 1000}' "$tmp/t")
    echo "$round $k $ms $c" >>"$d/rounds.txt"
    if [ -z "${wall[$k]:-}" ] || [ "$ms" -lt "${wall[$k]}" ]; then
      wall[$k]=$ms
      cpu[$k]=$c
    fi
  done
done

printf '\nbest of %s runs (ms)           %8s %8s\n' "$runs" wall cpu
for k in "${order[@]}"; do printf '  %-28s %8s %8s\n' "$k" "${wall[$k]}" "${cpu[$k]}"; done

# The median over the rounds of peer/wux within a round: steadier than best against best
# when the machine's speed drifts.
paired() {
  awk -v w="$1" -v p="$2" '$2 == w { a[$1] = $3 } $2 == p { b[$1] = $3 }
    END { n = 0; for (r in a) if (r in b) v[++n] = b[r] / a[r]
          for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
          printf "%.2f", n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }' "$d/rounds.txt"
}

wux_ms() { grep "\"$1_median\"" "$d/wux.csv" | cut -d, -f3 | cut -d. -f1; }
printf '\n%-44s %8s %8s %8s %8s\n' case wux_ms peer_ms peer/wux paired
row() {
  [ -n "$2" ] && [ -n "$3" ] || return 0
  printf '%-44s %8s %8s %8.2f %8s\n' "$1" "$2" "$3" "$(echo "$3 / $2" | bc -l)" "${4:-}"
}
row "rtf 50MB vs catdoc" "${wall[wux_rtf]:-}" "${wall[catdoc]:-}" "$(paired wux_rtf catdoc)"
row "rtf 50MB vs unrtf --text" "${wall[wux_rtf]:-}" "${wall[unrtf]:-}" "$(paired wux_rtf unrtf)"
row "text 100MB vs uchardet+iconv" "${wall[wux_txt]:-}" "${wall[uchardet_iconv]:-}" "$(paired wux_txt uchardet_iconv)"
row "rtf reader in one process vs catdoc" "${wall[wux_rtf_inproc]:-}" "${wall[catdoc]:-}" \
  "$(paired wux_rtf_inproc catdoc)"
row "text decoding in one process vs uchardet+iconv" "${wall[wux_txt_inproc]:-}" "${wall[uchardet_iconv]:-}" \
  "$(paired wux_txt_inproc uchardet_iconv)"
row "pdf 200 pages vs pdftotext (*)" "$(wux_ms BM_PdfExtractText200Pages)" "${wall[pdftotext]:-}"
row "rtf reader alone vs catdoc (*)" "$(wux_ms BM_ExtractDocumentRtf50MB)" "${wall[catdoc]:-}"
row "detector alone vs uchardet (*)" "$(wux_ms BM_DetectLegacy100MB)" "${wall[uchardet]:-}"
echo "Rows without (*) are whole processes; 'read_file_text' goes through the extraction helper,"
echo "'in one process' reads the file and runs the reader in the tool itself. (*) Wux's figure"
echo "is the median of 3 in extract_bench (bytes in memory, helper reused)."
