#!/usr/bin/env python3
"""The program with and without its window, side by side.

  start   start to first local API answer, and the memory of the program once
          idle (RSS, and PSS of the process tree), without a window
          (-headless) and with one; the window's first paint too.
  state   against the simulators, with the engine connected: a burst of
          back-to-back GET /state, then one GET /state every 20 ms for 30 s;
          the median and 99th percentile of those answers, without a window
          and with one.

Each PROGRAM is LABEL=PATH (a qor-driver-ui, its window module beside it);
give two to compare builds. Runs alternate between programs and modes, so
that a busy moment of the shared machine weighs on all of them; every
figure is printed per run, then as the median and range over the runs, with
the ratios taken within each round.

  driver-ui/bench/modes_bench.py start [--rounds N] LABEL=PATH ...
  driver-ui/bench/modes_bench.py state [--rounds N] [--engine lib|ipc] LABEL=PATH ...

The simulators come from --build (default build/release, as scripts/run
builds them). Without a display it runs itself on a virtual one
(tests/window/with_display.sh). Traffic stays on loopback.
"""

import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(conn, path):
    conn.request("GET", path)
    r = conn.getresponse()
    body = r.read()
    return r.status, body


def tree(pid):
    out = [pid]
    try:
        children = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    except OSError:
        children = []
    for c in children:
        out += tree(int(c))
    return out


def rollup(pid):
    rss = pss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return rss, pss


def stop(p):
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(15)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def write_ini(app, api_port, remote=None, engine="lib"):
    with open(os.path.join(app, "driver.ini"), "w") as f:
        if remote:
            port, sim = remote
            f.write(f"[remote]\napi_uri=https://127.0.0.1:{port}/v0\ndevice_api_uri=https://127.0.0.1:{port}\n"
                    f"ca_file={sim}/ca.pem\n")
        else:
            # Loopback endpoints where nothing listens: the program idles.
            f.write("[remote]\napi_uri=https://127.0.0.1:9/v0\ndevice_api_uri=https://127.0.0.1:9\n")
        f.write(f"[interface]\nlogs=false\n[api]\nlisten=127.0.0.1:{api_port}\n")
        f.write(f"[qorproc]\nmode={engine}\n[qorproc-sim]\ncarrier_code=1234\n")
    os.chmod(os.path.join(app, "driver.ini"), 0o600)


def launch(program, app, headless, env_extra=None):
    env = dict(os.environ)
    env.update(env_extra or {})
    args = [program, "-fucp"] + (["-headless"] if headless else [])
    err = open(os.path.join(app, "stderr.log"), "w")
    start = time.monotonic()
    p = subprocess.Popen(args, cwd=app, env=env, stdout=subprocess.DEVNULL, stderr=err)
    return p, start


