#!/usr/bin/env bash
# The control page's benchmarks in headless Chromium (bench/page_bench.mjs): demo mode on
# loopback, then device mode against dpro-sim inside the private test network; then the page's
# stream against dpro-sim (bench/stream_bench.mjs); a 2 s drag against its single-click anchor
# in both modes (bench/gesture_bench.mjs); a full preset recall against dpro-sim
# (bench/recall_bench.mjs); a restart of the program with the page open (bench/restart_bench.mjs);
# last, a phone's scan to first values through the launcher's LAN access (bench/lan_scan_bench.mjs).
#   bench/page_bench.sh [BUILD_DIR]      (default build; backend_entry, dpro-sim and lumivane built)
# LUMIVANE_PAGE_PRESSES sets the number of key presses timed per mode (default 60),
# LUMIVANE_RECALL_RUNS the number of recalls (default 10), LUMIVANE_RESTART_RUNS the number of
# restarts (default 5), LUMIVANE_SCAN_RUNS the number of phone scans (default 10).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="${1:-build}"
[[ "$dir" = /* ]] || dir="$root/$dir"
export LUMIVANE_BACKEND="$dir/backend_entry" LUMIVANE_SIMULATOR="$dir/dpro-sim" LUMIVANE_LAUNCHER="$dir/lumivane"
for f in "$LUMIVANE_BACKEND" "$LUMIVANE_SIMULATOR" "$LUMIVANE_LAUNCHER"; do
  [[ -x "$f" ]] || { echo "page_bench: $f is not built (scripts/build default backend_entry dpro-sim lumivane)" >&2; exit 2; }
done
installed="$root/tests/browser/node_modules/.package-lock.json"
if [[ ! -f "$installed" || "$root/tests/browser/package-lock.json" -nt "$installed" ]]; then
  (cd "$root/tests/browser" && npm ci --no-audit --no-fund --loglevel=error)
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
node "$root/bench/page_bench.mjs" demo
"$root/scripts/with-test-network" node "$root/bench/page_bench.mjs" device
"$root/scripts/with-test-network" node "$root/bench/stream_bench.mjs"
node "$root/bench/gesture_bench.mjs" demo 5
"$root/scripts/with-test-network" node "$root/bench/gesture_bench.mjs" device 5
"$root/scripts/with-test-network" node "$root/bench/recall_bench.mjs" "${LUMIVANE_RECALL_RUNS:-10}"
"$root/scripts/with-test-network" node "$root/bench/restart_bench.mjs" "${LUMIVANE_RESTART_RUNS:-5}"
"$root/scripts/with-test-network" node "$root/bench/lan_scan_bench.mjs" "${LUMIVANE_SCAN_RUNS:-10}"
