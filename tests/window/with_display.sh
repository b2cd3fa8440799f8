#!/bin/sh
# Runs a command on a private virtual X display with a window manager
# (openbox), so that the real window can be shown, minimised and restored
# on a machine without a screen. Used by the real-window test.
#   tests/window/with_display.sh <command> [args...]
set -eu
if [ "${QOR_WITH_DISPLAY_INNER:-}" != 1 ]; then
  export QOR_WITH_DISPLAY_INNER=1
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi

openbox --sm-disable >/dev/null 2>&1 &
wm=$!
trap 'kill "$wm" 2>/dev/null || true; wait "$wm" 2>/dev/null || true' EXIT
# The window manager is up once it has claimed the screen (at most 10 s).
i=0
while ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
  i=$((i + 1))
  if [ "$i" -gt 100 ]; then
    echo "with_display.sh: openbox did not start" >&2
    exit 1
  fi
  sleep 0.1
done
"$@"
