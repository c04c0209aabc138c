#!/usr/bin/env python3
"""Download + verify of a 256 MiB installer by `valdoria-release check --download`: the Windows
build (WinHTTP, under wine) against the Linux build (libcurl), from the same nginx on loopback in
the same run, runs alternating, medians of wall time. Both run the launcher's own updater code;
the ratio shows what the Windows transport costs beside the Linux one (wine's own overhead
included, so it is an upper bound).

usage: windows_download_bench.py VALDORIA_RELEASE VALDORIA_RELEASE_EXE WINE_RUN [RUNS]
"""

import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SIZE = 256 << 20


def timed(argv, env=None):
    start = time.monotonic()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    return time.monotonic() - start


def make_certificates(folder):
    config = os.path.join(folder, "pki.cnf")
    with open(config, "w") as out:
        out.write("[req]\ndistinguished_name = dn\n[dn]\n[ca_ext]\nbasicConstraints = critical,CA:TRUE\n"
                  "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n[server_ext]\n"
                  "basicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
                  "extendedKeyUsage = serverAuth\nsubjectAltName = DNS:localhost\n")
    # RSA: wine's crypt32 refuses ECDSA signatures with a short r or s (about one in 128).
    key = ["-newkey", "rsa:2048", "-nodes"]
    quiet = {"check": True, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "cwd": folder}
    subprocess.run(["openssl", "req", "-config", config, *key, "-x509", "-days", "2", "-keyout", "ca.key",
                    "-out", "ca.crt", "-subj", "/CN=Valdoria Bench CA", "-extensions", "ca_ext"], **quiet)
    subprocess.run(["openssl", "req", "-config", config, *key, "-keyout", "server.key", "-out", "server.csr",
                    "-subj", "/CN=localhost"], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                    "-set_serial", "2", "-days", "2", "-extfile", config, "-extensions", "server_ext",
                    "-out", "server.crt"], **quiet)


def start_nginx(folder, port):
    for name in ("documents", "temp"):
        os.makedirs(os.path.join(folder, name), exist_ok=True)
    config = os.path.join(folder, "nginx.conf")
    with open(config, "w") as out:
        out.write(f"""daemon off; master_process off; worker_processes 1; pid {folder}/nginx.pid;
error_log {folder}/error.log warn; events {{ worker_connections 64; }}
http {{ access_log off; default_type application/octet-stream; sendfile on;
  client_body_temp_path {folder}/temp/b; proxy_temp_path {folder}/temp/p; fastcgi_temp_path {folder}/temp/f;
  uwsgi_temp_path {folder}/temp/u; scgi_temp_path {folder}/temp/s;
  server {{ listen 127.0.0.1:{port} ssl; ssl_certificate {folder}/server.crt;
    ssl_certificate_key {folder}/server.key; root {folder}/documents; }} }}
""")
    server = subprocess.Popen(["nginx", "-p", folder, "-c", config, "-e", f"{folder}/error.log"])
    deadline = time.monotonic() + 60
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return server
        except OSError:
            if server.poll() is not None or time.monotonic() > deadline:
                sys.exit("nginx did not start: " + open(f"{folder}/error.log").read())
            time.sleep(0.05)


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    linux_tool, windows_tool, wine_run = (os.path.abspath(a) for a in sys.argv[1:4])
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    with tempfile.TemporaryDirectory(prefix="valdoria-windows-bench-") as folder:
        make_certificates(folder)
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
        sock.close()
        os.makedirs(os.path.join(folder, "documents"))
        installer = os.path.join(folder, "documents", "setup.exe")
        with open(installer, "wb") as out:
            out.write(b"MZ")
            for _ in range(SIZE >> 24):
                out.write(os.urandom(1 << 24))
        pub, sec, sig = (os.path.join(folder, name) for name in ("k.pub", "k.key", "setup.minisig"))
        subprocess.run(["minisign", "-G", "-W", "-p", pub, "-s", sec], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["minisign", "-S", "-s", sec, "-m", installer, "-x", sig], check=True,
                       stdout=subprocess.DEVNULL)
        url = f"https://localhost:{port}"
        with open(sig, "rb") as f:
            signature = __import__("base64").b64encode(f.read()).decode()
        with open(os.path.join(folder, "documents", "latest.json"), "w") as out:
            out.write('{"version":"0.1.2","pub_date":"2026-12-01T10:00:00Z","platforms":'
                      f'{{"windows-x86_64-nsis":{{"url":"{url}/setup.exe","signature":"{signature}"}}}}}}')
        with open(pub, "rb") as f:
            pubkey = __import__("base64").b64encode(f.read()).decode()
        server = start_nginx(folder, port)
        prefix = os.path.join(folder, "wineprefix")
        env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
        check = ["check", "--current", "0.1.1", "--download", "--pubkey", pubkey]
        linux = [linux_tool, *check, "--ca-file", os.path.join(folder, "ca.crt"), f"{url}/latest.json"]
        windows = [wine_run, "--prefix", prefix, windows_tool, *check, "--ca-file",
                   "Z:" + os.path.join(folder, "ca.crt"), f"{url}/latest.json"]
        try:
            # The first runs make the wine prefix and warm the page cache; they are not counted.
            timed(windows, env)
            timed(linux)
            ours, peer = [], []
            for _ in range(runs):
                ours.append(timed(windows, env))
                peer.append(timed(linux))
        finally:
            server.terminate()
            server.wait()
            subprocess.run(["wineserver", "-k"], env=env, check=False)
    t_ours, t_peer = statistics.median(ours), statistics.median(peer)
    ratios = sorted(a / b for a, b in zip(ours, peer))
    print(f"256 MiB installer over HTTPS on loopback, {runs} runs each, medians")
    print(f"{'':28}{'Windows (wine)':>16}{'Linux':>10}{'ratio':>8}")
    print(f"{'check --download (ms)':28}{t_ours * 1000:16.0f}{t_peer * 1000:10.0f}{t_ours / t_peer:8.2f}")
    print(f"per-run ratios {ratios[0]:.2f}-{ratios[-1]:.2f}")


if __name__ == "__main__":
    main()
