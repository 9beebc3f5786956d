"""A desktop without a notification area: the client's own window shows what the tray would, its commands work by
keyboard and mouse, a tray that comes later takes over and its end brings the window back."""

import signal
import sys
import time
from pathlib import Path

import harness
from ctlrun import Ctl
from guitest import SignInTest, client_beside, screenshot_folder
from harness import wait_until
import test_status_notifier as sni

STANDIN = harness.REPO / "tests" / "helpers" / "fake-engine"
SIGNED_IN = "UserName=demo@sorvane.example\nUserPassword=demo-password\nRecentConnectionsKey=101\n"
WINDOW = f"^{harness.PRODUCT}$"
SHOWN = "TRAY: no tray shows the icon: showing the window"
ASSERTION = "*** WARNING: Assert"


class NoTrayTest(SignInTest):
    """Its own desktop: the shared one has a tray host."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.bare = harness.Desktop(screenshot_folder(), tray=False).start()
        cls.with_standin = client_beside(Path(cls.tmp.name) / "standin", STANDIN)

    @classmethod
    def tearDownClass(cls):
        cls.bare.stop()
        super().tearDownClass()

    def setUp(self):
        self.desktop = self.bare
        self.desktop.rest_pointer()
        self.clients = []
        self.addCleanup(self.desktop.stop_tray)

    def start_signed_in(self, script="wait-stop\n"):
        home = self.new_home()
        home.write_settings(SIGNED_IN)
        (home.root / "engine-script").write_text(script)
        env = dict(self.service.client_env(), SORVANE_FAKE_ENGINE_SCRIPT=str(home.root / "engine-script"))
        client = harness.Client(self.desktop, self.with_standin, home, env)
        self.clients.append(client)
        return client

    def shown_window(self, client):
        # Not the tray icon, which may bear the same name.
        for w in self.desktop.search("--name", WINDOW):
            if self.desktop.window_pid(w) == client.pid and self.desktop.window_type(w) == "NORMAL":
                return w
        return None

    def wait_window(self, client, timeout=10):
        return wait_until(lambda: self.shown_window(client), timeout, what="the client's own window")

    def wait_no_window(self, client, timeout=10):
        wait_until(lambda: self.shown_window(client) is None, timeout, what="the client's own window to go")

    def window_shot(self, window, name):
        """The window's inside, from the screen: a spot in it is a spot in the window."""
        return self.desktop.screenshot(name, box=self.desktop.geometry(window))

    def click_button(self, window, label):
        """Clicks the button of the window whose label is the word label (found by OCR)."""
        picture = self.window_shot(window, f"window-{time.monotonic_ns()}")
        spot = self.desktop.find_word(picture, label)
        if spot is None:
            if not harness.has_ocr():
                self.skipTest("no OCR to find the button")
            raise AssertionError(f"no {label!r} in {picture}")
        x, y, _, _ = self.desktop.geometry(window)
        self.desktop.click(x + spot[0], y + spot[1])
        self.desktop.rest_pointer()

    def wait_window_says(self, window, name, *phrases):
        """A picture of the window once it reads every phrase (where OCR is there to read it)."""
        def says():
            picture = self.window_shot(window, name)
            text = self.desktop.read_text(picture)
            return picture if text is None or all(p.lower() in text.lower() for p in phrases) else None
        return wait_until(says, 10, interval=0.5, what=f"the window to read {phrases}")

    def test_window_shows_state_and_locations_and_connects_by_keyboard(self):
        client = self.start_signed_in("state CONNECTING\nsleep 0.5\nstate CONNECTED\nwait-stop\n")
        window = self.wait_window(client)
        self.assertEqual(client.tray_icon(), None)
        client.wait_log("Using local connection", timeout=20)
        picture = self.wait_window_says(window, f"own-window-{client.pid}", "local connection", "Europe")
        self.assert_picture_says(picture, "SorvaneVPN is Using local connection", "Germany", "Locations", "Europe",
                                 "Preferences", "Help", "Exit")

        # The first row is the recent location: picked by keyboard alone.
        self.desktop.press(window, "Home", "Return")
        client.wait_log("connected via Germany", timeout=30)
        picture = self.wait_window_says(window, f"own-window-connected-{client.pid}", "connected via", "Disconnect")
        self.assert_picture_says(picture, "SorvaneVPN is connected via Germany", "Disconnect")

        self.click_button(window, "Disconnect")
        client.wait_log("Using local connection", timeout=15, after="Selected event id 6000")
        self.assertNotIn(ASSERTION, client.log_text())

    def test_a_tray_that_comes_takes_over_and_its_end_brings_the_window_back(self):
        client = self.start_signed_in()
        with self.desktop.notifications() as notices:
            self.wait_window(client)
            wait_until(lambda: "notification area" in notices(), 10, what="the advice on getting a tray")

        self.desktop.start_tray()
        client.wait_tray_icon(10)
        self.wait_no_window(client)
        client.wait_log("TRAY: the tray shows the icon: the window goes")

        self.desktop.stop_tray()
        window = self.wait_window(client)
        self.assertTrue(client.alive())

        # Closed by the user, it says once how to get it back; a second start and "show" do.
        ctl = Ctl(self.desktop, client.home)
        with self.desktop.notifications() as notices:
            self.desktop.press(window, "Escape")
            self.wait_no_window(client)
            wait_until(lambda: "sorvanevpnctl show" in notices(), 10, what="how to get the window back")
            second = harness.Client(self.desktop, self.with_standin, client.home)
            self.clients.append(second)
            self.assertEqual(second.wait_exit(10), 255, second.describe())
            window = self.wait_window(client)

            self.desktop.x(["xdotool", "windowclose", str(window)])
            self.wait_no_window(client)
            ctl.ok("show")
            self.wait_window(client)
            self.assertEqual(notices().count("sorvanevpnctl show"), 1, notices())
        self.assertTrue(client.alive())
        self.assertNotIn(ASSERTION, client.log_text())

    def test_exit_from_the_window_and_sigterm_end_the_program(self):
        def exit_button(client, window):
            self.click_button(window, "Exit")

        def sigterm(client, window):
            client.send(signal.SIGTERM)

        def sigterm_under_its_menu(client, window):
            # The window's submenu runs a loop of its own: the close waits for it to end.
            self.click_button(window, "Help")
            wait_until(lambda: self.desktop.windows_of(client.pid, "POPUP_MENU"), 5, what="the Help menu")
            client.send(signal.SIGTERM)

        for name, end in (("Exit", exit_button), ("SIGTERM", sigterm), ("SIGTERM under the Help menu",
                                                                          sigterm_under_its_menu)):
            with self.subTest(end=name):
                self.stop_clients()
                client = self.start_signed_in()
                window = self.wait_window(client)
                client.wait_log("Using local connection", timeout=20)
                began = time.monotonic()
                end(client, window)
                self.assertEqual(client.wait_exit(10), 0, client.describe())
                sys.stderr.write(f"\n  {name}: ended {time.monotonic() - began:.2f} s after it was asked\n")
                log = client.log_text()
                self.assert_in_order(log, SHOWN, "MAINGUI: Shutting down.")
                self.assertNotIn(ASSERTION, log)

    def test_a_watcher_without_a_host_shows_nothing_until_a_host_registers(self):
        host = sni.Host(self.desktop, "--no-host")
        self.addCleanup(host.stop)
        client = self.start_signed_in()
        self.wait_window(client)
        client.wait_log("TRAY: the StatusNotifierWatcher has no host")

        host.ask("host")
        kind, _, _ = host.next_event()
        self.assertEqual(kind, "registered")
        client.wait_log("TRAY: showing the StatusNotifierItem")
        self.wait_no_window(client)

        # The panel goes with its watcher: the window is back.
        host.stop()
        self.wait_window(client)
        self.assertNotIn(ASSERTION, client.log_text())
