#!/usr/bin/python3
"""Headless Chromium opens the dashboard, driven over the DevTools protocol
(on a pipe, no port): the rendered page shows the items by group, sensor
values in units and drawn charts, a screenshot is saved under the build
folder, and with --allow-set the page changes "BCLK Frequency" and the
board holds the new clock."""
import base64
import fcntl
import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time

from serve_common import SKIP, WAIT, Service, main, tool

CHROMIUM = "/usr/bin/chromium"


class Browser:
    def __init__(self, profile):
        # Chromium reads commands on fd 3 and answers on fd 4, each message
        # ended by a NUL byte.
        to_child_r, self.to_child = os.pipe()
        self.from_child, from_child_w = os.pipe()
        high = [fcntl.fcntl(fd, fcntl.F_DUPFD, 10) for fd in (to_child_r, from_child_w)]
        os.close(to_child_r)
        os.close(from_child_w)

        def wire():
            os.dup2(high[0], 3)
            os.dup2(high[1], 4)

        args = [CHROMIUM, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                "--remote-debugging-pipe", "--window-size=1280,1100", "--hide-scrollbars", "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        self.proc = subprocess.Popen(args, preexec_fn=wire, close_fds=False, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for fd in high:
            os.close(fd)
        os.set_blocking(self.from_child, True)
        self.buffer = b""
        self.next_id = 0
        self.session = None

    def _read_message(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.time()
            if left <= 0 or not select.select([self.from_child], [], [], left)[0]:
                raise AssertionError("Chromium did not answer")
            chunk = os.read(self.from_child, 65536)
            if not chunk:
                raise AssertionError("Chromium ended")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=True, timeout=WAIT):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.to_child, json.dumps(message).encode() + b"\0")
        deadline = time.time() + timeout
        while True:
            answer = self._read_message(deadline)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise AssertionError(f"{method}: {answer['error']}")
                return answer["result"]

    def open(self, url):
        target = self.call("Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True},
                                 session=False)["sessionId"]
        self.call("Page.enable")
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": 1280, "height": 1100, "deviceScaleFactor": 1, "mobile": False})
        self.call("Page.navigate", {"url": url})

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            raise AssertionError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait(self, expression, what, timeout=WAIT):
        deadline = time.time() + timeout
        value = None
        while time.time() < deadline:
            value = self.evaluate(expression)
            if value:
                return value
            time.sleep(0.2)
        raise AssertionError(f"timed out waiting for {what} ({expression} = {value!r})")

    def screenshot(self, path, height=None):
        params = {"format": "png"}
        if height:
            params.update(captureBeyondViewport=True, clip={"x": 0, "y": 0, "width": 1280, "height": height, "scale": 1})
        data = self.call("Page.captureScreenshot", params)["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        try:
            self.call("Browser.close", session=False, timeout=5)
        except (AssertionError, OSError):
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self.to_child)
        os.close(self.from_child)


def text_of(selector):
    return f"(document.querySelector({json.dumps(selector)}) || {{}}).textContent"


