#!/usr/bin/python3
"""A real Prometheus scrapes tweakctl serve once a second: its query API
shows the CPU temperature and a fan speed the board holds, and a reading
changed with boardctl a few scrapes later."""
import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

from serve_common import SKIP, WAIT, Service, free_port, main, tool

PROMETHEUS = "/usr/bin/prometheus"


def query(base, expr):
    url = base + "/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            answer = json.load(r)
    except OSError:
        return None
    result = answer.get("data", {}).get("result", [])
    return float(result[0]["value"][1]) if result else None


def start_prometheus(tmp, target):
    config = os.path.join(tmp, "prometheus.yml")
    with open(config, "w") as f:
        f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                "scrape_configs:\n  - job_name: tweakctl\n    static_configs:\n"
                f"      - targets: ['{target}']\n")
    for _ in range(5):
        port = free_port()
        log = open(os.path.join(tmp, "prometheus.log"), "w")
        proc = subprocess.Popen([PROMETHEUS, "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(tmp, "data"),
                                 f"--web.listen-address=127.0.0.1:{port}", "--log.level=warn"],
                                stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        base = f"http://127.0.0.1:{port}"
        deadline = time.time() + WAIT
        while time.time() < deadline and proc.poll() is None:
            try:
                with urllib.request.urlopen(base + "/-/ready", timeout=2) as r:
                    if r.status == 200:
                        return proc, base
            except OSError:
                time.sleep(0.2)
        proc.terminate()
        proc.wait(timeout=10)
    raise RuntimeError("Prometheus did not start")


def wait_value(base, expr, wanted):
    deadline = time.time() + WAIT
    last = None
    while time.time() < deadline:
        last = query(base, expr)
        if last == wanted:
            return
        time.sleep(0.5)
    raise AssertionError(f"{expr}: {last}, wanted {wanted}")


def run(dist, build_dir=None):
    if not os.access(PROMETHEUS, os.X_OK):
        print("no Prometheus")
        raise SystemExit(SKIP)
    tmp = tempfile.mkdtemp(prefix="serve-prometheus-")
    prometheus = None
    try:
        with Service(dist, ["--interval", "500ms"]) as s:
            prometheus, base = start_prometheus(tmp, s.host)
            wait_value(base, 'up{job="tweakctl"}', 1.0)
            if s.windows:
                # Under Wine the sensors answer STS_FAILED (no ACPI tables, so
                # no global lock); their limits and the settings read.
                wait_value(base, 'tweakctl_up', 1.0)
                wait_value(base, 'tweakctl_hwmon_temp_max_celsius{name="CPU"}', 115.0)
                wait_value(base, 'tweakctl_item_read_ok{name="CPU"}', 0.0)
                wait_value(base, 'tweakctl_item_read_ok{name="BCLK Frequency"}', 1.0)
                print("serve prometheus ok (Wine)")
                return
            wait_value(base, 'tweakctl_hwmon_temp_celsius{name="CPU"}', 45.0)
            wait_value(base, 'tweakctl_hwmon_fan_rpm{name="CPU Fan"}', 1210.0)
            wait_value(base, 'tweakctl_up', 1.0)

            tool(dist, "boardctl", s.board, "sensor", "set", "cpu", "71")
            tool(dist, "boardctl", s.board, "sensor", "set", "cpu-fan", "1500")
            wait_value(base, 'tweakctl_hwmon_temp_celsius{name="CPU"}', 71.0)
            wait_value(base, 'tweakctl_hwmon_fan_rpm{id="0x06040013"}', 1500.0)
            # Both values are in the stored series, one after the other.
            seen = query(base, 'max_over_time(tweakctl_hwmon_temp_celsius{name="CPU"}[15m])')
            low = query(base, 'min_over_time(tweakctl_hwmon_temp_celsius{name="CPU"}[15m])')
            assert (low, seen) == (45.0, 71.0), (low, seen)
    finally:
        if prometheus is not None:
            prometheus.terminate()
            try:
                prometheus.wait(timeout=15)
            except subprocess.TimeoutExpired:
                prometheus.kill()
                prometheus.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    print("serve prometheus ok")


if __name__ == "__main__":
    main(run)
