#!/usr/bin/python3
"""/metrics read by the parsers made for the formats: the Prometheus text
exposition format and OpenMetrics (asked for with Accept), with the
exporters' names, units and labels."""
import os
import re
import subprocess

from prometheus_client.openmetrics.parser import text_string_to_metric_families as openmetrics_families
from prometheus_client.parser import text_string_to_metric_families

from serve_common import ROOT, Service, main

PROMTOOL = "/usr/bin/promtool"
with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
    PROJECT_VERSION = re.search(r"project\(\w+ VERSION ([0-9.]+)", f.read()).group(1)


def check_promtool(body):
    """promtool's lint of the exposition: names, units, help, types."""
    if not os.access(PROMTOOL, os.X_OK):
        return
    lint = subprocess.run([PROMTOOL, "check", "metrics"], input=body, capture_output=True, timeout=60)
    assert lint.returncode == 0, lint.stdout + lint.stderr


def samples(families):
    out = {}
    for family in families:
        for s in family.samples:
            out[(s.name, s.labels.get("name"))] = (s.value, s.labels, family)
    return out


def run(dist, build_dir=None):
    with Service(dist, ["--interval", "300ms"]) as s:
        status, headers, body = s.request("GET", "/metrics")
        assert status == 200 and headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8", headers
        text = samples(text_string_to_metric_families(body.decode()))

        value, labels, family = text[("tweakctl_hwmon_temp_celsius", "CPU")]
        assert value == 45.0 and labels == {"id": "0x06030012", "name": "CPU"} and family.type == "gauge"
        assert text[("tweakctl_hwmon_temp_max_celsius", "CPU")][0] == 115.0
        assert text[("tweakctl_hwmon_fan_rpm", "CPU Fan")][0] == 1210.0
        assert text[("tweakctl_hwmon_in_volts", "+12V")][0] == 12.172
        assert text[("tweakctl_hwmon_alarm", "CPU")][0] == 0.0
        assert text[("tweakctl_up", None)][0] == 1.0
        assert text[("tweakctl_samples_total", None)][2].type == "counter"
        assert text[("tweakctl_sample_duration_seconds", None)][0] > 0
        assert ("tweakctl_scrape_duration_seconds", None) in text
        # Settings in the base unit of their kind, the package power in watts.
        assert text[("tweakctl_setting_frequency_hertz", "BCLK Frequency")][0] == 100e6
        assert text[("tweakctl_setting_voltage_volts", "Chipset 1.05V")][0] == 1.05
        assert text[("tweakctl_cpu_power_limit_watts", "PPT Limit[W]")][0] == 142.0
        assert text[("tweakctl_cpu_power_watts", "PPT Value[W]")][0] == 65.5
        # What runs, as labels of gauges that are always 1.
        value, labels, _ = text[("tweaklink_build_info", None)]
        assert value == 1 and labels["os"] == "linux" and labels["version"] == PROJECT_VERSION, labels
        value, labels, _ = text[("tweaklink_firmware_info", None)]
        assert value == 1 and labels["board"] == "K7290" and labels["version"] == "10.67", labels
        assert labels["virtual"] == "true" and "PIOX" in labels["driver"], labels
        names = {name for name, _ in text}
        assert all(n.startswith(("tweakctl_", "tweaklink_")) for n in names), names
        check_promtool(body)
        temps = [k for k in text if k[0] == "tweakctl_hwmon_temp_celsius"]
        fans = [k for k in text if k[0] == "tweakctl_hwmon_fan_rpm"]
        volts = [k for k in text if k[0] == "tweakctl_hwmon_in_volts"]
        assert (len(temps), len(fans), len(volts)) == (7, 5, 7), (temps, fans, volts)

        status, headers, body = s.request("GET", "/metrics", headers={
            "Accept": "application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5"})
        assert headers["Content-Type"].startswith("application/openmetrics-text; version=1.0.0"), headers
        om = list(openmetrics_families(body.decode()))
        by = {f.name: f for f in om}
        assert by["tweakctl_hwmon_temp_celsius"].unit == "celsius"
        assert by["tweakctl_hwmon_in_volts"].unit == "volts"
        assert by["tweakctl_samples"].type == "counter"
        assert by["tweakctl_samples"].samples[0].name == "tweakctl_samples_total"
        om_samples = samples(om)
        assert om_samples[("tweakctl_hwmon_fan_rpm", "CPU Fan")][0] == 1210.0
    print("serve metrics ok")


if __name__ == "__main__":
    main(run)
