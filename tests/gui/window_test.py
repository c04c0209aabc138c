#!/usr/bin/env python3
"""The real launcher window under Xvfb: the page, its colours, exit and restart.

usage: window_test.py LAUNCHER
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from driver import DEADLINE, LauncherTestCase, decode_png, pixel, wait_until  # noqa: E402


class LauncherWindowTest(LauncherTestCase):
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
        # The configured endpoint is not reachable from here: the flow ends in the error state.
        state = self.wait_for_state(web, "No se pudo comprobar la actualización")
        self.assertEqual(state, ["status-dot error", "No se pudo comprobar la actualización",
                                 "El actualizador no está disponible en este momento."])
        # Every call went over the ipc scheme, none over the fallback channel.
        self.assertIn("call `plugin:app|version` over the ipc scheme", self.log_text())
        self.assertIn("call `plugin:updater|check` over the ipc scheme", self.log_text())
        self.assertNotIn("over the message channel", self.log_text())

        # Colours only the rendered page produces: the button and the brand mark.
        # The button is enabled again once the check has failed; the screenshot waits until its
        # final style holds (no transition or animation left) and has been presented.
        wait_until(lambda: web.script("""
            const button = document.getElementById('check');
            return !button.disabled && getComputedStyle(button).opacity === '1'
                && button.getAnimations().length === 0;"""),
                   lambda: f"the button never showed its enabled style:\n{self.log_text()}")
        web.wait_for_presented_frame()
        rects = web.script("""
            const r = (s) => { const b = document.querySelector(s).getBoundingClientRect();
                               return [Math.round(b.left + 4), Math.round(b.top + b.height / 2)]; };
            return {button: r('#check'), mark: r('.brand-mark')};""")
        shot = decode_png(web.screenshot())
        self.assertEqual(pixel(shot, *rects["button"]), "#695126")
        mark_x, mark_y = rects["mark"]
        self.assertEqual(pixel(shot, mark_x, mark_y - 20), "#17201f")

        web.call("DELETE", f"/session/{web.session}/window")
        self.assertEqual(launcher.wait(timeout=DEADLINE), 0)


    def test_exit_ends_with_the_requested_code_after_hiding_the_window(self):
        launcher, inspector = self.start_launcher()
        web = self.start_driver(inspector)
        web.script_that_ends("window.__SHELL__.process.exit(3)")
        self.assertEqual(launcher.wait(timeout=DEADLINE), 3)
        self.assertIn("windows hidden", self.log_text())

    def test_restart_starts_the_same_executable_with_the_same_arguments(self):
        launcher, inspector = self.start_launcher("a", "b c")
        web = self.start_driver(inspector)
        web.script_that_ends("window.__SHELL__.process.relaunch()")
        self.assertEqual(launcher.wait(timeout=DEADLINE), 0)
        # The new instance writes its start-up record to the same log.
        def both_started():
            lines = [line for line in self.log_text().splitlines() if "started, process" in line]
            return lines if len(lines) == 2 else None

        started = wait_until(both_started,
                             lambda: f"no second start-up record in the launcher's log:\n{self.log_text()}")
        self.assertTrue(started[0].endswith('arguments ["a", "b c"]'))
        self.assertTrue(started[1].endswith('arguments ["a", "b c"]'))
        new_pid = int(started[1].split("process ")[1].split(",")[0])
        self.assertNotEqual(new_pid, launcher.pid)
        os.kill(new_pid, 15)

    def test_a_hostile_page_finds_no_invoke_key_on_the_fallback_path(self):
        launcher, inspector = self.start_launcher()
        web = self.start_driver(inspector)
        with open(os.path.join(os.path.dirname(__file__), "..", "web", "hostile-page.js")) as script:
            hostile = script.read()
        # The hooks go in, an invalid header name makes the engine's fetch fail and the next call
        # goes over the message channel; then the page gathers every recorded string as long as a key.
        found = web.call("POST", f"/session/{web.session}/execute/async", {"args": [], "script": hostile + """
            const done = arguments[arguments.length - 1];
            (async () => {
                await __SHELL__.app.getVersion();
                await __SHELL_INTERNALS__.invoke("plugin:app|version", {}, {headers: [["bad name", "1"]]});
                const version = await __SHELL__.app.getVersion();
                hostile.stop();
                // The data the hooks were handed, a few levels down; the window and the
                // document are not entered.
                const candidates = new Set();
                const seen = new Set([window, document]);
                const pending = [[hostile.loot, 0]];
                while (pending.length > 0) {
                    const [value, depth] = pending.pop();
                    if (typeof value === "string") {
                        if (value.length === 20) candidates.add(value);
                    } else if (value !== null && typeof value === "object" && !seen.has(value) && depth < 5) {
                        seen.add(value);
                        for (const key of Reflect.ownKeys(value)) {
                            const descriptor = Reflect.getOwnPropertyDescriptor(value, key);
                            pending.push([key, depth + 1], [descriptor.value, depth + 1]);
                        }
                    }
                }
                done({version, candidates: [...candidates]});
            })().catch((error) => done({error: String(error)}));"""})
        self.assertEqual(found.get("version"), "0.1.1", found)
        self.assertIn("call `plugin:app|version` over the message channel", self.log_text())

        # Each string is tried as the key on both paths; a right one would be answered.
        attempts = ["", "guessed-invoke-key!!"] + found["candidates"]
        web.script("""
            window.answeredKeys = [];
            for (const key of arguments[0]) {
                const answered = () => window.answeredKeys.push(key);
                const callback = __SHELL_INTERNALS__.transformCallback(answered);
                const error = __SHELL_INTERNALS__.transformCallback(answered);
                window.webkit.messageHandlers.ipc.postMessage(JSON.stringify(
                    {cmd: "plugin:app|version", callback, error, payload: {}, options: {}, invokeKey: key}));
                fetch("ipc://localhost/plugin%3Aapp%7Cversion", {method: "POST", body: "{}", headers: {
                    "Content-Type": "application/json", "Valdoria-Callback": String(callback),
                    "Valdoria-Error": String(error), "Valdoria-Invoke-Key": key}}).then(answered, () => {});
            }""", attempts)
        def settled():
            refused = self.log_text().count("invoke key of a bridge request did not match")
            answered = web.script("return window.answeredKeys")
            return (refused, answered) if refused + len(answered) >= 2 * len(attempts) else None

        refused, answered = wait_until(settled, lambda: "the key attempts were not all refused: " + self.log_text())
        self.assertEqual(answered, [], "a string the page recorded worked as the invoke key")
        self.assertEqual(refused, 2 * len(attempts), self.log_text())


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    LauncherWindowTest.launcher = sys.argv.pop(1)
    unittest.main()
