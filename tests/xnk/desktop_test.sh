#!/usr/bin/env bash
# The notification cards on a real X server: three cards shown through the kit stack at the
# top right with their sizes (read back from the server), a click on a file name reveals it
# through the file manager's D-Bus interface (a fake that records the call), and without a
# file manager through the opener on the folder; a click on "Add to Chat" reaches the
# callback with the files still ticked. The screenshot stays in the build folder.
# Usage: desktop_test.sh XNK_PROBE FAKE_FILE_MANAGER ARTIFACT_DIR
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../gtk/session.sh"
PROBE=$1
FAKE_FM=$2
ARTIFACTS=$3
command -v xwininfo >/dev/null || skip "xwininfo not installed"
command -v xdotool >/dev/null || skip "xdotool not installed"
command -v import >/dev/null || skip "imagemagick not installed"
mkdir -p "$ARTIFACTS"

start_bus
start_bg fm "$FAKE_FM"
FM_PID=$LAST_PID
wait_line 10 "$GTK_TEST_TMP/fm.out" '^OWNED' || fail "the fake file manager did not take its name"
start_xvfb

# The files: one with a name that needs escaping in a URI.
docs="$HOME/docs"
mkdir -p "$docs/My Files"
weird="$docs/My Files/résumé #1%.pdf"
: >"$weird"
: >"$docs/b1.docx"; : >"$docs/b2.md"
: >"$docs/c1.pdf"; : >"$docs/c2.pdf"; : >"$docs/c3.xlsx"
item() { printf '{"id":"%s","fileName":"%s","filePath":"%s","docType":"%s","extension":"%s"}' "$@"; }

# The opener of the folder fallback: records what it was asked to open.
opener="$GTK_TEST_TMP/opener"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >>"%s"\n' "$GTK_TEST_TMP/opened" >"$opener"
chmod +x "$opener"

fifo="$GTK_TEST_TMP/probe.in"
mkfifo "$fifo"
out="$GTK_TEST_TMP/probe.out"
"$PROBE" --opener "$opener" <"$fifo" >"$out" 2>"$GTK_TEST_TMP/probe.err" &
GTK_TEST_PIDS+=($!)
exec 3>"$fifo"
wait_line 30 "$out" '^ready' || { cat "$out" "$GTK_TEST_TMP/probe.err"; fail "the probe did not start"; }

send() { printf '%s\n' "$*" >&3; }
send "show 1 {\"subtitle\":\"Card A\",\"files\":[$(item a1 'résumé #1%.pdf' "$weird" pdf pdf)]}"
send "show 1 {\"subtitle\":\"Card B\",\"files\":[$(item b1 b1.docx "$docs/b1.docx" word docx),$(item b2 b2.md "$docs/b2.md" markdown md)]}"
send "show 1 {\"subtitle\":\"Card C\",\"files\":[$(item c1 c1.pdf "$docs/c1.pdf" pdf pdf),$(item c2 c2.pdf "$docs/c2.pdf" pdf pdf),$(item c3 c3.xlsx "$docs/c3.xlsx" excel xlsx)]}"
wait_line 10 "$out" '^drawn 3$' || { cat "$out" "$GTK_TEST_TMP/probe.err"; fail "the cards were not drawn"; }

# The screen is 1280 x 1024 with no panels: width 360, 16 from the right and top edges,
# heights 110 + 34 per row, 10 apart.
geometry() {
  xwininfo -name "$1" 2>/dev/null | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
    /Width:/ {w=$NF} /Height:/ {h=$NF} END {print x, y, w, h}'
}
expect_geometry() {
  local got=""
  for _ in $(seq 50); do
    got=$(geometry "$1")
    [ "$got" = "$2" ] && return 0
    sleep 0.1
  done
  fail "$1 is at '$got', not '$2'"
}
expect_geometry "Card A" "904 16 360 144"
expect_geometry "Card B" "904 170 360 178"
expect_geometry "Card C" "904 358 360 212"
echo "geometry: ok"

shot="$ARTIFACTS/xnk-cards.png"
import -window root "$shot" || fail "no screenshot"
colours=$(identify -format '%k' "$shot")
[ "$colours" -gt 50 ] || fail "the screenshot has only $colours colours"
# Inside Card A's header, right of its title: the card's near-white face.
pixel=$(convert "$shot" -format '%[fx:int(255*(r+g+b)/3)]' -crop 1x1+1150+40 info:)
[ "$pixel" -gt 230 ] || fail "the card face is not drawn (level $pixel)"
echo "screenshot: $shot ($colours colours)"

