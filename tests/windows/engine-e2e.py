#!/usr/bin/env python3
"""The engine for Windows with the real openvpn.exe under wine, against the
reference service's OpenVPN servers in network namespaces: a connection
(TLS, the user name and password over the management interface, CONNECTED
in the status file, the credentials file gone), its stop by the exit event
(exit code 0, "SIGTERM" in the log's last line) and a refused password
(exit code 6). Wine opens no tunnel adapter: the test build's engine runs
openvpn with --dev null. wineserver runs in the client's namespace (it owns
every socket of the programs), in a wine prefix of the test's own.

usage: engine-e2e.py ENGINE_DEV_NULL OPENVPN_EXE STUB_ENGINE
Root only (namespaces); otherwise, or without wine, it reports a skip (77)."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "engine" / "integration"))

STOPPED, AUTH_FAILED = 0, 6
EVENT = "sorvanevpn_exit_event"


def skip_reason():
    if os.geteuid() != 0:
        return "needs root (network namespaces)"
    for tool in ("wine", "wineserver", "ip"):
        if not shutil.which(tool):
            return "needs " + tool
    if not os.access("/usr/sbin/openvpn", os.X_OK):
        return "needs Debian's openvpn for the servers"
    return None


class WineInNamespace:
    """A wine prefix of its own whose wineserver runs in namespace ns."""

    def __init__(self, ns):
        self.ns = ns
        self.prefix = tempfile.mkdtemp(prefix="engine-e2e-wine-")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        self._run(["wineserver", "-p"])
        self._run(["wine", "wineboot", "--init"])

    def _run(self, argv, **kwargs):
        return subprocess.run(["ip", "netns", "exec", self.ns] + argv, env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)

    def start(self, argv):
        return subprocess.Popen(["ip", "netns", "exec", self.ns, "wine"] + argv, env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def run(self, argv, timeout=60):
        return self._run(["wine"] + argv, timeout=timeout).returncode

    def drive_c(self):
        return os.path.join(self.prefix, "drive_c")

    def close(self):
        self._run(["wineserver", "-k"])
        shutil.rmtree(self.prefix, ignore_errors=True)


class EngineUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import enginerun  # noqa: E402  (the testbed's helpers)
        cls.enginerun = enginerun
        cls.testbed = enginerun.Testbed("sewin")
        try:
            cls.wine = WineInNamespace(cls.testbed.client_ns)
            # The engine and openvpn.exe installed side by side, as the setup does.
            cls.install = os.path.join(cls.wine.drive_c(), "Program Files", "SorvaneVPN")
            os.makedirs(cls.install)
            shutil.copy(ENGINE, os.path.join(cls.install, "sorvanevpn.exe"))
            shutil.copy(OPENVPN, os.path.join(cls.install, "openvpn.exe"))
            shutil.copy(STUB, os.path.join(cls.install, "stub.exe"))
        except Exception:
            cls.testbed.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.wine.close()
        cls.testbed.stop()

    def start(self, password):
        folder = tempfile.mkdtemp(prefix="run-", dir=self.wine.drive_c())
        self.addCleanup(shutil.rmtree, folder, True)
        files = {name: os.path.join(folder, name) for name in
                 ("sorvanevpnclient.log", "kestrum.brevon", "status_log.dat", "sorvanevpn-status.log")}
        with open(files["kestrum.brevon"], "w") as f:
            f.write(self.testbed.profile_text)
        with open(files["status_log.dat"], "w") as f:
            f.write(self.enginerun.USER + "\r\n" + password + "\r\n")
        server = self.testbed.server()
        win = lambda path: "C:" + path[len(self.wine.drive_c()):].replace("/", "\\")  # noqa: E731
        argv = ["C:\\Program Files\\SorvaneVPN\\sorvanevpn.exe", "--remap-usr1", "SIGTERM",
                "--log", win(files["sorvanevpnclient.log"]), "--config", win(files["kestrum.brevon"]),
                "--auth-user-pass", win(files["status_log.dat"]), "--remote", server["host"],
                "--port", str(server["port"]), "--service", EVENT, "0",
                "--status", win(files["sorvanevpn-status.log"]), "2", "--keepalive", "10", "600",
                "--redirect-gateway", "def1", "bypass-dhcp", "--route-delay", "5", "30", "--tap-sleep", "5",
                "--register-dns", "--dhcp-release", "--dhcp-renew", "--show-net-up"]
        return self.wine.start(argv), files

    @staticmethod
    def read(path):
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_for(self, predicate, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if predicate():
                return True
            time.sleep(0.2)
        return predicate()

    def test_connects_then_stops_in_order_on_the_exit_event(self):
        engine, files = self.start(self.enginerun.PASSWORD)
        try:
            connected = self.wait_for(lambda: "STATE,CONNECTED" in self.read(files["sorvanevpn-status.log"]), 90)
            log = self.read(files["sorvanevpnclient.log"])
            self.assertTrue(connected, log + "\n--- status file:\n" + self.read(files["sorvanevpn-status.log"]))
            self.assertIn("Initialization Sequence Completed", log)
            self.assertFalse(os.path.exists(files["status_log.dat"]), "the credentials file outlived the start")
            self.assertNotIn(self.enginerun.PASSWORD, log)
            status = self.read(files["sorvanevpn-status.log"])
            self.assertIn("TUN/TAP read bytes,", status)
            self.assertIn("TUN/TAP write bytes,", status)
            self.assertEqual(self.wine.run(["C:\\Program Files\\SorvaneVPN\\stub.exe", "--signal-event", EVENT]), 0)
            self.assertEqual(engine.wait(timeout=60), STOPPED, self.read(files["sorvanevpnclient.log"]))
            last = self.read(files["sorvanevpnclient.log"]).strip().splitlines()[-1]
            self.assertIn("SIGTERM", last)
            self.assertIn("exit code 0", last)
        finally:
            if engine.poll() is None:
                engine.kill()
                engine.wait()

    def test_a_refused_password_ends_with_its_own_code(self):
        engine, files = self.start("not-the-password")
        try:
            code = engine.wait(timeout=120)
            log = self.read(files["sorvanevpnclient.log"])
            self.assertEqual(code, AUTH_FAILED, log)
            self.assertIn("the server refused the user name or password", log)
            self.assertNotIn("not-the-password", log)
            self.assertFalse(os.path.exists(files["status_log.dat"]))
        finally:
            if engine.poll() is None:
                engine.kill()
                engine.wait()


if __name__ == "__main__":
    reason = skip_reason()
    if reason:
        print("skipped: " + reason)
        sys.exit(77)
    ENGINE, OPENVPN, STUB = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main(verbosity=2)
