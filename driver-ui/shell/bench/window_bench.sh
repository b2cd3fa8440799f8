#!/usr/bin/env bash
# Start-up time (launch to first paint) and memory of the window's process
# tree (the program and WebKit's page and network processes), beside a bare
# WebKitGTK window showing the same embedded page with the same settings.
# Goal: at most 1.2 times the bare window's start-up time and memory.
# Then the size of that page as built into the program (goal: under 400 KB
# gzipped without its fonts).
#
#   driver-ui/shell/bench/window_bench.sh [runs]     (default 5)
#
# Builds build/release, as scripts/run does. Without a display it runs itself on a
# virtual one (tests/window/with_display.sh). Memory is read 2 s after the
# first paint: RSS and PSS summed over the process tree (PSS shares the
# libraries both trees map fairly).
set -euo pipefail
cd "$(dirname "$0")/../../.."
root=$PWD
runs=${1:-5}
build=build/release  # the configuration scripts/run builds

if [ "${QOR_BENCH_BUILT:-}" != 1 ]; then
  scripts/configure release >/dev/null
  cmake --build "$build" --target qor-driver-ui qor-bare-window >/dev/null
  export QOR_BENCH_BUILT=1
fi
if [ -z "${DISPLAY:-}" ]; then
  exec tests/window/with_display.sh "$0" "$@"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/app"
# The program idles after its start: no engine, a service that does not
# exist, no log file.
cat > "$work/app/driver.ini" <<INI
[remote]
api_uri=https://127.0.0.1:9/v0
device_api_uri=https://127.0.0.1:9
[interface]
logs=false
[api]
listen=127.0.0.1:0
INI

tree_pids() {
  local p=$1
  echo "$p"
  for c in $(pgrep -P "$p" || true); do tree_pids "$c"; done
}

# One launch: prints "<ms to first paint> <RSS kB> <PSS kB>".
measure() {
  local err="$work/err" start pid paint rss=0 pss=0
  : > "$err"
  start=$(date +%s%N)
  (cd "$work/app" && QOR_REPORT_FIRST_PAINT=1 exec "$@" 2>"$err" >/dev/null) &
  pid=$!
  for _ in $(seq 1 300); do
    grep -q '^first-paint ' "$err" && break
    sleep 0.1
  done
  paint=$(grep -m1 '^first-paint ' "$err" | cut -d' ' -f2)
  if [ -z "$paint" ]; then
    echo "no first paint from $1:" >&2
    cat "$err" >&2
    kill -KILL "$pid" 2>/dev/null || true
    exit 1
  fi
  sleep 2
  for p in $(tree_pids "$pid"); do
    read -r r s < <(awk '/^Rss:/{r=$2} /^Pss:/{s=$2} END{print r+0, s+0}' "/proc/$p/smaps_rollup" 2>/dev/null || echo "0 0")
    rss=$((rss + r))
    pss=$((pss + s))
  done
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$(( (paint - start) / 1000000 )) $rss $pss"
}

median() { sort -n | awk '{a[NR]=$1} END{print (NR%2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}'; }

: > "$work/app.txt"
: > "$work/bare.txt"
for i in $(seq 1 "$runs"); do
  # Alternate, so that a busy moment of the machine weighs on both.
  measure "$root/$build/qor-bare-window" >> "$work/bare.txt"
  measure "$root/$build/driver-ui/qor-driver-ui" -fucp >> "$work/app.txt"
done
summary() {
  local f=$1
  echo "$(cut -d' ' -f1 "$f" | median) $(cut -d' ' -f2 "$f" | median) $(cut -d' ' -f3 "$f" | median)"
}
read -r bt br bp < <(summary "$work/bare.txt")
read -r at ar ap < <(summary "$work/app.txt")
printf '%-22s %12s %12s %12s\n' "median of $runs runs" "first paint" "RSS (tree)" "PSS (tree)"
printf '%-22s %9s ms %9s kB %9s kB\n' "bare WebKitGTK window" "$bt" "$br" "$bp"
printf '%-22s %9s ms %9s kB %9s kB\n' "qor-driver-ui" "$at" "$ar" "$ap"
awk -v at="$at" -v bt="$bt" -v ar="$ar" -v br="$br" -v ap="$ap" -v bp="$bp" \
  'BEGIN{printf "%-22s %12.2f %12.2f %12.2f   (goal <= 1.20)\n", "ratio", at/bt, ar/br, ap/bp}'

echo
echo "page built into $build/driver-ui/qor-driver-ui:"
node driver-ui/frontend/scripts/bundle-size.js "$build/driver-ui/frontend/dist"
