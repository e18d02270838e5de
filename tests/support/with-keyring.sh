#!/bin/sh
# Runs a command inside a private D-Bus session whose Secret Service is a fresh, unlocked
# gnome-keyring of its own, so that tests never see or change the user's keyring.
#
#   with-keyring.sh COMMAND [ARGS...]
#
# The keyring's password is exported to the command as OSTRANE_TEST_KEYRING_PASSWORD, for
# tests that lock the collection and unlock it again.
set -eu

root=$(mktemp -d "${TMPDIR:-/tmp}/ostrane-keyring.XXXXXX")
trap 'rm -rf "$root"' EXIT INT TERM

# Set before the bus starts: the daemon takes its folders from the session's environment.
export HOME="$root/home"
export XDG_DATA_HOME="$root/data"
export XDG_RUNTIME_DIR="$root/run"
export OSTRANE_TEST_KEYRING_PASSWORD="ostrane-test-keyring"
mkdir -p "$HOME" "$XDG_DATA_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"

status=0
dbus-run-session -- sh -c '
  printf %s "$OSTRANE_TEST_KEYRING_PASSWORD" |
    gnome-keyring-daemon --unlock --components=secrets >/dev/null
  # The daemon returns before it owns its bus name.
  gdbus wait --session --timeout 5 org.freedesktop.secrets
  exec "$@"
' with-keyring "$@" || status=$?
exit "$status"
