"""The tray menu: it opens on a click and its "Exit" ends the program cleanly."""

import time

import harness
from guitest import GuiTest, binary
from harness import wait_until

SHUTDOWN_LINES = ("MAINGUI: Close button clicked.", "MAINGUI: Shutting down.", "Preparing shutdown sequence...")


class TrayMenuTest(GuiTest):
    def test_a_click_opens_the_menu(self):
        for button, name in ((3, "right"), (1, "left")):
            with self.subTest(button=name):
                self.stop_clients()
                client = self.start_ready()
                menu = client.open_menu(button)
                x, y, w, h = self.desktop.geometry(menu)
                picture = self.shot(f"tray-menu-{name}-click", box=(x, y, w, h), margin=6)
                if button == 3:
                    self.shot("tray-with-menu", box=(x, 0, harness.SCREEN[0] - x, y + h), margin=8)
                # Logged out: the way to sign in, help and exit.
                self.assert_picture_says(picture, "Connect to Sorvane", "Help", "Exit")
                self.assertNotIn("ctrl", (self.desktop.read_text(picture) or "").lower(), "a stray shortcut")

                self.desktop.press(None, "Escape")
                time.sleep(0.5)
                self.assertEqual(self.desktop.windows_of(client.pid, "POPUP_MENU"), [])
                self.assertTrue(client.alive(), "closing the menu ended the program")

    def test_exit_ends_the_program_cleanly(self):
        home = self.new_home()
        home.write_settings("TrafficAlert=40\nTalDllLogOptions=0\n")
        client = self.start_ready(home)
        self.assertIsNotNone(client.tray_icon())

        status = client.exit_from_menu(timeout=15)

        self.assertEqual(status, 0, client.describe())
        self.assert_in_order(client.log_text(), *SHUTDOWN_LINES)
        self.assertEqual(home.read_settings(), {"TrafficAlert": "40", "TalDllLogOptions": "0"})
        self.assert_mode(home.settings, 0o600)
        # The lock and the socket go with the program.
        self.assertEqual(list(home.instance_folder.iterdir()), [])


class MenuCommandsTest(GuiTest):
    def test_connect_to_sorvane_asks_for_the_account_again(self):
        client = self.start_ready()  # the login dialog of the start was cancelled
        client.choose_menu("Connect to Sorvane")
        self.desktop.find_window(harness.LOGIN_DIALOG, timeout=10, pid=client.pid)
        self.assertIn("Default auto-login failed, raising login dialog.",
                      client.log_text().split("Default auto-login failed, raising login dialog.", 1)[1])

    def test_help_opens_support_in_the_browser_and_shows_about(self):
        home = self.new_home()
        opened = home.root / "opened.txt"
        browser = home.root / "browser"
        browser.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{opened}'\n")
        browser.chmod(0o755)
        client = harness.Client(self.desktop, binary(), home,
                                {"BROWSER": str(browser), "SORVANEVPN_WEB_URL": "https://web.sorvane.example"})
        self.clients.append(client)
        client.wait_ready()

        client.choose_menu("Help", "Feedback / Support")
        wait_until(lambda: opened.exists() and opened.read_text(), 10, what="the browser to be asked")
        self.assertEqual(opened.read_text().splitlines(), ["https://web.sorvane.example/contact-us/"])

        client.choose_menu("Help", "About SorvaneVPN")
        about = self.desktop.find_window("SorvaneVPN", timeout=10, pid=client.pid)
        self.assert_picture_says(self.shot("about", window=about), "SorvaneVPN", "2.9.3.2",
                                 "a global VPN solution from Sorvane")
        self.desktop.press(about, "Escape")
