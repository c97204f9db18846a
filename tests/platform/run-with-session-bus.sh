#!/bin/sh
# Runs a command on a private session bus of its own and sets QUILVARET_PRIVATE_BUS=1, so the tests that
# take the notification service's name run instead of skipping. Exits 77 (skipped) without dbus-run-session.
# Usage: run-with-session-bus.sh COMMAND [ARGUMENTS...]
set -eu
command -v dbus-run-session >/dev/null 2>&1 || { echo "run-with-session-bus: dbus-run-session is missing" >&2; exit 77; }
export QUILVARET_PRIVATE_BUS=1
exec dbus-run-session -- "$@"
