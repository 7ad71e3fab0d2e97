#!/usr/bin/env bash
# What assistive technologies read of kestovy-app, through the real accessibility bus
# (AT-SPI) on a virtual X display: the library list's rows as selectable buttons named
# by their titles, a disabled 要約 describing the settings it lacks, the settings window
# as a window, and text set in the dictionary editor through the accessibility
# interface enabling 追加; then, with a tray host, the popup a click on the icon opens,
# with its record button.
#
#   atspi-probe.sh <kestovy-app> <kestovy-ui-fixture> <artifact folder>
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
# A session bus of our own: the accessibility bus and its registry start on it.
# Its services (the keyring among them) see the probe's own home, never the user's.
if [ -z "${KESTOVY_ATSPI_PROBE_WORK:-}" ]; then
  WORK="$(mktemp -d "${TMPDIR:-/tmp}/kestovy-atspi.XXXXXX")"
  mkdir -p "$WORK/home"
  exec env KESTOVY_ATSPI_PROBE_WORK="$WORK" HOME="$WORK/home" dbus-run-session -- "$0" "$@"
fi
APP="$1"
FIXTURE="$2"
ARTIFACTS="$3"
mkdir -p "$ARTIFACTS"

WORK="$KESTOVY_ATSPI_PROBE_WORK"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
# shellcheck source=x-desktop.sh
. "$HERE/x-desktop.sh"

start_display 1280x900x24

unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
"$FIXTURE" "$HOME/.local/share/Kestovy/Recordings" || fail "the fixture library could not be written"
# Qt's bridge to the accessibility bus, on whether or not a screen reader runs.
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
export QT_ACCESSIBILITY=1
# No tray host: the library window opens at launch.
"$APP" >"$WORK/app.log" 2>&1 &
PIDS+=($!)

/usr/bin/python3 "$HERE/atspi-probe.py" "$ARTIFACTS" || fail "the accessibility probe failed"

# Once more beside a tray host: the popup opened from the icon.
APP_PID="${PIDS[-1]}"
kill -TERM "$APP_PID"
wait "$APP_PID" || true
# shellcheck source=tray-host.sh
. "$HERE/tray-host.sh"
start_tray_host
"$APP" >"$WORK/app.log" 2>&1 &
PIDS+=($!)
until_true 30 icon_docked || fail "no icon docked in the tray"
popup_shown() { test -n "$(xdotool search --onlyvisible --name '^Kestovy$' 2>/dev/null | head -n1)"; }
xdotool mousemove $((X + W / 2)) $((Y + H / 2)) click 1
until_true 5 popup_shown || fail "a click on the icon did not open the popup"
/usr/bin/python3 "$HERE/atspi-probe.py" "$ARTIFACTS" popup || fail "the popup's accessibility probe failed"
echo "atspi-probe: passed"
