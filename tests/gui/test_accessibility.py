"""Every window as a screen reader and a keyboard user meet it: the tree AT-SPI reads of each window (login, single
sign-on, preferences with all its pages, the usage warning, the network test, a message box, the search window)
names every control, a dialog has its default button, and each is opened, used and closed with the keyboard alone;
the tray's menu too. Only these clients run with the accessibility bridge (NO_AT_BRIDGE taken out); the AT-SPI bus
starts on the desktop's session bus when first asked (at-spi2-core)."""

import itertools
import json
import math
import subprocess
import time
from pathlib import Path

import harness
from ctlrun import Ctl
from guitest import SignInTest, binary, client_beside
from harness import wait_until

WALK = harness.REPO / "tests" / "helpers" / "atspi-walk"
STANDIN = harness.REPO / "tests" / "helpers" / "fake-engine"
SIGNED_IN = "UserName=demo@sorvane.example\nUserPassword=demo-password\n"
ACCESSIBLE = {"NO_AT_BRIDGE": None}
# Roles of controls a user acts on: each must say what it is.
CONTROLS = {"push button", "toggle button", "check box", "radio button", "text", "password text", "combo box",
            "spin button", "slider", "page tab", "menu item", "check menu item", "radio menu item", "table",
            "tree table", "list", "list box", "entry"}


ICONS = harness.REPO / "src" / "resources" / "icons"


def gray_pattern(path, size=48):
    """The picture in grey on white, its brightness normalised: two pictures that differ only in colour (hue,
    saturation, or a brighter or darker fill) give the same pattern."""
    out = subprocess.run(["convert", str(path), "-background", "white", "-alpha", "remove", "-colorspace", "Gray",
                          "-resize", f"{size}x{size}!", "-depth", "8", "gray:-"], capture_output=True, check=True).stdout
    values = list(out)
    mean = sum(values) / len(values)
    spread = math.sqrt(sum((v - mean) ** 2 for v in values) / len(values)) or 1
    return [(v - mean) / spread for v in values]


def likeness(a, b):
    return sum(x * y for x, y in zip(a, b)) / len(a)


