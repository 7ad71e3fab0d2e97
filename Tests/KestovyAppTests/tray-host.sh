# Sourced by the tray tests: a tray host (trayer, XEmbed) on $DISPLAY and the icon docked
# in it. Uses the sourcing script's PIDS and WORK, and x-desktop.sh.

tray_window() { xdotool search --class trayer 2>/dev/null | tail -n1; }
has_tray() { test -n "$(tray_window)"; }

start_tray_host() {
  trayer --edge top --align right --widthtype request --height 24 --SetDockType true \
    --transparent false --tint 0xcccccc >"$WORK/trayer.log" 2>&1 &
  TRAYER_PID=$!
  PIDS+=("$TRAYER_PID")
  # A loaded machine can take many seconds to map a new X client; one that has exited
  # will not, and the report says why.
  tray_up_or_gone() { has_tray || ! kill -0 "$TRAYER_PID" 2>/dev/null; }
  until_true 30 tray_up_or_gone && has_tray || fail "trayer did not start"
}

# The icon: the only one in the tray, which grows to hold it; sets X, Y, W and H to the
# tray's geometry, whose centre is the icon's.
icon_docked() {
  read -r X Y W H < <(xdotool getwindowgeometry --shell "$(tray_window)" |
    awk -F= '/^X=/{x=$2} /^Y=/{y=$2} /^WIDTH=/{w=$2} /^HEIGHT=/{h=$2} END{print x, y, w, h}')
  [ "$W" -ge 16 ]
}
