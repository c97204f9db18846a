#!/bin/sh
# Runs a command on a private session bus with a keyring daemon whose login keyring is unlocked, in a
# throw-away home folder, and sets QUILVARET_REQUIRE_KEYRING=1 so the keyring tests fail rather than skip.
# Usage: run-with-keyring.sh COMMAND [ARGUMENTS...]
set -eu
for tool in dbus-run-session gnome-keyring-daemon dbus-send; do
  command -v "$tool" >/dev/null 2>&1 || { echo "run-with-keyring: $tool is missing" >&2; exit 1; }
done

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
  XDG_RUNTIME_DIR="$home/run" QUILVARET_REQUIRE_KEYRING=1
# The test password of the throw-away login keyring; the tests use it to unlock a keyring they locked.
export QUILVARET_KEYRING_PASSWORD=quilvaret-test

dbus-run-session -- sh -c '
  printf "%s" "$QUILVARET_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
      string:org.freedesktop.secrets 2>/dev/null | grep -q true; do
    tries=$((tries + 1))
    [ "$tries" -lt 50 ] || { echo "run-with-keyring: the keyring daemon did not start" >&2; exit 1; }
    sleep 0.1
  done
  exec "$@"
' run-with-keyring "$@"
