#!/bin/sh
# scripts/with-session-bus gives a run without the session's runtime folder a private one of its own
# (0700, this user's, removed when the run ends), keeps the session's own folder, and passes the command's
# exit status on. The desktop bus stands in as given, so no bus is started.
# Usage: private_runtime_test.sh PATH-TO-with-session-bus
set -eu
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "private_runtime_test: $*" >&2; exit 1; }

# Prints the runtime folder the command saw, its mode and its owner.
seen() {
  env "$@" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent bash "$script" \
    sh -c 'printf "%s %s %s\n" "$XDG_RUNTIME_DIR" "$(stat -c %a "$XDG_RUNTIME_DIR")" "$(stat -c %u "$XDG_RUNTIME_DIR")"'
}

for given in unset missing; do
  if [ "$given" = unset ]; then seen -u XDG_RUNTIME_DIR >"$work/out"; else seen XDG_RUNTIME_DIR="$work/gone" >"$work/out"; fi
  read -r folder mode owner <"$work/out"
  [ "$folder" != "$work/gone" ] || fail "$given: a missing folder was used"
  [ "$mode" = 700 ] || fail "$given: mode $mode"
  [ "$owner" = "$(id -u)" ] || fail "$given: owner $owner"
  [ ! -e "$folder" ] || fail "$given: $folder left behind"
done

seen -u XDG_RUNTIME_DIR >"$work/first"
seen -u XDG_RUNTIME_DIR >"$work/second"
[ "$(cut -d' ' -f1 "$work/first")" != "$(cut -d' ' -f1 "$work/second")" ] || fail "two runs shared a folder"

mkdir -m 700 "$work/session"
seen XDG_RUNTIME_DIR="$work/session" >"$work/out"
read -r folder mode owner <"$work/out"
[ "$folder" = "$work/session" ] || fail "the session's own folder was replaced by $folder"
[ -d "$work/session" ] || fail "the session's own folder was removed"

status=0
env -u XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent bash "$script" sh -c 'exit 3' || status=$?
[ "$status" = 3 ] || fail "exit status $status, not 3"
echo "private_runtime_test: ok"
