#!/usr/bin/python3
"""What tweakctl serve refuses to let a client do to it: a body larger than
the cap (chunked or not) is refused before it is read, a set's JSON nested
past a small depth is refused without harm, clients that trickle their
header are cut off and cannot crowd out the others, a loopback address is
known by its value however it is written, and the secret file belongs to the
one service that wrote it."""
import json
import os
import select
import signal
import socket
import subprocess
import threading
import time

from serve_common import Service, main, tweakctl_command

BCLK = "0x03010011"


def connect(s, source="127.0.0.1"):
    host, port = s.host.rsplit(":", 1)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(10)
    sock.bind((source, 0))
    sock.connect((host.strip("[]"), int(port)))
    return sock


def status_of(answer):
    line = answer.split(b"\r\n", 1)[0].split()
    return int(line[1]) if len(line) > 1 else None


def upload(s, headers, body_bytes):
    """Sends a PUT header, then up to `body_bytes` of chunked body while
    reading the answer alongside; returns (status, bytes sent)."""
    sock = connect(s)
    sock.sendall(("PUT /api/items/%s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
                  "Transfer-Encoding: chunked\r\n%s\r\n" % (BCLK, s.host, headers)).encode())
    answer = []

    def reader():
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                got = sock.recv(65536)
                if not got:
                    break
                data += got
        except OSError:
            pass
        answer.append(data)

    t = threading.Thread(target=reader)
    t.start()
    chunk = b"%x\r\n%s\r\n" % (65536, b" " * 65536)
    sent = 0
    sock.settimeout(2)
    try:
        while sent < body_bytes and t.is_alive():
            sock.sendall(chunk)
            sent += 65536
    except OSError:
        pass   # the service stopped reading, or closed
    t.join(10)
    sock.close()
    return status_of(answer[0] if answer else b""), sent


