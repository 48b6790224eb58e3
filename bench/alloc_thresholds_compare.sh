#!/usr/bin/env bash
# The allocator's fixed trim and map thresholds (platform/arena.h) on the document paths:
# bench/text_read_compare.sh's whole-text reads of a large .doc, .docx and UTF-8 text, once
# as the app runs and once with its thresholds left at the allocator's sliding defaults (a
# preloaded mallopt that changes nothing). The page-fault column shows what the fixed ones
# cost: every block of 256 KiB or more is mapped and faulted in afresh.
# Usage: bench/alloc_thresholds_compare.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=${1:-build/default}
rounds=${2:-5}
wux=$(realpath "${WUX:-$build/wux}")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/sliding.c" <<'C'
int mallopt(int param, int value) {
  (void)param;
  (void)value;
  return 1;
}
C
cc -shared -fPIC -O2 -o "$tmp/sliding.so" "$tmp/sliding.c"
printf '#!/bin/sh\nLD_PRELOAD=%s exec %s "$@"\n' "$tmp/sliding.so" "$wux" >"$tmp/wux-sliding"
chmod +x "$tmp/wux-sliding"
here=$(dirname "$0")
echo "== fixed thresholds (as the app runs); load $(cut -d' ' -f1-3 /proc/loadavg)"
WUX="$wux" "$here/text_read_compare.sh" "$build" "$rounds" | sed -n '/^median/,$p'
echo "== sliding thresholds; load $(cut -d' ' -f1-3 /proc/loadavg)"
WUX="$tmp/wux-sliding" "$here/text_read_compare.sh" "$build" "$rounds" | sed -n '/^median/,$p'
