#!/usr/bin/env bash
# Install benchmark: one release of 512 MiB (stored) and one of 20,000 small
# files (deflated), served by the simulated remote service over mutual TLS on
# loopback, installed by the updater; beside them, on the same archives:
#   (a) the sequential pipeline  curl -o  +  sha256sum  +  unzip
#   (b) bsdtar -xf, for the unpacking alone (against our extraction alone).
# Prints wall times (median of REPS runs) and peak memory, and checks the
# goals: install <= 0.7 x pipeline, unpacking <= 1.25 x bsdtar, peak memory
# under 64 MiB and independent of the archive's size.
#
# Usage: install_bench.sh [BUILD_DIR]
#   BUILD_DIR  a Release build (default: build/bench under the work tree); the
#              targets qor_install_bench and qor-remote-sim are built there.
# Environment: REPS (default 3), LARGE_MIB (512), SMALL_COUNT (20000),
#              WORK (temp folder, default under $TMPDIR; removed at the end).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build/bench}
REPS=${REPS:-3}
LARGE_MIB=${LARGE_MIB:-512}
SMALL_COUNT=${SMALL_COUNT:-20000}

for tool in curl sha256sum unzip bsdtar /usr/bin/time openssl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (Debian: curl coreutils unzip libarchive-tools time openssl)" >&2; exit 2; }
done

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOR_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD" --target qor_install_bench qor-remote-sim -j2 >/dev/null
BENCH=$BUILD/tests/updater/qor_install_bench
SIM=$BUILD/tools/remote-sim/qor-remote-sim

