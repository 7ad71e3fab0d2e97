# Sourced by the X-based tests: a private X display, polling, and a failure report that
# says what the display, the tray host and the application last said. Uses the sourcing
# script's PIDS and WORK.

# Polls a condition every 50 ms until it holds or `seconds` pass.
until_true() {
  local seconds="$1"; shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# Starts Xvfb on a free display and exports DISPLAY. -noreset: a server that resets when
# its last client leaves refuses a client that connects at that moment, and these tests
# start the tray host or the application right after another client quit.
start_display() {
  exec 3>"$WORK/display"
  Xvfb -displayfd 3 -noreset -screen 0 "$1" -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
  XVFB_PID=$!
  PIDS+=("$XVFB_PID")
  exec 3>&-
  display_ready() { test -s "$WORK/display"; }
  until_true 10 display_ready || fail "Xvfb did not start"
  export DISPLAY=":$(head -n1 "$WORK/display")"
}

x_report() {
  local log
  if [ -n "${XVFB_PID:-}" ]; then
    if kill -0 "$XVFB_PID" 2>/dev/null; then
      if timeout 5 xdotool getdisplaygeometry >/dev/null 2>&1; then
        echo "--- X server ${DISPLAY:-?} (pid $XVFB_PID): running, answers"
      else
        echo "--- X server ${DISPLAY:-?} (pid $XVFB_PID): running, does not answer"
      fi
    else
      echo "--- X server ${DISPLAY:-?} (pid $XVFB_PID): gone"
    fi
  fi
  for log in xvfb trayer app; do
    [ -f "$WORK/$log.log" ] || continue
    echo "--- $log.log"
    cat "$WORK/$log.log"
  done
}

fail() {
  echo "FAIL: $*" >&2
  x_report >&2
  exit 1
}
