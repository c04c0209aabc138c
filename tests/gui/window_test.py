#!/usr/bin/env python3
"""The real launcher window under Xvfb, driven through WebKitWebDriver.

The launcher is started by this test (so its exit status can be checked) with the engine's
inspector server on; the driver attaches to it as to any WebKitGTK browser.

usage: window_test.py LAUNCHER
"""

import base64
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import zlib

sys.path.insert(0, os.path.dirname(__file__))
from xvfb import Xvfb, free_port  # noqa: E402

LAUNCHER = sys.argv.pop(1) if len(sys.argv) > 1 else None


class WebDriver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as reply:
            return json.loads(reply.read() or b"null")["value"]

    def start(self):
        self.session = self.call("POST", "/session", {"capabilities": {}})["sessionId"]

    def script(self, source, *args):
        return self.call("POST", f"/session/{self.session}/execute/sync", {"script": source, "args": list(args)})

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


class LauncherWindowTest(unittest.TestCase):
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
        launcher = subprocess.Popen([LAUNCHER, *arguments], env=env, stdout=self.log, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: launcher.poll() is None and (launcher.kill(), launcher.wait()))
        self.wait_for_log("page loaded: shell://localhost/")
        return launcher, inspector

    def log_text(self):
        self.log.seek(0)
        return self.log.read()

    def wait_for_log(self, text, seconds=30):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if text in self.log_text():
                return
            time.sleep(0.1)
        self.log.seek(0)
        self.fail(f"no '{text}' in the launcher's log:\n{self.log.read()}")

    def start_driver(self, inspector):
        port = free_port()
        # --target attaches the driver to the running launcher instead of starting a browser.
        driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}", f"--target=127.0.0.1:{inspector}"],
                                  stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (driver.kill(), driver.wait()))
        deadline = time.time() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.1)
        web = WebDriver(port)
        web.start()
        return web

    def test_shows_the_page_and_ends_with_status_0_when_closed(self):
        launcher, inspector = self.start_launcher()
        web = self.start_driver(inspector)

        texts = web.script("""
            const text = (s) => document.querySelector(s).textContent;
            return {
                mark: text('.brand-mark'), eyebrow: text('.eyebrow'), title: text('h1'),
                version: text('#version'), status: text('#status'), detail: text('#detail'),
                dot: document.getElementById('status-dot').className, button: text('#check'),
                footer: text('footer'), progressHidden: document.getElementById('progress-wrap').hidden,
                size: [innerWidth, innerHeight], scripts: document.scripts.length,
            };""")
        self.assertEqual(texts["mark"], "1740")
        self.assertEqual(texts["eyebrow"], "VALDORIA")
        self.assertEqual(texts["title"], "Launcher de prueba")
        self.assertEqual(texts["footer"], "Canal de distribución: valdoria-test")
        self.assertEqual(texts["button"], "BUSCAR ACTUALIZACIÓN")
        self.assertTrue(texts["progressHidden"])
        self.assertEqual(texts["size"], [680, 480])
        self.assertEqual(texts["version"], "v0.1.1")
        # No updater service yet: the flow ends in the error state.
        web.script("return null")
        self.wait_for_log("[launcher-updater]")
        state = web.script("return [document.getElementById('status-dot').className,"
                           " document.getElementById('status').textContent,"
                           " document.getElementById('detail').textContent]")
        self.assertEqual(state, ["status-dot error", "No se pudo comprobar la actualización",
                                 "El actualizador no está disponible en este momento."])
        # Every call went over the ipc scheme, none over the fallback channel.
        self.assertIn("call `plugin:app|version` over the ipc scheme", self.log_text())
        self.assertNotIn("over the message channel", self.log_text())

        # Colours only the rendered page produces: the button and the brand mark.
        rects = web.script("""
            const r = (s) => { const b = document.querySelector(s).getBoundingClientRect();
                               return [Math.round(b.left + 4), Math.round(b.top + b.height / 2)]; };
            return {button: r('#check'), mark: r('.brand-mark')};""")
        shot = decode_png(web.screenshot())
        self.assertEqual(pixel(shot, *rects["button"]), "#695126")
        mark_x, mark_y = rects["mark"]
        self.assertEqual(pixel(shot, mark_x, mark_y - 20), "#17201f")

        web.call("DELETE", f"/session/{web.session}/window")
        self.assertEqual(launcher.wait(timeout=20), 0)


    def test_exit_ends_with_the_requested_code_after_hiding_the_window(self):
        launcher, inspector = self.start_launcher()
        web = self.start_driver(inspector)
        web.script_that_ends("window.__SHELL__.process.exit(3)")
        self.assertEqual(launcher.wait(timeout=20), 3)
        self.assertIn("windows hidden", self.log_text())

    def test_restart_starts_the_same_executable_with_the_same_arguments(self):
        launcher, inspector = self.start_launcher("a", "b c")
        web = self.start_driver(inspector)
        web.script_that_ends("window.__SHELL__.process.relaunch()")
        self.assertEqual(launcher.wait(timeout=20), 0)
        # The new instance writes its start-up record to the same log.
        deadline = time.time() + 20
        while time.time() < deadline:
            started = [line for line in self.log_text().splitlines() if "started, process" in line]
            if len(started) == 2:
                break
            time.sleep(0.1)
        self.assertEqual(len(started), 2, self.log_text())
        self.assertTrue(started[0].endswith('arguments ["a", "b c"]'))
        self.assertTrue(started[1].endswith('arguments ["a", "b c"]'))
        new_pid = int(started[1].split("process ")[1].split(",")[0])
        self.assertNotEqual(new_pid, launcher.pid)
        os.kill(new_pid, 15)


if __name__ == "__main__":
    if not LAUNCHER:
        sys.exit("usage: window_test.py LAUNCHER")
    unittest.main()
