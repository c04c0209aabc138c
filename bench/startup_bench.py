#!/usr/bin/env python3
"""Start-up to page loaded, and peak RSS, of the launcher against WebKitGTK's MiniBrowser
showing the same page files, measured in the same run under one Xvfb, runs alternating.

usage: startup_bench.py LAUNCHER PAGE_FOLDER [RUNS]

The launcher reports "page loaded" on its debug log; MiniBrowser is run with --exit-after-load,
so its figure also holds its (short) exit. Peak RSS is the maximum resident set of the process
as the kernel reports it when the process is reaped.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "gui"))
from xvfb import Xvfb  # noqa: E402

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"


def run_launcher(launcher, env):
    read_fd, write_fd = os.pipe()
    start = time.monotonic()
    process = subprocess.Popen([launcher], env=dict(env, VALDORIA_LOG="debug"), stderr=write_fd,
                               stdout=subprocess.DEVNULL)
    os.close(write_fd)
    loaded = None
    with os.fdopen(read_fd, "rb") as log:
        for line in log:
            if b"page loaded" in line:
                loaded = time.monotonic() - start
                process.terminate()
                break
    _, _, usage = os.wait4(process.pid, 0)
    process.returncode = 0
    if loaded is None:
        raise RuntimeError("the launcher ended before its page loaded")
    return loaded, usage.ru_maxrss


def run_minibrowser(page, env):
    start = time.monotonic()
    process = subprocess.Popen([MINIBROWSER, "--exit-after-load", "file://" + page], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, _, usage = os.wait4(process.pid, 0)
    process.returncode = 0
    return time.monotonic() - start, usage.ru_maxrss


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    launcher, folder = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    xvfb = Xvfb()
    try:
        with tempfile.TemporaryDirectory() as home:
            env = dict(os.environ, DISPLAY=xvfb.display, DBUS_SESSION_BUS_ADDRESS="disabled:",
                       HOME=home, XDG_DATA_HOME=home)
            ours, peer = [], []
            for _ in range(runs):
                ours.append(run_launcher(launcher, env))
                peer.append(run_minibrowser(os.path.join(folder, "index.html"), env))
    finally:
        xvfb.stop()

    def median(samples, i):
        return statistics.median(s[i] for s in samples)

    print(f"{runs} runs each, medians")
    print(f"{'':24}{'launcher':>12}{'MiniBrowser':>14}{'ratio':>8}")
    t_ours, t_peer = median(ours, 0), median(peer, 0)
    m_ours, m_peer = median(ours, 1), median(peer, 1)
    print(f"{'start-up to loaded (ms)':24}{t_ours * 1000:12.0f}{t_peer * 1000:14.0f}{t_ours / t_peer:8.2f}")
    print(f"{'peak RSS (MiB)':24}{m_ours / 1024:12.1f}{m_peer / 1024:14.1f}{m_ours / m_peer:8.2f}")


if __name__ == "__main__":
    main()