# A click on Card A's file name: row 0's name starts 62 in from the card (10 more for the
# shadow margin), the row's middle is 40 + 17 below the card's top.
xdotool mousemove 1000 83 click 1
wait_line 10 "$GTK_TEST_TMP/fm.out" '^SHOW_ITEMS' || fail "no ShowItems call: $(cat "$GTK_TEST_TMP/fm.out")"
want_uri="file://$docs/My%20Files/r%C3%A9sum%C3%A9%20%231%25.pdf"
grep -qxF "SHOW_ITEMS $want_uri | " "$GTK_TEST_TMP/fm.out" || fail "ShowItems got: $(grep SHOW_ITEMS "$GTK_TEST_TMP/fm.out")"
wait_line 10 "$out" '^action \{"action":"reveal"' || fail "the reveal did not reach the callback"
grep -qxF "action {\"action\":\"reveal\",\"path\":\"$weird\"}" "$out" || fail "reveal action: $(grep reveal "$out")"
echo "reveal: ok"

# Without a file manager on the bus, the folder is opened, never the file.
stop_pid "$FM_PID"
xdotool mousemove 1000 83 click 1
wait_for 10 test -s "$GTK_TEST_TMP/opened" || fail "the folder fallback did not run"
[ "$(cat "$GTK_TEST_TMP/opened")" = "$docs/My Files" ] || fail "opened: $(cat "$GTK_TEST_TMP/opened")"
echo "folder fallback: ok"

# Card C: untick c2 (row 1's checkbox), then "Add to Chat" at the footer's right.
xdotool mousemove 934 459 click 1
xdotool mousemove 1232 538 click 1
wait_line 10 "$out" '^action \{"action":"add-to-chat"' || { cat "$out"; fail "add-to-chat did not reach the callback"; }
want="action {\"action\":\"add-to-chat\",\"files\":[{\"id\":\"c1\",\"fileName\":\"c1.pdf\",\"filePath\":\"$docs/c1.pdf\"},{\"id\":\"c3\",\"fileName\":\"c3.xlsx\",\"filePath\":\"$docs/c3.xlsx\"}]}"
grep -qxF "$want" "$out" || fail "add-to-chat action: $(grep add-to-chat "$out")"
# The card closes; the others stay.
for _ in $(seq 50); do xwininfo -name "Card C" 2>/dev/null | grep -q IsViewable || break; sleep 0.1; done
xwininfo -name "Card C" 2>/dev/null | grep -q IsViewable && fail "Card C is still shown"
xwininfo -name "Card A" | grep -q IsViewable || fail "Card A went away"
echo "add-to-chat: ok"

# A long list scrolls: eight files, five rows seen. Card D goes below Card B; scrolled to
# the end, the last row's name sits where the fifth row was.
files=""
for i in 0 1 2 3 4 5 6 7; do
  : >"$docs/d$i.txt"
  files="$files${files:+,}$(item "d$i" "d$i.txt" "$docs/d$i.txt" text txt)"
done
send "show 1 {\"subtitle\":\"Card D\",\"files\":[$files]}"
expect_geometry "Card D" "904 358 360 280"
xdotool mousemove 1000 480
for _ in 1 2 3 4; do xdotool click 5; done
xdotool mousemove 1000 561 click 1
wait_line 10 "$out" "^action .*d7.txt" || { cat "$out"; fail "the scrolled list's last row did not take the click"; }
grep -qxF "action {\"action\":\"reveal\",\"path\":\"$docs/d7.txt\"}" "$out" || fail "scrolled reveal: $(grep d7 "$out")"
echo "scrolling: ok"

# Widths that no window can have are kept to what the X server takes.
send "show 0 {\"width\":1e300,\"files\":[$(item w1 w1.pdf "$docs/w1" pdf pdf)]}"
send "show 0 {\"width\":-50,\"files\":[$(item w2 w2.pdf "$docs/w2" pdf pdf)]}"
wait_line 10 "$out" '^drawn 6$' || { cat "$out" "$GTK_TEST_TMP/probe.err"; fail "the oversized cards were not drawn"; }

send quit
wait_line 10 "$out" '^ended' || fail "the probe did not end"
cat "$out"
echo "PASS"
