#!/usr/bin/env bash
# The notification cards on a real X server: three cards shown through the kit stack at the
# top right with their sizes (read back from the server), a click on a file name reveals it
# through the file manager's D-Bus interface (a fake that records the call), and without a
# file manager through the opener on the folder, each time with a startup id that carries
# the click's time, so the file manager's window comes to the front; a click on "Add to Chat" reaches the
# callback with the files still ticked; rows scrolled into view late show their files as they
# were when the card appeared. The screenshots stay in the build folder.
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
wait_line 30 "$GTK_TEST_TMP/fm.out" '^OWNED' || fail "the fake file manager did not take its name"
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
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >>"%s"\nprintf "%%s\\n" "$DESKTOP_STARTUP_ID" >>"%s"\n' \
  "$GTK_TEST_TMP/opened" "$GTK_TEST_TMP/opened.id" >"$opener"
chmod +x "$opener"

# The X server's time: the monotonic clock in milliseconds, as a 32-bit count.
xtime() { python3 -c 'import time; print(int(time.clock_gettime(time.CLOCK_MONOTONIC) * 1000) % 4294967296)'; }
# A startup id that carries the time of a click made between two readings of xtime: the
# window manager reads the part after "_TIME".
carries_click_time() {
  case "$1" in *_TIME*) ;; *) return 1 ;; esac
  local t=${1##*_TIME}
  case "$t" in '' | *[!0-9]*) return 1 ;; esac
  [ "$t" -ge $(($2 - 50)) ] && [ "$t" -le $(($3 + 50)) ]
}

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
wait_line 30 "$out" '^drawn 3$' || { cat "$out" "$GTK_TEST_TMP/probe.err"; fail "the cards were not drawn"; }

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
before=$(xtime)
xdotool mousemove 1000 83 click 1
wait_line 30 "$GTK_TEST_TMP/fm.out" '^SHOW_ITEMS' || fail "no ShowItems call: $(cat "$GTK_TEST_TMP/fm.out")"
after=$(xtime)
want_uri="file://$docs/My%20Files/r%C3%A9sum%C3%A9%20%231%25.pdf"
shown=$(grep '^SHOW_ITEMS' "$GTK_TEST_TMP/fm.out")
[ "${shown%% | *}" = "SHOW_ITEMS $want_uri" ] || fail "ShowItems got: $shown"
carries_click_time "${shown#* | }" "$before" "$after" || fail "the startup id '${shown#* | }' does not carry the click's time ($before to $after)"
wait_line 30 "$out" '^action \{"action":"reveal"' || fail "the reveal did not reach the callback"
grep -qxF "action {\"action\":\"reveal\",\"path\":\"$weird\"}" "$out" || fail "reveal action: $(grep reveal "$out")"
echo "reveal: ok"

# Without a file manager on the bus, the folder is opened, never the file.
stop_pid "$FM_PID"
before=$(xtime)
xdotool mousemove 1000 83 click 1
wait_for 30 test -s "$GTK_TEST_TMP/opened.id" || fail "the folder fallback did not run"
after=$(xtime)
[ "$(cat "$GTK_TEST_TMP/opened")" = "$docs/My Files" ] || fail "opened: $(cat "$GTK_TEST_TMP/opened")"
carries_click_time "$(cat "$GTK_TEST_TMP/opened.id")" "$before" "$after" ||
  fail "the opener's startup id '$(cat "$GTK_TEST_TMP/opened.id")' does not carry the click's time ($before to $after)"
echo "folder fallback: ok"