def check_bodies(s):
    secret = {"X-Tweakctl-Secret": s.secret()}
    # 64 MB chunked without the secret: refused on the header, nearly nothing read.
    status, sent = upload(s, "", 64 << 20)
    assert status == 403 and sent < (16 << 20), (status, sent)
    # With the secret the body is counted as it comes: past 4 KB it is refused.
    status, sent = upload(s, "X-Tweakctl-Secret: %s\r\n" % s.secret(), 64 << 20)
    assert status == 413 and sent < (16 << 20), (status, sent)
    # A length past the cap is refused from the header alone.
    sock = connect(s)
    sock.sendall(("PUT /api/items/%s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
                  "X-Tweakctl-Secret: %s\r\nContent-Length: 400000000\r\n\r\n" % (BCLK, s.host, s.secret())).encode())
    assert status_of(sock.recv(4096)) == 413
    sock.close()
    # A header section past 8 KB is refused as it arrives.
    sock = connect(s)
    sock.sendall(("GET /api/items HTTP/1.1\r\nHost: %s\r\nX-Pad: %s\r\n\r\n" % (s.host, "x" * 9000)).encode())
    assert status_of(sock.recv(4096)) == 431
    sock.close()
    # Parallel uploads leave the service as it was.
    results = []
    threads = [threading.Thread(target=lambda: results.append(upload(s, "", 32 << 20))) for _ in range(12)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert [r[0] for r in results] == [403] * 12, results
    assert s.request("GET", "/api/items/" + BCLK)[0] == 200

    # Nesting: refused past the depth a set has, however it fits the cap.
    for depth, expected in ((3, 400), (1000, 400), (300000, 413)):
        body = '{"value": ' + "[" * depth + "]" * depth + "}"
        status, _, answer = s.request("PUT", "/api/items/" + BCLK, raw=body.encode(), headers=secret)
        assert status == expected, (depth, status, answer)
    status, _, answer = s.request("PUT", "/api/items/" + BCLK, raw=b'{"value": ' + b"[" * 1000 + b"]" * 1000 + b"}",
                                  headers=secret)
    assert b"nested too deep" in answer, answer
    assert s.request("GET", "/api/items/" + BCLK)[0] == 200


def check_slow_clients(s):
    # 40 clients on another loopback address send one header line a second:
    # 32 are let in, the rest are turned away at once, and the header
    # deadline ends the ones let in although they keep sending.
    slow = []
    for _ in range(40):
        sock = connect(s, "127.0.0.2")
        sock.sendall(("GET /api/items HTTP/1.1\r\nHost: %s\r\n" % s.host).encode())
        slow.append(sock)
    busy, pending = 0, list(slow)
    deadline = time.time() + 4
    while busy < 8 and time.time() < deadline:
        ready, _, _ = select.select(pending, [], [], 0.2)
        for sock in ready:
            pending.remove(sock)
            try:
                busy += status_of(sock.recv(4096)) == 503
            except OSError:
                pass
    assert busy == 8, busy
    # Meanwhile everyone else is answered at once.
    started = time.time()
    for _ in range(5):
        assert s.request("GET", "/api/sensors")[0] == 200
    # (a request held behind them would wait for their deadline, 5 s)
    assert time.time() - started < 4, time.time() - started
    closed = set()
    deadline = time.time() + 12
    while time.time() < deadline and len(closed) < len(slow):
        for i, sock in enumerate(slow):
            if i in closed:
                continue
            try:
                sock.sendall(b"X-Slow: 1\r\n")
                sock.settimeout(0.01)
                if sock.recv(4096) == b"":
                    closed.add(i)
            except socket.timeout:
                pass
            except OSError:
                closed.add(i)
        time.sleep(1)
    for sock in slow:
        sock.close()
    assert len(closed) == len(slow), "%d of %d slow clients still connected" % (len(slow) - len(closed), len(slow))
    assert s.request("GET", "/api/items/" + BCLK)[0] == 200


def check_listen(dist):
    ipv6 = socket.has_ipv6
    if ipv6:
        try:
            with socket.socket(socket.AF_INET6) as probe:
                probe.bind(("::1", 0))
        except OSError:
            ipv6 = False
    # The same loopback address written two ways, and the IPv6 loopback
    # spelled out: the service knows each as loopback and keeps the Host check.
    for listen in ["[::ffff:127.0.0.1]:0"] + (["[0:0:0:0:0:0:0:1]:0"] if ipv6 else []):
        with Service(dist, ["--interval", "500ms"], listen=listen) as s:
            assert "(loopback only)" in s.output(), (listen, s.output())
            status, _, _ = s.request("GET", "/api/items/" + BCLK, headers={"Host": "attacker.example"})
            assert status == 421, (listen, status)
            assert s.request("GET", "/api/items/" + BCLK)[0] == 200, listen
    # A name is not an address, whatever it starts with.
    command, env = tweakctl_command(dist, "/nonexistent-board", "serve", "--listen", "127.attacker.example:0")
    out = subprocess.run(command, capture_output=True, text=True, env=env, timeout=120, stdin=subprocess.DEVNULL)
    assert out.returncode != 0 and "is not an IP address" in out.stdout + out.stderr, out


def check_secret_file(dist):
    with Service(dist, ["--allow-set", "--interval", "500ms"]) as first:
        path = first.secret_file()
        port = first.host.rsplit(":", 1)[1]
        assert path.endswith("serve-%s.secret" % port), path
        secret = first.secret()
        # A second service with sets on the taken port fails, and the first
        # one's secret stays as it was, and works.
        command, env = tweakctl_command(dist, first.board, "serve", "--allow-set", "--listen", first.host)
        second = subprocess.run(command, capture_output=True, text=True, env=env, timeout=120, stdin=subprocess.DEVNULL)
        assert second.returncode != 0 and "cannot listen on" in second.stdout + second.stderr, second
        assert first.secret() == secret
        good = {"X-Tweakctl-Secret": secret}
        assert first.request("PUT", "/api/items/" + BCLK, body={"value": 64, "action": "apply"}, headers=good)[0] == 200

        # Killed, it leaves its file; the next service on that port replaces
        # the stale one, and the old secret no longer sets anything.
        first.kill()
        assert os.path.exists(path)
        with Service(dist, ["--allow-set", "--interval", "500ms"], board=first.board,
                     listen="127.0.0.1:" + port) as again:
            assert again.secret_file() == path and again.secret() != secret
            assert again.request("PUT", "/api/items/" + BCLK, body={"value": 64}, headers=good)[0] == 403
            fresh = {"X-Tweakctl-Secret": again.secret()}
            assert again.request("PUT", "/api/items/" + BCLK, body={"value": 64}, headers=fresh)[0] == 200
            stops = [signal.SIGINT] if again.windows else [signal.SIGHUP]
            assert again.stop(stops[0]) == 0, again.output()
            assert "stopped, board saved" in again.output(), again.output()
            assert not os.path.exists(path), "the secret file is removed at stop"


def run(dist, build_dir=None):
    with Service(dist, ["--allow-set", "--interval", "500ms"]) as s:
        check_bodies(s)
        check_slow_clients(s)
    check_listen(dist)
    check_secret_file(dist)
    print("serve guards ok")


if __name__ == "__main__":
    main(run)
