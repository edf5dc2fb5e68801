#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks that the installed programs serve
# their page from any working directory.
set -euo pipefail
build="$1"
mapfile -t programs < <(grep -v '^#' "$(dirname "$0")/../../packaging/programs")
prefix=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for prog in "${programs[@]}"; do
  [[ -x "$prefix/bin/$prog" ]] || { echo "missing $prefix/bin/$prog"; exit 1; }
done
libexec=$(dirname "$(readlink -f "$prefix/bin/lumivane")")
for file in index.html app.js styles.css favicon.svg; do
  [[ -f "$libexec/ui/static/$file" ]] || { echo "missing page file $file"; exit 1; }
done
cd /
out=$(mktemp)
"$prefix/bin/lumivane" --demo --port 0 >"$out" &
pid=$!
for _ in $(seq 200); do grep -q 'Press Ctrl+C' "$out" && break; sleep 0.05; done
port=$(sed -n 's/.*127.0.0.1:\([0-9]*\).*/\1/p' "$out" | head -n 1)
page=$(curl -s -H "Host: 127.0.0.1:$port" "http://127.0.0.1:$port/")
grep -q '<title>Lumivane</title>' <<<"$page" || { echo "page not served: $page"; exit 1; }
kill -INT $pid
wait $pid
rm -f "$out"
echo "installed programs serve their page"
