#!/bin/sh
# A workstation application in shell, with curl: reads the device's state,
# follows the event stream until the device is connected and a professional
# card is in the reader, then asks for a usage token with the carrier code
# and the user's consent.
#
#   QOR_API=http://127.0.0.1:8042 usage-token.sh CARRIER_CODE
#
# Exit status: 0 with a token; 1 when the API refused (the reason is
# printed); 2 on a usage error; 3 when the stream ended first (the wait
# lasts QOR_WAIT seconds, 120 by default).
set -eu

api="${QOR_API:-http://127.0.0.1:8042}"
wait_seconds="${QOR_WAIT:-120}"
if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 CARRIER_CODE" >&2
  exit 2
fi
carrier_code="$1"
case "$carrier_code" in
  *[!0-9]*) echo "the carrier code is made of digits" >&2; exit 2 ;;
esac

work="$(mktemp -d)"
curl_pid=""
# shellcheck disable=SC2317  # run by the trap below
cleanup() {
  if [ -n "$curl_pid" ]; then kill "$curl_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# 1. The device's state, in one request. Every route but the stream is
#    served one request at a time: "?waitUntilUnlocked=1" waits for our
#    turn instead of being answered 423.
me="$(curl -sS --max-time 10 "$api/me?waitUntilUnlocked=1")"
echo "device: $me"

# 2. Follow the stream. Its first event ("state") tells everything; then
#    "me" when a flag of the device changes and "cards" when a card comes
#    or goes. Every event is one "data:" line of compact JSON.
mkfifo "$work/events"
curl -sS -N --max-time "$wait_seconds" -H 'Accept: text/event-stream' "$api/events" >"$work/events" &
curl_pid=$!
exec 3<"$work/events"

connected=no
card=no
event=""
announced=no
while IFS= read -r line <&3; do
  case "$line" in
    event:*) event="${line#event: }" ;;
    data:*)
      data="${line#data: }"
      if [ "$event" = state ] || [ "$event" = me ]; then
        case "$data" in *'"connected":true'*) connected=yes ;; *) connected=no ;; esac
      fi
      if [ "$event" = state ] || [ "$event" = cards ]; then
        case "$data" in *'"cpx":{"detected":true'*) card=yes ;; *) card=no ;; esac
      fi
      if [ "$connected" = yes ] && [ "$card" = yes ]; then break; fi
      if [ "$announced" = no ]; then
        announced=yes
        [ "$connected" = yes ] || echo "waiting for the device to connect"
        [ "$card" = yes ] || echo "waiting for the professional card"
      fi
      ;;
  esac
done
exec 3<&-
kill "$curl_pid" 2>/dev/null || true
wait "$curl_pid" 2>/dev/null || true
curl_pid=""
if [ "$connected" != yes ] || [ "$card" != yes ]; then
  echo "the stream ended before the device was ready" >&2
  exit 3
fi
echo "connected, professional card present"

# 3. The usage token. The API holds this request 5 seconds before it asks
#    the engine; keep the token to yourself (never log it).
answer="$(curl -sS --max-time 60 -o "$work/answer" -w '%{http_code}' -X POST \
  "$api/usage-token?waitUntilUnlocked=1" \
  -H 'Content-Type: application/json' \
  -d "{\"pin_code\":\"$carrier_code\",\"consent\":true}")"
body="$(cat "$work/answer")"
case "$answer" in
  200)
    token="$(printf '%s' "$body" | sed -n 's/.*"usage_token":"\([^"]*\)".*/\1/p')"
    echo "usage token received (${#token} characters)"
    exit 0
    ;;
  425) echo "not connected any more: follow the stream again ($body)" >&2 ;;
  423) echo "another request is in progress: ask again, or with waitUntilUnlocked ($body)" >&2 ;;
  422) echo "the request was refused: check the carrier code and the consent ($body)" >&2 ;;
  500) echo "the engine refused or could not answer ($body)" >&2 ;;
  *) echo "unexpected answer $answer ($body)" >&2 ;;
esac
exit 1
