#!/usr/bin/env python3
"""A workstation application in Python (standard library only).

Reads the device's state, follows the event stream until the device is
connected and a professional card is in the reader, then asks for a usage
token with the carrier code and the user's consent.

    QOR_API=http://127.0.0.1:8042 usage_token.py CARRIER_CODE

Exit status: 0 with a token; 1 when the API refused (the reason is
printed); 2 on a usage error; 3 when the stream ended first (the wait lasts
QOR_WAIT seconds, 120 by default).
"""

import http.client
import json
import os
import sys
import time
import urllib.parse


class ApiError(Exception):
    """An answer other than 2xx: its status and the envelope's error."""

    def __init__(self, status, error):
        super().__init__(f"{status}: {error}")
        self.status = status
        self.error = error


class Api:
    def __init__(self, base):
        url = urllib.parse.urlsplit(base)
        self.host = url.hostname or "127.0.0.1"
        self.port = url.port or 8042

    def _connection(self, timeout):
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def call(self, method, path, body=None, timeout=60):
        """One request; the decoded JSON answer, or ApiError.

        Every route but the stream is served one request at a time:
        "waitUntilUnlocked=1" waits for our turn instead of an answer 423.
        """
        sep = "&" if "?" in path else "?"
        conn = self._connection(timeout)
        try:
            payload = None if body is None else json.dumps(body).encode()
            headers = {"Content-Type": "application/json"} if payload is not None else {}
            conn.request(method, f"{path}{sep}waitUntilUnlocked=1", body=payload, headers=headers)
            resp = conn.getresponse()
            raw = resp.read()
        finally:
            conn.close()
        data = json.loads(raw) if raw else None
        if 200 <= resp.status < 300:
            return data
        error = data.get("error", "") if isinstance(data, dict) else ""
        raise ApiError(resp.status, error)

    def events(self, timeout):
        """The event stream: yields (event name, decoded data) pairs.

        The first event ("state") holds everything; then "me", "cards",
        "update" and "retry" as they change. Lines starting with ":" are
        keep-alive comments. The stream ends when the server goes away.
        """
        conn = self._connection(timeout)
        try:
            conn.request("GET", "/events", headers={"Accept": "text/event-stream"})
            resp = conn.getresponse()
            if resp.status != 200:
                raw = resp.read()
                data = json.loads(raw) if raw else None
                raise ApiError(resp.status, data.get("error", "") if isinstance(data, dict) else "")
            name, data = "message", []
            while True:
                line = resp.readline()
                if not line:
                    return
                line = line.decode("utf-8").rstrip("\r\n")
                if line == "":
                    if data:
                        yield name, json.loads("\n".join(data))
                    name, data = "message", []
                elif line.startswith(":"):
                    continue
                else:
                    field, _, value = line.partition(":")
                    value = value[1:] if value.startswith(" ") else value
                    if field == "event":
                        name = value
                    elif field == "data":
                        data.append(value)
        finally:
            conn.close()


def wait_until_ready(api, seconds):
    """Follows the stream until connected with a professional card in."""
    connected = card = False
    announced = False
    deadline = time.monotonic() + seconds
    stream = api.events(timeout=seconds)
    while True:
        try:
            name, data = next(stream)
        except (StopIteration, OSError):
            return False
        if name == "state":
            connected = data["me"]["connected"]
            card = bool(data["cards"]) and data["cards"]["cpx"]["detected"]
        elif name == "me":
            connected = data["connected"]
        elif name == "cards":
            card = bool(data) and data["cpx"]["detected"]
        if connected and card:
            stream.close()
            return True
        if not announced:
            announced = True
            if not connected:
                print("waiting for the device to connect", flush=True)
            if not card:
                print("waiting for the professional card", flush=True)
        if time.monotonic() > deadline:
            stream.close()
            return False


def main():
    if len(sys.argv) != 2 or not sys.argv[1].isdigit():
        print(f"usage: {sys.argv[0]} CARRIER_CODE", file=sys.stderr)
        return 2
    carrier_code = sys.argv[1]
    api = Api(os.environ.get("QOR_API", "http://127.0.0.1:8042"))
    wait_seconds = int(os.environ.get("QOR_WAIT", "120"))

    print("device:", json.dumps(api.call("GET", "/me")), flush=True)
    while True:
        if not wait_until_ready(api, wait_seconds):
            print("the stream ended before the device was ready", file=sys.stderr)
            return 3
        print("connected, professional card present", flush=True)
        try:
            # Held 5 seconds by the API before it asks the engine. Keep the
            # token to yourself: never log it.
            answer = api.call("POST", "/usage-token", {"pin_code": carrier_code, "consent": True})
        except ApiError as e:
            if e.status == 425:
                print("not connected any more: following the stream again", flush=True)
                continue
            reasons = {
                422: "the request was refused: check the carrier code and the consent",
                423: "another request is in progress: ask again, or with waitUntilUnlocked",
                500: "the engine refused or could not answer",
            }
            print(f"{reasons.get(e.status, 'unexpected answer')} ({e})", file=sys.stderr)
            return 1
        token = answer["data"]["usage_token"]
        print(f"usage token received ({len(token)} characters)", flush=True)
        return 0


if __name__ == "__main__":
    sys.exit(main())
