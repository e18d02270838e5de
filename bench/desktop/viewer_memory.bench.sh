#!/usr/bin/env bash
# Resident memory of the real viewer over a long busy session: the simulated relay sends its
# market over QUIC at a busy rate, the viewer draws it in its window under Xvfb, and every
# 30 s the resident set of the program and of its web content process is sampled. A viewer
# that holds on to old rows, trades or events shows it here as growth. The price chart is on,
# so its rings and canvas are part of what is measured.
#
#   bench/desktop/viewer_memory.bench.sh [BUILD_DIR] [MINUTES] [DOCUMENTS_PER_SECOND]
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/none}"
minutes="${2:-10}"
rate="${3:-2000}"
sim="$build/tools/relay-sim/ostrane-relay-sim"
viewer="$build/ostrane-gui/ostrane"

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$sim" --quic 127.0.0.1:0 --make-ca "$work/ca" --rate "$rate" --burst 8 >"$work/relay-sim.log" 2>&1 &
pids+=($!)
url=""
for _ in $(seq 100); do
  url="$(grep -m1 -o 'quic://[^ ]*' "$work/relay-sim.log" || true)"
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { cat "$work/relay-sim.log" >&2; exit 1; }

mkdir -p "$work/home"
HOME="$work/home" SSL_CERT_FILE="$work/ca/ca.pem" NO_COLOR=1 \
  "$root/tests/support/with-display.sh" "$viewer" AAPL --protocol quic --quic-url "$url" --chart \
  >"$work/viewer.log" 2>&1 &
pids+=($!)

ui=""
for _ in $(seq 300); do
  ui="$(pgrep -n -f "^$viewer AAPL" || true)"
  [ -n "$ui" ] && break
  sleep 0.1
done
[ -n "$ui" ] || { cat "$work/viewer.log" >&2; exit 1; }

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
web_rss_kib() {
  local total=0 pid
  for pid in $(pgrep -P "$ui" -f WebKitWebProcess || true); do
    total=$((total + $(rss_kib "$pid")))
  done
  echo "$total"
}

echo "viewer memory, simulated market over QUIC at $rate documents/s, $minutes min"
printf '%8s %14s %18s\n' "time" "viewer RSS" "web process RSS"
samples=$((minutes * 2))
first_ui=""
first_web=""
for i in $(seq 0 "$samples"); do
  [ "$i" -gt 0 ] && sleep 30
  kill -0 "$ui" 2>/dev/null || { echo "the viewer ended early" >&2; tail -20 "$work/viewer.log" >&2; exit 1; }
  u="$(rss_kib "$ui")"
  w="$(web_rss_kib)"
  printf '%6d s %11d MiB %15d MiB\n' $((i * 30)) $((u / 1024)) $((w / 1024))
  # The first minute is warm-up: caches, the JIT, the first full tape.
  if [ "$i" -eq 2 ]; then first_ui="$u"; first_web="$w"; fi
done
if [ -n "$first_ui" ]; then
  printf 'growth after the first minute: viewer %+d MiB, web process %+d MiB\n' \
    $(((u - first_ui) / 1024)) $(((w - first_web) / 1024))
fi
