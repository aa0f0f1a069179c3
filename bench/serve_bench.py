#!/usr/bin/python3
"""Load on tweakctl serve: N clients (processes, one keep-alive connection
each) poll /api/sensors, then /metrics, for a bounded time; every answer is
checked against the first one (nothing changes the board meanwhile). Prints a
Markdown table of requests per second and p50/p99 latency against the cost
of the plug-in calls behind the answers: the sensor reads of one sampler
round, the whole round, and `tweakctl sensors` as a process. With the
Windows build beside it (dist/win32), the same load runs on tweakctl.exe
under Wine and on the Linux service, each on one of two twin boards of the
"wine" profile, and the Wine figures are given as ratios to the Linux ones.

    bench/serve_bench.py [--dist dist/linux-x86] [--windows-dist dist/win32 | --no-wine]
                         [--clients 20] [--seconds 10]

Not part of the test command: start it by hand on an otherwise idle machine.
"""
import argparse
import http.client
import json
import multiprocessing
import os
import platform
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "serve"))
from serve_common import Service, tool  # noqa: E402

MAX_REQUESTS = 200000   # per client: the count is bounded as well as the time


# What may differ between two answers of one service: when, and how long it took.
TIMING = ("tweakctl_sample_", "tweakctl_samples_total", "tweakctl_scrape_duration_seconds", "tweakctl_up ")


def sensors_of(body):
    return json.loads(body)["sensors"]


def metric_lines(body):
    return sorted(l for l in body.decode().splitlines() if l and not l.startswith("#") and not l.startswith(TIMING))


CHECKS = {"/api/sensors": sensors_of, "/metrics": metric_lines}


def client(args):
    host, port, path, seconds, start_at, reference = args
    while time.time() < start_at:
        time.sleep(0.001)
    conn = http.client.HTTPConnection(host, port, timeout=10)
    check = CHECKS[path]
    latencies, errors = [], 0
    end = start_at + seconds
    while time.time() < end and len(latencies) < MAX_REQUESTS:
        t0 = time.perf_counter()
        try:
            conn.request("GET", path)
            r = conn.getresponse()
            body = r.read()
            ok = r.status == 200 and check(body) == reference
        except (OSError, http.client.HTTPException):
            ok = False
            conn.close()
            conn = http.client.HTTPConnection(host, port, timeout=10)
        latencies.append(time.perf_counter() - t0)
        errors += 0 if ok else 1
    conn.close()
    return latencies, errors


def load(service, path, clients, seconds):
    host, port = service.host.split(":")
    reference = CHECKS[path](service.request("GET", path)[2])
    start_at = time.time() + 0.5
    with multiprocessing.Pool(clients) as pool:
        results = pool.map(client, [(host, int(port), path, seconds, start_at, reference)] * clients)
    latencies = sorted(x for lat, _ in results for x in lat)
    # Each client's first request includes its connect, which the server's
    # short accept backlog can hold up by a SYN retransmission (1 s).
    later = max(x for lat, _ in results for x in lat[1:])
    errors = sum(e for _, e in results)
    q = statistics.quantiles(latencies, n=100)
    return {"requests": len(latencies), "errors": errors, "rate": len(latencies) / seconds,
            "p50": q[49] * 1000, "p99": q[98] * 1000, "max": latencies[-1] * 1000, "later": later * 1000}


def metric(service, name):
    _, _, body = service.request("GET", "/metrics")
    m = re.search(rf"^{name} (\S+)$", body.decode(), re.M)
    return float(m.group(1))


