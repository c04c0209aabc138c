#!/usr/bin/env python3
"""The whole self-update in the real window: a test build of the launcher whose endpoint is a
local HTTPS server (nginx, with a certificate authority made here) and whose public key is a
throwaway key made by the build.

usage: update_test.py LAUNCHER E2E_DIR PORT
"""

import base64
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from driver import DEADLINE, LauncherTestCase, accepts_connections, wait_until  # noqa: E402

LATEST = "/valdoria-test/launcher/latest.json"


def run(*command, **kwargs):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)


def make_certificates(folder):
    """A test CA at folder/ca.crt (where the test build looks for it) and a server certificate."""
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Valdoria Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
        "-keyout", f"{folder}/ca.key", "-out", f"{folder}/ca.crt")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
        "-keyout", f"{folder}/server.key", "-out", f"{folder}/server.csr")
    with open(f"{folder}/server.ext", "w") as ext:
        ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                  "extendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", f"{folder}/server.csr", "-CA", f"{folder}/ca.crt",
        "-CAkey", f"{folder}/ca.key", "-CAcreateserial", "-days", "2", "-extfile", f"{folder}/server.ext",
        "-out", f"{folder}/server.crt")


class Nginx:
    def __init__(self, folder, certificates, port):
        self.root = os.path.join(folder, "www")
        os.makedirs(self.root + os.path.dirname(LATEST))
        os.makedirs(os.path.join(self.root, "installers"))
        temp = os.path.join(folder, "nginx-temp")
        os.makedirs(temp)
        config = os.path.join(folder, "nginx.conf")
        with open(config, "w") as f:
            f.write(f"""
daemon off; master_process off; pid {folder}/nginx.pid; error_log {folder}/nginx-error.log;
events {{}}
http {{
  access_log off;
  client_body_temp_path {temp}; proxy_temp_path {temp}; fastcgi_temp_path {temp};
  uwsgi_temp_path {temp}; scgi_temp_path {temp};
  server {{
    listen 127.0.0.1:{port} ssl;
    server_name localhost;
    ssl_certificate {certificates}/server.crt;
    ssl_certificate_key {certificates}/server.key;
    root {self.root};
    types {{ application/json json; application/octet-stream exe; }}
    # Slow enough that the page's progress can be watched.
    location /installers/ {{ limit_rate 200k; }}
  }}
}}
""")
        self.process = subprocess.Popen(["nginx", "-c", config, "-p", folder + "/"], stderr=subprocess.PIPE, text=True)
        # nginx writes its PID file once its listening socket is bound.
        pid_file = os.path.join(folder, "nginx.pid")
        try:
            wait_until(lambda: self.process.poll() is not None or self.wrote_pid(pid_file),
                       f"nginx wrote no PID file {pid_file}")
        except AssertionError:
            self.stop()
            raise
        if self.process.poll() is not None:
            raise RuntimeError("nginx did not start: " + self.process.stderr.read())
        if not accepts_connections(port):
            self.stop()
            raise RuntimeError(f"nginx runs but does not accept connections on port {port}")

    def wrote_pid(self, pid_file):
        try:
            with open(pid_file) as f:
                return f.read().strip() == str(self.process.pid)
        except FileNotFoundError:
            return False

    def publish(self, path, data):
        with open(self.root + path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class UpdateTest(LauncherTestCase):
    e2e_dir = None
    port = None

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        make_certificates(cls.e2e_dir)
        cls.nginx = Nginx(cls.work.name, cls.e2e_dir, cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        cls.work.cleanup()

    def setUp(self):
        super().setUp()
        self.installs = tempfile.mkdtemp(dir=self.home.name)
        self.extra_environment = {"TMPDIR": self.installs}

    def sign(self, path, key="release.key"):
        run("minisign", "-S", "-s", os.path.join(self.e2e_dir, key), "-m", path, "-x", path + ".minisig")
        with open(path + ".minisig", "rb") as f:
            return base64.b64encode(f.read()).decode()

    def publish_release(self, version, installer=None, signature=None):
        url = f"https://localhost:{self.port}/installers/setup.exe"
        self.nginx.publish(LATEST, json.dumps({"version": version, "notes": "Notas de la versión",
                                               "pub_date": "2026-12-01T10:00:00+00:00",
                                               "platforms": {"linux-x86_64": {"url": url,
                                                                              "signature": signature or "c2ln"}}}))
        if installer is not None:
            self.nginx.publish("/installers/setup.exe", installer)

    def installer(self, record):
        """An installer for the test: a shell script behind an "MZ" line that records its arguments."""
        script = f"MZ=1\nprintf '%s\\n' \"$@\" > {record}\n".encode()
        return script + b"#" * 400_000 + b"\n"

    def write_installer(self):
        """The installer written to this test's folder: where it records its arguments, its bytes, its path."""
        record = os.path.join(self.home.name, "installer-arguments")
        installer = self.installer(record)
        path = os.path.join(self.home.name, "setup.exe")
        with open(path, "wb") as f:
            f.write(installer)
        return record, installer, path

    def test_up_to_date(self):
        self.publish_release("0.1.1")
        launcher, inspector = self.start_launcher()
        web = self.start_driver(inspector)
        state = self.wait_for_state(web, "El launcher está actualizado")
        self.assertEqual(state, ["status-dot ready", "El launcher está actualizado",
                                 "No hay una versión más reciente disponible."])
        self.assertTrue(web.script("return document.getElementById('progress-wrap').hidden"))

    def test_downloads_verifies_and_starts_the_installer(self):
        record, installer, path = self.write_installer()
        self.publish_release("0.1.2", installer, self.sign(path))

        launcher, inspector = self.start_launcher()
        web = self.start_driver(inspector)
        state = self.wait_for_state(web, "Descargando launcher 0.1.2…")
        self.assertEqual(state[2], "La instalación comenzará automáticamente.")
        def moved():
            progress = web.script("return [document.getElementById('progress-wrap').hidden,"
                                  " document.getElementById('progress-text').textContent]")
            return progress if not progress[0] and progress[1] != "0.0 MB de 0.4 MB" else None

        progress = wait_until(moved, lambda: f"the progress bar never moved:\n{self.log_text()}")
        self.assertTrue(progress[1].endswith(" MB de 0.4 MB"), progress)

        self.assertEqual(launcher.wait(timeout=DEADLINE), 0, self.log_text())
        wait_until(lambda: os.path.exists(record), f"the installer never wrote {record}")
        with open(record) as f:
            self.assertEqual(f.read().split("\n")[:-1], ["/P", "/R", "/UPDATE", "/ARGS"])
        [folder] = os.listdir(self.installs)
        self.assertRegex(folder, r"^Valdoria Launcher-0\.1\.2-updater-[A-Za-z0-9]{6}$")
        self.assertEqual(os.listdir(os.path.join(self.installs, folder)), ["Valdoria Launcher-0.1.2-installer.exe"])

    def test_a_wrong_signature_writes_and_starts_nothing(self):
        record, installer, path = self.write_installer()
        run("minisign", "-G", "-W", "-p", os.path.join(self.home.name, "other.pub"),
            "-s", os.path.join(self.home.name, "other.key"))
        signature = self.sign(path, key=os.path.join(self.home.name, "other.key"))
        self.publish_release("0.1.2", installer, signature)

        launcher, inspector = self.start_launcher()
        web = self.start_driver(inspector)
        state = self.wait_for_state(web, "No se pudo comprobar la actualización")
        self.assertEqual(state, ["status-dot error", "No se pudo comprobar la actualización",
                                 "La actualización publicada no tiene una firma válida."])
        self.assertIsNone(launcher.poll())
        self.assertEqual(os.listdir(self.installs), [])
        self.assertFalse(os.path.exists(record))


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    UpdateTest.port = int(sys.argv.pop(3))
    UpdateTest.e2e_dir = os.path.abspath(sys.argv.pop(2))
    UpdateTest.launcher = os.path.abspath(sys.argv.pop(1))
    unittest.main()
