"""What the user sees of a connection, with a scripted stand-in for the engine: progress, odd states, a status file
that is garbage, engine ends of every kind, and an engine that is not there at all."""

import re
import signal
import time
from pathlib import Path

import harness
from guitest import SignInTest, client_beside
from harness import wait_until

STANDIN = harness.REPO / "tests" / "helpers" / "fake-engine"
RESTORE_GERMANY = "UserName=demo@sorvane.example\nUserPassword=demo-password\nAutoRestoreProxy=Yes\n" \
                  "RecentConnectionsKey=101\n"


class ConnectionStatesTest(SignInTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.with_standin = client_beside(Path(cls.tmp.name) / "standin", STANDIN)
        cls.without_engine = client_beside(Path(cls.tmp.name) / "none")

    def tearDown(self):
        super().tearDown()
        # Clients were killed outright: their engines must not outlive them.
        wait_until(lambda: not self.standins_running(), 10, what="the stand-in engines to end with their clients")

    def standins_running(self):
        found = []
        for proc in Path("/proc").iterdir():
            try:
                if str(self.with_standin.parent).encode() in (proc / "cmdline").read_bytes():
                    found.append(proc.name)
            except OSError:
                pass
        return found

    def start_scripted(self, script, binary=None, settings=RESTORE_GERMANY):
        home = self.new_home()
        home.write_settings(settings)
        script_path = home.root / "engine-script"
        script_path.write_text(script)
        env = dict(self.service.client_env(), SORVANE_FAKE_ENGINE_SCRIPT=str(script_path),
                   SORVANE_FAKE_ENGINE_ARGS=str(home.root / "engine-args"))
        client = harness.Client(self.desktop, binary or self.with_standin, home, env)
        self.clients.append(client)
        return client

    def engine_log(self, client):
        path = client.home.user_folder / "sorvanevpnclient.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def tooltip(self, client):
        icon = client.tray_icon()
        self.desktop.hover(icon["x"] + icon["w"] // 2, icon["y"] + icon["h"] // 2)
        tip = wait_until(lambda: (self.desktop.windows_of(client.pid, "TOOLTIP") or [None])[0], 5, what="the tooltip")
        x, y, w, h = self.desktop.geometry(tip)
        picture = self.shot(f"tooltip-{client.pid}", box=(x, y, w, h))
        self.desktop.rest_pointer()
        return picture

    def test_engine_progress_shows_in_the_tray_and_unknown_states_change_nothing(self):
        client = self.start_scripted("state CONNECTING\nsleep 1.5\nstate WAIT\nsleep 1.5\nstate BOGUS\nsleep 1.5\n"
                                     "raw STATE,CONNECTED,SUCCESS\nsleep 1.5\nstate AUTH\nsleep 1.5\n"
                                     "traffic 1000 2000\nstate CONNECTED\nwait-stop\n")
        log = client.wait_log("connected via Germany", timeout=30)
        body = log.split("connecting to Germany (10%)", 1)[1]
        statuses = re.findall(r"\): (connecting to Germany \(\d+%\)|connected via Germany)\n", body)
        self.assertEqual(statuses, ["connecting to Germany (50%)", "connecting to Germany (60%)",
                                    "connected via Germany"])
        self.assert_picture_says(self.tooltip(client), "SorvaneVPN is connected via Germany")

        client.choose_menu("Disconnect")
        log = client.wait_log("Using local connection", timeout=15, after="Selected event id 6000")
        self.assertIn("SIGTERM", self.engine_log(client).strip().splitlines()[-1])
        self.assertEqual(client.home.read_settings()["RecentConnectionsKey"], "101")

    def test_status_file_that_is_garbage_or_half_written_changes_nothing(self):
        client = self.start_scripted("raw \x7f\x01 garbage ~~~ STATE\nraw TUN/TAP read bytes,12\nsleep 2.5\n"
                                     "raw STATE,CONNEC\nsleep 2.5\nstate CONNECTED\nwait-stop\n")
        log = client.wait_log("connected via Germany", timeout=30)
        body = log.split("connecting to Germany (10%)", 1)[1]
        self.assertNotIn("connecting to", body, "no state came from the garbage")
        self.assertTrue(client.alive())

    def test_engine_ends_of_every_kind(self):
        cases = (
            # script, what the log shows, attempts, exit status of the client afterwards
            ("state CONNECTING\nexit 255\n", "ended unexpectedly with return code: -1.", 3, 256 - 7),
            ("state CONNECTING\nexit 3\n", "ended unexpectedly with return code: 3.", 3, 256 - 7),
            # Orderly ends before CONNECTED are still failed attempts, but nothing unexpected.
            ("state CONNECTING\nexit 0\n", "ended with return code: 0.", 3, 0),
        )
        for script, said, attempts, status in cases:
            with self.subTest(script=script):
                self.stop_clients()
                client = self.start_scripted(script)
                log = client.wait_log("Resetting retries.", timeout=60, after="All connection retries failed.")
                self.assertIn(said, log)
                self.assertEqual(log.count("Executing: \""), attempts)
                self.assertIn("Disconnected (connection failed)", log)
                client.send(15)
                self.assertEqual(client.wait_exit(20), status, client.describe())

    def test_engine_that_is_not_there(self):
        client = self.start_scripted("", binary=self.without_engine)
        log = client.wait_log("Disconnected (connection failed)", timeout=60)
        self.assertEqual(log.count("Executing: \""), 3)
        self.assertIn("ended unexpectedly with return code: -1.", log)
        self.assertTrue(client.alive())

    def test_signal_while_the_traffic_warning_is_open(self):
        client = self.start_scripted("state CONNECTED\nsleep 1.5\ntraffic 1048577 0\nwait-stop\n",
                                     settings=RESTORE_GERMANY + "TrafficAlert=1\nTrafficAlertAction=Ask\n")
        self.desktop.find_window("^SorvaneVPN usage warning$", timeout=30, pid=client.pid)
        client.send(signal.SIGTERM)
        # The engine is given up to five seconds to stop.
        self.assertEqual(client.wait_exit(15), 0, client.describe())
        self.assertIn("SIGTERM: closing down.", client.log_text())

    def test_traffic_alert_asks_and_disconnects_unless_the_user_goes_on(self):
        settings = RESTORE_GERMANY + "TrafficAlert=1\nTrafficAlertAction=Ask\n"
        for answer in ("go on", "disconnect", "escape", "close window"):
            with self.subTest(answer=answer):
                self.stop_clients()
                client = self.start_scripted("state CONNECTED\nsleep 1.5\ntraffic 1048577 0\nwait-stop\n",
                                             settings=settings)
                client.wait_log("connected via Germany", timeout=30)
                dialog = self.desktop.find_window("^SorvaneVPN usage warning$", timeout=15, pid=client.pid)
                box = self.desktop.geometry(dialog)
                picture = self.shot(f"traffic-alert-{answer.replace(' ', '-')}", box=box)
                if answer == "go on":
                    self.assert_picture_says(picture, "You have sent 1.00MB over the Sorvane VPN in this session",
                                             "Do you wish to continue using this VPN session?", "Yes",
                                             "No, please disconnect the VPN")
                    self.desktop.press(dialog, "Return")
                elif answer == "disconnect":
                    spot = self.desktop.find_text(picture, "please disconnect")
                    if spot is None:
                        self.skipTest("no OCR to find the button")
                    self.desktop.click(box[0] + spot[0], box[1] + spot[1])
                elif answer == "escape":
                    self.desktop.press(dialog, "Escape")
                else:
                    # As the window manager closes it (its close button).
                    self.desktop.press(dialog, "alt+F4")
                wait_until(lambda: not self.desktop.search("--name", "^SorvaneVPN usage warning$"), 10,
                           what="the dialog to close")
                if answer == "go on":
                    time.sleep(2.5)
                    self.assertNotIn("shutting down the previous VPN connection", client.log_text())
                    self.assertTrue(client.alive())
                else:
                    client.wait_log("Using local connection", timeout=15, after="connected via Germany")


class HeldBlockTest(SignInTest):
    """A kill switch the service holds for the user from an earlier run (the client was killed, the service
    restarted): the tray says traffic is blocked and lifts it on the user's word."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.with_standin = client_beside(Path(cls.tmp.name) / "standin", STANDIN)

    def test_the_tray_shows_a_held_block_and_lifts_it(self):
        home = self.new_home()
        state = home.root / "kill-switch"
        state.write_text("blocking\n")
        client = harness.Client(self.desktop, self.with_standin, home, dict(SORVANE_FAKE_KILL_SWITCH=str(state)))
        self.clients.append(client)
        client.wait_ready()
        client.wait_log("the kill switch of an earlier run is held", timeout=15)
        menu = client.open_menu()
        x, y, w, h = self.desktop.geometry(menu)
        self.assert_picture_says(self.shot("tray-menu-traffic-blocked", box=(x, y, w, h), margin=6),
                                 "Traffic blocked: no VPN", "Allow traffic without VPN", "Connect to Sorvane")
        self.desktop.press(None, "Escape")
        client.choose_menu("Allow traffic without VPN")
        client.wait_log("The user lifted the kill switch held without a tunnel: traffic flows.", timeout=15)
        self.assertEqual(state.read_text(), "open\n")
        menu = client.open_menu()
        x, y, w, h = self.desktop.geometry(menu)
        picture = self.shot("tray-menu-traffic-flows", box=(x, y, w, h), margin=6)
        self.assert_picture_says(picture, "Connect to Sorvane")
        self.assertNotIn("blocked", (self.desktop.read_text(picture) or "").lower())
        self.desktop.press(None, "Escape")

    def test_the_command_line_says_so_and_lifts_it(self):
        from ctlrun import Ctl
        home = self.new_home()
        state = home.root / "kill-switch"
        state.write_text("blocking\n")
        client = harness.Client(self.desktop, self.with_standin, home, dict(SORVANE_FAKE_KILL_SWITCH=str(state)))
        self.clients.append(client)
        client.wait_ready()
        client.wait_log("the kill switch of an earlier run is held", timeout=15)
        ctl = Ctl(self.desktop, home)
        self.assertTrue(ctl.status()["traffic_blocked"])
        self.assertIn("traffic blocked: no VPN", ctl.ok("status"))
        self.assertEqual(ctl.ok("allow-traffic"), "")
        self.assertEqual(state.read_text(), "open\n")
        self.assertFalse(ctl.status()["traffic_blocked"])


SIGNED_IN = "UserName=demo@sorvane.example\nUserPassword=demo-password\n"
PREFS_TITLE = "^SorvaneVPN Preferences$"


class AlwaysRequiredTest(SignInTest):
    """The computer always requires the VPN (the tunnel service keeps the choice; a stand-in engine answers for it
    here): the tray says traffic is blocked and offers no way out an ordinary user would not have, the client names
    its servers after the sign-in, and the preferences turn it on through the service, saying so when it is
    refused."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.with_standin = client_beside(Path(cls.tmp.name) / "standin", STANDIN)

    def start(self, kill_switch, always_on):
        home = self.new_home()
        home.write_settings(SIGNED_IN)
        files = {name: home.root / name for name in ("kill-switch", "always-on", "allow-list")}
        files["kill-switch"].write_text(kill_switch)
        files["always-on"].write_text(always_on)
        client = harness.Client(self.desktop, self.with_standin, home, dict(
            self.service.client_env(), SORVANE_FAKE_KILL_SWITCH=str(files["kill-switch"]),
            SORVANE_FAKE_ALWAYS_ON=str(files["always-on"]), SORVANE_FAKE_ALWAYS_ON_LIST=str(files["allow-list"])))
        self.clients.append(client)
        client.wait_log("Using local connection", timeout=20)
        return client, files

    def menu_says(self, client, name, *phrases):
        menu = client.open_menu()
        x, y, w, h = self.desktop.geometry(menu)
        picture = self.shot(name, box=(x, y, w, h), margin=6)
        if phrases:
            self.assert_picture_says(picture, *phrases)
        self.desktop.press(None, "Escape")
        return (self.desktop.read_text(picture) or "").lower()

    def test_the_tray_says_blocked_with_no_lift_and_the_servers_are_named(self):
        from ctlrun import Ctl
        client, files = self.start("always-on\n", "on\n")
        self.assertIn("This computer always requires the VPN", client.log_text())
        listed = wait_until(lambda: files["allow-list"].exists() and files["allow-list"].read_text(), 10,
                            what="the servers named to the service")
        self.assertIn("server 198.18.1.1 1194\n", listed)
        self.assertRegex(listed, r"(?m)^api \S+ \d+$")
        text = self.menu_says(client, "tray-menu-always-required", "Traffic blocked: no VPN")
        self.assertNotIn("allow traffic", text)
        ctl = Ctl(self.desktop, client.home)
        self.assertTrue(ctl.status()["traffic_blocked"])
        refused = ctl.run("allow-traffic")
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("administrator", refused.stdout + refused.stderr)
        self.assertEqual(files["always-on"].read_text(), "on\n")

    def switch_in_preferences(self, client, name):
        client.choose_menu("Preferences")
        dialog = self.desktop.find_window(PREFS_TITLE, timeout=10, pid=client.pid)
        self.desktop.press(dialog, "ctrl+Page_Down")
        box = self.desktop.geometry(dialog)
        spot = self.desktop.find_text(self.shot(name, box=box), "Always require")
        if spot is None:
            self.skipTest("no OCR to find the box")
        self.desktop.click(box[0] + spot[0], box[1] + spot[1])
        self.desktop.press(dialog, "Return")
        return dialog

    def test_the_preferences_turn_it_on_and_say_when_it_is_refused(self):
        client, files = self.start("open\n", "off\n")
        self.switch_in_preferences(client, "preferences-always-on")
        wait_until(lambda: not self.desktop.search("--name", PREFS_TITLE), 15, what="the dialog to close")
        self.assertEqual(files["always-on"].read_text(), "on\n")
        # Named before it was turned on: the rules that come with it let the sign-in out.
        self.assertIn("server 198.18.1.1 1194\n", files["allow-list"].read_text())
        self.assertIn("traffic blocked: no vpn", self.menu_says(client, "tray-menu-always-on-turned-on"))
        # Turning it off is refused (no administrator's consent): the user is told, the rest is saved.
        files["always-on"].write_text("on\nrefuse\n")
        dialog = self.switch_in_preferences(client, "preferences-always-off")

        def warning():
            shown = [w for w in self.desktop.search("--name", PREFS_TITLE) if w != dialog]
            return shown[0] if shown else None
        box = wait_until(warning, 15, what="the warning box")
        self.assert_picture_says(self.shot("preferences-always-on-refused", window=box),
                                 "always requiring the VPN was not changed", "administrator")
        self.desktop.press(box, "Return")
        wait_until(lambda: not self.desktop.search("--name", PREFS_TITLE), 10, what="the dialog to close")
        self.assertIn("traffic blocked: no vpn", self.menu_says(client, "tray-menu-still-always-on"))