# Card C: untick c2 (row 1's checkbox), then "Add to Chat" at the footer's right.
xdotool mousemove 934 459 click 1
xdotool mousemove 1232 538 click 1
wait_line 30 "$out" '^action \{"action":"add-to-chat"' || { cat "$out"; fail "add-to-chat did not reach the callback"; }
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
wait_line 30 "$out" "^action .*d7.txt" || { cat "$out"; fail "the scrolled list's last row did not take the click"; }
grep -qxF "action {\"action\":\"reveal\",\"path\":\"$docs/d7.txt\"}" "$out" || fail "scrolled reveal: $(grep d7 "$out")"
# Rows scrolled into view are drawn: the last row's ticked checkbox shows its accent blue.
shot2="$ARTIFACTS/xnk-scrolled.png"
import -window root "$shot2" || fail "no screenshot of the scrolled card"
blue=$(convert "$shot2" -format '%[fx:int(255*b)-int(255*r)]' -crop 1x1+938+556 info:)
[ "$blue" -gt 100 ] || fail "the scrolled-in row's checkbox is not drawn (blue over red $blue)"
echo "scrolling: ok"

# Widths that no window can have are kept to what the X server takes.
send "show 1 {\"subtitle\":\"Wide\",\"width\":1e300,\"files\":[$(item w1 w1.pdf "$docs/w1" pdf pdf)]}"
send "show 1 {\"subtitle\":\"Narrow\",\"width\":-50,\"files\":[$(item w2 w2.pdf "$docs/w2" pdf pdf)]}"
width_of() { geometry "$1" | awk '{print $3}'; }
wait_for 30 sh -c "xwininfo -name Narrow >/dev/null 2>&1" || fail "no window for the narrow card"
[ "$(width_of Wide)" = 32767 ] || fail "the wide card's window: $(geometry Wide)"
[ "$(width_of Narrow)" = 1 ] || fail "the narrow card's window: $(geometry Narrow)"

# A path holding a NUL names no file, not the one its first part names: notes.md exists,
# the row for "notes.md\u0000/gone/x.pdf" shows the type's symbol, not notes.md's icon, and
# a click on its name reveals nothing (the callback still hears it, the path whole). The
# second row, notes.md itself, shows its icon, and its reveal comes after: nothing came for
# the first one.
start_bg fm2 "$FAKE_FM"
wait_line 30 "$GTK_TEST_TMP/fm2.out" '^OWNED' || fail "the fake file manager did not come back"
: >"$docs/notes.md"
: >"$GTK_TEST_TMP/opened"
send dismiss-all
send "show 1 {\"subtitle\":\"Card N\",\"files\":[$(item n1 'notes.md' "$docs/notes.md\\u0000/gone/x.pdf" markdown md),$(item n2 notes.md "$docs/notes.md" markdown md)]}"
for _ in $(seq 50); do
  xwininfo -name "Card A" >/dev/null 2>&1 || xwininfo -name "Card D" >/dev/null 2>&1 || break
  sleep 0.1
done
expect_geometry "Card N" "904 16 360 178"
wait_line 30 "$out" '^drawn [0-9]+$' || fail "Card N was not drawn"
for _ in $(seq 20); do
  import -window root "$GTK_TEST_TMP/nul.png" 2>/dev/null &&
    [ "$(convert "$GTK_TEST_TMP/nul.png" -crop 18x18+950+108 +repage -format '%k' info:)" -gt 3 ] && break
  sleep 0.1
done
cp "$GTK_TEST_TMP/nul.png" "$ARTIFACTS/xnk-nul-path.png"
nul_icon=$(convert "$GTK_TEST_TMP/nul.png" -crop 18x18+950+74 +repage -format '%k' info:)
real_icon=$(convert "$GTK_TEST_TMP/nul.png" -crop 18x18+950+108 +repage -format '%k' info:)
[ "$real_icon" -gt 3 ] || fail "notes.md's own row shows no icon ($real_icon colours)"
[ "$nul_icon" -gt 2 ] || fail "the NUL path's row shows no icon ($nul_icon colours)"
convert "$GTK_TEST_TMP/nul.png" -crop 18x18+950+74 +repage "$GTK_TEST_TMP/nul-icon.png"
convert "$GTK_TEST_TMP/nul.png" -crop 18x18+950+108 +repage "$GTK_TEST_TMP/real-icon.png"
nul_diff=$(compare -metric AE "$GTK_TEST_TMP/nul-icon.png" "$GTK_TEST_TMP/real-icon.png" null: 2>&1)
[ "${nul_diff%% *}" != 0 ] || fail "the NUL path's row shows notes.md's icon"
xdotool mousemove 1000 83 click 1
wait_line 30 "$out" '^action .*gone' || { cat "$out"; fail "the NUL path's click did not reach the callback"; }
grep -qxF "action {\"action\":\"reveal\",\"path\":\"$docs/notes.md\\u0000/gone/x.pdf\"}" "$out" ||
  fail "the NUL path's reveal action: $(grep gone "$out")"
