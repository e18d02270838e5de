#!/usr/bin/env bash
# Runs a command with a private X display and a private D-Bus session bus:
#   with-display.sh COMMAND [ARG...]
# Xvfb picks a free display number itself (-displayfd), listens on no TCP port, and is
# stopped when the command ends. The command's exit status is passed on.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
fi

workdir="$(mktemp -d)"
xvfb_pid=""
group=""
cleanup() {
  # The command runs in its own process group: this also ends what it left behind.
  if [ -n "$group" ]; then
    kill -TERM -- "-$group" 2>/dev/null || true
    wait "$group" 2>/dev/null || true
  fi
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x800x24 3>"$workdir/display" \
  >"$workdir/xvfb.log" 2>&1 &
xvfb_pid=$!

# Xvfb writes the display number once it accepts connections.
for _ in $(seq 1 300); do
  if [ -s "$workdir/display" ] && grep -q '[0-9]' "$workdir/display"; then
    break
  fi
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "Xvfb did not start:" >&2
    cat "$workdir/xvfb.log" >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -q '[0-9]' "$workdir/display"; then
  echo "Xvfb did not report a display within 30 s" >&2
  exit 1
fi

export DISPLAY=":$(tr -dc '0-9' <"$workdir/display")"
unset WAYLAND_DISPLAY
# In the background, so that a signal to this script is handled at once, not after the
# command has ended on its own.
setsid dbus-run-session -- "$@" &
group=$!
set +e
wait "$group"
status=$?
set -e
exit "$status"
