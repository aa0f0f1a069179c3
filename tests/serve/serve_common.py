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
# How long a test waits for something that an idle machine shows within a
# second or two (the service up, a new sample, a scrape, a page drawn): the
# waits poll, so the bound costs nothing there, and a loaded machine (a
# parallel build beside the suite, Wine) gets all the time it needs.
WAIT = 90
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WINE_RUN = os.path.join(ROOT, "cmake", "wine-run.sh")


def is_windows(dist):
    """Whether `dist` holds the Windows tools (run under Wine)."""
    return os.path.exists(os.path.join(dist, "tweakctl.exe"))


def linux_dist(dist):
    """The Linux 32-bit tools beside `dist`: boardctl for every board, the
    twin service for the Windows one."""
    return dist if not is_windows(dist) else os.path.join(os.path.dirname(dist), "linux-x86")


def tweakctl_command(dist, board, *args):
    """tweakctl on `board`: the Linux tool, or tweakctl.exe under Wine, whose
    stand-in driver keeps the board named by VBOARD_DIR."""
    if is_windows(dist):
        return ["bash", WINE_RUN, os.path.join(dist, "tweakctl.exe"), *args], dict(os.environ, VBOARD_DIR="Z:" + board)
    return [os.path.join(dist, "tweakctl"), "--board", board, *args], None


def unix_path(path):
    """A path the Windows tool printed, as this side sees it."""
    m = re.match(r"^([A-Za-z]):\\(.*)$", path)
    if not m:
        return path
    rest = m.group(2).replace("\\", "/")
    if m.group(1).lower() == "z":
        return "/" + rest
    prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
    return os.path.join(prefix, "drive_" + m.group(1).lower(), rest)


class Service:
    def __init__(self, dist, args=(), board=None, listen="127.0.0.1:0", profile=None):
        self.dist = dist
        self.windows = is_windows(dist)
        self.tmp = tempfile.mkdtemp(prefix="serve-test-")
        self.board = board or os.path.join(self.tmp, "board")
        if profile or not os.path.exists(self.board):
            tool(dist, "boardctl", self.board, "init", "--profile", profile or ("wine" if self.windows else "default"))
        self.log = open(os.path.join(self.tmp, "serve.log"), "w+")
        command, env = tweakctl_command(dist, self.board, "serve", "--listen", listen, *args)
        self.proc = subprocess.Popen(command, stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     env=env)
        deadline = time.time() + WAIT
        self.url = None
        while time.time() < deadline and self.url is None:
            if self.proc.poll() is not None:
                raise RuntimeError("tweakctl serve ended at start:\n" + self.output())
            m = re.search(r"listening on (http://\S+?)/ ", self.output())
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
        return unix_path(m.group(1).strip()) if m else None

    def secret(self):
        with open(self.secret_file()) as f:
            return f.read().strip()

    def stop(self, sig=None):
        """Stops the service with `sig` and returns its exit status. Under
        Wine a SIGINT is the console's Ctrl+C (SIGTERM ends a Windows process
        at once)."""
        if sig is None:
            sig = signal.SIGINT if self.windows else signal.SIGTERM
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def kill(self):
        """Ends the service at once, as SIGKILL does (under Wine: the Windows
        process itself, below the time limit that runs it)."""
        pids = [self.proc.pid]
        if self.windows:
            try:
                with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                    pids = [int(p) for p in f.read().split()] + pids
            except OSError:
                pass
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait()
        time.sleep(0.5)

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

    def wait_for(self, predicate, what, timeout=None):
        deadline = time.time() + (timeout or WAIT)
        while time.time() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(0.1)
        raise AssertionError("timed out waiting for " + what)


def tool(dist, name, board, *args):
    """A Linux tool on `board` (boardctl always is; tweakctl of the tree)."""
    if name == "tweakctl" and is_windows(dist):
        command, env = tweakctl_command(dist, board, *args)
        out = subprocess.run(command, check=True, capture_output=True, text=True, timeout=120, env=env,
                             stdin=subprocess.DEVNULL).stdout
        return out.replace("\r\n", "\n")
    # It waits for the board as long as the service may hold it on a loaded
    # machine (its saves are synced to disk).
    return subprocess.run([os.path.join(linux_dist(dist), name), "--board", board, *args], check=True,
                          capture_output=True, text=True, timeout=2 * WAIT,
                          env=dict(os.environ, VBOARD_LOCK_WAIT=str(WAIT))).stdout


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def built_with_serve(dist):
    """False when this tree's tweakctl has no HTTP service (or none at all),
    or the Windows one has no Linux tools beside it to prepare its board."""
    exe = os.path.join(dist, "tweakctl.exe" if is_windows(dist) else "tweakctl")
    if not os.path.exists(exe) or not os.path.exists(os.path.join(linux_dist(dist), "boardctl")):
        return False
    command, env = tweakctl_command(dist, tempfile.gettempdir(), "serve", "--help")
    out = subprocess.run(command, capture_output=True, text=True, env=env, timeout=120,
                         stdin=subprocess.DEVNULL).stdout
    return "--listen" in out


def main(run):
    dist, bits = sys.argv[1], sys.argv[2]
    if bits != "32" or not built_with_serve(dist):
        print("tweakctl serve is not built in this tree")
        sys.exit(SKIP)
    run(dist, *sys.argv[3:])
