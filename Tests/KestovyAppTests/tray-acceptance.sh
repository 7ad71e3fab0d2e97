#!/usr/bin/env bash
# kestovy-app on a real X display with a tray host (trayer, XEmbed) and a microphone
# (a sine on the private PulseAudio): the idle icon shows, clicks on it open and close
# the popup, a recording started from the popup turns the icon red, and SIGTERM ends
# the application with the recording saved (status "ready") and exit status 0.
#
#   tray-acceptance.sh <kestovy-app> <kestovy> <artifact folder>
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
APP="$1"
CLI="$2"
ARTIFACTS="$3"
mkdir -p "$ARTIFACTS"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/kestovy-tray.XXXXXX")"
PIDS=()
MODULES=()
PREVIOUS_SOURCE=""
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$PREVIOUS_SOURCE" ]; then pactl set-default-source "$PREVIOUS_SOURCE" || true; fi
  for ((i = ${#MODULES[@]} - 1; i >= 0; i--)); do pactl unload-module "${MODULES[$i]}" || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
# shellcheck source=x-desktop.sh
. "$HERE/x-desktop.sh"

[ "${KESTOVY_TEST_PULSE:-}" = 1 ] || fail "the private PulseAudio of scripts/test is not running"

# The display and the tray host.
start_display 1024x768x24
# shellcheck source=tray-host.sh
. "$HERE/tray-host.sh"
start_tray_host

# A microphone that plays a 440 Hz sine in real time.
MODULES+=("$(pactl load-module module-null-sink sink_name=kestovy_tray_sine_sink rate=48000 channels=1)")
MODULES+=("$(pactl load-module module-sine sink=kestovy_tray_sine_sink frequency=440)")
MODULES+=("$(pactl load-module module-remap-source master=kestovy_tray_sine_sink.monitor source_name=kestovy_tray_mic)")
PREVIOUS_SOURCE="$(pactl get-default-source)"
pactl set-default-source kestovy_tray_mic

export HOME="$WORK/home"
export KESTOVY_APP_PATH="$WORK/no-such-app"
unset XDG_DATA_HOME XDG_CONFIG_HOME
mkdir -p "$HOME"
"$APP" -KestovyCLIEnabled YES >"$WORK/app.log" 2>&1 &
APP_PID=$!
PIDS+=("$APP_PID")
until_true 30 "$CLI" status >/dev/null 2>&1 || fail "the application did not answer"

until_true 10 icon_docked || fail "no icon docked in the tray"
CX=$((X + W / 2))
CY=$((Y + H / 2))
pixel() { import -window root "$WORK/screen.png" && convert "$WORK/screen.png" -format "%[fx:int(255*p{$1,$2}.r)] %[fx:int(255*p{$1,$2}.g)] %[fx:int(255*p{$1,$2}.b)]" info:; }
icon_is_idle() { # the idle icon's middle bar: the panel's text colour on the tray's grey
  local r g b; read -r r g b < <(pixel "$CX" "$CY"); [ "$r" -lt 120 ] && [ "$g" -lt 120 ] && [ "$b" -lt 120 ]
}
until_true 10 icon_is_idle || fail "the idle icon does not show at $CX,$CY: $(pixel "$CX" "$CY")"
import -window root "$ARTIFACTS/tray-idle.png"

popup() { xdotool search --onlyvisible --name '^Kestovy$' 2>/dev/null | head -n1; }
popup_shown() { test -n "$(popup)"; }
popup_hidden() { test -z "$(popup)"; }
xdotool mousemove "$CX" "$CY" click 1
until_true 5 popup_shown || fail "a click on the icon did not open the popup"
import -window root "$ARTIFACTS/tray-popup.png"
xdotool mousemove "$CX" "$CY" click 1
until_true 5 popup_hidden || fail "a second click did not close the popup"
xdotool mousemove "$CX" "$CY" click 3
until_true 5 popup_shown || fail "a right click did not open the popup"

# Record from the popup: its focused view takes the recording shortcut.
xdotool key --clearmodifiers ctrl+shift+r
icon_is_red() { local r g b; read -r r g b < <(pixel "$CX" "$CY"); [ "$r" -ge 200 ] && [ "$g" -le 80 ] && [ "$b" -le 80 ]; }
until_true 20 icon_is_red || fail "the icon did not turn red: $(pixel "$CX" "$CY")"
import -window root "$ARTIFACTS/tray-recording.png"
sleep 1  # a second of sound in the recording

kill -TERM "$APP_PID"
status=0
wait "$APP_PID" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
grep -q "Termination requested while capture is active; stopping the recording first." "$WORK/app.log" ||
  fail "the quit did not wind the capture down"
metadata="$(find "$HOME/.local/share/Kestovy/Recordings" -name metadata.json | head -n1)"
[ -n "$metadata" ] || fail "no recording was saved"
grep -Eq '"status" *: *"ready"' "$metadata" || fail "the recording is not ready: $(cat "$metadata")"
echo "tray acceptance passed; screenshots in $ARTIFACTS"