WORK=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/qor-install-bench-XXXXXX")}
SIM_PID=
cleanup() {
  if [ -n "$SIM_PID" ]; then kill "$SIM_PID" 2>/dev/null || true; wait "$SIM_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
mkdir -p "$WORK/releases" "$WORK/sim"

echo "# building the archives in $WORK" >&2
"$BENCH" make-stored "$WORK/releases/large.zip" "$LARGE_MIB"
"$BENCH" make-small "$WORK/releases/small.zip" "$SMALL_COUNT"

# The service, in a process of its own, on a free port.
"$SIM" --state "$WORK/sim" --releases "$WORK/releases" --listen 127.0.0.1:0 >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM_PID=$!
for _ in $(seq 1 100); do
  [ -s "$WORK/sim/remote-sim.json" ] && break
  sleep 0.1
done
[ -s "$WORK/sim/remote-sim.json" ] || { echo "the simulated service did not start" >&2; cat "$WORK/sim.err" >&2; exit 1; }
json() { sed -n "s/.*\"$1\": *\"\([^\"]*\)\".*/\1/p" "$WORK/sim/remote-sim.json"; }
API_URI=$(json api_uri)
DEVICE_API_URI=$(json device_api_uri)
CA_FILE=$(json ca_file)

COMPONENT_ID=6d1f3c2a-0b7e-4d59-9c1a-5e2f7a8b9c01
declare -A RELEASE_ID=([large]=11111111-2222-4333-8444-555555555555 [small]=11111111-2222-4333-8444-666666666666)
declare -A HASH
for name in large small; do
  HASH[$name]=$(openssl dgst -sha256 -r "$WORK/releases/$name.zip" | cut -d' ' -f1)
done

# Publishes exactly one release: the archive `name`.
publish() {
  local name=$1
  cat >"$WORK/releases/manifest.json" <<EOF
{"releases": [{"component_id": "$COMPONENT_ID", "component_name": "Bench $name", "component_path": "bench",
  "release_id": "${RELEASE_ID[$name]}", "release_version": "1.0", "file": "$name.zip",
  "download_mtls": true, "release_hash": "${HASH[$name]}", "release_hash_method": "sha256"}]}
EOF
}

# A fresh base folder whose configuration points at the service.
new_base() {
  local base=$1
  rm -rf "$base"
  mkdir -p "$base"
  printf '[remote]\napi_uri=%s\ndevice_api_uri=%s\nca_file=%s\n' "$API_URI" "$DEVICE_API_URI" "$CA_FILE" >"$base/driver.ini"
}

# Runs a command under GNU time; sets T_WALL (s) and T_RSS (KiB).
T_WALL=0
T_RSS=0
timed() {
  local out=$WORK/time.out
  /usr/bin/time -f '%e %M' -o "$out" "$@" >"$WORK/cmd.out" 2>"$WORK/cmd.err" || {
    echo "failed: $*" >&2; cat "$WORK/cmd.out" "$WORK/cmd.err" >&2; exit 1; }
  read -r T_WALL T_RSS <"$out"
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
maxof() { printf '%s\n' "$@" | sort -g | tail -1; }

# A registered identity for curl: the first install's base folder keeps one.
IDENTITY=$WORK/identity

declare -A R
for name in large small; do
  publish "$name"
  ours=(); ours_rss=(); pipe=(); pipe_rss=(); unz=(); unz_rss=(); bsd=(); bsd_rss=()
  for rep in $(seq 1 "$REPS"); do
    # Ours: one update pass; the figure is the pass itself (from the trigger
    # to its end event), the device having registered beforehand.
    new_base "$WORK/base"
    timed "$BENCH" install "$WORK/base"
    grep -q '^result=ok' "$WORK/cmd.out" || { cat "$WORK/cmd.out" "$WORK/cmd.err" >&2; exit 1; }
    [ -d "$WORK/base/lib/bench" ] || { echo "nothing installed" >&2; exit 1; }
    ours+=("$(sed -n 's/^install_seconds=//p' "$WORK/cmd.out")"); ours_rss+=("$T_RSS")
    if [ ! -d "$IDENTITY" ]; then
      mkdir -p "$IDENTITY"
      cp "$WORK/base/device_public_key.pem" "$WORK/base/device_private_key.pem" "$IDENTITY/"
    fi
    rm -rf "$WORK/base"

    # (a) The sequential pipeline over the same connection kind.
    rm -rf "$WORK/pipe"; mkdir -p "$WORK/pipe"
    timed sh -c '
      set -e
      curl -sS --fail --http1.1 --cacert "$1" --cert "$2" --key "$3" -o "$4/a.zip" "$5"
      echo "$6  $4/a.zip" | sha256sum -c --quiet -
      unzip -q "$4/a.zip" -d "$4/out"
      rm -f "$4/a.zip"' sh "$CA_FILE" "$IDENTITY/device_public_key.pem" "$IDENTITY/device_private_key.pem" \
      "$WORK/pipe" "$DEVICE_API_URI/component/release/${RELEASE_ID[$name]}/proxy-download" "${HASH[$name]}"
    pipe+=("$T_WALL"); pipe_rss+=("$T_RSS")
    rm -rf "$WORK/pipe"

    # (b) Unpacking alone: ours, then bsdtar.
    rm -rf "$WORK/x"; mkdir -p "$WORK/x"
    timed "$BENCH" unzip "$WORK/releases/$name.zip" "$WORK/x"
    unz+=("$(sed -n 's/^unzip_seconds=//p' "$WORK/cmd.out")"); unz_rss+=("$T_RSS")
    rm -rf "$WORK/x"; mkdir -p "$WORK/x"
    timed bsdtar -xf "$WORK/releases/$name.zip" -C "$WORK/x"
    bsd+=("$T_WALL"); bsd_rss+=("$T_RSS")
    rm -rf "$WORK/x"
  done
  R[$name.ours]=$(median "${ours[@]}"); R[$name.ours_rss]=$(maxof "${ours_rss[@]}")
  R[$name.pipe]=$(median "${pipe[@]}"); R[$name.pipe_rss]=$(maxof "${pipe_rss[@]}")
  R[$name.unz]=$(median "${unz[@]}"); R[$name.unz_rss]=$(maxof "${unz_rss[@]}")
  R[$name.bsd]=$(median "${bsd[@]}"); R[$name.bsd_rss]=$(maxof "${bsd_rss[@]}")
  echo "# $name: install ${ours[*]} | pipeline ${pipe[*]} | unzip ${unz[*]} | bsdtar ${bsd[*]}" >&2
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
verdict() { awk -v r="$1" -v g="$2" 'BEGIN { print (r <= g ? "ok" : "MISSED") }'; }

echo
echo "Archives: large = ${LARGE_MIB} MiB stored ($(du -m "$WORK/releases/large.zip" | cut -f1) MiB), small = ${SMALL_COUNT} files deflated ($(du -m "$WORK/releases/small.zip" | cut -f1) MiB); median of $REPS runs; $(nproc) cores."
echo
echo "| archive | updater install (s) | curl+sha256sum+unzip (s) | ratio (goal <= 0.70) | our unzip (s) | bsdtar -xf (s) | ratio (goal <= 1.25) | peak RSS install (MiB) | peak RSS our unzip (MiB) | peak RSS pipeline / bsdtar (MiB) |"
echo "|---|---|---|---|---|---|---|---|---|---|"
status=0
for name in large small; do
  r1=$(ratio "${R[$name.ours]}" "${R[$name.pipe]}")
  r2=$(ratio "${R[$name.unz]}" "${R[$name.bsd]}")
  echo "| $name | ${R[$name.ours]} | ${R[$name.pipe]} | $r1 $(verdict "$r1" 0.70) | ${R[$name.unz]} | ${R[$name.bsd]} | $r2 $(verdict "$r2" 1.25) | $(mib "${R[$name.ours_rss]}") | $(mib "${R[$name.unz_rss]}") | $(mib "${R[$name.pipe_rss]}") / $(mib "${R[$name.bsd_rss]}") |"
  [ "$(verdict "$r1" 0.70)" = ok ] && [ "$(verdict "$r2" 1.25)" = ok ] || status=1
  [ "${R[$name.ours_rss]}" -lt 65536 ] || status=1
done
# Memory independent of size: the 512 MiB install stays within 8 MiB of the
# small one's peak.
diff_kib=$(( ${R[large.ours_rss]} - ${R[small.ours_rss]} ))
echo
echo "Peak RSS of the large install minus the small one: $(mib "$diff_kib") MiB (goal: flat, under 8 MiB)"
[ "$diff_kib" -lt 8192 ] || status=1
exit $status
