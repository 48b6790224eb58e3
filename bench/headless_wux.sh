# Sourced by the benchmarks that drive a headless Wux through its page socket.
# start_wux NAME BINARY starts one with its own home, XDG folders and runtime folder under
# $home/NAME and its page socket at $home/NAME/page.sock, sets `started` to its PID and adds
# that to `pids`, which the caller's trap ends. Call it in no subshell, so the trap knows it.
start_wux() {
  local h=$home/$1
  mkdir -p "$h/run" "$h/data" "$h/config" "$h/cache" "$h/state"
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$h" XDG_RUNTIME_DIR="$h/run" XDG_DATA_HOME="$h/data" \
    XDG_CONFIG_HOME="$h/config" XDG_CACHE_HOME="$h/cache" XDG_STATE_HOME="$h/state" \
    "$2" --headless --page-socket "$h/page.sock" >/dev/null 2>&1 &
  started=$!
  pids+=("$started")
}

# start_builds starts this build ($wux) as "new" and, when $base names another, that one as
# "base"; sets new_pid and base_pid (empty without a base).
start_builds() {
  start_wux new "$wux"
  new_pid=$started
  base_pid=
  if [ -n "$base" ]; then
    start_wux base "$base"
    base_pid=$started
  fi
}
