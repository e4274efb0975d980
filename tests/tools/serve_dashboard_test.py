#!/usr/bin/env python3
"""itemctl serve's dashboard in a real browser: headless Chromium through ChromeDriver loads the
page, the charts draw, and a value set through the API appears in the table.

Usage: serve_dashboard_test.py ITEMCTL [SCREENSHOT.png]
"""
import base64
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ITEM = "0x0B060001"  # "System Performance": a set shows in the next get
TOKEN = "dashboard-test-token-0123456789"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(method, url, body=None, headers=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    if data is not None:
        req.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(req, timeout=30) as answer:
        return json.loads(answer.read() or b"null")


def wait_for(what, check, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what)


def main():
    itemctl = sys.argv[1]
    screenshot = sys.argv[2] if len(sys.argv) > 2 else None
    work = tempfile.mkdtemp()
    token_file = os.path.join(work, "token")
    with open(token_file, "w") as f:
        f.write(TOKEN + "\n")
    server = subprocess.Popen(
        [itemctl, "serve", "--listen", "127.0.0.1:0", "--interval", "250", "--allow-set",
         "--token-file", token_file], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    driver = None
    try:
        line = server.stdout.readline()
        match = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        assert match, "no listening line: " + line + server.stderr.read()
        base = "http://127.0.0.1:%s" % match.group(1)

        driver_port = free_port()
        driver = subprocess.Popen(["chromedriver", "--port=%d" % driver_port],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wd = "http://127.0.0.1:%d" % driver_port
        wait_for("chromedriver", lambda: _ready(wd))
        session = request("POST", wd + "/session", {"capabilities": {"alwaysMatch": {
            "goog:chromeOptions": {
                "binary": "/usr/bin/chromium",
                "args": ["--headless=new", "--no-sandbox", "--disable-gpu",
                         "--disable-dev-shm-usage", "--window-size=1280,1500"]}}}})
        sid = session["value"]["sessionId"]
        s = wd + "/session/" + sid

        def script(code):
            return request("POST", s + "/execute/sync", {"script": code, "args": []})["value"]

        request("POST", s + "/url", {"url": base + "/"})
        wait_for("three polls on the page",
                 lambda: int(script("return document.body.dataset.polls || '0'")) >= 3)
        # Every chart has points, and its canvas holds coloured pixels: lines were drawn.
        for kind in ("temperatures", "fans", "voltages"):
            points = int(script(
                "return document.getElementById('chart-%s').dataset.points || '0'" % kind))
            assert points >= 3, "%s: %d points" % (kind, points)
            coloured = script("""
                const c = document.getElementById('chart-%s');
                const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
                let n = 0;
                for (let i = 0; i < d.length; i += 4) {
                  const [r, g, b, a] = [d[i], d[i + 1], d[i + 2], d[i + 3]];
                  if (a > 200 && (Math.max(r, g, b) - Math.min(r, g, b)) > 60) n++;
                }
                return n;""" % kind)
            assert coloured > 50, "%s: the chart drew %d coloured pixels" % (kind, coloured)

        cell = "return (document.querySelector('#item-%s .value') || {}).textContent" % ITEM
        assert script(cell) == "0", "before the set: %r" % script(cell)
        answer = request("POST", base + "/api/items/" + ITEM, {"value": 1},
                         {"Authorization": "Bearer " + TOKEN})
        assert answer["status"] == 1, answer
        wait_for("the set value on the page", lambda: script(cell) == "1", 15)

        if screenshot:
            png = request("GET", s + "/screenshot")["value"]
            with open(screenshot, "wb") as f:
                f.write(base64.b64decode(png))
        request("DELETE", s)
        print("1 passed, 0 failed")
    finally:
        if driver:
            driver.kill()
            driver.wait()
        server.send_signal(2)
        try:
            server.wait(timeout=20)
        except subprocess.TimeoutExpired:
            server.kill()


def _ready(wd):
    try:
        return request("GET", wd + "/status")["value"]["ready"]
    except OSError:
        return False


if __name__ == "__main__":
    main()
