#!/bin/sh
# One person's computer for the road test: a virtual X server of its own, a home folder kept in PROFILE from
# one run to the next, and the command started the way scripts/run starts the program, through
# scripts/with-session-bus, which gives it a private session bus with a keyring kept in that home folder.
# Usage: run-profile.sh PROFILE COMMAND [ARGUMENTS...]
set -eu
profile=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$profile/home"
run=$(mktemp -d)
chmod 700 "$run"
export HOME="$profile/home" XDG_DATA_HOME="$profile/home/.local/share" XDG_CONFIG_HOME="$profile/home/.config" \
  XDG_CACHE_HOME="$profile/home/.cache" XDG_RUNTIME_DIR="$run"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE QT_QPA_PLATFORMTHEME

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -br 3>"$run/display" 2>"$run/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; rm -rf "$run"' EXIT
tries=0
until [ -s "$run/display" ]; do
  kill -0 "$xvfb" 2>/dev/null || { echo "run-profile: Xvfb did not start" >&2; cat "$run/xvfb.log" >&2; exit 1; }
  tries=$((tries + 1))
  [ "$tries" -lt 400 ] || { echo "run-profile: Xvfb gave no display" >&2; exit 1; }
  sleep 0.05
done
export DISPLAY=":$(cat "$run/display")" QT_QPA_PLATFORM=xcb

status=0
bash "$here/../../scripts/with-session-bus" "$@" || status=$?
exit "$status"
