"""The engine against a stand-in for sorvanevpnd on a socket of the test's: what it sends, how it relays what
comes back into the log, the status file and its exit code, and how it asks to stop. Needs no root."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

sys.dont_write_bytecode = True
REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "helpers"))
import named_event  # noqa: E402

EVENT = "sorvanevpn_exit_event"
PROFILE = "client\ndev tun\n<ca>\nMIIB\n</ca>\n"
STOP_LINE = b"stopped on request: openvpn was sent SIGTERM and has ended"


def engine_binary():
    return os.environ.get("SORVANE_ENGINE") or str(REPO / "build" / "bin" / "sorvanevpn")


class FakeService:
    """Takes one request and answers with the lines a test scripts; records what came."""

    def __init__(self, path, replies, on_stop=None, close_after=False):
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(path)
        self.listener.listen(1)
        self.replies, self.on_stop, self.close_after = replies, on_stop, close_after
        self.request = b""
        self.after = b""
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        conn, _ = self.listener.accept()
        with conn:
            while not self.request.endswith(b"START\n"):
                chunk = conn.recv(65536)
                if not chunk:
                    return
                self.request += chunk
            for line in self.replies:
                conn.sendall(line.encode() + b"\n")
            if self.close_after:
                return
            conn.settimeout(30)
            try:
                while True:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    self.after += chunk
                    if b"STOP\n" in self.after and self.on_stop:
                        conn.sendall(self.on_stop.encode() + b"\n")
            except OSError:
                pass

    def close(self):
        self.listener.close()


class EngineServiceClientTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="engine-client-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.socket = os.path.join(self.dir, "sorvanevpnd.sock")
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.dir, SORVANEVPN_SERVICE_SOCKET=self.socket)
        named_event.signal(EVENT, self.env)
        named_event.reset(EVENT, self.env)
        self.log = os.path.join(self.dir, "sorvanevpnclient.log")
        self.status = os.path.join(self.dir, "sorvanevpn-status.log")
        self.profile = os.path.join(self.dir, "kestrum.brevon")
        self.credentials = os.path.join(self.dir, "status_log.dat")
        Path(self.profile).write_text(PROFILE)
        Path(self.credentials).write_bytes(b"demo_tal19\r\nsecret pass\r\n")
        self.args = ["--remap-usr1", "SIGTERM", "--log", self.log, "--config", self.profile,
                     "--auth-user-pass", self.credentials, "--remote", "198.18.1.1", "--port", "1194",
                     "--service", EVENT, "0", "--status", self.status, "1", "--keepalive", "10", "600",
                     "--redirect-gateway", "def1", "bypass-dhcp", "--route-delay", "5", "30", "--tap-sleep", "5",
                     "--register-dns", "--dhcp-release", "--dhcp-renew", "--show-net-up",
                     "--script-security", "2", "--up", "/tmp/up.sh", "--verb", "5"]

    def service(self, replies, **kwargs):
        fake = FakeService(self.socket, replies, **kwargs)
        self.addCleanup(fake.close)
        return fake

    def start(self):
        proc = subprocess.Popen([engine_binary(), *self.args], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: (proc.poll() is None and proc.kill(), proc.wait(), proc.stderr.close()))
        return proc

    def wait_for(self, predicate, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return True
            time.sleep(0.02)
        return predicate()

    def read(self, path):
        try:
            return Path(path).read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def test_request_relays_and_stop_on_the_exit_event(self):
        fake = self.service(["NOTE the VPN service accepted the profile", "LOG 2026-01-01 openvpn says hello",
                             "STATE WAIT", "STATE CONNECTED", "BYTES 516 420"],
                            on_stop="END 0 " + STOP_LINE.decode())
        proc = self.start()
        self.assertTrue(self.wait_for(lambda: "STATE,CONNECTED" in self.read(self.status)), self.read(self.log))
        self.assertTrue(self.wait_for(lambda: "TUN/TAP read bytes,516" in self.read(self.status)), self.read(self.status))
        self.assertIn("TUN/TAP write bytes,420", self.read(self.status))
        # Read once, deleted at once.
        self.assertFalse(os.path.exists(self.credentials))

        request = fake.request.decode()
        self.assertTrue(request.startswith("SORVANEVPN 1\n"))
        for line in ["OPTION remote 198.18.1.1 1194", "OPTION remap-usr1 SIGTERM", "OPTION keepalive 10 600",
                     "OPTION redirect-gateway def1 bypass-dhcp", "OPTION verb 5",
                     "PROFILE %d\n%s" % (len(PROFILE), PROFILE), "USER 10\ndemo_tal19", "PASSWORD 11\nsecret pass"]:
            self.assertIn(line, request)
        # Scripts never leave the engine; the kill switch is asked for only on the client's word.
        self.assertNotIn("up", [l.split()[1] for l in request.splitlines() if l.startswith("OPTION ")])
        self.assertNotIn("block-without-vpn", request)
        self.assertNotIn("/tmp/up.sh", request)

        named_event.signal(EVENT, self.env)
        self.assertEqual(proc.wait(timeout=10), 0)
        self.assertIn(b"STOP\n", fake.after)
        log = self.read(self.log)
        self.assertIn("sorvanevpn: the VPN service accepted the profile", log)
        self.assertIn("\n2026-01-01 openvpn says hello\n", log)
        self.assertIn("the VPN service never runs scripts", log)
        self.assertTrue(log.strip().splitlines()[-1].endswith(STOP_LINE.decode() + "; exit code 0"), log)
        self.assertNotIn("secret pass", log)

    def test_the_kill_switch_is_asked_for_when_the_client_says_so(self):
        self.args.append("--block-without-vpn")
        fake = self.service(["END 0 " + STOP_LINE.decode()], close_after=True)
        proc = self.start()
        self.assertEqual(proc.wait(timeout=10), 0, self.read(self.log))
        options = [l for l in fake.request.decode().splitlines() if l.startswith("OPTION ")]
        self.assertIn("OPTION block-without-vpn yes", options)

    def test_sigterm_asks_to_stop_too(self):
        fake = self.service(["STATE CONNECTED"], on_stop="END 0 " + STOP_LINE.decode())
        proc = self.start()
        self.assertTrue(self.wait_for(lambda: "STATE,CONNECTED" in self.read(self.status)))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=10), 0)
        self.assertIn(b"STOP\n", fake.after)
        self.assertIn("received SIGTERM", self.read(self.log))

    def test_the_services_end_becomes_the_exit_code(self):
        cases = [
            ("refused user", ["NOTE the VPN service refused this user: not a member", "END 5 no privilege"], 5,
             "no privilege; exit code 5"),
            ("refused profile", ["NOTE the VPN service refused the profile: line 3: the directive \"plugin\"",
                                 "END 3 nothing was started"], 3, "nothing was started; exit code 3"),
            ("lost tunnel", ["STATE CONNECTED", "STATE RECONNECTING", "STATE EXITING",
                             "END 8 the tunnel was lost"], 8, "the tunnel was lost; exit code 8"),
            ("no END before the close", ["STATE CONNECTED"], 9, "without a result; exit code 9"),
            ("garbage lines are skipped", ["HELLO", "STATE connected!", "END 300 x", "END 7 gave up"], 7,
             "gave up; exit code 7"),
        ]
        for what, replies, code, last in cases:
            with self.subTest(what):
                if os.path.exists(self.socket):
                    os.unlink(self.socket)
                Path(self.credentials).write_bytes(b"demo_tal19\r\nsecret pass\r\n")
                fake = FakeService(self.socket, replies, close_after=True)
                try:
                    proc = self.start()
                    self.assertEqual(proc.wait(timeout=10), code, self.read(self.log))
                    self.assertTrue(self.read(self.log).strip().splitlines()[-1].endswith(last), self.read(self.log))
                finally:
                    fake.close()

    def test_no_service(self):
        proc = self.start()
        self.assertEqual(proc.wait(timeout=10), 5)
        self.assertIn("cannot reach the VPN service sorvanevpnd at " + self.socket, self.read(self.log))
        self.assertFalse(os.path.exists(self.credentials))

    def test_a_killed_engine_closes_its_connection(self):
        fake = self.service(["STATE CONNECTED"])
        proc = self.start()
        self.assertTrue(self.wait_for(lambda: "STATE,CONNECTED" in self.read(self.status)))
        proc.kill()
        proc.wait()
        fake.thread.join(10)
        self.assertFalse(fake.thread.is_alive(), "the service still sees the connection open")


if __name__ == "__main__":
    if not os.access(engine_binary(), os.X_OK):
        print("engine-client: skipped: the engine is not built")
        sys.exit(77)
    unittest.main(verbosity=2)
