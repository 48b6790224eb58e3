#!/usr/bin/env bash
# The release executable, its extraction helper and the extraction module carry none of the
# extraction hooks of the test builds: no symbol of them, defined or wanted, that a preloaded
# library could supply, and none of the names of their settings.
# Usage: release_hooks_test.sh BINARY...
set -u
command -v nm >/dev/null || { echo "SKIP: nm not installed"; exit 77; }
status=0
for bin in "$@"; do
  [ -f "$bin" ] || { echo "FAIL: no $bin"; status=1; continue; }
  # The dynamic table (what a preloaded library binds to) and the full one, where there is one.
  syms=$( { nm -D "$bin"; nm "$bin" 2>/dev/null; } | c++filt)
  hits=$(printf '%s\n' "$syms" | grep -iE 'extract[a-z_]*_hook|handle_marked|test_build' | sort -u)
  if [ -n "$hits" ]; then
    echo "FAIL: $bin carries extraction test hooks:"
    printf '%s\n' "$hits"
    status=1
  fi
  for name in WUX_EXTRACT_HELPER WUX_EXTRACT_HELPER_TEST_CRASH WUX_EXTRACT_HELPER_TEST_HANG WUX_EXTRACT_HELPER_TEST_BUSY \
      WUX_EXTRACT_HELPER_TEST_SLOW_START_MS WUX_EXTRACT_TEST_SILENCE_MS WUX_EXTRACT_TEST_TIME_MS; do
    if grep -qaF "$name" "$bin"; then
      echo "FAIL: $bin knows the setting $name"
      status=1
    fi
  done
done
[ "$status" = 0 ] && echo "PASS: $# release binaries without extraction test hooks"
exit "$status"
