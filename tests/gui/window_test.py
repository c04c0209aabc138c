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


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    LauncherWindowTest.launcher = sys.argv.pop(1)
    unittest.main()
