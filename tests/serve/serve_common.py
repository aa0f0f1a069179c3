"""What the service tests share: a fresh board, tweakctl serve started on a
free loopback port and stopped again, and small HTTP helpers."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SKIP = 77


class Service:
    def __init__(self, dist, args=(), board=None):
        self.dist = dist
        self.tmp = tempfile.mkdtemp(prefix="serve-test-")
        self.board = board or os.path.join(self.tmp, "board")
        self.log = open(os.path.join(self.tmp, "serve.log"), "w+")
        self.proc = subprocess.Popen(
            [os.path.join(dist, "tweakctl"), "--board", self.board, "serve", "--listen", "127.0.0.1:0", *args],
            stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.time() + 20
        self.url = None
        while time.time() < deadline and self.url is None:
            if self.proc.poll() is not None:
                raise RuntimeError("tweakctl serve ended at start:\n" + self.output())
            m = re.search(r"listening on (http://127\.0\.0\.1:\d+)/", self.output())
            if m:
                self.url = m.group(1)
            else:
                time.sleep(0.05)
        if self.url is None:
            self.stop()
            raise RuntimeError("tweakctl serve did not start:\n" + self.output())
        self.host = self.url[len("http://"):]

    def output(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()

    def secret_file(self):
        m = re.search(r"it is in (.+) \(owner only\)", self.output())
        return m.group(1) if m else None

    def secret(self):
        with open(self.secret_file()) as f:
            return f.read().strip()

    def stop(self, sig=signal.SIGTERM):
        """Stops the service with `sig` and returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def close(self):
        self.stop()
        self.log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def request(self, method, path, body=None, headers=None, raw=None):
        """(status, headers, body bytes); never raises for an HTTP status."""
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        h = dict(headers or {})
        if data is not None:
            h.setdefault("Content-Type", "application/json")
        req = urllib.request.Request(self.url + path, data=data, method=method, headers=h)
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def get_json(self, path, **kw):
        status, headers, body = self.request("GET", path, **kw)
        return status, headers, (json.loads(body) if body else None)

    def wait_for(self, predicate, what, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(0.1)
        raise AssertionError("timed out waiting for " + what)


def tool(dist, name, board, *args):
    return subprocess.run([os.path.join(dist, name), "--board", board, *args], check=True, capture_output=True,
                          text=True, timeout=60).stdout


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def built_with_serve(dist):
    """False when this tree's tweakctl has no HTTP service (or none at all)."""
    exe = os.path.join(dist, "tweakctl")
    if not os.path.exists(exe):
        return False
    out = subprocess.run([exe, "serve", "--help"], capture_output=True, text=True).stdout
    return "--listen" in out


def main(run):
    dist, bits = sys.argv[1], sys.argv[2]
    if bits != "32" or not built_with_serve(dist):
        print("tweakctl serve is not built in this tree")
        sys.exit(SKIP)
    run(dist, *sys.argv[3:])
