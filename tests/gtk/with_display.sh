#!/usr/bin/env bash
# Runs a test program under a private bus and Xvfb: with_display.sh PROGRAM [ARGS...]
here=$(cd "$(dirname "$0")" && pwd)
. "$here/session.sh"
start_bus
start_xvfb
"$@"
