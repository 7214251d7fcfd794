#!/usr/bin/env bash
# Runs a command against its own Xvfb. The server picks a free display itself (-displayfd), so any
# number of these can start at once without racing for a display number. The screen holds a
# 2560 x 1440 window (the layout test) and a 1280 x 800 one at scale 2. No reset when the last
# client leaves: a client that connects while the server resets is refused ("unable to open
# display"), which a test's short xdotool calls beside a starting program make likely under load.
set -euo pipefail
dir=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$dir"' EXIT
mkfifo "$dir/fd"
Xvfb -noreset -displayfd 3 -screen 0 2600x1600x24 -nolisten tcp 3>"$dir/fd" >"$dir/log" 2>&1 &
xvfb=$!
read -r -t 60 display <"$dir/fd" || { echo "Xvfb did not start:" >&2; cat "$dir/log" >&2; exit 1; }
DISPLAY=":$display" "$@"