class AccessibilityTest(SignInTest):
    def test_state_icons_differ_in_shape_not_only_in_colour(self):
        # The tray's states and the network test's rows: each pair apart by its symbol, as a reader who cannot
        # tell the colours sees them. A copy in other colours is as alike as 1.0; the nearest pair today, 0.95.
        for group in (("TALCONNECTED", "TALCONNECTING", "TALDISCONNECTED", "TALNOPROXIES"),
                      ("TASKPENDING", "TASKRUNNING", "TASKDONE", "TASKWARNING", "TASKERROR")):
            patterns = {name: gray_pattern(ICONS / f"{name}.png") for name in group}
            for a, b in itertools.combinations(group, 2):
                with self.subTest(pair=(a, b)):
                    self.assertLess(likeness(patterns[a], patterns[b]), 0.97)
        # The measure itself: the same picture recoloured is told apart from nothing.
        recoloured = Path(self.tmp.name) / "recoloured.png"
        subprocess.run(["convert", str(ICONS / "TALCONNECTED.png"), "-modulate", "80,100,40", str(recoloured)],
                       check=True)
        self.assertGreater(likeness(gray_pattern(ICONS / "TALCONNECTED.png"), gray_pattern(recoloured)), 0.97)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.with_standin = client_beside(Path(cls.tmp.name) / "standin", STANDIN)

    def walk(self, client, title=None, timeout=15):
        """The windows of the client as AT-SPI reads them (those titled title), once the window is on the bus."""
        def look():
            done = subprocess.run([str(WALK), "--pid", str(client.pid)] + (["--window", title] if title else []),
                                  env=self.desktop.env, capture_output=True, text=True, timeout=60)
            if done.returncode != 0:
                return None
            windows = json.loads(done.stdout)["windows"]
            return windows or None
        return wait_until(look, timeout, interval=0.3, what=f"the window {title!r} on the AT-SPI bus")

    def act(self, client, title, name):
        done = subprocess.run([str(WALK), "--pid", str(client.pid), "--window", title, "--do", name],
                              env=self.desktop.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def assert_named(self, windows, default_button=True):
        for window in windows:
            unnamed = [f"{n['role']} at depth {n['depth']}" for n in window["nodes"]
                       if n["role"] in CONTROLS and not n["name"].strip()]
            self.assertEqual(unnamed, [], f"controls without a name in {window['title']!r}")
            self.assertTrue(window["title"], "a window says what it is")
            if default_button:
                buttons = [(n["name"], n["states"]) for n in window["nodes"] if n["role"] == "push button"]
                self.assertTrue(any("is default" in states for _, states in buttons),
                                f"a default button in {window['title']!r}: {buttons}")

    def start_signed_in(self, settings="", script="state CONNECTED\nwait-stop\n"):
        home = self.new_home()
        home.write_settings(SIGNED_IN + settings)
        (home.root / "engine-script").write_text(script)
        env = dict(self.service.client_env(), SORVANE_FAKE_ENGINE_SCRIPT=str(home.root / "engine-script"),
                   **ACCESSIBLE)
        client = harness.Client(self.desktop, self.with_standin, home, env)
        self.clients.append(client)
        ctl = Ctl(self.desktop, home)
        wait_until(lambda: '"state":"disconnected"' in ctl.run("status", "--json").stdout, 20,
                   what="the client to sign in")
        return client, ctl

    def test_login_and_single_sign_on_by_keyboard_and_screen_reader(self):
        home = self.new_home()
        client = harness.Client(self.desktop, binary(), home, dict(self.service.client_env(), **ACCESSIBLE))
        self.clients.append(client)
        dialog = self.desktop.find_window(harness.LOGIN_DIALOG, timeout=20, pid=client.pid)
        windows = self.walk(client, "SorvaneVPN User Login")
        self.assert_named(windows)
        nodes = windows[0]["nodes"]
        # The first field has the focus, and is the user name's.
        focused = [n for n in nodes if "focused" in n["states"]]
        self.assertEqual([(n["role"], n["name"]) for n in focused], [("text", "Email / Username")])
        # A label's mnemonic takes the focus to its field.
        self.desktop.press(dialog, "alt+p")
        wait_until(lambda: [(n["role"], n["name"]) for n in self.walk(client, "SorvaneVPN User Login")[0]["nodes"]
                            if "focused" in n["states"]] == [("password text", "Password")], 10,
                   what="the focus on the password")
        # Single sign-on, opened by its button, closed by Escape.
        self.act(client, "SorvaneVPN User Login", "SSO")
        sso = self.desktop.find_window("^SorvaneVPN SSO Login$", timeout=10, pid=client.pid)
        self.assert_named(self.walk(client, "SorvaneVPN SSO Login"), default_button=False)
        self.desktop.press(sso, "Escape")
        wait_until(lambda: not self.desktop.search("--name", "^SorvaneVPN SSO Login$"), 10, what="SSO to close")
        # Escape cancels the login dialog too.
        self.desktop.press(dialog, "Escape")
        wait_until(lambda: not self.desktop.search("--name", harness.LOGIN_DIALOG), 10, what="the login to close")

    def test_preferences_search_network_test_and_message_box(self):
        client, ctl = self.start_signed_in()
        # The tray's menu from the keyboard: Down to "Locations", Right into it, Return on "Find a location…".
        client.open_menu()
        time.sleep(0.3)
        self.desktop.press(None, "Down", "Down", "Right")
        time.sleep(0.3)
        self.desktop.press(None, "Return")
        finder = self.desktop.find_window("^Find a location$", timeout=10, pid=client.pid)
        self.assert_named(self.walk(client, "Find a location"))
        self.desktop.press(finder, "Escape")
        wait_until(lambda: not self.desktop.search("--name", "^Find a location$"), 10, what="the search to close")

        client.choose_menu("Preferences")
        prefs = self.desktop.find_window("^SorvaneVPN Preferences$", timeout=10, pid=client.pid)
        windows = self.walk(client, "SorvaneVPN Preferences")
        self.assert_named(windows)
        tabs = [n["name"] for n in windows[0]["nodes"] if n["role"] == "page tab"]
        self.assertEqual(len(tabs), 4, tabs)
        self.desktop.press(prefs, "Escape")
        wait_until(lambda: not self.desktop.search("--name", "^SorvaneVPN Preferences$"), 10, what="prefs to close")

        # The network test's window, from the command line; its button starts it, Escape ends it.
        test = subprocess.Popen([*ctl.argv, "network-test"], env=ctl.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            window = self.desktop.find_window("^SorvaneVPN Network Test$", timeout=15, pid=client.pid)
            self.assert_named(self.walk(client, "SorvaneVPN Network Test"))
            # Once it ran to its end its one button says "Close"; Escape is that button.
            wait_until(lambda: any(n["role"] == "push button" and n["name"] == "Close"
                                   for n in self.walk(client, "SorvaneVPN Network Test")[0]["nodes"]), 60,
                       what="the network test to end")
            self.desktop.press(window, "Escape")
            wait_until(lambda: not self.desktop.search("--name", "^SorvaneVPN Network Test$"), 60,
                       what="the network test to close")
        finally:
            test.wait(timeout=60)

        # Connected, the network test first asks in a message box.
        ctl.ok("connect", "Germany", "--wait")
        test = subprocess.Popen([*ctl.argv, "network-test"], env=ctl.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            box = self.desktop.find_window("^VPN connection is currently active$", timeout=15, pid=client.pid)
            # The system's message box: an alert whose name may be its title or empty.
            alerts = wait_until(lambda: [w for w in self.walk(client) if w["role"] == "alert"], 15, interval=0.3,
                                what="the message box on the AT-SPI bus")
            self.assertTrue(any(n["role"] == "label" and "There is an active connection" in n["name"]
                                for n in alerts[0]["nodes"]), "its text is read")
            alerts[0]["title"] = alerts[0]["title"] or "VPN connection is currently active"
            self.assert_named(alerts)
            self.desktop.press(box, "Escape")
        finally:
            test.wait(timeout=60)
        self.assertEqual(ctl.status()["state"], "connected", "Escape is the box's Cancel")

    def test_usage_warning(self):
        client, ctl = self.start_signed_in("TrafficAlert=1\nTrafficAlertAction=Ask\n",
                                           "state CONNECTED\nsleep 1.5\ntraffic 1048577 0\nwait-stop\n")
        ctl.ok("connect", "Germany")
        dialog = self.desktop.find_window("^SorvaneVPN usage warning$", timeout=30, pid=client.pid)
        self.assert_named(self.walk(client, "SorvaneVPN usage warning"))
        self.desktop.press(dialog, "Return")
        wait_until(lambda: not self.desktop.search("--name", "^SorvaneVPN usage warning$"), 10, what="it to close")
        self.assertEqual(ctl.status()["state"], "connected", "Return is its default: go on")
