#!/usr/bin/env bash
# CPU of the real viewer drawing a busy market: the simulated relay sends over QUIC, the viewer
# draws it in its window under Xvfb, and the CPU time of the program and of its web content
# process is read from /proc over one measured window per rate, after a warm-up.
#
#   bench/desktop/viewer_cpu.bench.sh [BUILD_DIR] [SECONDS] [RATE...]
# RATE is documents per second ("default" leaves the simulator at its own rate).
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
# Absolute, as the viewer is found again by its command line.
build="$(realpath "${1:-$root/build/none}")"
seconds="${2:-60}"
shift $(($# > 2 ? 2 : $#))
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(default 5000)
sim="$build/tools/relay-sim/ostrane-relay-sim"
viewer="$build/ostrane-gui/ostrane"
hz="$(getconf CLK_TCK)"

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# utime + stime of one process, in clock ticks.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }

measure() {
  local rate="$1" rate_args=() log="$work/relay-sim-$1.log"
  [ "$rate" = default ] || rate_args=(--rate "$rate")
  "$sim" --quic 127.0.0.1:0 --make-ca "$work/ca-$rate" "${rate_args[@]}" >"$log" 2>&1 &
  local sim_pid=$!
  pids+=("$sim_pid")
  local url=""
  for _ in $(seq 100); do
    url="$(grep -m1 -o 'quic://[^ ]*' "$log" || true)"
    [ -n "$url" ] && break
    sleep 0.1
  done
  [ -n "$url" ] || { cat "$log" >&2; exit 1; }

  mkdir -p "$work/home-$rate"
  HOME="$work/home-$rate" SSL_CERT_FILE="$work/ca-$rate/ca.pem" NO_COLOR=1 \
    "$root/tests/support/with-display.sh" "$viewer" AAPL --protocol quic --quic-url "$url" \
    >"$work/viewer-$rate.log" 2>&1 &
  local wrapper=$!
  pids+=("$wrapper")
  local ui=""
  for _ in $(seq 300); do
    ui="$(pgrep -n -f "^$viewer AAPL" || true)"
    [ -n "$ui" ] && break
    sleep 0.1
  done
  [ -n "$ui" ] || { cat "$work/viewer-$rate.log" >&2; exit 1; }
  sleep 10  # start-up, the first snapshot and a full tape are not what is measured
  local web
  web="$(pgrep -P "$ui" -f WebKitWebProcess | head -n 1 || true)"
  [ -n "$web" ] || { echo "no web process" >&2; exit 1; }
  local ui0 web0 ui1 web1
  ui0="$(ticks "$ui")"
  web0="$(ticks "$web")"
  sleep "$seconds"
  ui1="$(ticks "$ui")"
  web1="$(ticks "$web")"
  kill -0 "$ui" 2>/dev/null || { echo "the viewer ended early" >&2; exit 1; }
  awk -v r="$rate" -v u=$((ui1 - ui0)) -v w=$((web1 - web0)) -v s="$seconds" -v hz="$hz" 'BEGIN {
    pu = 100 * u / hz / s; pw = 100 * w / hz / s;
    printf "%-8s %10.1f %% %14.1f %% %10.1f %%", r, pu, pw, pu + pw
    if (r == "default") printf "   (goal <= 15 %%: %s)", pu + pw <= 15 ? "met" : "missed"
    printf "\n" }'
  kill "$wrapper" "$sim_pid" 2>/dev/null || true
  wait "$wrapper" 2>/dev/null || true
  # The simulator may still be closing its connections; the next rate needs none of them.
  sleep 2
  kill -KILL "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
}

echo "viewer CPU over $seconds s, simulated market over QUIC (% of one core)"
printf '%-8s %12s %16s %12s\n' "rate" "program" "web process" "together"
for rate in "${rates[@]}"; do
  measure "$rate"
done
