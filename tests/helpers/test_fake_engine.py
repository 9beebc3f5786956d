"""The stand-in engine keeps the engine's promises the client relies on."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import named_event  # noqa: E402

FAKE = os.path.join(HERE, "fake-engine")


class FakeEngineTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="fake-engine-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.dir)
        self.status = os.path.join(self.dir, "status.log")
        self.log = os.path.join(self.dir, "engine.log")
        self.args = ["--remap-usr1", "SIGTERM", "--log", self.log, "--config", "/x/kestrum.brevon",
                     "--auth-user-pass", "/x/status_log.dat", "--remote", "198.18.1.1", "--port", "1194",
                     "--service", "sorvanevpn_exit_event", "0", "--status", self.status, "2",
                     "--keepalive", "10", "600", "--redirect-gateway", "def1", "bypass-dhcp", "--route-delay", "5",
                     "30", "--tap-sleep", "5", "--register-dns", "--dhcp-release", "--dhcp-renew", "--show-net-up",
                     "--verb", "5"]

    def start(self, script, args=None):
        path = os.path.join(self.dir, "script")
        with open(path, "w") as f:
            f.write(script)
        self.env["SORVANE_FAKE_ENGINE_SCRIPT"] = path
        self.env["SORVANE_FAKE_ENGINE_ARGS"] = os.path.join(self.dir, "argv")
        proc = subprocess.Popen([FAKE] + (self.args if args is None else args), env=self.env)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        return proc

    def read(self, path):
        with open(path) as f:
            return f.read()

    def wait_for_status(self, text, timeout=5):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(self.status) and self.read(self.status) == text:
                return True
            time.sleep(0.02)
        return False

    def test_script_then_stop_by_event_and_by_sigterm(self):
        for stop in ("event", "sigterm"):
            with self.subTest(stop=stop):
                named_event.reset("sorvanevpn_exit_event", self.env)
                if os.path.exists(self.status):
                    os.unlink(self.status)
                proc = self.start("state CONNECTING\nsleep 0.3\ntraffic 1000 2000\nstate CONNECTED\n"
                                  "raw STATE,CONNECTED\nraw TUN/TAP read bytes,12x\nwait-stop\n")
                self.assertTrue(self.wait_for_status("STATE,CONNECTED\nTUN/TAP read bytes,12x\n"))
                with open(os.path.join(self.dir, "argv")) as f:
                    self.assertEqual(f.read().splitlines(), self.args)
                if stop == "event":
                    named_event.signal("sorvanevpn_exit_event", self.env)
                else:
                    proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(timeout=5), 0)
                self.assertIn("SIGTERM", self.read(self.log).splitlines()[-1])

    def test_states_and_counters_in_the_status_file(self):
        proc = self.start("state WAIT\ntraffic 1000 2000\nstate CONNECTED\nsleep 5\n")
        self.assertTrue(self.wait_for_status(
            "TUN/TAP read bytes,1000\nTUN/TAP write bytes,2000\nSTATE,CONNECTED\n"))
        proc.terminate()
        proc.wait(timeout=5)

    def test_exit_codes(self):
        for code, expected in (("3", 3), ("255", 255), ("256", 0)):
            with self.subTest(code=code):
                proc = self.start("state CONNECTING\nexit %s\n" % code)
                self.assertEqual(proc.wait(timeout=5), expected)

    def test_refuses_what_the_engine_refuses(self):
        for args in (self.args + ["--bogus"], [a if a != "1194" else "99999" for a in self.args]):
            proc = self.start("", args=args)
            self.assertEqual(proc.wait(timeout=5), 2)
            self.assertIn("bad command line", self.read(self.log))


if __name__ == "__main__":
    unittest.main()
