#!/usr/bin/env python3
"""The launcher's window shell under wine and Xvfb, with the stand-in web view loader beside it.

    webview_test.py --wine-run WINE_RUN --program EXE --loader DLL --source DIR [--driver]

Copies EXE and DLL (as WebView2Loader.dll) into a folder of their own, runs EXE there in a wine
prefix made for the run on the test's own display (a prefix whose desktop was started without a
display, as console tests start the build's, cannot open windows), waits for
it to end and checks what the stand-in recorded: the environment the shell asked for, the window,
the settings, filters and init scripts, and the answers the shell gave to the page request, to a
bridge call over the ipc route and to the same call over the message channel. With --driver, EXE
is the stand-in's own driver (stand_in_driver.exe), given the page, the policy and the version on
its command line, which checks the stand-in and these checks without the launcher.
"""

import argparse
import base64
import fnmatch
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui"))
from xvfb import Xvfb  # noqa: E402

DEADLINE_SECONDS = 240
PAGE = "http://shell.localhost/"
IPC = "http://ipc.localhost/plugin%3Aapp%7Cversion"
BROWSER_ARGUMENTS = ("--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
                     "--autoplay-policy=no-user-gesture-required")
FALLBACK_CALLBACK = 3003


def expected_policy(source):
    with open(os.path.join(source, "launcher.conf.json"), encoding="utf-8") as f:
        configured = json.load(f)["security"]["csp"]
    directives = {}
    for piece in configured.split(";"):
        tokens = piece.strip().split(" ")
        directives[tokens[0]] = tokens[1:]
    with open(os.path.join(source, "web", "main.js"), "rb") as f:
        digest = base64.b64encode(hashlib.sha256(f.read()).digest()).decode()
    directives["script-src"] = ["'self'", f"'sha256-{digest}'"]
    return directives


def parse_policy(text):
    directives = {}
    for piece in text.split("; "):
        tokens = piece.split(" ")
        directives[tokens[0]] = tokens[1:]
    return directives


def header(response, name):
    values = [v for n, v in response.get("headers", []) if n.lower() == name.lower()]
    return values[0] if len(values) == 1 else None


class Checks:
    def __init__(self):
        self.failures = []

    def that(self, condition, message):
        if not condition:
            self.failures.append(message)
        return condition


