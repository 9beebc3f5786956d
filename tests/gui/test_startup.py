"""Start-up: the log, the user's folders, the tray icon and its tooltip."""

import socket

import harness
from guitest import BANNER, LOG_LINE, UP_AND_RUNNING, GuiTest
from harness import wait_until


class StartupTest(GuiTest):
    def test_start_writes_banner_and_reaches_the_login_step(self):
        home = self.new_home()
        # A configuration home that does not exist yet, two levels deep.
        home.config_home = home.config_home / "not" / "yet"
        client = self.start(home)
        log = client.wait_log(harness.SETTLED, timeout=10)

        self.assertRegex(log, BANNER)
        body = BANNER.sub("", log)
        for line in filter(None, body.splitlines()):
            self.assertRegex(line, LOG_LINE)
        self.assert_in_order(body, "waiting for Sorvane login", UP_AND_RUNNING, "Testing dialogs for auto-login timer",
                             "Default auto-login failed, raising login dialog.")
        self.assertNotIn("WARNING: Assert", log)

        self.assert_mode(home.user_folder, 0o700)
        self.assert_mode(home.instance_folder, 0o700)
        self.assertEqual(len(home.sockets()), 1, list(home.instance_folder.iterdir()))
        for entry in home.instance_folder.iterdir():
            self.assertEqual(entry.stat().st_mode & 0o077, 0, f"{entry} is open to others")

        # Nothing shows but the tray icon and the login dialog asking for the account.
        dialog = self.desktop.find_window(harness.LOGIN_DIALOG, pid=client.pid)
        icon = client.wait_tray_icon()
        self.assertEqual(sorted(self.desktop.windows_of(client.pid)), sorted([icon["id"], dialog]))
        self.assertTrue(client.alive())

    def test_previous_log_is_kept_as_old(self):
        home = self.new_home()
        home.make_user_folder()
        home.log.write_text("1797225475 (0000000000000001): the run before\n")
        home.old_log.write_text("1797225400 (0000000000000001): the run before that\n")

        client = self.start(home)
        log = client.wait_log(UP_AND_RUNNING)

        self.assertEqual(home.old_log.read_text(), "1797225475 (0000000000000001): the run before\n")
        self.assertRegex(log, BANNER)
        self.assertNotIn("the run before", log)


class TrayIconTest(GuiTest):
    def test_icon_sits_in_the_tray_as_a_red_shield(self):
        client = self.start_ready()
        icon = client.tray_icon()
        self.assertGreaterEqual(min(icon["w"], icon["h"]), 16, icon)

        self.shot("tray", box=(icon["x"], icon["y"], icon["w"], icon["h"]), margin=40)
        pixels = self.desktop.pixels(self.shot("tray-icon", box=(icon["x"], icon["y"], icon["w"], icon["h"])))
        red = sum(1 for r, g, b in pixels if r > 150 and g < 110 and b < 110)
        self.assertGreater(red / len(pixels), 0.3, "the icon area holds no red shield")
        self.assertGreater(len(set(pixels)), 4, "the icon area is flat")

    def test_tooltip_tells_it_waits_for_login(self):
        client = self.start_ready()
        icon = client.tray_icon()
        self.desktop.hover(icon["x"] + icon["w"] // 2, icon["y"] + icon["h"] // 2)
        tip = wait_until(lambda: (self.desktop.windows_of(client.pid, "TOOLTIP") or [None])[0], 5,
                         what="the tooltip")
        x, y, w, h = self.desktop.geometry(tip)
        picture = self.shot("tray-tooltip", box=(x, y, w, h))
        self.shot("tray-with-tooltip", box=(min(x, icon["x"]), 0, harness.SCREEN[0] - min(x, icon["x"]), y + h),
                  margin=8)
        self.assert_picture_says(picture, "SorvaneVPN is waiting for Sorvane login")


class LoginTimerTest(GuiTest):
    def test_sign_in_is_retried_while_the_service_is_down_then_the_login_is_asked_for(self):
        # A port nobody listens on: every attempt fails without an answer.
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        home = self.new_home()
        home.write_settings("UserName=alice@sorvane.example\nUserPassword=alice+pass&1\n")
        client = self.start(home, env={"SORVANEVPN_API_URL": f"https://127.0.0.1:{port}"})
        log = client.wait_log("Default auto-login failed, raising login dialog.", timeout=60)

        self.assert_in_order(log, UP_AND_RUNNING, *(f"Default auto-login failed, retrying in: {delay}."
                                                    for delay in (2, 3, 4, 5, 6)),
                             "Default auto-login failed, raising login dialog.")
        self.assertEqual(log.count("Testing dialogs for auto-login timer"), 6)
        # Each retry waits its delay: the log's clock (whole seconds) shows at least delay - 1 between them.
        stamps = [int(line.split(" ", 1)[0]) for line in log.splitlines()
                  if "Testing dialogs for auto-login timer" in line]
        for delay, (before, after) in zip((2, 3, 4, 5, 6), zip(stamps, stamps[1:])):
            self.assertGreaterEqual(after - before, delay - 1, stamps)
        self.assertNotIn("alice+pass&1", log)
        self.assertTrue(client.alive())
