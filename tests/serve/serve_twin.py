#!/usr/bin/python3
"""tweakctl.exe serve under Wine beside the Linux tweakctl serve, each on one
of two twin boards of the "wine" profile (the board as the Windows build sees
it there): the items, the sensors and an item by name answer the same, both
metrics pages parse with prometheus_client to the same samples, and the same
set gets the same answer and lands on both boards."""
import json
import os
import shutil
import sys
import tempfile

from prometheus_client.parser import text_string_to_metric_families

from serve_metrics import check_promtool
from serve_common import SKIP, Service, is_windows, linux_dist, main, tool

# What differs by design between two services: when they sampled, and how long it took.
TIMING = {"tweaklink_build_info", "tweaklink_firmware_info",   # the system, the driver's path
          "tweakctl_sample_age_seconds", "tweakctl_sample_duration_seconds",
          "tweakctl_sample_sensors_duration_seconds", "tweakctl_scrape_duration_seconds", "tweakctl_samples_total"}


def without_time(answer):
    return {k: v for k, v in answer.items() if k not in ("time", "sequence")}


def samples(text):
    out = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            if s.name not in TIMING:
                out[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return out


def run(dist, build_dir=None):
    if not is_windows(dist):
        print("the twin comparison runs in a Windows tree")
        sys.exit(SKIP)
    linux = linux_dist(dist)
    # Each service has its board's access token from a file, as on Linux.
    boards, tokens = [], []
    for side in ("linux", "win"):
        board = tempfile.mkdtemp(prefix="serve-twin-%s-" % side)
        shutil.rmtree(board)
        tool(linux, "boardctl", board, "init", "--profile", "wine")
        token = board + ".token"
        tool(linux, "boardctl", board, "token", "export", token)
        with open(token, "rb") as f:
            tokens.append(f.read())
        boards.append((board, token))
    with Service(linux, ["--allow-set", "--interval", "300ms", "--token-file", boards[0][1]], board=boards[0][0]) as lin, \
            Service(dist, ["--allow-set", "--interval", "300ms", "--token-file", "Z:" + boards[1][1]],
                    board=boards[1][0]) as win:
        # The token-guarded items are read with the token on both (without
        # ACPI the firmware's check refuses it there, on both alike); no
        # answer carries a token.
        for s, token in ((lin, tokens[0]), (win, tokens[1])):
            item = s.get_json("/api/items/0x040DF000")[2]
            assert item["statusName"] == "STS_INVALID_API_TOKEN", (s.windows, item)
            everything = s.request("GET", "/api/items")[2] + s.request("GET", "/metrics")[2]
            assert token.hex().encode() not in everything and token[:32] not in everything
        for path in ("/api/items", "/api/sensors", "/api/items/BCLK%20Frequency", "/api/items/0x06030012"):
            a, b = lin.get_json(path), win.get_json(path)
            assert a[0] == b[0] == 200, (path, a[0], b[0])
            assert without_time(a[2]) == without_time(b[2]), (path, json.dumps(a[2])[:2000], json.dumps(b[2])[:2000])
        ma, mb = samples(lin.request("GET", "/metrics")[2].decode()), samples(win.request("GET", "/metrics")[2].decode())
        assert ma and ma == mb, sorted(set(ma.items()) ^ set(mb.items()))[:20]
        for s, system in ((lin, "linux"), (win, "windows")):
            body = s.request("GET", "/metrics")[2]
            check_promtool(body)
            info = {x.name: x.labels for f in text_string_to_metric_families(body.decode()) for x in f.samples}
            assert info["tweaklink_build_info"]["os"] == system, info["tweaklink_build_info"]
            assert info["tweaklink_firmware_info"]["board"] == "K7290", info["tweaklink_firmware_info"]

        # One set, the same answer, on both boards.
        answers = []
        for s in (lin, win):
            status, _, body = s.request("PUT", "/api/items/BCLK%20Frequency", body={"value": "101MHz", "action": "apply"},
                                        headers={"X-Tweakctl-Secret": s.secret()})
            answers.append((status, json.loads(body)))
        assert answers[0] == answers[1] and answers[0][0] == 200, answers
        assert lin.stop() == 0 and win.stop() == 0, win.output()
        for s in (lin, win):
            got = tool(linux, "tweakctl", s.board, "get", "BCLK Frequency")
            assert got.startswith("80 = 101.0000 MHz"), got
    for board, token in boards:
        shutil.rmtree(board, ignore_errors=True)
        os.remove(token)
    print("serve twin ok")


if __name__ == "__main__":
    main(run)
