#!/usr/bin/env bash
# The demo script (`./dev run`): the symbol and the viewer options after it reach the viewer.
# Without a display it runs the headless program, whose state answers for what it was given.
#
#   run_demo_test.sh RUN_DEMO BUILD_DIR
set -euo pipefail
run_demo="$1"
build="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# arguments | symbol | chart
cases=(
  "|AAPL|false"
  "MSFT|MSFT|false"
  "--chart|AAPL|true"
  "TSLA --chart|TSLA|true"
)
for case in "${cases[@]}"; do
  IFS='|' read -r args symbol chart <<<"$case"
  # shellcheck disable=SC2086 # the arguments are words
  printf '%s\n' '{"id": 1, "cmd": "get_state"}' '{"id": 2, "cmd": "close_window"}' |
    env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work" timeout 60 "$run_demo" "$build" $args \
      >"$work/out" 2>"$work/err" || { echo "[$args]: exit $?"; cat "$work/err"; exit 1; }
  python3 - "$work/out" "$args" "$symbol" "$chart" <<'PY'
import json, sys
path, args, symbol, chart = sys.argv[1:]
for line in open(path):
    if line.startswith("{"):
        document = json.loads(line)
        if document.get("id") == 1:
            state = document["ok"]
            got = (state["symbol"], str(state["chart"]).lower())
            if got != (symbol, chart):
                sys.exit(f"[{args}]: symbol and chart {got}, expected {(symbol, chart)}")
            sys.exit(0)
sys.exit(f"[{args}]: no answer to get_state")
PY
done
echo "run-demo: ${#cases[@]} cases passed"
