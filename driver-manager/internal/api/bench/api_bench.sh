#!/usr/bin/env bash
# Sequential keep-alive GET "/me" (one connection, one thread) against the
# real local API, then against a static answer of nginx on the same machine,
# and the ratio of the two.
#
#   api_bench.sh [path/to/qor_api_bench_server] [seconds]
#
# Build the server in Release first, for instance:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target qor_api_bench_server
# Needs wrk and nginx (Debian packages wrk, nginx-light or nginx).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../../.." && pwd)"
server="${1:-$root/build/release/driver-manager/internal/api/bench/qor_api_bench_server}"
seconds="${2:-10}"
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

for tool in wrk "$nginx_bin" "$server"; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "$tool" ]; then
    echo "missing: $tool" >&2
    exit 2
  fi
done

work="$(mktemp -d)"
api_pid=""
nginx_pid=""
cleanup() {
  [ -n "$api_pid" ] && kill "$api_pid" 2>/dev/null && wait "$api_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The API, on a port of its own choosing.
"$server" 127.0.0.1:0 >"$work/api.out" 2>"$work/api.err" &
api_pid=$!
for _ in $(seq 1 100); do
  grep -q '^port ' "$work/api.out" 2>/dev/null && break
  sleep 0.05
done
api_port="$(awk '/^port /{print $2}' "$work/api.out")"
[ -n "$api_port" ] || { echo "the API did not start:" >&2; cat "$work/api.err" >&2; exit 1; }
body="$(curl -s --max-time 5 "http://127.0.0.1:$api_port/me")"

# nginx answering the same body, in the foreground, as one process.
nginx_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /me {
      default_type "application/json; charset=utf-8";
      return 200 '$body';
    }
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx.err" &
nginx_pid=$!
for _ in $(seq 1 100); do
  curl -s --max-time 1 "http://127.0.0.1:$nginx_port/me" >/dev/null 2>&1 && break
  sleep 0.05
done

run() {
  wrk -t1 -c1 -d"${seconds}s" --latency "http://127.0.0.1:$1/me"
}

# Warm both up, then measure.
wrk -t1 -c1 -d1s "http://127.0.0.1:$api_port/me" >/dev/null
wrk -t1 -c1 -d1s "http://127.0.0.1:$nginx_port/me" >/dev/null
api_out="$(run "$api_port")"
nginx_out="$(run "$nginx_port")"

rps() { awk '/^Requests\/sec:/{print $2}' <<<"$1"; }
pct() { awk -v p="$2" '$1==p{print $2}' <<<"$1"; }
non2xx() { awk '/Non-2xx/{print $NF}' <<<"$1"; }

api_rps="$(rps "$api_out")"
nginx_rps="$(rps "$nginx_out")"
printf '%-8s %12s %10s %10s %10s %10s %8s\n' "server" "req/s" "p50" "p75" "p90" "p99" "non-2xx"
for name in api nginx; do
  out_var="${name}_out"
  out="${!out_var}"
  printf '%-8s %12s %10s %10s %10s %10s %8s\n' "$name" "$(rps "$out")" "$(pct "$out" 50%)" "$(pct "$out" 75%)" \
    "$(pct "$out" 90%)" "$(pct "$out" 99%)" "$(non2xx "$out" || true)"
done
ratio="$(awk -v a="$api_rps" -v n="$nginx_rps" 'BEGIN{printf "%.3f", a/n}')"
echo "ratio api/nginx: $ratio (goal >= 0.8); api p99: $(pct "$api_out" 99%) (goal < 1ms)"
