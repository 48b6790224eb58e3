#!/usr/bin/env bash
# Wux's read of a large .doc beside antiword and catdoc, of a large .xls beside xls2csv,
# and of a 50,000-row .xlsx beside LibreOffice's own csv export: wall time and peak memory.
# The files are saved by LibreOffice from generated HTML and CSV.
# Usage: bench/legacy_compare.sh BUILD_DIR [paragraphs]
set -euo pipefail
build=${1:?build dir}
paras=${2:-40000}
here=$(cd "$(dirname "$0")" && pwd)
"$here/../scripts/setup-bench"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 - "$tmp" "$paras" <<'PY'
import sys
tmp, paras = sys.argv[1], int(sys.argv[2])
with open(f"{tmp}/large.html", "w") as f:
    f.write("<html><body>")
    for i in range(paras):
        f.write(f"<p>The quick brown fox jumps over the lazy dog, paragraph number {i}.</p>")
        if i % 50 == 0:
            f.write("<table><tr><td>A</td><td>B</td></tr></table><ol><li>one</li><li>two</li></ol>")
    f.write("</body></html>")
for name, rows in (("large", 60000), ("rows", 50000)):
    with open(f"{tmp}/{name}.csv", "w") as f:
        for r in range(rows):
            f.write(f"name {r % 1000},{r * 1.25},{r},text cell,0.5,{r % 2}\n")
PY
(cd "$tmp" && soffice --headless --convert-to 'doc:MS Word 97' large.html >/dev/null 2>&1)
(cd "$tmp" && soffice --headless --convert-to 'xls:MS Excel 97' large.csv >/dev/null 2>&1)
(cd "$tmp" && soffice --headless --convert-to 'xlsx:Calc MS Excel 2007 XML' rows.csv >/dev/null 2>&1)
ls -l "$tmp"/large.doc "$tmp"/large.xls "$tmp"/rows.xlsx
run() {
  local name=$1; shift
  /usr/bin/time -f "$name: %e s wall, %M KiB peak" "$@" >/dev/null
}
for i in 1 2; do
  run "wux .doc" "$build/bench/legacy_tool" read "$tmp/large.doc"
  run "antiword .doc" antiword "$tmp/large.doc"
  run "catdoc .doc" catdoc "$tmp/large.doc"
  run "wux .xls" "$build/bench/legacy_tool" read "$tmp/large.xls"
  run "xls2csv .xls" xls2csv "$tmp/large.xls"
  run "wux .xlsx" "$build/bench/legacy_tool" read "$tmp/rows.xlsx"
  run "soffice .xlsx->csv" soffice --headless --convert-to csv --outdir "$tmp/csv" "$tmp/rows.xlsx"
done
