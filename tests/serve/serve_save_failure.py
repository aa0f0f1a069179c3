#!/usr/bin/python3
"""A set the service cannot save: it answers 503 and the board keeps its old
value, in the service's answers and on disk, also once saves work again.
The service runs as an unprivileged user over a board folder it may own but
not write for a while (needs root to switch users; skipped otherwise)."""
import os
import shutil
import subprocess
import tempfile

import serve_common
from serve_common import Service, main, tool

BCLK = "0x03010011"
AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def run(dist, *_):
    if os.geteuid() != 0 or not shutil.which("setpriv") or serve_common.is_windows(dist):
        print("needs root and setpriv to run the service as another user")
        raise SystemExit(serve_common.SKIP)
    reach = subprocess.run(AS_NOBODY + [os.path.join(dist, "tweakctl"), "--version"], capture_output=True)
    if reach.returncode != 0:
        print("the unprivileged user cannot run the tools here (a private folder above them?)")
        raise SystemExit(serve_common.SKIP)
    plain = serve_common.tweakctl_command
    serve_common.tweakctl_command = lambda d, b, *args: (AS_NOBODY + plain(d, b, *args)[0], None)
    top = tempfile.mkdtemp(prefix="serve-save-")
    os.chmod(top, 0o755)
    board = os.path.join(top, "board")
    try:
        tool(dist, "boardctl", board, "init")
        subprocess.run(["chown", "-R", "65534:65534", board], check=True)
        with Service(dist, ["--allow-set", "--interval", "200ms"], board=board) as s:
            secret = {"X-Tweakctl-Secret": s.secret()}
            os.chmod(board, 0o500)   # the service can read its board, not save it
            status, _, answer = s.get_json("/api/items/" + BCLK)
            assert status == 200 and answer["value"] == 64, answer
            status, _, answer = s.request("PUT", "/api/items/" + BCLK, body={"value": "101MHz", "action": "apply"},
                                          headers=secret)
            assert status == 503 and b"cannot save the board state" in answer, (status, answer)
            s.wait_for(lambda: s.get_json("/api/items/" + BCLK)[2]["value"] == 64, "the old value back")
            os.chmod(board, 0o700)   # saves work again: the refused change is not written later
            status, _, answer = s.request("PUT", "/api/items/0x03020012", body={"value": "-0.05V", "action": "apply"},
                                          headers=secret)
            assert status == 200, (status, answer)
            assert s.get_json("/api/items/" + BCLK)[2]["value"] == 64
        out = tool(dist, "tweakctl", board, "get", BCLK)
        assert "100.0000 MHz" in out, out
        out = tool(dist, "tweakctl", board, "get", "0x03020012")
        assert "-0.0500 V" in out, out
    finally:
        os.chmod(board, 0o700) if os.path.exists(board) else None
        shutil.rmtree(top, ignore_errors=True)
    print("a failed save leaves no change behind: ok")


if __name__ == "__main__":
    main(run)