xdotool mousemove 1000 117 click 1
wait_line 30 "$GTK_TEST_TMP/fm2.out" '^SHOW_ITEMS' || fail "no ShowItems for notes.md"
[ "$(grep -c '^SHOW_ITEMS' "$GTK_TEST_TMP/fm2.out")" = 1 ] && grep -qF "SHOW_ITEMS file://$docs/notes.md | " "$GTK_TEST_TMP/fm2.out" ||
  fail "ShowItems calls: $(cat "$GTK_TEST_TMP/fm2.out")"
[ -s "$GTK_TEST_TMP/opened" ] && fail "the opener was asked for: $(cat "$GTK_TEST_TMP/opened")"
echo "NUL path: ok (icon colours $nul_icon, notes.md's $real_icon)"

# A card of 10,000 files makes its rows as they come into view: the first view shows rows 0
# to 4, and 300 wheel steps down rows 300 to 304, told apart by their type badges' colours
# (red PDF, blue Word, green Excel in a pattern no nearby offset repeats); a click on a
# scrolled-in row's name reveals that row's file and its checkbox unticks.
send dismiss-all
for _ in $(seq 50); do xwininfo -name "Card N" >/dev/null 2>&1 || break; sleep 0.1; done
long_type() { echo $(( ($1 * $1 / 7 + $1 / 3 + $1) % 3 )); }
long_files=$(seq 0 9999 | awk -v dir="$docs/long" '{
  t = (int($1 * $1 / 7) + int($1 / 3) + $1) % 3
  type = t == 0 ? "pdf" : t == 1 ? "word" : "excel"
  printf "%s{\"id\":\"L%d\",\"fileName\":\"L%d.doc\",\"filePath\":\"%s/L%d.doc\",\"docType\":\"%s\",\"extension\":\"doc\"}", (NR > 1 ? "," : ""), $1, $1, dir, $1, type
}')
send "show 1 {\"subtitle\":\"Card L\",\"files\":[$long_files]}"
expect_geometry "Card L" "904 16 360 280"
# The colour class of row slot j's badge (its padding right of the label): 0 red, 1 blue, 2 green.
badge_class() {
  convert "$1" -crop "1x1+1238+$((83 + 34 * $2))" -depth 8 -format '%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]' info: |
    awk '{ if ($1 > $2 && $1 > $3) print 0; else if ($3 > $1 && $3 > $2) print 1; else if ($2 > $1 && $2 > $3) print 2; else print "?" }'
}
shown_rows() { for j in 0 1 2 3 4; do printf '%s' "$(badge_class "$1" $j)"; done; }
expected_rows() { for j in 0 1 2 3 4; do printf '%s' "$(long_type $(($1 + j)))"; done; }
expect_rows() {
  local shot=$1 first=$2 got=""
  for _ in $(seq 50); do
    import -window root "$shot" 2>/dev/null && got=$(shown_rows "$shot")
    [ "$got" = "$(expected_rows "$first")" ] && return 0
    sleep 0.1
  done
  fail "rows from $first: badges '$got', not '$(expected_rows "$first")' ($shot)"
}
expect_rows "$ARTIFACTS/xnk-long-first.png" 0
xdotool mousemove 1000 150
xdotool click --repeat 300 --delay 1 5
# A busy X server now and then loses one of so many synthetic wheel steps before the card
# hears of it (the card then saw 299): once the list stands still where a few steps are
# missing, those are sent again.
settled=""
for _ in $(seq 50); do
  import -window root "$GTK_TEST_TMP/long.png" 2>/dev/null || continue
  now=$(shown_rows "$GTK_TEST_TMP/long.png")
  [ -n "$settled" ] && [ "$now" = "$settled" ] && break
  settled=$now
  sleep 0.5
