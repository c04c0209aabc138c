"""Running the real launcher under Xvfb and driving its page through WebKitWebDriver.

The launcher is started by the test (so its exit status can be checked) with the engine's
inspector server on; the driver attaches to it as to any WebKitGTK browser.
"""

import base64
import json
import os
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import urllib.request
import zlib

from xvfb import Xvfb, free_port

# Generous: the tests share a loaded machine, and a deadline only bounds a failing test.
DEADLINE = 60


def wait_until(condition, message, seconds=DEADLINE):
    """Polls `condition` until it gives a true value, and returns that value; fails with
    `message` (a text, or a function giving one) when the deadline passes first."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(message() if callable(message) else message)
        time.sleep(0.05)


def accepts_connections(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class WebDriver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=DEADLINE) as reply:
            return json.loads(reply.read() or b"null")["value"]

    def start(self, capabilities=None):
        self.session = self.call("POST", "/session",
                                 {"capabilities": {"alwaysMatch": capabilities or {}}})["sessionId"]

    def script(self, source, *args):
        return self.call("POST", f"/session/{self.session}/execute/sync", {"script": source, "args": list(args)})

    def script_async(self, source, *args):
        """Runs a script that reports its result through its last argument, a callback."""
        return self.call("POST", f"/session/{self.session}/execute/async", {"script": source, "args": list(args)})

    def wait_for_presented_frame(self):
        """Returns once the page has begun two more frames: what it showed when this was called has
        then been painted and presented. A screenshot shows the last presented frame, which lags
        the page's state on a loaded machine."""
        self.script_async("const done = arguments[arguments.length - 1];"
                          " requestAnimationFrame(() => requestAnimationFrame(() => done(null)));")

    def screenshot(self):
        return base64.b64decode(self.call("GET", f"/session/{self.session}/screenshot"))

    def script_that_ends(self, source):
        """Runs a script after which the browser ends: it may end before it answers."""
        try:
            self.call("POST", f"/session/{self.session}/execute/sync",
                      {"script": f"setTimeout(() => {{ {source}; }}, 0); return null;", "args": []})
        except OSError:
            pass


def decode_png(data):
    """Width, height and RGBA rows of a non-interlaced 8-bit RGB or RGBA PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width, height, channels = 8, b"", 0, 0, 4
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", chunk[:10])
            assert depth == 8 and colour in (2, 6)
            channels = 4 if colour == 6 else 3
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b = previous[x]
            c = previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + a) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + b) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(bytes(line))
        previous = line
    return width, height, channels, rows


def pixel(png, x, y):
    width, height, channels, rows = png
    offset = x * channels
    return "#%02x%02x%02x" % tuple(rows[y][offset:offset + 3])


class LauncherTestCase(unittest.TestCase):
    """A test with its own Xvfb, home folder and log; subclasses set `launcher`."""

    launcher = None
    extra_environment = {}

    def setUp(self):
        self.home = tempfile.TemporaryDirectory()
        self.xvfb = Xvfb()
        self.addCleanup(self.xvfb.stop)
        self.addCleanup(self.home.cleanup)

    def start_launcher(self, *arguments):
        inspector = free_port()
        env = dict(os.environ, DISPLAY=self.xvfb.display, DBUS_SESSION_BUS_ADDRESS="disabled:",
                   XDG_DATA_HOME=self.home.name, HOME=self.home.name, VALDORIA_LOG="debug",
                   WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{inspector}")
        self.log = open(os.path.join(self.home.name, "launcher.log"), "w+")
        self.addCleanup(self.log.close)
        # Local test servers are reached directly, whatever proxy the machine names.
        for name in ("ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"):
            env.pop(name, None)
        env.update(self.extra_environment)
        launcher = subprocess.Popen([self.launcher, *arguments], env=env, stdout=self.log, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: launcher.poll() is None and (launcher.kill(), launcher.wait()))
        loaded = "page loaded: shell://localhost/"
        wait_until(lambda: loaded in self.log_text() or launcher.poll() is not None,
                   lambda: f"no '{loaded}' in the launcher's log:\n{self.log_text()}")
        if launcher.poll() is not None:
            self.fail(f"the launcher ended with status {launcher.returncode} before its page loaded:\n"
                      + self.log_text())
        return launcher, inspector

    def log_text(self):
        self.log.seek(0)
        return self.log.read()

    def wait_for_log(self, text, seconds=DEADLINE):
        wait_until(lambda: text in self.log_text(), lambda: f"no '{text}' in the launcher's log:\n{self.log_text()}",
                   seconds)

    def start_driver(self, inspector, capabilities=None):
        port = free_port()
        # --target attaches the driver to the running launcher instead of starting a browser.
        driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}", f"--target=127.0.0.1:{inspector}"],
                                  stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (driver.kill(), driver.wait()))
        wait_until(lambda: accepts_connections(port) or driver.poll() is not None,
                   f"WebKitWebDriver never listened on port {port}")
        if driver.poll() is not None:
            self.fail(f"WebKitWebDriver ended with status {driver.returncode} before it listened")
        web = WebDriver(port)
        web.start(capabilities)
        return web

    def page_state(self, web):
        return web.script("return [document.getElementById('status-dot').className,"
                          " document.getElementById('status').textContent,"
                          " document.getElementById('detail').textContent]")

    def wait_for_state(self, web, status, seconds=DEADLINE):
        def shown():
            state = self.page_state(web)
            return state if state[1] == status else None

        return wait_until(shown,
                          lambda: f"the page never showed '{status}'; last {self.page_state(web)}\n{self.log_text()}",
                          seconds)
