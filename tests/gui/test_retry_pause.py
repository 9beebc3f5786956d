"""The tray stays alive whatever the connection does: the pause before a retry is a state the user sees and acts in,
a close is answered at once in every state (during the pause, while the next engine starts, while the service is
asked about its kill switch, while the keyring helper hangs at start-up), and the command line waits through the
pause for the outcome."""

import signal
import time
from pathlib import Path

import harness
from ctlrun import Ctl, parse_lines
from guitest import SignInTest, client_beside
from harness import wait_until

STANDIN = harness.REPO / "tests" / "helpers" / "fake-engine"
SIGNED_IN = "UserName=demo@sorvane.example\nUserPassword=demo-password\n"
RESTORE_GERMANY = SIGNED_IN + "AutoRestoreProxy=Yes\nRecentConnectionsKey=101\n"
# An engine that fails a moment after its start, every time.
FAILS = "state CONNECTING\nexit 3\n"
PAUSE = "Waiting 5 seconds before the next step."
PREFS_TITLE = "^SorvaneVPN Preferences$"
# Generous against a loaded machine, far below what a frozen loop took (the 5 s pause, the 20 s wait for the
# service's answer, the keyring's 3 s per question); the figures themselves come from bench/stall-bench.
PROMPT = 4


class RetryPauseTest(SignInTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        folder = Path(cls.tmp.name)
        cls.with_standin = client_beside(folder / "standin", STANDIN)
        # The same, with a keyring helper that takes the request and never answers.
        cls.hung_keyring = client_beside(folder / "hung-keyring", STANDIN)
        keyring = cls.hung_keyring.parent / "sorvanevpn-keyring"
        keyring.unlink(missing_ok=True)
        keyring.write_text("#!/bin/sh\nexec sleep 60\n")
        keyring.chmod(0o700)

    def tearDown(self):
        super().tearDown()
        wait_until(lambda: not self.standins_running(), 10, what="the stand-in engines to end with their clients")

    def standins_running(self):
        found = []
        for proc in Path("/proc").iterdir():
            try:
                line = (proc / "cmdline").read_bytes()
                if any(str(client.parent).encode() in line for client in (self.with_standin, self.hung_keyring)):
                    found.append(proc.name)
            except OSError:
                pass
        return found

    def start(self, script, settings=RESTORE_GERMANY, binary=None, kill_switch=None, always_on=None):
        home = self.new_home()
        home.write_settings(settings)
        script_path = home.root / "engine-script"
        script_path.write_text(script)
        env = dict(self.service.client_env(), SORVANE_FAKE_ENGINE_SCRIPT=str(script_path))
        if kill_switch is not None:
            (home.root / "kill-switch").write_text(kill_switch)
            env["SORVANE_FAKE_KILL_SWITCH"] = str(home.root / "kill-switch")
        if always_on is not None:
            (home.root / "always-on").write_text(always_on)
            env["SORVANE_FAKE_ALWAYS_ON"] = str(home.root / "always-on")
            env["SORVANE_FAKE_ALWAYS_ON_LIST"] = str(home.root / "always-on-list")
        client = harness.Client(self.desktop, binary or self.with_standin, home, env)
        self.clients.append(client)
        return client

    def assert_ends_promptly(self, client, sig=signal.SIGTERM):
        client.send(sig)
        self.assertEqual(client.wait_exit(PROMPT), 256 - 7 if "unexpectedly" in client.log_text() else 0,
                         client.describe())
        wait_until(lambda: not self.standins_running(), 5, what="no engine or helper left")
        log = client.log_text()
        self.assertIn("closing down.", log)
        return log

    def test_the_tray_answers_in_every_state(self):
        def pause_then_disconnect(client):
            client.wait_log(PAUSE, timeout=30)
            # What the tray says, as the command line reads it: the countdown.
            status = Ctl(self.desktop, client.home).status()
            self.assertEqual(status["state"], "connecting")
            self.assertEqual(status["location"]["key"], "101")
            self.assertIn(status["retry_in"], (5, 4, 3))
            self.assertEqual(status["text"], f"Retrying in {status['retry_in']} s…")
            # The menu opens during the pause, and says it: its model is made as it opens.
            menu = client.open_menu()
            picture = self.shot(f"menu-in-the-pause-{client.pid}", box=self.desktop.geometry(menu))
            self.desktop.press(None, "Escape")
            self.assert_picture_says(picture, "Retrying in", "Disconnect")
            # Disconnect from the menu in the next pause (fresh, so the menu's reading of its items fits in it).
            wait_until(lambda: client.log_text().count(PAUSE) == 2, 30, what="the second attempt's end")
            executed = client.log_text().count('Executing: "')
            self.assertEqual(executed, 2)
            client.choose_menu("Disconnect")
            log = client.wait_log("Using local connection", timeout=5, after="Selected event id 6000")
            self.assertIn("The retry waiting for its pause is cancelled.", log)
            # Past the end of the pause: nothing was started.
            time.sleep(6)
            self.assertEqual(client.log_text().count('Executing: "'), executed, "the retry was cancelled")
            self.assertTrue(client.alive())
            return self.assert_ends_promptly(client)

        def pause_then_pick(client):
            client.wait_log(PAUSE, timeout=30)
            # The menu's own handler, as a pick in it (the command line carries it out so).
            Ctl(self.desktop, client.home).ok("connect", "102")
            log = client.wait_log("connecting to France", timeout=3, after=PAUSE)
            self.assertEqual(log.count('Executing: "'), 2, "France at once, not after the pause")
            return self.assert_ends_promptly(client)

        def signal_during_pause(sig):
            def act(client):
                client.wait_log(PAUSE, timeout=30)
                log = self.assert_ends_promptly(client, sig)
                self.assertEqual(log.count('Executing: "'), 1, "no engine after the close began")
                return log
            return act

        def signal_while_the_next_engine_starts(client):
            client.wait_log('Executing: "', timeout=30, after=PAUSE)
            log = self.assert_ends_promptly(client)
            self.assertEqual(log.count('Executing: "'), 2)
            return log

        def signal_during_the_kill_switch_question(client):
            client.wait_tray_icon(10)
            log = self.assert_ends_promptly(client)
            self.assertNotIn("blocks traffic outside the VPN", log, "the answer came after the close began")
            return log

        def signal_while_always_required_is_asked(client):
            client.wait_log("Using local connection", timeout=20)
            client.choose_menu("Preferences")
            dialog = self.desktop.find_window(PREFS_TITLE, timeout=10, pid=client.pid)
            self.desktop.press(dialog, "ctrl+Page_Down")
            box = self.desktop.geometry(dialog)
            spot = self.desktop.find_text(self.shot(f"preferences-{client.pid}", box=box), "Always require")
            if spot is None:
                self.skipTest("no OCR to find the box")
            self.desktop.click(box[0] + spot[0], box[1] + spot[1])
            self.desktop.press(dialog, "Return")
            time.sleep(1)
            log = self.assert_ends_promptly(client)
            self.assertNotIn("asked to turn it on, it is on", log, "the answer came after the close began")
            return log

        def signal_while_the_keyring_hangs(client):
            client.wait_tray_icon(10)
            client.wait_log("SorvaneVPN GUI is up and running", timeout=5)
            log = self.assert_ends_promptly(client)
            # The close came while the keyring's question was still in flight, with the icon up.
            before = log.split("closing down.", 1)[0]
            self.assertNotIn("The system keyring can't be used", before)
            return log

        cases = (
            # name, engine script, how the client starts, what is done
            ("Disconnect in the pause cancels the retry", FAILS, {}, pause_then_disconnect),
            ("another location picked in the pause starts at once", "fail-runs 1 3\nwait-stop\n", {},
             pause_then_pick),
            ("SIGTERM in the pause", FAILS, {}, signal_during_pause(signal.SIGTERM)),
            ("SIGINT in the pause", FAILS, {}, signal_during_pause(signal.SIGINT)),
            ("SIGTERM while the retry's engine starts", "fail-runs 1 3\nstate CONNECTING\nwait-stop\n", {},
             signal_while_the_next_engine_starts),
            ("SIGTERM while the service takes its time to answer", "wait-stop\n",
             {"settings": SIGNED_IN, "kill_switch": "blocking\nslow 30\n"}, signal_during_the_kill_switch_question),
            ("SIGTERM while the service is asked to always require the VPN", "wait-stop\n",
             {"settings": SIGNED_IN, "always_on": "off\nslow 30\n"}, signal_while_always_required_is_asked),
            ("SIGTERM while the keyring helper hangs at start-up", "wait-stop\n",
             {"settings": "UserName=demo@sorvane.example\n", "binary": self.hung_keyring},
             signal_while_the_keyring_hangs),
        )
        for name, script, start, act in cases:
            with self.subTest(name):
                self.stop_clients()
                act(self.start(script, **start))

    def test_connect_wait_goes_through_the_pause_to_the_outcome(self):
        client = self.start("fail-runs 1 3\nstate CONNECTED\nwait-stop\n", settings=SIGNED_IN)
        ctl = Ctl(self.desktop, client.home)
        wait_until(lambda: '"state":"disconnected"' in ctl.run("status", "--json").stdout, 20,
                   what="the client to sign in")
        follower = ctl.follow()
        try:
            done = ctl.run("connect", "101", "--wait", timeout=40)
            self.assertEqual(done.returncode, 0, done)
            follower.until(lambda line: line["state"] == "connected", timeout=10)
            lines = follower.seen
        finally:
            follower.stop()
        log = client.log_text()
        self.assertIn(PAUSE, log)
        self.assertEqual(log.count('Executing: "'), 2)
        # The stream saw the pause as a connection under way, never as the end of one.
        states = [(line["state"], line["retry_in"]) for line in lines]
        self.assertIn(("connecting", 5), states)
        self.assertNotIn("disconnected", [state for state, _ in states[1:]])
        self.assertIn("Connected to Germany", ctl.ok("status"))