def first_answer(port, p, deadline=20.0):
    """Seconds from now until GET /me answers; polls every millisecond."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if p.poll() is not None:
            raise RuntimeError("the program ended before it answered")
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            status, _ = get(conn, "/me")
            conn.close()
            if status == 200:
                return time.monotonic()
        except OSError:
            time.sleep(0.001)
    raise RuntimeError("no answer from the local API")


def first_paint(app, deadline=20.0):
    end = time.monotonic() + deadline
    path = os.path.join(app, "stderr.log")
    while time.monotonic() < end:
        with open(path) as f:
            for line in f:
                if line.startswith("first-paint "):
                    return int(line.split()[1]) / 1e9
        time.sleep(0.01)
    return None


def summary(values):
    if not values:
        return "-"
    return f"{statistics.median(values):.1f} ({min(values):.1f}-{max(values):.1f})"


# --- start -----------------------------------------------------------------

def bench_start(programs, rounds, idle):
    results = {}  # (label, mode) -> {"ms": [], "rss": [], "pss": [], "paint": []}
    ratios = {label: [] for label, _ in programs}
    for r in range(rounds):
        for label, program in programs:
            round_ms = {}
            for headless in (True, False):
                mode = "headless" if headless else "window"
                work = tempfile.mkdtemp(prefix="qor-modes-")
                try:
                    port = free_port()
                    write_ini(work, port)
                    wall0 = time.time()
                    p, t0 = launch(program, work, headless, {"QOR_REPORT_FIRST_PAINT": "1"})
                    try:
                        t1 = first_answer(port, p)
                        ms = (t1 - t0) * 1000
                        paint = None if headless else first_paint(work)
                        time.sleep(idle)
                        rss, _ = rollup(p.pid)
                        tree_pss = sum(rollup(q)[1] for q in tree(p.pid))
                    finally:
                        stop(p)
                finally:
                    shutil.rmtree(work, ignore_errors=True)
                d = results.setdefault((label, mode), {"ms": [], "rss": [], "pss": [], "paint": []})
                d["ms"].append(ms)
                d["rss"].append(rss / 1024)
                d["pss"].append(tree_pss / 1024)
                if paint:
                    d["paint"].append((paint - wall0) * 1000)
                round_ms[mode] = ms
                print(f"round {r + 1} {label:>8} {mode:>8}: first answer {ms:7.1f} ms, RSS {rss / 1024:6.1f} MiB, "
                      f"PSS of the tree {tree_pss / 1024:6.1f} MiB" +
                      (f", first paint {(paint - wall0) * 1000:.0f} ms" if paint else ""), flush=True)
            ratios[label].append(round_ms["headless"] / round_ms["window"])
    print()
    print(f"{'median (range) of ' + str(rounds) + ' runs':<34} {'first answer ms':>22} {'RSS MiB':>20} "
          f"{'PSS tree MiB':>20} {'first paint ms':>22}")
    for (label, mode), d in results.items():
        print(f"{label + ' ' + mode:<34} {summary(d['ms']):>22} {summary(d['rss']):>20} {summary(d['pss']):>20} "
              f"{summary(d['paint']):>22}")
    for label, rs in ratios.items():
        print(f"{label}: first answer without a window / with one, same round: "
              f"{statistics.median(rs):.3f} ({min(rs):.3f}-{max(rs):.3f})")


# --- state -----------------------------------------------------------------

def engine_release(build, releases):
    engine_dir = os.path.join(build, "tools", "engine-sim")
    os.makedirs(releases, exist_ok=True)
    release_id = "5b1e0c2a-0d3f-4e6a-9b8c-7d6e5f4a3b2c"
    with zipfile.ZipFile(os.path.join(releases, f"qorproc-{release_id}.zip"), "w") as z:
        for name in ("qorproc.so", "qorproc"):
            z.write(os.path.join(engine_dir, name), name)
    with open(os.path.join(releases, "manifest.json"), "w") as f:
        json.dump({"releases": [{
            "component_id": "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f",
            "component_name": "qorproc",
            "component_path": "qorproc",
            "release_id": release_id,
            "release_version": "sim-bench",
            "file": f"qorproc-{release_id}.zip",
        }]}, f)


def connected(port):
    end = time.monotonic() + 60
    while time.monotonic() < end:
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            status, body = get(conn, "/me")
            conn.close()
            if status == 200 and json.loads(body).get("connected"):
                return True
        except (OSError, ValueError):
            pass
        time.sleep(0.1)
    return False


def state_run(build, program, headless, engine, burst_s, paced_s):
    work = tempfile.mkdtemp(prefix="qor-state-")
    sim_dir = os.path.join(work, "remote-sim")
    app = os.path.join(work, "app")
    os.makedirs(app)
    procs = []
    try:
        engine_release(build, os.path.join(sim_dir, "releases"))
        remote_port, api_port = free_port(), free_port()
        sim = subprocess.Popen([os.path.join(build, "tools", "remote-sim", "qor-remote-sim"), "--state", sim_dir,
                                "--listen", f"127.0.0.1:{remote_port}", "--releases",
                                os.path.join(sim_dir, "releases")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(sim)
        for _ in range(100):
            if os.path.exists(os.path.join(sim_dir, "ca.pem")) and os.path.exists(
                    os.path.join(sim_dir, "remote-sim.json")):
                break
            time.sleep(0.1)
        write_ini(app, api_port, (remote_port, sim_dir), engine)
        p, _ = launch(program, app, headless)
        procs.append(p)
        first_answer(api_port, p)
        conn = http.client.HTTPConnection("127.0.0.1", api_port, timeout=30)
        conn.request("POST", "/me/register", body=json.dumps({"device_id": "bench-device", "pairing_code": "123456"}))
        conn.getresponse().read()
        if not connected(api_port):
            raise RuntimeError("the engine never connected")

        # The burst: back to back, each waiting its turn.
        end = time.monotonic() + burst_s
        burst = 0
        while time.monotonic() < end:
            get(conn, "/state?waitUntilUnlocked=1")
            burst += 1
        # Then one request every 20 ms.
        times = []
        end = time.monotonic() + paced_s
        next_at = time.monotonic()
        while time.monotonic() < end:
            t0 = time.monotonic()
            status, _ = get(conn, "/state?waitUntilUnlocked=1")
            times.append((time.monotonic() - t0) * 1000)
            next_at += 0.02
            time.sleep(max(0.0, next_at - time.monotonic()))
        conn.close()
        return burst, times
    finally:
        for q in reversed(procs):
            stop(q)
        shutil.rmtree(work, ignore_errors=True)


def pct(values, q):
    s = sorted(values)
    return s[min(len(s) - 1, int(len(s) * q))]


def bench_state(programs, rounds, build, engine, burst_s, paced_s):
    results = {}
    for r in range(rounds):
        for label, program in programs:
            for headless in (True, False):
                mode = "headless" if headless else "window"
                burst, times = state_run(build, program, headless, engine, burst_s, paced_s)
                med, p99 = statistics.median(times), pct(times, 0.99)
                d = results.setdefault((label, mode), {"median": [], "p99": [], "burst": []})
                d["median"].append(med)
                d["p99"].append(p99)
                d["burst"].append(burst)
                print(f"round {r + 1} {label:>8} {mode:>8}: {burst} in the burst, then {len(times)} paced: "
                      f"median {med:.2f} ms, p99 {p99:.2f} ms", flush=True)
    print()
    print(f"{'median (range) of ' + str(rounds) + ' runs':<34} {'burst requests':>22} {'GET /state median ms':>24} "
          f"{'p99 ms':>24}")
    for (label, mode), d in results.items():
        print(f"{label + ' ' + mode:<34} {summary(d['burst']):>22} {summary(d['median']):>24} {summary(d['p99']):>24}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("what", choices=["start", "state"])
    ap.add_argument("programs", nargs="+", help="LABEL=PATH of a qor-driver-ui")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--idle", type=float, default=3.0, help="seconds of idling before memory is read")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--engine", choices=["lib", "ipc"], default="lib")
    ap.add_argument("--burst", type=float, default=5.0, help="seconds of back-to-back requests")
    ap.add_argument("--paced", type=float, default=30.0, help="seconds of one request every 20 ms")
    a = ap.parse_args()
    programs = []
    for spec in a.programs:
        label, sep, path = spec.partition("=")
        if not sep:
            ap.error(f"{spec}: expected LABEL=PATH")
        programs.append((label, os.path.abspath(path)))

    if not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
        os.execv(os.path.join(ROOT, "tests", "window", "with_display.sh"),
                 [os.path.join(ROOT, "tests", "window", "with_display.sh"), sys.executable] + sys.argv)
    if a.what == "start":
        bench_start(programs, a.rounds, a.idle)
    else:
        bench_state(programs, a.rounds, os.path.abspath(a.build), a.engine, a.burst, a.paced)


if __name__ == "__main__":
    main()