def measure(dist, clients, seconds, profile=None):
    """The load on one build's service, and the plug-in calls behind it."""
    rows, rounds, sensor_reads, processes = [], [], [], []
    with Service(dist, ["--interval", "1s"], profile=profile) as s:
        time.sleep(1.5)
        for path in ("/api/sensors", "/metrics"):
            rows.append((path, load(s, path, clients, seconds)))
            rounds.append(metric(s, "tweakctl_sample_duration_seconds"))
            sensor_reads.append(metric(s, "tweakctl_sample_sensors_duration_seconds"))
        samples = metric(s, "tweakctl_samples_total")
        board = s.board
        for _ in range(5):
            t0 = time.perf_counter()
            tool(dist, "tweakctl", board, "sensors")
            processes.append((time.perf_counter() - t0) * 1000)
        assert s.stop() == 0
    return {"rows": rows, "round": statistics.median(rounds) * 1000, "sensors": statistics.median(sensor_reads) * 1000,
            "samples": samples, "process": statistics.median(processes)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    parser.add_argument("--dist", default=os.path.join(root, "dist", "linux-x86"))
    parser.add_argument("--windows-dist", default=os.path.join(root, "dist", "win32"))
    parser.add_argument("--no-wine", action="store_true", help="measure the Linux build alone")
    parser.add_argument("--clients", type=int, default=20)
    parser.add_argument("--seconds", type=float, default=10)
    a = parser.parse_args()
    if not 1 <= a.clients <= 200 or not 0 < a.seconds <= 120:
        parser.error("clients 1..200, seconds up to 120")
    wine = not a.no_wine and os.path.exists(os.path.join(a.windows_dist, "tweakctl.exe"))

    linux = measure(a.dist, a.clients, a.seconds)
    commit = subprocess.run(["git", "-C", root, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    print(f"Measured {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())} at commit {commit} on {cpu} "
          f"({os.cpu_count()} logical processors), {a.clients} clients for {a.seconds:g} s per endpoint, "
          f"readings every 1 s ({linux['samples']:g} rounds):\n")
    print("| endpoint | requests | errors | requests/s | p50 ms | p99 ms | max ms | max ms after the connect |")
    print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for path, r in linux["rows"]:
        print(f"| `{path}` | {r['requests']} | {r['errors']} | {r['rate']:.0f} | {r['p50']:.2f} | {r['p99']:.2f} | "
              f"{r['max']:.1f} | {r['later']:.1f} |")
    print()
    print("| plug-in calls behind the answers (the floor) | ms |")
    print("| --- | ---: |")
    print(f"| the 19 sensor gets of one round (during the load) | {linux['sensors']:.2f} |")
    print(f"| a whole round: every item's get (105 items) | {linux['round']:.2f} |")
    print(f"| `tweakctl sensors` as a process (median of 5) | {linux['process']:.0f} |")
    if not wine:
        return

    # The two builds on twin boards of the profile Wine gives the Windows one.
    lin = measure(a.dist, a.clients, a.seconds, profile="wine")
    win = measure(a.windows_dist, a.clients, a.seconds, profile="wine")
    print()
    print("tweakctl.exe serve under Wine against the Linux tweakctl serve, each on one of two twin boards of the "
          "\"wine\" profile (its sensors answer STS_FAILED, as under Wine), with the same load; Wine's figure "
          "divided by Linux's:\n")
    print("| endpoint | errors (Linux, Wine) | requests/s | p50 | p99 | max after the connect |")
    print("| --- | ---: | ---: | ---: | ---: | ---: |")
    for (path, l), (_, w) in zip(lin["rows"], win["rows"]):
        print(f"| `{path}` | {l['errors']}, {w['errors']} | {w['rate'] / l['rate']:.2f} | {w['p50'] / l['p50']:.2f} | "
              f"{w['p99'] / l['p99']:.2f} | {w['later'] / l['later']:.2f} |")
    print()
    print("| plug-in calls behind the answers | Wine ÷ Linux |")
    print("| --- | ---: |")
    print(f"| the 19 sensor gets of one round (during the load) | {win['sensors'] / lin['sensors']:.2f} |")
    print(f"| a whole round: every item's get (105 items) | {win['round'] / lin['round']:.2f} |")
    print(f"| `tweakctl sensors` as a process (median of 5; Wine starts its own) | {win['process'] / lin['process']:.2f} |")


if __name__ == "__main__":
    main()