done
for first in 295 296 297 298 299; do
  if [ "$settled" = "$(expected_rows "$first")" ]; then
    echo "the card took $first of 300 wheel steps; sending the $((300 - first)) lost again"
    xdotool click --repeat $((300 - first)) --delay 1 5
    break
  fi
done
expect_rows "$ARTIFACTS/xnk-long-scrolled.png" 300
# Row 302 is the third row in view.
xdotool mousemove 1000 151 click 1
wait_line 30 "$out" '^action .*L302' || { tail -3 "$out"; fail "the scrolled-in row's name did not take the click"; }
grep -qxF "action {\"action\":\"reveal\",\"path\":\"$docs/long/L302.doc\"}" "$out" || fail "long card reveal: $(grep L30 "$out")"
xdotool mousemove 934 151 click 1
for _ in $(seq 50); do
  import -window root "$GTK_TEST_TMP/long-tick.png" 2>/dev/null &&
    [ "$(convert "$GTK_TEST_TMP/long-tick.png" -format '%[fx:int(255*b)-int(255*r)]' -crop 1x1+938+151 info:)" -lt 30 ] && break
  sleep 0.1
done
cp "$GTK_TEST_TMP/long-tick.png" "$ARTIFACTS/xnk-long-unticked.png"
[ "$(convert "$ARTIFACTS/xnk-long-unticked.png" -format '%[fx:int(255*b)-int(255*r)]' -crop 1x1+938+151 info:)" -lt 30 ] ||
  fail "row 302's checkbox still shows its tick"
[ "$(convert "$ARTIFACTS/xnk-long-unticked.png" -format '%[fx:int(255*b)-int(255*r)]' -crop 1x1+938+117 info:)" -gt 100 ] ||
  fail "row 301's checkbox lost its tick"
echo "long card: ok"

# Rows made as the list scrolls to them show their files as they were when the card
# appeared, never an empty slot. Of 40 text files, rows 0 to 3 stay, row 4 never exists;
# rows 35 to 37 exist when the card appears and are deleted before the list is scrolled to
# them, rows 38 and 39 never exist. Scrolled to its end, the deleted ones show the icon that
# rows 0 to 3 showed at once, the missing ones the type's symbol that row 4 showed.
send dismiss-all
for _ in $(seq 50); do xwininfo -name "Card L" >/dev/null 2>&1 || break; sleep 0.1; done
mkdir -p "$docs/late"
late_files=""
for i in $(seq 0 39); do
  if [ "$i" -lt 4 ] || { [ "$i" -ge 35 ] && [ "$i" -le 37 ]; }; then echo "text $i" >"$docs/late/g$i.txt"; fi
  late_files="$late_files${late_files:+,}$(item "g$i" "g$i.txt" "$docs/late/g$i.txt" text txt)"
done
send "show 1 {\"subtitle\":\"Card G\",\"files\":[$late_files]}"
expect_geometry "Card G" "904 16 360 280"
icon_crop() { convert "$1" -crop "18x18+950+$((74 + 34 * $2))" +repage "$3"; }
same_icon() { [ "$(compare -metric AE "$1" "$2" null: 2>&1 | cut -d' ' -f1)" = 0 ]; }
for _ in $(seq 50); do
  import -window root "$ARTIFACTS/xnk-late-first.png" 2>/dev/null && icon_crop "$ARTIFACTS/xnk-late-first.png" 4 "$GTK_TEST_TMP/g-symbol.png" &&
    [ "$(identify -format '%k' "$GTK_TEST_TMP/g-symbol.png")" -gt 2 ] && break
  sleep 0.1
