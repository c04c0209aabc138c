#!/usr/bin/env python3
"""`valdoria-release verify` against `minisign -V` on the same 1 GiB file and signature, runs
alternating, medians of wall time.

usage: release_verify_bench.py VALDORIA_RELEASE [RUNS]
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

SIZE = 1 << 30


def timed(argv):
    start = time.monotonic()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    tool = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with tempfile.TemporaryDirectory(prefix="valdoria-verify-bench-") as folder:
        data, pub, sec, sig = (os.path.join(folder, name) for name in ("release.bin", "pub", "sec", "release.sig"))
        with open(data, "wb") as out:
            for _ in range(SIZE >> 24):
                out.write(os.urandom(1 << 24))
        subprocess.run(["minisign", "-G", "-W", "-p", pub, "-s", sec], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["minisign", "-S", "-s", sec, "-m", data, "-x", sig], check=True, stdout=subprocess.DEVNULL)
        ours, peer = [], []
        for _ in range(runs):
            ours.append(timed([tool, "verify", data, "-p", pub, "-x", sig]))
            peer.append(timed(["minisign", "-V", "-m", data, "-p", pub, "-x", sig, "-q"]))
    t_ours, t_peer = statistics.median(ours), statistics.median(peer)
    print(f"1 GiB file, {runs} runs each, medians")
    print(f"{'':24}{'valdoria-release':>18}{'minisign -V':>13}{'ratio':>8}")
    print(f"{'verify (ms)':24}{t_ours * 1000:18.0f}{t_peer * 1000:13.0f}{t_ours / t_peer:8.2f}")


if __name__ == "__main__":
    main()
