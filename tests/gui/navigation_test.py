#!/usr/bin/env python3
"""The real launcher window keeps to the app's origin: navigations to another origin and new
windows are refused, and the page that asked for them stays, with its bridge answering as the
app's own page.

usage: navigation_test.py LAUNCHER
"""

import http.server
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from driver import LauncherTestCase, wait_until  # noqa: E402

APP_PAGE = "shell://localhost/"

# A version call forced onto the message channel: a header name that fetch refuses makes the
# main path fail, and the bridge resends the call over the channel.
CALL_OVER_THE_CHANNEL = """
    const done = arguments[arguments.length - 1];
    window.__SHELL_INTERNALS__.invoke("plugin:app|version", {}, {headers: {"not a header name": "1"}})
        .then((value) => done({ok: value}), (error) => done({error: String(error)}));"""


class AwayServer:
    """A loopback web server of another origin. It records every request and holds its answer
    until the test ends, so that a navigation that got through stays pending and the page that
    started it keeps running."""

    def __init__(self):
        self.requests = []
        self.release = threading.Event()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append(self.path)
                server.release.wait()
                body = b"<!doctype html><title>away</title><p>away</p>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.origin = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


class NavigationTest(LauncherTestCase):
    def setUp(self):
        super().setUp()
        self.away = AwayServer()
        self.addCleanup(self.away.stop)
        _, inspector = self.start_launcher()
        # The driver must not wait for a pending navigation before it runs a script: with the
        # fault this test looks for, the window would be waiting for the other origin's answer.
        self.web = self.start_driver(inspector, {"pageLoadStrategy": "none"})
        self.web.script("window.__samePage = true; return null")

    def wait_for_refusal(self, text, url):
        """Waits until the launcher logged the refusal `text`, or the other origin was asked."""
        wait_until(lambda: text in self.log_text() or self.away.requests,
                   lambda: f"neither '{text}' in the launcher's log nor a request for {url}:\n{self.log_text()}")
        self.assertEqual(self.away.requests, [], f"the window asked the other origin for {url}")

    def assert_page_stayed(self):
        self.assertEqual(self.web.script("return [location.href, window.__samePage === true]"), [APP_PAGE, True])
        # A message from the page is taken as the app page's own, whatever the window was asked to do.
        self.assertEqual(self.web.script_async(CALL_OVER_THE_CHANNEL), {"ok": "0.1.1"})
        self.assertIn("call `plugin:app|version` over the message channel", self.log_text())

    def test_navigations_to_another_origin_are_refused(self):
        cases = [
            ("a script sets the location", "location.href = arguments[0]"),
            ("a link is followed", "const a = document.createElement('a'); a.href = arguments[0];"
                                   " document.body.append(a); a.click(); a.remove()"),
            ("a form is sent", "const f = document.createElement('form'); f.action = arguments[0];"
                               " document.body.append(f); f.submit(); f.remove()"),
        ]
        for number, (case, script) in enumerate(cases):
            with self.subTest(case):
                url = f"{self.away.origin}/navigation-{number}"
                self.web.script(script + "; return null", url)
                self.wait_for_refusal(f"navigation to {url}", url)
                self.assert_page_stayed()

    def test_a_load_of_another_origin_asked_from_outside_the_page_is_refused(self):
        # The driver's "navigate to" loads a URL into the view as the launcher itself would.
        url = f"{self.away.origin}/asked-from-outside"
        self.web.call("POST", f"/session/{self.web.session}/url", {"url": url})
        self.wait_for_refusal(f"navigation to {url}", url)
        self.assert_page_stayed()

    def test_the_apps_own_pages_may_still_be_loaded(self):
        self.web.script("location.href = arguments[0]; return null", APP_PAGE + "index")
        self.wait_for_log("page loaded: " + APP_PAGE + "index")
        # A new document of the app's own, with its bridge.
        self.assertEqual(self.web.script("return [location.href, window.__samePage ?? null]"),
                         [APP_PAGE + "index", None])
        version = self.web.script_async("""
            const done = arguments[arguments.length - 1];
            window.__SHELL__.app.getVersion()
                .then((value) => done({ok: value}), (error) => done({error: String(error)}));""")
        self.assertEqual(version, {"ok": "0.1.1"})

    def click(self, make_element, url):
        """Puts the element that `make_element` (a function of the URL) returns on top of the page
        and clicks it as the user would: a script's own window.open meets the engine's pop-up
        blocker before the shell sees it."""
        self.web.script(f"""
            const element = ({make_element})(arguments[0]);
            element.id = 'clicked';
            element.textContent = 'open';
            element.style.cssText = 'position: fixed; left: 0; top: 0; z-index: 1000; display: block;'
                                    + ' width: 120px; height: 40px; background: #fff';
            document.body.append(element);
            return null;""", url)
        element = self.web.call("POST", f"/session/{self.web.session}/element",
                                {"using": "css selector", "value": "#clicked"})
        self.web.call("POST", f"/session/{self.web.session}/element/{next(iter(element.values()))}/click", {})
        self.web.script("document.getElementById('clicked').remove(); return null")

    def test_new_windows_are_refused(self):
        cases = [
            ("the page opens a window", "window-open", """(url) => {
                const button = document.createElement('button');
                button.addEventListener('click', () => { window.opened = window.open(url); });
                return button; }"""),
            ("a link targets a new window", "new-window-link", """(url) => {
                const link = document.createElement('a');
                link.href = url;
                link.target = '_blank';
                return link; }"""),
        ]
        for case, path, make_element in cases:
            with self.subTest(case):
                url = f"{self.away.origin}/{path}"
                self.click(make_element, url)
                self.wait_for_refusal(f"new window for {url}", url)
                self.assertEqual(len(self.web.call("GET", f"/session/{self.web.session}/window/handles")), 1)
                self.assertIsNone(self.web.script("return window.opened ?? null"))
                self.assert_page_stayed()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    NavigationTest.launcher = sys.argv.pop(1)
    unittest.main()