done
icon_crop "$ARTIFACTS/xnk-late-first.png" 0 "$GTK_TEST_TMP/g-file.png"
[ "$(identify -format '%k' "$GTK_TEST_TMP/g-file.png")" -gt 2 ] || fail "row 0 shows no icon"
[ "$(identify -format '%k' "$GTK_TEST_TMP/g-symbol.png")" -gt 2 ] || fail "row 4 shows no icon"
same_icon "$GTK_TEST_TMP/g-file.png" "$GTK_TEST_TMP/g-symbol.png" && fail "a file's icon and the type's symbol look alike"
rm "$docs/late/g35.txt" "$docs/late/g36.txt" "$docs/late/g37.txt"
xdotool mousemove 1000 150
xdotool click --repeat 40 --delay 1 5
late_ok=""
for _ in $(seq 50); do
  import -window root "$ARTIFACTS/xnk-late-scrolled.png" 2>/dev/null || continue
  late_ok=yes
  for j in 0 1 2 3 4; do
    icon_crop "$ARTIFACTS/xnk-late-scrolled.png" $j "$GTK_TEST_TMP/g-late-$j.png"
    want="$GTK_TEST_TMP/g-file.png"
    [ $j -ge 3 ] && want="$GTK_TEST_TMP/g-symbol.png"
    same_icon "$GTK_TEST_TMP/g-late-$j.png" "$want" || late_ok=""
  done
  [ -n "$late_ok" ] && break
  sleep 0.1
done
[ -n "$late_ok" ] || fail "rows 35 to 39 do not show their files as they were when the card appeared ($ARTIFACTS/xnk-late-scrolled.png)"
echo "late rows: ok"

# With a window manager: a card never takes the keyboard from the program that has it,
# neither when it appears nor when it is clicked.
if command -v openbox >/dev/null && command -v xmessage >/dev/null; then
  start_wm
  start_bg other xmessage -name other -title "Other program" "typing here"
  other=""
  for _ in $(seq 100); do other=$(xdotool search --name '^Other program$' 2>/dev/null | head -1); [ -n "$other" ] && break; sleep 0.1; done
  [ -n "$other" ] || fail "the other program's window did not appear"
  active() { printf '%d' "$(xdotool getactivewindow 2>/dev/null)"; }
  activate_window "$other" || fail "the other program could not be activated"
  send dismiss-all
  send "show 1 {\"subtitle\":\"Card F\",\"files\":[$(item f1 f1.pdf "$docs/c1.pdf" pdf pdf),$(item f2 f2.pdf "$docs/c2.pdf" pdf pdf)]}"
  for _ in $(seq 100); do xwininfo -name "Card F" 2>/dev/null | grep -q IsViewable && break; sleep 0.1; done
  card=$(xwininfo -name "Card F") || fail "Card F is not there"
  echo "$card" | grep -q IsViewable || fail "Card F is not shown"
  hints=$(xprop -id "$(echo "$card" | awk '/Window id:/ {print $4}')" WM_HINTS)
  echo "$hints" | grep -q 'Client accepts input or input focus: False' || fail "the card accepts the focus: $hints"
  [ "$(active)" = "$other" ] || fail "the card took the focus when it appeared (active $(active))"
  fx=$(echo "$card" | awk '/Absolute upper-left X/ {print $NF}')
  fy=$(echo "$card" | awk '/Absolute upper-left Y/ {print $NF}')
  # Row 0's checkbox, then the card's face right of its title; the window manager acts on
  # a click as it handles it, so the active window is watched for a moment after.
  xdotool mousemove $((fx + 30)) $((fy + 67)) click 1
  xdotool mousemove $((fx + 246)) $((fy + 24)) click 1
  for _ in $(seq 10); do
    [ "$(active)" = "$other" ] || fail "a click on the card took the focus (active $(active), not $other)"
    sleep 0.1
  done
  echo "focus: ok"
fi

send quit
wait_line 30 "$out" '^ended' || fail "the probe did not end"
cat "$out"
echo "PASS"
