#!/usr/bin/env bash
# A new player's first start of the packaged program, on an X server of its
# own with a fresh home and configuration directory: the setup window, the
# picks the stand-in dialog answers (refused installations and ZIPs, a
# cancel, a failed dialog, then the game's ZIP), the run that follows, the
# second start that goes straight to the game, and the two ways out.
#
#   first_run.sh ZIZIVORAZU INSTALLATIONS ZIPS ZENITY_DIR
# Exit 0 passed, 77 skipped (no Xvfb, xdotool or ImageMagick), else failed.
set -uo pipefail

program=$1 installations=$2 zips=$3 zenity_dir=$4
for tool in Xvfb xdotool import convert; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

work=$(mktemp -d /tmp/ziz-first-run-XXXXXX)
xvfb_pid= host_pid=
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# --- the X server: a free display number, 1280 x 720 ---------------------
exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1280x720x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 5>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start: $(cat "$work/xvfb.log")"; exit 1; }
export DISPLAY=:$(head -1 "$work/display")

export SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=dummy TARN_LAN_PRESENCE=0
export PATH="$zenity_dir:$PATH" SDL_FILE_DIALOG_DRIVER=zenity
export ZZV_PICKS="$work/picks" ZZV_LOG="$work/picks.log"
unset GAME_PC_DIR TARN_UI_RESOURCE_DIR XDG_RUNTIME_DIR

# A fresh home and configuration directory.
fresh() {
  export HOME="$work/home-$1" XDG_CONFIG_HOME="$work/home-$1/config"
  mkdir -p "$XDG_CONFIG_HOME"
  config="$XDG_CONFIG_HOME/brum2"
}

# start NAME [ARGS...]: the program in the background, its output in NAME.log.
start() {
  log="$work/$1.log"
  shift
  "$program" "$@" >"$log" 2>&1 &
  host_pid=$!
}
# finish: waits for the program; its exit status in $rc.
finish() {
  local deadline=$((SECONDS + 60))
  while kill -0 "$host_pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
  kill -0 "$host_pid" 2>/dev/null && { kill "$host_pid"; fail "the program did not end within 60 s"; }
  wait "$host_pid"
  rc=$?
  host_pid=
}
# logged TEXT: the program's log holds TEXT (waits up to 20 s).
logged() { logged_times "$1" 1; }
# logged_times TEXT N: the program's log holds TEXT on N lines or more (waits
# up to 20 s), for a line that an earlier step has logged already.
logged_times() {
  for _ in $(seq 200); do [ "$(grep -cF -- "$1" "$log")" -ge "$2" ] && return 0; sleep 0.1; done
  return 1
}
expect_logged() { if logged "$1"; then pass "logged: $1"; else fail "not logged: $1"; fi; }

