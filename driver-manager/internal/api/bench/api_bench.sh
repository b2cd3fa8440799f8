#!/usr/bin/env bash
# The local API against nginx on the same machine, fairly:
#
# - nginx runs one worker and serves the very bytes of GET "/me" twice: as a
#   static file ("static") and as a "return 200" ("return");
# - three loads with wrk: keep-alive at one connection, keep-alive at
#   sixteen, and a new connection per request; then one request every 20 ms
#   on one connection for the latency percentiles;
# - interleaved: every round runs each load on the three servers one after
#   the other, the order turning from round to round, so that the machine's
#   drift (other builds, other tests) falls on all of them alike; medians
#   and ranges over the rounds are printed, and the ratio to nginx static
#   is taken within each round;
# - answers other than 2xx ("/me" answers 423 while another request is in
#   progress) are counted apart and left out of the request rates;
# - a scale test: 1,000 keep-alive connections, each served once, then held
#   idle for a while: memory added, processor time and wake-ups per second
#   while idle, then every connection served once more; the same for nginx.
#
#   api_bench.sh [path/to/server] [seconds per run, 5] [rounds, 5] [parts: all, loads or scale]
#
# The server is the real API (qor_api_bench_server); it takes
# "127.0.0.1:PORT" and prints "port N" once listening. Build it in Release:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target qor_api_bench_server
# Needs wrk, nginx (nginx-light) and python3.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../../.." && pwd)"
server="${1:-$root/build/release/driver-manager/internal/api/bench/qor_api_bench_server}"
seconds="${2:-5}"
rounds="${3:-5}"
parts="${4:-all}"
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

for tool in wrk python3 "$nginx_bin" "$server"; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "$tool" ]; then
    echo "missing: $tool" >&2
    exit 2
  fi
done

work="$(mktemp -d)"
api_pid=""
nginx_pid=""
cleanup() {
  if [ -n "$api_pid" ]; then kill "$api_pid" 2>/dev/null || true; wait "$api_pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() {
  for _ in $(seq 1 200); do
    curl -s --max-time 1 -o /dev/null "http://127.0.0.1:$1/me" && return 0
    sleep 0.05
  done
  echo "nothing answers on port $1" >&2
  exit 1
}

# 1,000 connections per client and server, and some to spare.
ulimit -n 8192 2>/dev/null || true

api_port="$(free_port)"
"$server" "127.0.0.1:$api_port" >"$work/api.out" 2>"$work/api.err" &
api_pid=$!
wait_for "$api_port"
body="$(curl -s --max-time 5 "http://127.0.0.1:$api_port/me")"

# nginx in the foreground as one process, serving the same bytes.
static_port="$(free_port)"
return_port="$(free_port)"
mkdir -p "$work/nginx/logs" "$work/nginx/tmp" "$work/www"
printf '%s' "$body" >"$work/www/me"
escaped="${body//\'/\\\'}"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
worker_rlimit_nofile 8192;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  keepalive_requests 1000000;
  keepalive_timeout 600s;
  types { }
  default_type "application/json; charset=utf-8";
  server {
    listen 127.0.0.1:$static_port backlog=1024;
    root $work/www;
  }
  server {
    listen 127.0.0.1:$return_port backlog=1024;
    location = /me { return 200 '$escaped'; }
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx.err" &
nginx_pid=$!
wait_for "$static_port"
wait_for "$return_port"
for port in "$static_port" "$return_port"; do
  if [ "$(curl -s --max-time 5 "http://127.0.0.1:$port/me")" != "$body" ]; then
    echo "nginx on port $port does not serve the same bytes" >&2
    exit 1
  fi
done

if [ "$parts" != scale ]; then
cat >"$work/paced.lua" <<'LUA'
-- One request every 20 ms.
function delay() return 20 end
LUA

declare -A ports=([api]="$api_port" [static]="$static_port" [return]="$return_port")
results="$work/results.tsv"
: >"$results"

# run ROUND LOAD SERVER: one wrk run, one line of results.
run() {
  local round="$1" load="$2" name="$3" port="${ports[$3]}" out
  case "$load" in
    ka1) out="$(wrk -t1 -c1 -d"${seconds}s" --latency "http://127.0.0.1:$port/me")" ;;
    ka16) out="$(wrk -t1 -c16 -d"${seconds}s" --latency "http://127.0.0.1:$port/me")" ;;
    new1) out="$(wrk -t1 -c1 -d"${seconds}s" --latency -H 'Connection: close' "http://127.0.0.1:$port/me")" ;;
    paced) out="$(wrk -t1 -c1 -d"$((seconds * 2))s" --latency -s "$work/paced.lua" "http://127.0.0.1:$port/me")" ;;
  esac
  awk -v round="$round" -v load="$load" -v name="$name" '
    function us(v) {
      if (v ~ /us$/) return v + 0
      if (v ~ /ms$/) return v * 1000
      if (v ~ /s$/) return v * 1000000
      return v
    }
    /requests in/ { total = $1; split($4, t, "s"); secs = t[1] + 0 }
    /Non-2xx/ { non2xx = $NF }
    $1 == "50%" { p50 = us($2) }
    $1 == "99%" { p99 = us($2) }
    END { printf "%s\t%s\t%s\t%.1f\t%d\t%.1f\t%.1f\n", round, load, name, (total - non2xx) / secs, non2xx + 0, p50, p99 }
  ' <<<"$out" >>"$results"
}

