"""The launcher without a web-view runtime, under wine and Xvfb: the task dialog appears, Enter
closes it, and the process ends non-zero with exactly the setup-failure line on standard error.

usage: missing_runtime_test.py WINE_RUN LAUNCHER.exe SCREENSHOT.png
"""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui"))
from driver import DEADLINE, decode_png, wait_until  # noqa: E402
from xvfb import Xvfb  # noqa: E402

WINE_RUN, LAUNCHER, SCREENSHOT = sys.argv[1:4]
FAILURE = ("Failed to setup app: runtime error: Could not find the webview runtime, "
           "make sure it is installed\n")


class MissingRuntimeTest(unittest.TestCase):
    def setUp(self):
        self.xvfb = Xvfb()
        self.addCleanup(self.xvfb.stop)
        self.work = tempfile.TemporaryDirectory(prefix="valdoria-no-runtime-")
        self.addCleanup(self.work.cleanup)
        self.env = dict(os.environ, DISPLAY=self.xvfb.display, WINEPREFIX=os.path.join(self.work.name, "prefix"))
        self.env.pop("VALDORIA_LOG", None)
        # The prefix's server and its system processes end with the test, before its prefix and
        # display go away.
        self.addCleanup(subprocess.run, ["wineserver", "-w"], env=self.env, check=False)
        self.addCleanup(subprocess.run, ["wineserver", "-k"], env=self.env, check=False)

    def find_dialog(self):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Error$"], env=self.env,
                               capture_output=True, text=True)
        return found.stdout.split()[0] if found.returncode == 0 and found.stdout.strip() else None

    def windows(self):
        """The display's named windows, for a failure's message."""
        found = subprocess.run(["xdotool", "search", "--name", "."], env=self.env, capture_output=True, text=True)
        names = []
        for window in found.stdout.split():
            name = subprocess.run(["xdotool", "getwindowname", window], env=self.env, capture_output=True, text=True)
            names.append(f"{window}: {name.stdout.strip()!r}")
        return "\n".join(names) or "(none)"

    def screen(self):
        """A screenshot of the whole display next to the dialog's, for a failure's message."""
        path = SCREENSHOT.replace(".png", "-screen.png")
        subprocess.run(["import", "-window", "root", path], env=self.env, check=False, stderr=subprocess.DEVNULL)
        return path

    def test_the_dialog_is_shown_and_the_start_up_fails(self):
        err_path = os.path.join(self.work.name, "stderr")
        with open(err_path, "w") as err:
            launcher = subprocess.Popen([WINE_RUN, LAUNCHER], env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=err)
        self.addCleanup(launcher.kill)

        # The first start makes the prefix, which takes a while on a loaded machine.
        def dialog_or_end():
            return self.find_dialog() or launcher.poll() is not None
        wait_until(dialog_or_end, lambda: "no window titled \"Error\" appeared; the display's windows:\n" +
                   self.windows() + "\nthe screen: " + self.screen(), seconds=300)
        window = self.find_dialog()
        if window is None:
            with open(err_path) as err:
                self.fail(f"the launcher ended with {launcher.poll()} before its dialog appeared, "
                          f"writing {err.read()!r}")
        # The dialog as it is drawn once it is mapped: its icon is red, its text dark on light.
        def drawn():
            subprocess.run(["import", "-window", window, SCREENSHOT], env=self.env, check=True,
                           stderr=subprocess.DEVNULL)
            with open(SCREENSHOT, "rb") as shot:
                width, height, channels, rows = decode_png(shot.read())
            pixels = [row[x:x + 3] for row in rows for x in range(0, width * channels, channels)]
            red = sum(1 for r, g, b in pixels if r > 150 and g < 90 and b < 90)
            dark = sum(1 for r, g, b in pixels if r < 60 and g < 60 and b < 60)
            return red > 50 and dark > 50
        wait_until(drawn, lambda: f"the dialog never showed its icon and text: {SCREENSHOT}")
        print(f"screenshot of the dialog: {SCREENSHOT}")

        # Enter, as a user presses it with the dialog focused: OK is its default button.
        subprocess.run(["xdotool", "windowfocus", window, "key", "Return"], env=self.env, check=True,
                       stderr=subprocess.DEVNULL)
        status = launcher.wait(timeout=DEADLINE)
        self.assertNotEqual(status, 0)
        with open(err_path) as err:
            self.assertEqual(err.read(), FAILURE)
        self.assertIsNone(self.find_dialog())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