# The setup window's id, once it is mapped (waits up to 20 s).
window() {
  for _ in $(seq 200); do
    wid=$(xdotool search --onlyvisible --name '^Brum Saga II setup$' 2>/dev/null | head -1)
    [ -n "$wid" ] && return 0
    sleep 0.1
  done
  return 1
}
# Pixels of colour RRGGBB in the window, as the screen shows it.
pixels() {
  import -window root "$work/shot.png" 2>/dev/null
  local geometry position size
  geometry=$(xdotool getwindowgeometry "$wid")
  position=$(sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\1+\2/p' <<<"$geometry")
  size=$(sed -n 's/.*Geometry: \([0-9x]*\).*/\1/p' <<<"$geometry")
  convert "$work/shot.png" -crop "$size+$position" +repage -format %c histogram:info:- |
    awk -v want="#$1" 'toupper($3) == toupper(want) { sub(":", "", $1); n += $1 } END { print n + 0 }'
}
# expect_pixels RRGGBB AT_LEAST WHAT: waits up to 5 s for them.
expect_pixels() {
  local n=0
  for _ in $(seq 50); do
    n=$(pixels "$1")
    [ "$n" -ge "$2" ] && { pass "$3: $n pixels of #$1"; return; }
    sleep 0.1
  done
  fail "$3: $n pixels of #$1, wanted at least $2"
}
press() {
  xdotool windowfocus --sync "$wid" 2>/dev/null
  xdotool key --clearmodifiers "$1"
}
dialog_runs() { cat "$ZZV_LOG" 2>/dev/null | grep -c .; }
# pick N: Return, and the dialog's Nth run has happened.
pick() {
  press Return
  for _ in $(seq 200); do [ "$(dialog_runs)" -ge "$1" ] && return 0; sleep 0.1; done
  fail "the dialog did not run a ${1}th time"
}
no_extraction() {
  if ls -A "$config" | grep -q '^brum2-install'; then
    fail "$1 left $(ls -A "$config" | grep '^brum2-install' | tr '\n' ' ')"
  else
    pass "$1 left no brum2-install*"
  fi
}

# --- the first start -----------------------------------------------------
fresh first
fontless="$work/fontless"
cp -r "$installations/setup-game" "$fontless"
rm "$fontless/UI/fonts/fonts.XMLB"
printf '%s\n' "$installations/missing-file/Brum2.exe" "$fontless/Brum2.exe" "$zips/bad-cut.zip" \
  "$zips/bad-parent.zip" "$zips/bad-entry-size.zip" CANCEL FAIL "$zips/game.zip" >"$ZZV_PICKS"

start first --appimage
if window; then pass "the setup window opened"; else fail "no window named \"Brum Saga II setup\""; cat "$log"; exit 1; fi
geometry=$(xdotool getwindowgeometry "$wid")
grep -q 'Geometry: 960x540' <<<"$geometry" && pass "960x540" || fail "the window is not 960x540: $geometry"
expect_pixels 0b0e14 100000 "the ground"
expect_pixels 141926 50000 "the panel"
expect_pixels 1d2740 10000 "the choose button"
expect_pixels ffffff 50 "the title"
# ZIZ_FIRST_RUN_SHOTS names a directory to keep the screens in, to look at.
keep() { [ -n "${ZIZ_FIRST_RUN_SHOTS:-}" ] && cp "$work/shot.png" "$ZIZ_FIRST_RUN_SHOTS/$1.png"; }
keep first-run-screen

pick 1
expect_logged "install setup: Install is incomplete: missing libOZGui.dll beside Brum2.exe."
expect_pixels ff6b6b 30 "the refusal in the status line"
keep first-run-refused
pick 2
expect_logged "install setup: Install is incomplete: missing game file UI/fonts/fonts.XMLB."

for n in 3 4 5; do
  zip=$(sed -n "${n}p" "$ZZV_PICKS")
  pick $n
  if logged_times "install setup: That ZIP could not be used: " $((n - 2)); then
    pass "$(basename "$zip"): $(grep 'That ZIP could not be used' "$log" | tail -1 | sed 's/.*install setup: //')"
  else
    fail "$(basename "$zip") was not refused as an unusable ZIP"
  fi
  no_extraction "$(basename "$zip")"
done

lines=$(grep -c 'install setup' "$log")
pick 6
sleep 0.5
[ "$(grep -c 'install setup' "$log")" -eq "$lines" ] && pass "a cancel says nothing" || fail "a cancel logged something"
pick 7
expect_logged "install setup: the file dialog failed: Could not run zenity: exit code 2"
xdotool search --onlyvisible --name '^Brum Saga II setup$' >/dev/null && pass "the screen stays" || fail "the screen went"

pick 8
finish
[ $rc -eq 0 ] && pass "exit 0 after the game's ZIP" || fail "exit $rc after the game's ZIP"
expect_logged "run: returned eax=0x0000002a"
[ -f "$config/brum2-install/Game/Brum2.exe" ] && pass "brum2-install/Game/Brum2.exe" || fail "no brum2-install/Game/Brum2.exe"
printf '%s\n' "$config/brum2-install/Game" | cmp -s - "$config/install-path.txt" &&
  pass "install-path.txt names the directory, then LF" || fail "install-path.txt: $(od -c "$config/install-path.txt" | head -3)"
xdotool search --name '^Brum Saga II setup$' >/dev/null 2>&1 && fail "the setup window is still there" || pass "the window closed"

# --- the second start goes straight to the game --------------------------
before=$(cat "$config/install-path.txt")
runs=$(dialog_runs)
start second --appimage
finish
[ $rc -eq 0 ] && pass "the second start exits 0" || fail "the second start exits $rc"
grep -q 'install setup' "$log" && fail "the second start logged an install setup line" || pass "no install setup line"
expect_logged "run: returned eax=0x0000002a"
[ "$(dialog_runs)" -eq "$runs" ] && pass "no dialog" || fail "the dialog ran again"
[ "$(cat "$config/install-path.txt")" = "$before" ] && pass "install-path.txt unchanged" || fail "install-path.txt changed"

# --- the ways out ---------------------------------------------------------
fresh escape
start escape --appimage
window || fail "no setup window for Escape"
# A key pressed before the screen's first frame can be lost on a loaded machine.
expect_pixels 141926 50000 "the panel before Escape"
press Escape
finish
[ $rc -eq 0 ] && pass "Escape exits 0" || fail "Escape exits $rc"
expect_logged "zizivorazu: no PC installation was selected; exiting."

fresh nofont
mkdir -p "$work/empty-ui"
TARN_UI_RESOURCE_DIR="$work/empty-ui" start nofont --appimage
finish
[ $rc -eq 1 ] && pass "no UI font exits 1" || fail "no UI font exits $rc"
expect_logged "install setup: the setup screen could not open: the UI font could not be read: $work/empty-ui/LatoLatin-Regular.ttf"
expect_logged "zizivorazu: no PC installation was selected; exiting."

fresh mode
start mode --appimage --run
finish
[ $rc -eq 77 ] && pass "a mode option never asks (77)" || fail "--appimage --run exits $rc"
grep -q 'install setup' "$log" && fail "--run logged an install setup line" || pass "--run opens no screen"

[ $failures -eq 0 ] && { echo "first run: all checks passed"; exit 0; }
echo "first run: $failures check(s) FAILED"
exit 1
