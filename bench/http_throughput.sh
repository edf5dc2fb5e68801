#!/usr/bin/env bash
# Throughput of GET /api/state and /api/meters under 64 concurrent clients (wrk, each request
# on a new connection, as HTTP/1.0 closes it), next to nginx serving a static JSON file of the
# same size on loopback with keep-alive off, measured in the same run.
#   bench/http_throughput.sh [build-dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-release}"
secs="${2:-10}"
command -v wrk >/dev/null && command -v nginx >/dev/null || { echo "needs wrk and nginx-light" >&2; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as an unprivileged user
cleanup() {
  [[ -n "${backend_pid:-}" ]] && kill "$backend_pid" 2>/dev/null || true
  [[ -f "$work/nginx.pid" ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/stdin"
"$build/backend_entry" --demo --ready-file "$work/ready.json" < "$work/stdin" &
backend_pid=$!
exec 3>"$work/stdin"
for _ in $(seq 200); do [[ -f "$work/ready.json" ]] && break; sleep 0.02; done
port=$(sed -e 's/.*127.0.0.1:\([0-9]*\).*/\1/' "$work/ready.json")

mkdir -p "$work/www"
curl -s -H "Host: 127.0.0.1:$port" "http://127.0.0.1:$port/api/state" > "$work/www/state.json"
# A port near the backend's; another may have taken the first one tried.
for nginx_port in $(seq $((port + 1)) $((port + 50))); do
  cat > "$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    default_type application/json;
  }
}
CONF
  nginx -c "$work/nginx.conf" 2>/dev/null && break
done
[[ -f "$work/nginx.pid" ]] || { echo "nginx did not start" >&2; exit 1; }
sleep 0.3

run() {
  local name="$1" url="$2" host="$3"
  local out
  out=$(wrk -t2 -c64 -d"${secs}s" --latency -H "Connection: close" -H "Host: $host" "$url")
  local rps p99 errors
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(grep -E 'Socket errors|Non-2xx' <<<"$out" | tr '\n' ' ' || true)
  printf '%-28s %10s req/s   p99 %8s   %s\n' "$name" "$rps" "$p99" "${errors:-no errors}"
}
echo "state record: $(wc -c < "$work/www/state.json") bytes; $secs s each, 64 connections, Connection: close"
run "nginx static file" "http://127.0.0.1:$nginx_port/state.json" "127.0.0.1:$nginx_port"
run "backend GET /api/state" "http://127.0.0.1:$port/api/state" "127.0.0.1:$port"
run "backend GET /api/meters" "http://127.0.0.1:$port/api/meters" "127.0.0.1:$port"
