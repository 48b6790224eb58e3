#!/usr/bin/env bash
# The release binaries carry none of the settings of the test builds: no symbol of them in the
# dynamic table, defined or wanted (what a preloaded library or another module could bind to,
# supply or call), none of the test-only code in the full table, and none of the names of the
# settings. In the test builds given after `--` the code and the names must be found, or the
# check no longer sees what it looks for.
# Usage: release_hooks_test.sh RELEASE_BINARY... -- TEST_BUILD...
set -u
command -v nm >/dev/null || { echo "SKIP: nm not installed"; exit 77; }
command -v c++filt >/dev/null || { echo "SKIP: c++filt not installed"; exit 77; }

# Names of hooks and settings in the dynamic table (a test probe's report handler among them);
# the code that only test executables link, in the full one; the environment names the test
# builds read, and the prefix of what their page probes print.
dynamic_pattern='test_?hook|test_?override|test_?setting|test_build|handle_marked|[^a-z]test_?report|probe_(report|message)'
full_pattern='test_?hook|test_?override|test_build|handle_marked|[^a-z]test_?report'
env_pattern='WUX_[A-Z0-9_]*TEST[A-Z0-9_]*|WUX_EXTRACT_HELPER|WUX-GTK-PROBE'

# The lines of what `bin` carries of the test builds, one a finding.
findings() {
  local bin=$1
  { nm -D "$bin" | c++filt | grep -iE "$dynamic_pattern" | sed 's/^/dynamic symbol: /'; } 2>/dev/null
  # The full table, where there is one (a stripped binary has none).
  { nm "$bin" | c++filt | grep -iE "$full_pattern" | sed 's/^/symbol: /'; } 2>/dev/null
  grep -aoE "$env_pattern" "$bin" | sort -u | sed 's/^/setting name: /'
}

release=() tests=()
seen_sep=0
for a in "$@"; do
  if [ "$a" = "--" ]; then seen_sep=1; elif [ "$seen_sep" = 0 ]; then release+=("$a"); else tests+=("$a"); fi
done
[ "${#release[@]}" -gt 0 ] || { echo "FAIL: no release binary given"; exit 1; }

status=0
for bin in "${release[@]}"; do
  [ -f "$bin" ] || { echo "FAIL: no $bin"; status=1; continue; }
  nm -D "$bin" >/dev/null 2>&1 || { echo "FAIL: cannot read the dynamic symbols of $bin"; status=1; continue; }
  hits=$(findings "$bin" | sort -u)
  if [ -n "$hits" ]; then
    echo "FAIL: $bin carries test settings:"
    printf '%s\n' "$hits"
    status=1
  fi
done
for bin in "${tests[@]}"; do
  [ -f "$bin" ] || { echo "FAIL: no $bin"; status=1; continue; }
  found=$(findings "$bin")
  for kind in "symbol:" "setting name:"; do
    if ! printf '%s\n' "$found" | grep -q "^$kind"; then
      echo "FAIL: no $kind of test settings found in the test build $bin"
      status=1
    fi
  done
done
[ "$status" = 0 ] && echo "PASS: ${#release[@]} release binaries without test settings"
exit "$status"
