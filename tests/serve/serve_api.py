#!/usr/bin/python3
"""tweakctl serve's JSON API: every endpoint, the conditional gets, the sets
and every refusal, the access token kept out of every answer, and a clean
stop that leaves the board saved."""
import json
import os
import shutil
import signal
import stat
import subprocess

from serve_common import Service, main, tool

BCLK = "0x03010011"
CPU = "0x06030012"
PROFILE = "0x040DF000"   # token-guarded: the fan profiles


def check_reads(s, bodies):
    status, headers, body = s.get_json("/api/items")
    assert status == 200 and headers["Content-Type"] == "application/json", (status, headers)
    bodies.append(json.dumps(body))
    items = body["items"]
    assert len(items) == 105, len(items)
    for item in items:
        for key in ("id", "name", "group", "groupName", "kind", "unit", "flags", "flagNames", "range", "options",
                    "value", "status", "statusName"):
            assert key in item, (key, item)
    by = {i["id"]: i for i in items}
    bclk = by[BCLK]
    assert bclk["name"] == "BCLK Frequency" and bclk["group"] == "03" and bclk["kind"] == "frequency"
    assert bclk["range"]["min"] == 96.0 and bclk["range"]["max"] == 118.0 and bclk["range"]["step"] == 0.0625, bclk
    assert bclk["value"] == 64 and bclk["text"] == "100.0000 MHz" and bclk["statusName"] == "STS_OK", bclk
    assert by[PROFILE]["tokenBlock"] is True
    # The flags as words a page can read: some items are hidden, BCLK is not.
    assert bclk["hidden"] is False and any(i["hidden"] for i in items), [i["name"] for i in items if i["hidden"]]

    # One item, and ids that name none.
    status, _, cpu = s.get_json("/api/items/" + CPU)
    assert status == 200 and cpu["name"] == "CPU" and cpu["quantity"] == 45.0 and cpu["unit"] == "°C", cpu
    # By name as well as by id, escaped as a path segment is.
    status, _, by_name = s.get_json("/api/items/BCLK%20Frequency")
    assert status == 200 and by_name["id"] == BCLK, by_name
    # A name two items share: the visible one, else the answer names their ids.
    status, _, answer = s.get_json("/api/items/CPU%20Fan")
    assert status == 404 and "0x04070010" in answer["error"] and "0x06040013" in answer["error"], answer
    # A wrong method names the ones the endpoint takes.
    for method, path, allow in (("POST", "/api/items", "GET, HEAD"), ("DELETE", "/api/items/" + BCLK, "GET, HEAD, PUT"),
                                ("PUT", "/metrics", "GET, HEAD")):
        status, headers, answer = s.request(method, path)
        assert status == 405 and headers["Allow"] == allow and b"error" in answer, (method, path, status, headers)
    for bad in ("0x12345678", "abc", "-1", "0x0603001200", "BCLK%20Frequency%20", "BCLK%2", "%00"):
        status, _, answer = s.get_json("/api/items/" + bad)
        assert status == 404 and "error" in answer, (bad, status, answer)

    # Sensors in units with limits and alarm; the sequence moves on.
    status, headers, sensors = s.get_json("/api/sensors")
    assert status == 200
    by = {x["name"]: x for x in sensors["sensors"]}
    assert by["CPU"]["value"] == 45.0 and by["CPU"]["text"] == "+45.0 °C" and by["CPU"]["high"] == 115.0
    assert by["CPU Fan"]["value"] == 1210 and by["CPU Fan"]["unit"] == "rpm"
    assert by["+12V"]["value"] == 12.172 and by["+12V"]["unit"] == "V"
    assert not any(x["alarm"] for x in sensors["sensors"]), sensors
    first = sensors["sequence"]
    s.wait_for(lambda: s.get_json("/api/sensors")[2]["sequence"] > first, "a newer sample")

    # Conditional gets: the same sample answers 304 without a body.
    for path in ("/api/sensors", "/api/items", "/api/items/" + CPU):
        for _ in range(5):
            status, headers, _ = s.request("GET", path)
            tag = headers["ETag"]
            status, headers2, body2 = s.request("GET", path, headers={"If-None-Match": tag})
            if status == 304:
                break
        assert status == 304 and body2 == b"", (path, status)

    status, _, history = s.get_json("/api/history")
    sensor_ids = [i["id"] for i in items if i["sensor"]]
    assert status == 200 and len(history["samples"]) >= 2, history
    assert [x["id"] for x in history["sensors"]] == sensor_ids == [x["id"] for x in sensors["sensors"]]
    assert all(len(p["v"]) == len(sensor_ids) for p in history["samples"])

    # The page and its scripts come from the service alone.
    status, headers, page = s.request("GET", "/")
    assert status == 200 and headers["Content-Type"].startswith("text/html")
    assert "default-src 'none'" in headers["Content-Security-Policy"]
    text = page.decode()
    assert 'src="/static/chart.min.js"' in text and "http" not in text
    status, _, script = s.request("GET", "/static/app.js")
    assert status == 200 and "://" not in script.decode()
    status, headers, chart = s.request("GET", "/static/chart.min.js")
    assert status == 200 and b"Chart.js v" in chart[:200] and headers["Content-Type"].startswith("text/javascript")
    assert s.request("GET", "/static/nothing.js")[0] == 404
    assert s.request("GET", "/static/..%2Fmain.cpp")[0] == 404

    status, headers, metrics = s.request("GET", "/metrics")
    assert status == 200 and headers["Content-Type"].startswith("text/plain; version=0.0.4"), headers
    status, headers, om = s.request("GET", "/metrics", headers={"Accept": "application/openmetrics-text; version=1.0.0"})
    assert headers["Content-Type"].startswith("application/openmetrics-text") and om.endswith(b"# EOF\n")

    status, _, service = s.get_json("/api/service")
    assert service["allowSet"] is True and service["secretHeader"] == "X-Tweakctl-Secret"
    bodies.append(json.dumps(service))


