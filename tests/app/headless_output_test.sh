#!/usr/bin/env bash
# The headless program's standard output: every reply reaches it, in order, each line one JSON
# document, including the reply to the command that ends it. Lines are gathered and written
# once per turn of the runtime.
#
#   headless_output_test.sh OSTRANE_HEADLESS
set -euo pipefail
headless="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for round in $(seq 20); do
  # No relay listens on the port: the session retries quietly while the commands are answered.
  printf '%s\n' '{"id": 1, "cmd": "get_version"}' '{"id": 2, "cmd": "get_version"}' \
    '{"id": 3, "cmd": "close_window"}' |
    HOME="$work" timeout 60 "$headless" AAPL --protocol ws --remote ws://127.0.0.1:9/api/ws/l2 \
      >"$work/out" 2>"$work/err" || { echo "round $round: exit $?"; cat "$work/err"; exit 1; }
  python3 - "$work/out" "$round" <<'PY'
import json, sys
ids = []
for number, line in enumerate(open(sys.argv[1]), 1):
    try:
        document = json.loads(line)
    except ValueError:
        sys.exit(f"round {sys.argv[2]}: line {number} is not JSON: {line!r}")
    if "id" in document:
        ids.append(document["id"])
if ids != [1, 2, 3]:
    sys.exit(f"round {sys.argv[2]}: replies {ids}, expected [1, 2, 3]")
PY
done
echo "20 rounds: every reply written, in order"