# Warm-up.
for name in api static return; do wrk -t1 -c16 -d1s "http://127.0.0.1:${ports[$name]}/me" >/dev/null; done

orders=("api static return" "static return api" "return api static")
for round in $(seq 1 "$rounds"); do
  order="${orders[$(((round - 1) % 3))]}"
  for load in ka1 ka16 new1 paced; do
    for name in $order; do run "$round" "$load" "$name"; done
  done
  echo "round $round of $rounds done" >&2
done

python3 - "$results" "$rounds" <<'PY'
import statistics, sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
by = {}
for rnd, load, name, rps, non2xx, p50, p99 in rows:
    by.setdefault((load, name), {})[int(rnd)] = (float(rps), int(non2xx), float(p50), float(p99))
def med_range(values, fmt):
    return f"{fmt(statistics.median(values))} [{fmt(min(values))}-{fmt(max(values))}]"
loads = [("ka1", "keep-alive, 1 connection"), ("ka16", "keep-alive, 16 connections"),
         ("new1", "new connection per request"), ("paced", "one request every 20 ms")]
print(f"{sys.argv[2]} rounds; median [min-max] over the rounds; rates leave out non-2xx answers")
for load, title in loads:
    print(f"\n{title}")
    print(f"  {'server':<8} {'2xx req/s':>26} {'p50 us':>22} {'p99 us':>24} {'non-2xx':>8}")
    for name in ("api", "static", "return"):
        runs = by.get((load, name), {})
        if not runs:
            continue
        v = list(runs.values())
        print(f"  {name:<8} {med_range([x[0] for x in v], lambda x: f'{x:.0f}'):>26} "
              f"{med_range([x[2] for x in v], lambda x: f'{x:.0f}'):>22} "
              f"{med_range([x[3] for x in v], lambda x: f'{x:.0f}'):>24} {sum(x[1] for x in v):>8}")
    for ref in ("static", "return"):
        api, other = by.get((load, "api"), {}), by.get((load, ref), {})
        ratios = [api[r][0] / other[r][0] for r in api if r in other and other[r][0] > 0]
        if ratios:
            print(f"  api / nginx {ref}: {med_range(ratios, lambda x: f'{x:.2f}')}")
print("\ngoals: api / nginx static >= 1.0 at 16 connections and >= 0.8 at one; api p99 < 1000 us at one request every 20 ms")
PY
fi
[ "$parts" = loads ] && exit 0

# The scale test: run on the API, then on nginx (static).
python3 - "$api_pid" "$api_port" "$nginx_pid" "$static_port" "$seconds" <<'PY'
import http.client, os, sys, time
api_pid, api_port, nginx_pid, nginx_port, idle = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), max(10, int(sys.argv[5]) * 2)
ticks = os.sysconf("SC_CLK_TCK")
def stats(pid):
    rss = next(int(l.split()[1]) for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS:"))
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    cpu = int(f[11]) + int(f[12])
    wake = sum(int(open(f"/proc/{pid}/task/{t}/schedstat").read().split()[2]) for t in os.listdir(f"/proc/{pid}/task"))
    return rss, cpu, wake
def serve_all(conns):
    ok = 0
    for c in conns:
        c.request("GET", "/me")
        r = c.getresponse()
        r.read()
        ok += r.status == 200
    return ok
print(f"\nscale: 1000 keep-alive connections, each served once, then idle for {idle} s")
print(f"  {'server':<8} {'first':>6} {'again':>6} {'added MiB':>10} {'KiB/conn':>9} {'idle cpu %':>11} {'wake-ups/s':>11}")
added_kib = {}
for name, pid, port in (("api", api_pid, api_port), ("nginx", nginx_pid, nginx_port)):
    rss0, _, _ = stats(pid)
    conns = [http.client.HTTPConnection("127.0.0.1", port, timeout=10) for _ in range(1000)]
    first = serve_all(conns)
    time.sleep(1)
    rss1, cpu1, wake1 = stats(pid)
    time.sleep(idle)
    rss2, cpu2, wake2 = stats(pid)
    again = serve_all(conns)
    for c in conns:
        c.close()
    added = (max(rss1, rss2) - rss0) / 1024
    added_kib[name] = max(rss1, rss2) - rss0
    cpu = 100.0 * (cpu2 - cpu1) / ticks / idle
    print(f"  {name:<8} {first:>6} {again:>6} {added:>10.2f} {added_kib[name] / 1000:>9.2f} {cpu:>11.2f} {(wake2 - wake1) / idle:>11.1f}")
if added_kib.get("nginx", 0) > 0:
    print(f"  api / nginx, memory per idle connection: {added_kib['api'] / added_kib['nginx']:.2f}")
print("goals: every connection served both times; api: <= 1 KiB per idle connection, < 5 % of a core idle")
PY
