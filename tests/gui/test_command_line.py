"""sorvanevpnctl against a real client: its commands carried out by the tray menu's code, its JSON as documented,
its exit codes, and callers that misbehave."""

import contextlib
import json
import re
import socket
import subprocess
import threading
import time
from pathlib import Path

import harness
from ctlrun import Ctl, check, parse_lines
from guitest import SignInTest, client_beside
from harness import wait_until
from test_language import GERMAN, ensure_locale, language_env

STANDIN = harness.REPO / "tests" / "helpers" / "fake-engine"
SIGNED_IN = "UserName=demo@sorvane.example\nUserPassword=demo-password\n"
CONNECTS = "traffic 1000 2000\nstate CONNECTED\nwait-stop\n"
SECRET = "demo-password"


class CommandLineTest(SignInTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.with_standin = client_beside(Path(cls.tmp.name) / "standin", STANDIN)

    def start_signed_in(self, script=CONNECTS):
        home = self.new_home()
        home.write_settings(SIGNED_IN)
        script_path = home.root / "engine-script"
        script_path.write_text(script)
        env = dict(self.service.client_env(), SORVANE_FAKE_ENGINE_SCRIPT=str(script_path))
        client = harness.Client(self.desktop, self.with_standin, home, env)
        self.clients.append(client)
        ctl = Ctl(self.desktop, home)
        wait_until(lambda: ctl.run("status", "--json").stdout.find('"state":"disconnected"') != -1, 20,
                   what="the client to sign in")
        return client, ctl

    def test_the_documented_examples_fit_the_schema(self):
        doc = (harness.REPO / "docs" / "CONTROL.md").read_text()
        blocks = re.findall(r"```json\n(.*?)```", doc, re.S)
        types = {value["type"] for block in blocks for value in parse_lines(block)}
        self.assertEqual(types, {"status", "locations", "search", "favorites", "result", "error",
                                 "network-test-item", "network-test-end"})

    def test_without_a_client_it_says_so_and_start_brings_one_up(self):
        home = self.new_home()
        ctl = Ctl(self.desktop, home, env=dict(self.service.client_env(), SORVANEVPN_CLIENT=str(self.with_standin)))

        done = ctl.run("status")
        self.assertEqual(done.returncode, 3, done)
        self.assertIn("no SorvaneVPN client runs", done.stderr)

        for command in ("status", "locations", "connect", "disconnect", "reconnect", "network-test", "show", "quit"):
            with self.subTest(help=command):
                done = ctl.run(command, "--help")
                self.assertEqual(done.returncode, 0, done)
                self.assertIn(f"Usage: sorvanevpnctl {command}", done.stdout)
        for wrong in (["stauts"], ["connect"], ["status", "--wait"], ["disconnect", "now"], ["connect", "x",
                                                                                                "--wait=soon"]):
            with self.subTest(wrong=wrong):
                done = ctl.run(*wrong)
                self.assertEqual(done.returncode, 2, done)
                self.assertIn("sorvanevpnctl --help", done.stderr)

        started = time.monotonic()
        # Should the test fail on the way, the client it started is still asked to end.
        self.addCleanup(lambda: ctl.run("quit"))
        status = parse_lines(ctl.ok("--start", "status", "--json", timeout=40))[0]
        self.assertLess(time.monotonic() - started, 30)
        # Up: without an account it waits for one.
        self.assertIn(status["state"], ("starting", "signed-out", "signing-in"))
        self.assertIsNone(status["user"])
        # The client it started is ended the way a user would.
        ctl.ok("quit")
        wait_until(lambda: ctl.run("status").returncode == 3, 20, what="the started client to end")

    def test_connect_follow_and_disconnect_go_through_the_menu(self):
        client, ctl = self.start_signed_in()
        outputs = []

        status = ctl.status()
        self.assertEqual((status["state"], status["location"], status["user"]),
                         ("disconnected", None, "demo@sorvane.example"))

        tree = ctl.json("locations")
        europe = next(r for r in tree["regions"] if r["name"] == "Europe")
        germany = next(loc for loc in europe["locations"] if loc["key"] == "101")
        self.assertEqual((germany["name"], germany["available"], germany["current"]), ("Germany", True, False))
        nordics = next(r for r in europe["regions"] if r["name"] == "Nordics")
        self.assertFalse(next(loc for loc in nordics["locations"] if loc["name"] == "Norway")["available"])
        self.assertEqual(tree["recent"], [])
        keys = ctl.ok("locations", "--keys").split()
        self.assertIn("101", keys)
        self.assertEqual(len(keys), len(set(keys)))

        follower = ctl.follow()
        try:
            first = follower.next()
            self.assertEqual((first["reason"], first["state"]), ("initial", "disconnected"))

            # A unique start of a name, in any case; --wait returns once the tunnel is up.
            said = ctl.connect("gERm")
            self.assertIn("Connected to Germany [101]", said)
            status = ctl.status()
            outputs.append(status)
            self.assertEqual((status["state"], status["location"]), ("connected", {"name": "Germany", "key": "101"}))
            self.assertEqual((status["bytes_in"], status["bytes_out"]), (2000, 1000))
            self.assertGreater(status["since"], 0)
            # The menu's path: its handler logged the pick, the recent list has the location now.
            self.assertIn("Selected event id", client.log_text())
            self.assertEqual([loc["key"] for loc in ctl.json("locations")["recent"]], ["101"])

            follower.until(lambda s: s["state"] == "connecting", what="connecting")
            connected = follower.until(lambda s: s["state"] == "connected", what="connected")
            self.assertEqual(connected["reason"], "change")
            beat = follower.until(lambda s: s.get("reason") == "heartbeat", timeout=15, what="a heartbeat")
            self.assertEqual(beat["bytes_in"], 2000)

            ctl.disconnect()
            self.assertEqual(ctl.status()["state"], "disconnected")
            follower.until(lambda s: s["state"] == "disconnected", what="disconnected")
            outputs += follower.seen
        finally:
            follower.stop()
        self.assertTrue(client.alive())
        self.assertNotIn(SECRET, repr(outputs) + ctl.ok("status", "--json") + ctl.ok("locations", "--json"))

        # reconnect takes the most recent location when there is no connection.
        said = ctl.ok("reconnect", "--wait")
        self.assertIn("Connected to Germany [101]", said)

        reason = ensure_locale(GERMAN)
        if reason is None:
            done = ctl.run("status", env=language_env(GERMAN))
            self.assertIn("Verbunden mit Germany [101]", done.stdout)

        ctl.ok("show")
        client.wait_log("Another start asked this instance to come forward.", timeout=5)
        ctl.ok("quit")
        self.assertEqual(client.wait_exit(20), 0)

    def test_names_that_fit_several_none_or_an_unavailable_location_are_refused_with_candidates(self):
        client, ctl = self.start_signed_in()
        for typed, error, listed in (("united", "ambiguous-location", ["United Kingdom [103]", "United States [201]"]),
                                     ("10", "ambiguous-location", ["Germany [101]", "Türkiye [105]"]),
                                     ("Atlantis", "unknown-location", []),
                                     ("ermany", "unknown-location", ["Germany [101]"]),
                                     ("norway", "unavailable", ["Norway [152]"])):
            with self.subTest(typed=typed):
                done = ctl.run("connect", typed, "--wait")
                self.assertEqual(done.returncode, 1, done)
                for name in listed:
                    self.assertIn(name, done.stderr)
                self.assertEqual(ctl.status()["state"], "disconnected")
        self.assertNotIn("Selected event id", client.log_text())

        # The shell completes a location from the running client's keys.
        script = (f"source {harness.REPO / 'packaging' / 'bash-completion' / 'sorvanevpnctl'}; "
                  f"COMP_WORDS=({ctl.argv[-1]} connect 10); COMP_CWORD=2; _sorvanevpnctl; echo \"${{COMPREPLY[@]}}\"")
        done = subprocess.run(["bash", "-c", script], env=ctl.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(sorted(done.stdout.split()), ["101", "102", "103", "104", "105"], done.stderr)

    def test_attempts_that_all_fail_end_the_wait_with_the_reason(self):
        client, ctl = self.start_signed_in(script="exit 1\n")
        done = ctl.run("connect", "France", "--wait", timeout=120)
        self.assertEqual(done.returncode, 4, done)
        self.assertIn("connection failed", done.stderr)
        status = ctl.status()
        self.assertEqual((status["state"], status["last_error"]), ("disconnected", "connection failed"))
        self.assertIn("All connection retries failed.", client.log_text())

        # After the failed series the client signs in again and fetches the list.
        wait_until(lambda: ctl.status()["state"] == "disconnected", 30, what="the client to be ready again")
        # A limit shorter than the attempts: exit 5, and the client goes on.
        done = ctl.run("connect", "France", "--wait=1", timeout=30)
        self.assertEqual(done.returncode, 5, done)
        self.assertIn(ctl.status()["state"], ("connecting", "disconnected", "disconnecting"))

    def test_callers_that_misbehave_harm_nothing(self):
        client, ctl = self.start_signed_in()
        path = client.home.sockets()[0]

        def raw(data, read=True):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(10)
            s.connect(str(path))
            if data:
                s.sendall(data)
            answer = b""
            if read:
                # A caller whose request was not read in full may find its connection reset.
                with contextlib.suppress(ConnectionResetError):
                    while True:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        answer += chunk
            return s, answer

        # Garbage, a line past the limit, a second start's "Raise" and its refusal of anything else.
        _, answer = raw(b"\x00\xff\xfe garbage\n")
        check(json.loads(answer))
        self.assertIn(b'"bad-request"', answer)
        _, answer = raw(b"status" + b"x" * 10000 + b"\n")
        self.assertEqual(answer, b"")
        _, answer = raw(b"Raise\nRaise\n")
        self.assertEqual(answer, b"1\n")

        # Callers that stay silent, stop reading a stream, or go away in its middle.
        silent = [raw(b"", read=False)[0] for _ in range(3)]
        stalled = [raw(b"follow\n", read=False)[0] for _ in range(3)]
        follower = ctl.follow()
        follower.next()
        follower.stop()

        # Meanwhile ten callers at once get their answers, and the stream changes as it should.
        results = []
        threads = [threading.Thread(target=lambda: results.append(ctl.run("status", "--json", timeout=20)))
                   for _ in range(10)]
        started = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertLess(time.monotonic() - started, 15)
        self.assertEqual([r.returncode for r in results], [0] * 10, [r.stderr for r in results])
        self.assertIn("Connected to Germany", ctl.connect("101"))
        ctl.disconnect()
        for s in silent + stalled:
            s.close()
        self.assertTrue(client.alive())
        self.assertEqual(ctl.status()["state"], "disconnected")
