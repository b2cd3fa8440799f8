#!/usr/bin/env bash
# Checks a built Debian package the way it will be used: unpacked into a
# throw-away root, its program runs from there, its desktop entry, AppStream
# metadata and user unit are valid and name the installed program, and the
# program started from the unpacked tree runs as an installed one (no write
# in its own folder) and stops cleanly on the terminate signal that
# `systemctl --user stop` sends.
#
#   tests/packaging/installed_tree_test.sh build/package/qorvane_<v>_<arch>.deb
#
# Network traffic stays on loopback.
set -euo pipefail

deb=$(realpath "$1")
id=com.lumetra.QOR_Driver
program=/usr/bin/qor-driver-ui

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

root=$work/root
dpkg-deb -x "$deb" "$root"

# --- the package's control data
depends=$(dpkg-deb -f "$deb" Depends)
case "$depends" in
  *libc6*) pass "dependencies come from the linked libraries: $depends" ;;
  *) fail "no library dependency in Depends: [$depends]" ;;
esac
# Every library that the program and its window module link directly must
# come with a declared package, or a fresh machine would lack it.
module=/usr/lib/qorvane/qor-driver-ui-window.so
for elf in "$program" "$module"; do
  [ -f "$root$elf" ] || continue
  libs=$(ldd "$root$elf" | awk '$2 == "=>" && $3 ~ /^\// {print $1, $3}')
  for needed in $(readelf -d "$root$elf" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
    path=$(awk -v n="$needed" '$1 == n {print $2}' <<<"$libs")
    [ -n "$path" ] || continue
    pkg=$( (dpkg -S "$(realpath "$path")" 2>/dev/null || true) | head -n 1 | cut -d: -f1)
    [ -n "$pkg" ] || continue
    if ! tr ',' '\n' <<<"$depends" | awk '{print $1}' | grep -Fxq "$pkg"; then
      fail "$(basename "$elf"): $needed comes from $pkg, which Depends does not name"
    fi
  done
done

# --- the window lives in its module; the program itself links none of it
window_libs='libgtk-3|libgdk-3|libwebkit2gtk|libjavascriptcoregtk|libsoup-'
if [ -f "$root$module" ]; then
  if ldd "$root$module" | grep -q 'not found'; then
    fail "the window module needs libraries that are missing: $(ldd "$root$module" | grep 'not found' | tr '\n' ' ')"
  else
    pass "window module $module"
  fi
else
  fail "no window module at $module"
fi
if readelf -d "$root$program" | grep -Eq "Shared library: \[($window_libs)"; then
  fail "the program links window libraries itself"
else
  pass "the program links no window library"
fi

# --- the program runs from the unpacked tree
if [ -x "$root$program" ]; then
  set +e
  help=$("$root$program" -h 2>&1)
  status=$?
  set -e
  if [ "$status" -eq 0 ] && grep -q -- "-config" <<<"$help"; then
    pass "$program -h"
  else
    fail "$program -h ended with $status: $help"
  fi
else
  fail "$program is missing or not executable"
fi
# The program finds the marker of an installed tree beside itself.
if [ -f "$root/usr/share/qorvane/managed-install" ]; then
  pass "installed-program marker"
else
  fail "no /usr/share/qorvane/managed-install"
fi

# --- desktop entry and icons
desktop=$root/usr/share/applications/$id.desktop
if [ -f "$desktop" ] && desktop-file-validate "$desktop"; then
  pass "desktop-file-validate $id.desktop"
else
  fail "desktop entry missing or invalid"
fi
exec_line=$(grep -m1 '^Exec=' "$desktop" || true)
[ "$exec_line" = "Exec=$program" ] || fail "desktop entry runs [$exec_line], not $program"
grep -qx "Icon=$id" "$desktop" || fail "desktop entry's icon is not $id"
for icon in scalable/apps/$id.svg 16x16/apps/$id.png 48x48/apps/$id.png 256x256/apps/$id.png; do
  [ -s "$root/usr/share/icons/hicolor/$icon" ] || fail "icon hicolor/$icon missing"
done

# --- AppStream metadata
metainfo=$root/usr/share/metainfo/$id.metainfo.xml
if [ -f "$metainfo" ] && appstreamcli validate --no-net "$metainfo" >"$work/appstream.log" 2>&1; then
  pass "appstreamcli validate $id.metainfo.xml"
else
  cat "$work/appstream.log" >&2 || true
  fail "AppStream metadata missing or invalid"
fi
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
  fail "the metadata does not launch $id.desktop"

# --- the user unit
unit=$root/usr/lib/systemd/user/qorvane-headless.service
exec_start=$(grep -m1 '^ExecStart=' "$unit" || true)
if [ "$exec_start" = "ExecStart=$program -headless" ]; then
  pass "unit runs $program -headless"
else
  fail "unit runs [$exec_start]"
fi
grep -qx 'Restart=on-failure' "$unit" || fail "unit does not restart on failure"
if command -v systemd-analyze >/dev/null; then
  # The checker wants the program at the unit's path; it lives in the
  # throw-away root here.
  mkdir -p "$work/runtime" "$work/units"
  chmod 700 "$work/runtime"
  sed "s|^ExecStart=$program|ExecStart=$root$program|" "$unit" >"$work/units/qorvane-headless.service"
  if XDG_RUNTIME_DIR=$work/runtime systemd-analyze --user verify "$work/units/qorvane-headless.service" \
    >"$work/verify.log" 2>&1; then
    pass "systemd-analyze verify"
  else
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify"
  fi
fi

# --- lintian: errors fail the check, warnings are listed
if command -v lintian >/dev/null; then
  if lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1; then
    pass "lintian: no error"
  else
    fail "lintian errors"
  fi
  sed 's/^/  lintian: /' "$work/lintian.log"
fi

# --- the installed program runs without a window and stops on SIGTERM
if grep -q -- "-headless" <<<"${help:-}"; then
  home=$work/home
  base="$home/.local/share/com.lumetra.QOR Driver"
  mkdir -p "$base"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  # Loopback endpoints where nothing listens: the remote calls fail at
  # once, without leaving the machine.
  cat >"$base/driver.ini" <<INI
[remote]
api_uri=https://127.0.0.1:9/v0
device_api_uri=https://127.0.0.1:9

[api]
listen=127.0.0.1:$port
INI
  chmod 600 "$base/driver.ini"
  env -i HOME="$home" PATH=/usr/bin:/bin "$root$program" -headless >"$work/run.log" 2>&1 &
  pid=$!
  up=0
  for _ in $(seq 1 300); do
    if curl -fsS "http://127.0.0.1:$port/me" >/dev/null 2>&1; then
      up=1
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$up" = 1 ]; then
    pass "installed program serves its local API"
    if grep -Eq "$window_libs|qor-driver-ui-window" "/proc/$pid/maps"; then
      fail "the program without a window maps window libraries: $(grep -Eo "[^/]*($window_libs)[^ ]*" "/proc/$pid/maps" | sort -u | tr '\n' ' ')"
    else
      pass "the program without a window maps no window library"
    fi
  else
    fail "installed program did not come up: $(cat "$work/run.log")"
  fi
  kill -TERM "$pid" 2>/dev/null || true
  # The unit gives the shutdown 10 seconds before systemd kills it.
  stopped=0
  for _ in $(seq 1 100); do
    if ! kill -0 "$pid" 2>/dev/null; then
      stopped=1
      break
    fi
    sleep 0.1
  done
  if [ "$stopped" = 1 ]; then
    set +e
    wait "$pid"
    status=$?
    set -e
    pid=""
    if [ "$status" -eq 0 ]; then pass "SIGTERM ends it with status 0"; else fail "SIGTERM ended it with $status"; fi
  else
    fail "still running 10 s after SIGTERM"
  fi
  if grep -q "unable to write in executable path" "$work/run.log"; then
    fail "the installed program tried to write in its own folder"
  fi
  [ -f "$base/driver.ini" ] || fail "the base folder lost its configuration"
else
  echo "skip: this program has no -headless mode yet"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) of the installed tree failed" >&2
  exit 1
fi
echo "installed tree: all checks passed"