def check_sets(s, bodies):
    secret = s.secret()
    assert s.secret_file() == os.path.join(s.board, "serve-%s.secret" % s.host.rsplit(":", 1)[1]), s.output()
    mode = stat.S_IMODE(os.stat(s.secret_file()).st_mode)
    assert mode == 0o600, oct(mode)
    good = {"X-Tweakctl-Secret": secret}
    own = dict(good, Origin="http://" + s.host)

    refusals = [
        # (what, path, headers, body or raw bytes, status)
        ("no secret", BCLK, {}, {"value": "100MHz", "action": "apply"}, 403),
        ("wrong secret", BCLK, {"X-Tweakctl-Secret": "0" * len(secret)}, {"value": 64}, 403),
        ("short secret", BCLK, {"X-Tweakctl-Secret": secret[:10]}, {"value": 64}, 403),
        ("foreign origin", BCLK, dict(good, Origin="http://example.com"), {"value": 64}, 403),
        ("null origin", BCLK, dict(good, Origin="null"), {"value": 64}, 403),
        ("cross-site fetch", BCLK, dict(good, **{"Sec-Fetch-Site": "cross-site"}), {"value": 64}, 403),
        ("another host name", BCLK, dict(good, Host="attacker.example:80"), {"value": 64}, 421),
        ("oversized body", BCLK, good, b'{"value": 64, "pad": "' + b"x" * 8192 + b'"}', 413),
        ("unknown id", "0x12345678", good, {"value": 0}, 404),
        ("bad JSON", BCLK, good, b'{"value": ', 400),
        ("no value", BCLK, good, {"action": "apply"}, 400),
        ("not an object", BCLK, good, [64], 400),
        ("bad action", BCLK, good, {"value": 64, "action": "now"}, 400),
        ("value out of range", BCLK, good, {"value": "200MHz", "action": "apply"}, 400),
        ("between steps", BCLK, good, {"value": "100.01MHz", "action": "apply"}, 400),
        ("index out of range", BCLK, good, {"value": 353, "action": "apply"}, 400),
        ("value of another kind", BCLK, good, {"value": "1.2V", "action": "apply"}, 400),
        ("a sensor", CPU, good, {"value": 10, "action": "apply"}, 400),
    ]
    for what, item, headers, body, expected in refusals:
        raw = body if isinstance(body, bytes) else None
        status, _, answer = s.request("PUT", "/api/items/" + item, body=None if raw else body, raw=raw,
                                      headers=headers)
        assert status == expected, (what, status, answer)
        assert b"error" in answer, (what, answer)
        bodies.append(answer.decode())
    status, _, answer = s.request("PUT", "/api/items/" + BCLK, raw=b'{"value": 64}',
                                  headers=dict(good, **{"Content-Type": "text/plain"}))
    assert status == 415, status
    # A refusal explains itself with the range.
    _, _, answer = s.request("PUT", "/api/items/" + BCLK, body={"value": "200MHz"}, headers=good)
    answer = json.loads(answer)
    assert "outside the range" in answer["error"] and answer["range"]["max"] == 118.0, answer
    # None of them changed the clock.
    assert s.get_json("/api/items/" + BCLK)[2]["value"] == 64

    # Accepted: a quantity applied, from the page's own origin; the answer reads back.
    status, _, answer = s.request("PUT", "/api/items/" + BCLK, body={"value": "100.5MHz", "action": "apply"},
                                  headers=own)
    answer = json.loads(answer)
    assert status == 200 and answer["statusName"] == "STS_OK" and answer["readBack"]["value"] == 72, answer
    assert answer["readBack"]["text"] == "100.5000 MHz"
    assert s.get_json("/api/items/" + BCLK)[2]["value"] == 72
    # An option item by its text; the answer reads it back.
    status, _, answer = s.request("PUT", "/api/items/0x0E070023", body={"value": "Off", "action": ["store", "apply"]},
                                  headers=good)
    answer = json.loads(answer)
    assert status == 200 and answer["readBack"]["text"] == "Off", answer
    bodies.append(json.dumps(answer))

    # The token-guarded fan profiles: the token from the file named at start.
    status, _, answer = s.request("PUT", "/api/items/" + PROFILE, body={"value": 0, "payload": [0, 3]}, headers=good)
    answer = json.loads(answer)
    assert status == 200 and answer["statusName"] == "STS_OK", answer
    assert answer["block"][:2] == [0, 3] and answer["block"][8] == 0xFFFFFFFF, answer
    bodies.append(json.dumps(answer))
    status, _, item = s.get_json("/api/items/" + PROFILE)
    assert item["statusName"] == "STS_OK", item
    bodies.append(json.dumps(item))