def run(dist, build_dir=None):
    if not os.access(CHROMIUM, os.X_OK):
        print("no Chromium")
        raise SystemExit(SKIP)
    out_dir = build_dir or tempfile.gettempdir()
    profile = tempfile.mkdtemp(prefix="serve-chromium-")
    browser = None
    try:
        with Service(dist, ["--allow-set", "--interval", "250ms"]) as s:
            # Some history first, so the charts have lines to draw.
            first = s.get_json("/api/sensors")[2]["sequence"]
            s.wait_for(lambda: s.get_json("/api/sensors")[2]["sequence"] >= first + 8, "a few samples")
            browser = Browser(profile)
            # The secret travels in the fragment, which the browser never sends.
            browser.open(f"{s.url}/#secret={s.secret()}")

            browser.wait("document.querySelectorAll('#groups h3').length >= 5", "the item groups")
            groups = browser.evaluate("[...document.querySelectorAll('#groups h3')].map(h => h.textContent)")
            assert "03 overclocking" in groups and "06 hardware monitor" in groups, groups
            names = browser.evaluate("[...document.querySelectorAll('#groups td.name')].map(t => t.textContent)")
            assert "BCLK Frequency" in names and "CPU Fan" in names, names
            # The header names the board, its firmware and the driver.
            machine = browser.wait(text_of("#machine"), "the board in the header")
            for part in ("board K7290", "firmware 10.67", "driver ", "PIOX"):
                assert part in machine, machine
            # One chart per kind of quantity, the 12 V rail on an axis of its own.
            charts = browser.evaluate("[...document.querySelectorAll('canvas.chart')].map(c => c.dataset.chart)")
            assert charts == ["temperature", "fan", "rail12", "rail5", "rail1"], charts
            legend = browser.evaluate("Chart.getChart(document.querySelector('canvas[data-chart=rail12]'))"
                                      ".data.datasets.map(d => d.label)")
            assert len(legend) == 1 and legend[0].startswith("+12V: "), legend
            if s.windows:
                # Under Wine the sensors answer STS_FAILED: the page shows no reading.
                browser.wait(text_of("#sensor-0x06030012 .value") + ".includes('no reading')", "the failed CPU sensor")
                assert browser.evaluate(text_of("#alarms")) == "no sensor reads"
            else:
                browser.wait(text_of("#sensor-0x06030012 .value") + " === '+45.0 °C'", "the CPU temperature")
                assert browser.evaluate(text_of("#sensor-0x06040013 .value")) == "1210 rpm"
                assert browser.evaluate(text_of("#alarms")).startswith("no alarms")
                # Every chart drew lines: points in its data and coloured pixels on its canvas.
                browser.wait("[...document.querySelectorAll('canvas.chart')].every(c => +c.dataset.points > 10)",
                             "charts with points")
                inked = browser.evaluate("""[...document.querySelectorAll('canvas.chart')].map(c => {
                    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
                    let n = 0;
                    for (let i = 0; i < d.length; i += 4) if (d[i + 3] && (d[i] !== d[i + 1] || d[i + 1] !== d[i + 2])) n++;
                    return n; })""")
                assert len(inked) == 5 and all(n > 200 for n in inked), inked
                # The CPU warms up and cools again: the highest since start stays;
                # the motherboard runs past its limit: the summary on top says so.
                tool(dist, "boardctl", s.board, "sensor", "set", "cpu", "71")
                browser.wait(text_of("#sensor-0x06030012 .max") + " === '+71.0 °C'", "the CPU's highest")
                tool(dist, "boardctl", s.board, "sensor", "set", "cpu", "52")
                tool(dist, "boardctl", s.board, "sensor", "set", "motherboard", "93")
                browser.wait(text_of("#sensor-0x06030012 .value") + " === '+52.0 °C'", "the CPU cooled")
                assert browser.evaluate(text_of("#sensor-0x06030012 .min")) == "+45.0 °C"
                assert browser.evaluate(text_of("#sensor-0x06030012 .max")) == "+71.0 °C"
                alarms = browser.wait(text_of("#alarms") + ".startsWith('1 alarm') && " + text_of("#alarms"),
                                      "the alarm summary")
                assert "Motherboard +93.0 °C" in alarms, alarms
            # The page's secret was taken out of the address.
            assert "secret" not in browser.evaluate("location.href")
            # (A poll that took longer than the page waits, on a loaded
            # machine, marks the page stale until the next sample: wait it out.)
            browser.wait("document.getElementById('state').textContent.endsWith('sets allowed')",
                         "the page's state line")

            shot = os.path.join(out_dir, "serve-dashboard%s.png" % ("-wine" if s.windows else ""))
            # The sensors and every chart, down to the first item groups.
            browser.screenshot(shot, height=1480)
            with open(shot, "rb") as f:
                assert f.read(8) == b"\x89PNG\r\n\x1a\n"
            print("screenshot:", shot)

            # A refused value is explained in the page, and nothing changes.
            form = "document.querySelector('form.set[data-id=\"0x03010011\"]')"
            browser.evaluate(f"{form}.querySelector('input').value = '130MHz'; {form}.querySelector('button.apply').click()")
            browser.wait(f"{form}.querySelector('.message.refused') && "
                         f"{form}.querySelector('.message').textContent.includes('outside the range')",
                         "the refusal")
            assert s.get_json("/api/items/0x03010011")[2]["value"] == 64
            # Stored: the page says it waits for the next boot.
            browser.evaluate(f"{form}.querySelector('input').value = '100.5MHz'; {form}.querySelector('button.store').click()")
            browser.wait(f"{form}.querySelector('.message.accepted') && "
                         f"{form}.querySelector('.message').textContent.includes('stored for the next boot')",
                         "the stored value")
            # Changed in the page, and on the board.
            browser.evaluate(f"{form}.querySelector('input').value = '101MHz'; {form}.querySelector('button.apply').click()")
            browser.wait(f"{form}.querySelector('.message.accepted') && "
                         f"{form}.querySelector('.message').textContent.includes('101.0000 MHz')", "the change")
            # Another tool sees the new clock on the board while the service
            # runs (the Windows stand-in driver keeps the board in the service's
            # process, and writes it back when that ends).
            if not s.windows:
                got = tool(dist, "tweakctl", s.board, "get", "BCLK Frequency")
                assert got.startswith("80 = 101.0000 MHz"), got
            if not s.windows:
                # The service stops answering for a while, then answers again
                # with no new sample (another tool holds the board): the page
                # is live again at the first answer, not at the next sample.
                holder = subprocess.Popen(["flock", "-o", os.path.join(s.board, "board.lock"),
                                           "sh", "-c", "echo held; sleep 60"],
                                          stdout=subprocess.PIPE, text=True, start_new_session=True)
                try:
                    assert holder.stdout.readline() == "held\n"
                    os.kill(s.proc.pid, signal.SIGSTOP)
                    try:
                        browser.wait("document.body.classList.contains('stale')", "the page marked stale")
                    finally:
                        os.kill(s.proc.pid, signal.SIGCONT)
                    browser.wait("!document.body.classList.contains('stale') && " + text_of("#state") +
                                 ".startsWith('sample ')", "the page live again without a new sample", timeout=30)
                finally:
                    os.killpg(holder.pid, signal.SIGKILL)
                    holder.wait()
                    holder.stdout.close()
            # The service stops: the page dims what it shows and says it is stale.
            assert s.stop() == 0
            browser.wait("document.body.classList.contains('stale')", "the stale mark")
            assert "not answering" in browser.evaluate(text_of("#state"))
            if s.windows:
                got = tool(dist, "tweakctl", s.board, "get", "BCLK Frequency")
                assert got.startswith("80 = 101.0000 MHz"), got
            browser.close()
            browser = None
    finally:
        if browser:
            browser.close()
        shutil.rmtree(profile, ignore_errors=True)
    print("serve dashboard ok")


if __name__ == "__main__":
    main(run)