def check_record(events, status, source, version):
    c = Checks()
    c.that(status == 0, f"the program ended with status {status}, not 0")
    by_kind = {}
    for event in events:
        by_kind.setdefault(event["event"], []).append(event)

    def one(kind, **match):
        found = [e for e in by_kind.get(kind, []) if all(e.get(k) == v for k, v in match.items())]
        c.that(len(found) >= 1, f"no {kind} event {match or ''} in the record")
        return found[0] if found else {}

    probe = one("probe")
    c.that(probe.get("browserFolder", "") is None, f"the probe named a browser folder: {probe.get('browserFolder')!r}")

    environment = one("environment")
    folder = environment.get("userDataFolder") or ""
    c.that(folder.lower().endswith("\\appdata\\local\\com.valdoria.launcher"),
           f"the user-data folder {folder!r} is not com.valdoria.launcher under the local application data")
    c.that(environment.get("additionalBrowserArguments") == BROWSER_ARGUMENTS,
           f"browser arguments {environment.get('additionalBrowserArguments')!r}, expected {BROWSER_ARGUMENTS!r}")
    language = environment.get("language") or ""
    c.that(re.fullmatch(r"[a-zA-Z]{2,3}(-[A-Za-z0-9]+)*", language) is not None,
           f"the language {language!r} is not a locale name")

    settings = one("settings").get("values", {})
    c.that(settings.get("AreDevToolsEnabled") is False, "developer tools are not off")
    c.that(settings.get("IsZoomControlEnabled") is False, "zoom control is not off")

    filters = by_kind.get("filter", [])
    c.that(len(filters) == 2, f"{len(filters)} request filters, expected 2: {filters}")
    for uri in (PAGE, IPC):
        c.that(any(fnmatch.fnmatchcase(uri, f["uri"]) and f["context"] == 0 for f in filters),
               f"no filter for all resource contexts covers {uri}: {filters}")

    scripts = [e["script"] for e in by_kind.get("initScript", [])]
    if c.that(scripts, "no init scripts were registered"):
        c.that("__SHELL_INTERNALS__" in scripts[0], "the first init script does not set up the bridge's internals")
    c.that(one("invokeKey").get("found") is True, "no init script holds the invoke key")
    navigations = [i for i, e in enumerate(events) if e["event"] == "navigate"]
    if c.that(navigations, "the shell never navigated"):
        c.that(events[navigations[0]]["uri"] == PAGE,
               f"the first navigation went to {events[navigations[0]]['uri']!r}, not {PAGE!r}")
        c.that(all(i < navigations[0] for i, e in enumerate(events) if e["event"] == "initScript"),
               "init scripts were registered after the page was loaded")

    window = one("windowAtClose")
    c.that(window.get("title") == "Valdoria Launcher", f"window title {window.get('title')!r}")
    c.that(window.get("dpi") == 96, f"the display has {window.get('dpi')} DPI, not 96")
    c.that((window.get("clientWidth"), window.get("clientHeight")) == (680, 480),
           f"client area {window.get('clientWidth')}x{window.get('clientHeight')}, not 680x480")
    c.that(window.get("thickFrame") is False, "the window can be resized by its border")
    c.that(window.get("maximizeBox") is False, "the window has a maximize button")
    c.that(window.get("minimizeBox") is True and window.get("sysMenu") is True,
           "the window lacks its minimize button or window menu")
    c.that(window.get("bigIcon") or window.get("smallIcon"), "the window has no icon")
    c.that(window.get("visible") is True, "the window is not visible")

    c.that(one("navigationStarting", uri=PAGE).get("cancelled") is False, "the page's own navigation was cancelled")
    c.that(one("navigationStarting", uri="https://example.invalid/").get("cancelled") is True,
           "a navigation to a foreign site was not cancelled")
    c.that(one("newWindowRequested").get("handled") is True, "a new window request was not refused")

    with open(os.path.join(source, "web", "index.html"), encoding="utf-8", newline="") as f:
        index = f.read()
    page = one("response", name="page")
    if c.that(page.get("answered") is True, f"the page request got no answer: {page}"):
        c.that(page.get("status") == 200, f"the page answered status {page.get('status')}")
        c.that(header(page, "Content-Type") == "text/html", f"the page's type is {header(page, 'Content-Type')!r}")
        c.that(header(page, "Access-Control-Allow-Origin") == "http://shell.localhost",
               "the page's answer lacks Access-Control-Allow-Origin http://shell.localhost")
        policy = header(page, "Content-Security-Policy")
        c.that(policy is not None and parse_policy(policy) == expected_policy(source),
               f"the page's policy header {policy!r} is not the configured policy with main.js's hash")
        c.that(page.get("body") == index, f"the page's body ({page.get('bodySize')} bytes) is not web/index.html")

    ipc = one("response", name="ipc")
    version_json = json.dumps(version)
    if c.that(ipc.get("answered") is True, f"the bridge call over the ipc route got no answer: {ipc}"):
        c.that(ipc.get("status") == 200, f"the bridge call answered status {ipc.get('status')}: {ipc.get('body')!r}")
        c.that(header(ipc, "Valdoria-Ipc-Response") == "ok", f"the bridge call's reply header: {ipc.get('headers')}")
        c.that(header(ipc, "Content-Type") == "application/json", f"the bridge call's type: {ipc.get('headers')}")
        c.that(ipc.get("body") == version_json, f"the bridge call answered {ipc.get('body')!r}, not {version_json}")

    answer = f"runCallback({FALLBACK_CALLBACK}, {version_json})"
    c.that(any(answer in e["script"] for e in by_kind.get("executeScript", [])),
           f"no script answered the message-channel call with {answer!r}")
    return c.failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--loader", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--driver", action="store_true")
    options = parser.parse_args()
    for name in ("wine_run", "program", "loader", "source"):
        setattr(options, name, os.path.abspath(getattr(options, name)))

    with open(os.path.join(options.source, "launcher.conf.json"), encoding="utf-8") as f:
        version = json.load(f)["version"]
    with tempfile.TemporaryDirectory(prefix="valdoria-webview-") as folder:
        program = os.path.join(folder, os.path.basename(options.program))
        shutil.copy(options.program, program)
        shutil.copy(options.loader, os.path.join(folder, "WebView2Loader.dll"))
        record = os.path.join(folder, "record.jsonl")
        arguments = []
        if options.driver:
            policy = "; ".join(" ".join([name] + sources) for name, sources in expected_policy(options.source).items())
            arguments = ["Z:" + os.path.join(options.source, "web", "index.html"), policy, version]

        display = Xvfb()
        try:
            environment = dict(os.environ, DISPLAY=display.display, VALDORIA_STAND_IN_RECORD="Z:" + record,
                               WINEPREFIX=os.path.join(folder, "prefix"))
            process = subprocess.Popen([options.wine_run, program, *arguments], cwd=folder, env=environment)
            try:
                status = process.wait(timeout=DEADLINE_SECONDS)
            except subprocess.TimeoutExpired:
                # wine-run ends by becoming the program's own process.
                process.kill()
                process.wait()
                status = None
            finally:
                # The prefix's server and its system processes end before the prefix and display go.
                subprocess.run(["wineserver", "-k"], env=environment, check=False)
                subprocess.run(["wineserver", "-w"], env=environment, check=False)
        finally:
            display.stop()

        events = []
        if os.path.exists(record):
            with open(record, encoding="utf-8", errors="replace") as f:
                events = [json.loads(line) for line in f if line.strip()]
        if status is None:
            failures = [f"{os.path.basename(program)} did not end within {DEADLINE_SECONDS} s"]
        else:
            failures = check_record(events, status, options.source, version)

    if failures:
        print("The stand-in recorded:", file=sys.stderr)
        for event in events:
            shown = {k: (v[:200] + "..." if isinstance(v, str) and len(v) > 200 else v) for k, v in event.items()}
            print("  " + json.dumps(shown), file=sys.stderr)
        print("\nFailed:", file=sys.stderr)
        for failure in failures:
            print("  " + failure, file=sys.stderr)
        return 1
    print(f"{os.path.basename(options.program)}: {len(events)} events recorded, all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