def run(dist, build_dir=None):
    board_dir = None
    with Service(dist, ["--interval", "300ms"]) as probe:
        board_dir = probe.board
        assert "loopback only" in probe.output()
        # Read only: every set is refused, whatever it carries.
        status, _, answer = probe.request("PUT", "/api/items/" + BCLK, body={"value": 64},
                                          headers={"X-Tweakctl-Secret": "x"})
        assert status == 403 and b"--allow-set" in answer, (status, answer)
        assert not [f for f in os.listdir(board_dir) if f.endswith(".secret")]
        probe.stop()
        keep = os.path.join(os.path.dirname(probe.tmp), os.path.basename(probe.tmp) + "-board")
        os.rename(board_dir, keep)
        board_dir = keep

    token_file = os.path.join(board_dir, "token.bin")
    tool(dist, "boardctl", board_dir, "token", "export", token_file)
    with open(token_file, "rb") as f:
        token = f.read()
    bodies = []
    with Service(dist, ["--allow-set", "--interval", "300ms", "--token-file", token_file], board=board_dir) as s:
        out = s.output()
        assert s.secret() in out and out.count(s.secret()) == 1, "the secret is printed once"
        check_reads(s, bodies)
        check_sets(s, bodies)

        # A second service on the same address says why it cannot start.
        tool(dist, "boardctl", board_dir + "-other", "init")
        other = subprocess.run([os.path.join(dist, "tweakctl"), "--board", board_dir + "-other", "serve", "--listen",
                                s.host], capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        assert other.returncode == 1 and "cannot listen on " + s.host in other.stderr, other
        shutil.rmtree(board_dir + "-other", ignore_errors=True)
        for bad, why in (("--interval=50ms", "between 100ms and 1h"), ("--interval=fast", "not a duration"),
                         ("--listen=127.0.0.1", "HOST:PORT")):
            other = subprocess.run([os.path.join(dist, "tweakctl"), "--board", board_dir, "serve", bad],
                                   capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
            assert other.returncode == 1 and why in other.stderr, (bad, other)

        # A reading changed by boardctl while the service runs shows within an interval or two.
        tool(dist, "boardctl", board_dir, "sensor", "set", "cpu", "71")
        s.wait_for(lambda: s.get_json("/api/items/" + CPU)[2]["quantity"] == 71.0, "CPU at 71 °C", timeout=5)

        # A dead embedded controller makes the rounds slower; the answers keep
        # coming from the last sample and the other sensors keep reading.
        tool(dist, "boardctl", board_dir, "fault", "ec1.dead")
        seq = s.get_json("/api/sensors")[2]["sequence"]
        s.wait_for(lambda: s.get_json("/api/sensors")[2]["sequence"] >= seq + 3, "rounds with a dead controller")
        rows = {r["name"]: r for r in s.get_json("/api/sensors")[2]["sensors"]}
        assert rows["CPU"]["value"] == 71.0 and rows["CPU Fan"]["status"] == "STS_OK", rows
        assert b"tweakctl_up 1\n" in s.request("GET", "/metrics")[2]
        tool(dist, "boardctl", board_dir, "fault", "ec1.dead", "--clear")

        # Without a reading (the lock never free) a sensor is null in the JSON,
        # its item has no value, and /metrics has no sample for it.
        sample = 'tweakctl_hwmon_temp_celsius{id="' + CPU + '"'
        assert sample in s.request("GET", "/metrics")[2].decode()
        tool(dist, "boardctl", board_dir, "fault", "lock.holdForever")
        s.wait_for(lambda: s.get_json("/api/items/" + CPU)[2]["statusName"] == "STS_FAILED", "CPU without a reading")
        item = s.get_json("/api/items/" + CPU)[2]
        assert item["value"] is None and item["quantity"] is None, item
        rows = {r["name"]: r for r in s.get_json("/api/sensors")[2]["sensors"]}
        assert rows["CPU"]["value"] is None, rows["CPU"]
        metrics = s.request("GET", "/metrics")[2].decode()
        assert sample not in metrics
        assert 'tweakctl_item_read_ok{id="' + CPU + '",name="CPU"} 0' in metrics
        tool(dist, "boardctl", board_dir, "fault", "lock.holdForever", "--clear")

        # The token never leaves the service.
        everything = "".join(bodies) + s.request("GET", "/api/items")[2].decode() + s.request("GET", "/metrics")[2].decode()
        assert token.hex() not in everything and token.hex().upper() not in everything
        assert token[:32].decode("latin-1") not in everything

        secret_file = s.secret_file()
        assert s.stop(signal.SIGINT) == 0
        assert "stopped, board saved" in s.output(), s.output()
        assert not os.path.exists(secret_file), "the secret file is removed at stop"
    # The applied clock is on the board the next tool opens.
    assert tool(dist, "tweakctl", board_dir, "get", "BCLK Frequency").startswith("72 = 100.5000 MHz")
    print("serve api ok")


if __name__ == "__main__":
    main(run)
