#!/usr/bin/env bash
# Runs CMD... beside a private PulseAudio server of its own (no hardware, no default.pa):
# a null sink playing a 440 Hz sine, a microphone remapped from its monitor as the
# default source, and a second, silent source. Ends exactly the server it started.
# Every wait is bounded.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: with_pulse.sh CMD..." >&2
  exit 2
fi
if ! command -v pulseaudio >/dev/null; then
  echo "with_pulse.sh: pulseaudio is not installed (scripts/setup)" >&2
  exit 1
fi

tmp=$(mktemp -d /tmp/wux-pulse-XXXXXX)
pulse_pid=""
cleanup() {
  if [ -n "$pulse_pid" ]; then
    kill "$pulse_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pulse_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pulse_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/run" "$tmp/home"
chmod 700 "$tmp/run"
export XDG_RUNTIME_DIR="$tmp/run"
export HOME="$tmp/home"
unset PULSE_SERVER DISPLAY WAYLAND_DISPLAY
cat >"$tmp/ci.pa" <<'PA'
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=vsink rate=48000 channels=2 sink_properties=device.description=Speakers
load-module module-sine sink=vsink frequency=440
load-module module-remap-source master=vsink.monitor source_name=vmic source_properties=device.description=VirtualMic
load-module module-null-source source_name=othermic rate=44100 channels=1 description=OtherMic
set-default-source vmic
set-default-sink vsink
PA
pulseaudio --daemonize=no --exit-idle-time=-1 -n -F "$tmp/ci.pa" --log-target=file:"$tmp/pulse.log" \
  --disallow-exit=false >/dev/null 2>&1 &
pulse_pid=$!
ready=""
for _ in $(seq 100); do
  if pactl info >/dev/null 2>&1; then ready=1; break; fi
  sleep 0.05
done
if [ -z "$ready" ]; then
  echo "with_pulse.sh: the server did not come up" >&2
  cat "$tmp/pulse.log" >&2 || true
  exit 1
fi
export WUX_PULSE_PID=$pulse_pid

set +e
"$@"
rc=$?
set -e
exit $rc
