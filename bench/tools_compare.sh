#!/usr/bin/env bash
# Times agent_grep beside `rg -j1` and agent_glob beside `fd -j1` on a copy of
# /usr/include and /usr/share/doc (page cache warm, best of N runs).
# Usage: bench/tools_compare.sh BUILD_DIR [RUNS]
set -euo pipefail
build=${1:?build dir}
runs=${2:-5}
tool="$build/bench/tools_tool"
scripts/setup-bench >/dev/null
fd=$(command -v fdfind || command -v fd)

tree=$(mktemp -d /tmp/wux-tools-bench-XXXXXX)
trap 'rm -rf "$tree"' EXIT
cp -r /usr/include "$tree/include"
cp -r /usr/share/doc "$tree/doc" 2>/dev/null || true
echo "tree: $(du -sh "$tree" | cut -f1), $(find "$tree" -type f | wc -l) files"

best() {  # best wall time in ms of "$@"
  local b=""
  for _ in $(seq "$runs"); do
    local s e
    s=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    e=$(date +%s%N)
    local ms=$(((e - s) / 1000000))
    if [ -z "$b" ] || [ "$ms" -lt "$b" ]; then b=$ms; fi
  done
  echo "$b"
}

"$tool" grep zzqxwv "$tree" >/dev/null  # warm the cache
word=XZWQTY_RARE
printf '%s in the middle\n' "$word" >"$tree/include/rare_marker.h"
g_wux=$(best "$tool" grep "$word" "$tree")
g_rg=$(best rg -j1 -uu --no-messages "$word" "$tree")
echo "grep '$word': wux ${g_wux} ms, rg -j1 ${g_rg} ms, ratio $(echo "scale=2; $g_wux / $g_rg" | bc)"

g_wux2=$(best "$tool" grep 'pthread_[a-z]+_np\(' "$tree" '*.h')
g_rg2=$(best rg -j1 -uu --no-messages -g '*.h' 'pthread_[a-z]+_np\(' "$tree")
echo "grep regex in *.h: wux ${g_wux2} ms, rg -j1 ${g_rg2} ms, ratio $(echo "scale=2; $g_wux2 / $g_rg2" | bc)"

f_wux=$(best "$tool" glob 'rare_marker*' "$tree")
f_fd=$(best "$fd" -j1 -u -d 10 --glob 'rare_marker*' "$tree")
echo "glob 'rare_marker*': wux ${f_wux} ms, fd -j1 ${f_fd} ms, ratio $(echo "scale=2; $f_wux / $f_fd" | bc)"
