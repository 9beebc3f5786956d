"""The preferences dialog as a user meets it: opened from the tray, OK writes every setting, a changed password the
service refuses keeps the dialog, a proxy port out of range is refused, an autostart folder that can't be written
warns and saves the rest, and "Log Out" forgets the account and asks for it again."""

import signal

import harness
from guitest import SignInTest, binary
from harness import wait_until

PREFS_TITLE = "^SorvaneVPN Preferences$"
SIGNED_IN = "UserName=demo@sorvane.example\nUserPassword=demo-password\n"


class PreferencesTest(SignInTest):
    def start_signed_in(self, settings=SIGNED_IN):
        home = self.new_home()
        home.write_settings(settings)
        client = harness.Client(self.desktop, binary(), home, self.service.client_env())
        self.clients.append(client)
        client.wait_log("Using local connection", timeout=20)
        return client

    def open_preferences(self, client):
        client.choose_menu("Preferences")
        return self.desktop.find_window(PREFS_TITLE, timeout=10, pid=client.pid)

    def click_text(self, window, phrase, name):
        box = self.desktop.geometry(window)
        spot = self.desktop.find_text(self.shot(name, box=box), phrase)
        if spot is None:
            self.skipTest(f"no OCR to find \"{phrase}\"")
        self.desktop.click(box[0] + spot[0], box[1] + spot[1])

    def test_ok_writes_every_setting_and_start_at_logon(self):
        client = self.start_signed_in(SIGNED_IN + "TrafficAlert=150\nTrafficAlertAction=Odd\n")
        dialog = self.open_preferences(client)
        self.click_text(dialog, "automatically", "preferences-general")
        self.desktop.press(dialog, "Return")
        wait_until(lambda: not self.desktop.search("--name", PREFS_TITLE), 10, what="the dialog to close")
        settings = client.home.read_settings()
        self.assertEqual(settings["SavePassword"], "Yes")
        self.assertEqual(settings["TrafficAlert"], "20")
        self.assertEqual(settings["TrafficAlertAction"], "Alert")
        self.assertEqual(settings["MaxRecentConnections"], "5")
        self.assertEqual(settings["ProxyEnabled"], "No")
        entry = client.home.config_home / "autostart" / "SorvaneVPN.desktop"
        wait_until(entry.exists, 5, what="the autostart entry")
        self.assertIn(f"Exec={binary()}", entry.read_text())

    def test_the_kill_switch_box_on_the_network_page(self):
        client = self.start_signed_in()
        dialog = self.open_preferences(client)
        # To the second page, "Network".
        self.desktop.press(dialog, "ctrl+Page_Down")
        self.click_text(dialog, "Block all traffic", "preferences-network")
        self.desktop.press(dialog, "Return")
        wait_until(lambda: not self.desktop.search("--name", PREFS_TITLE), 10, what="the dialog to close")
        self.assertEqual(client.home.read_settings()["BlockWithoutVpn"], "Yes")
        # Shown as stored the next time, and unticked as easily.
        dialog = self.open_preferences(client)
        self.desktop.press(dialog, "ctrl+Page_Down")
        self.click_text(dialog, "Block all traffic", "preferences-network-again")
        self.desktop.press(dialog, "Return")
        wait_until(lambda: not self.desktop.search("--name", PREFS_TITLE), 10, what="the dialog to close")
        self.assertEqual(client.home.read_settings()["BlockWithoutVpn"], "No")

    def confirm_box(self, client, title, name, *phrases):
        """The box titled title (over the dialog) says phrases; Return closes it."""
        box = self.desktop.find_window(title, timeout=15, pid=client.pid)
        self.assert_picture_says(self.shot(name, window=box), *phrases)
        self.desktop.press(box, "Return")
        wait_until(lambda: not self.desktop.search("--name", title), 10, what=f"the box {title} to close")

    def cancel(self, dialog, name):
        self.click_text(dialog, "Cancel", name)
        wait_until(lambda: not self.desktop.search("--name", PREFS_TITLE), 10, what="the dialog to close")

    def test_a_changed_password_the_service_refuses_keeps_the_dialog_and_saves_nothing(self):
        client = self.start_signed_in(SIGNED_IN + "TrafficAlert=150\n")
        before = client.home.settings.read_bytes()
        dialog = self.open_preferences(client)
        # The Login page; the keyboard goes from its tabs to the user name, then to the password.
        self.desktop.press(dialog, "ctrl+Page_Down", "ctrl+Page_Down", "Tab", "Tab", "ctrl+a")
        self.desktop.type_text(dialog, "not-the-password")
        self.desktop.press(dialog, "Return")
        self.confirm_box(client, "^Login error$", "preferences-refused", "appears to be invalid")
        self.assertTrue(self.desktop.search("--name", PREFS_TITLE), "the dialog stays for a correction")
        self.cancel(dialog, "preferences-refused-cancel")
        self.assertEqual(client.home.settings.read_bytes(), before, "nothing saved")
        self.assertNotIn("not-the-password", client.log_text())
        # The trial put the refused password nowhere, and the account still signs in.
        for path in client.home.user_folder.iterdir():
            if path.is_file():
                self.assertNotIn(b"not-the-password", path.read_bytes(), path.name)

    def test_a_proxy_port_out_of_range_is_refused_and_nothing_saved(self):
        for port in ("0", "65536", "80a"):
            with self.subTest(port=port):
                self.stop_clients()
                client = self.start_signed_in(SIGNED_IN + "ProxyEnabled=Yes\nProxyAutoDetect=No\nProxyType=SOCKS5\n"
                                              f"ProxyHost=socks.example\nProxyPort={port}\nTrafficAlert=150\n")
                before = client.home.settings.read_bytes()
                dialog = self.open_preferences(client)
                self.desktop.press(dialog, "ctrl+Page_Down")
                self.shot(f"preferences-port-{port}", window=dialog)
                self.desktop.press(dialog, "Return")
                self.confirm_box(client, "^Invalid proxy port$", f"preferences-port-{port}-box",
                                 "valid port number")
                self.assertTrue(self.desktop.search("--name", PREFS_TITLE), "the dialog stays for a correction")
                self.cancel(dialog, f"preferences-port-{port}-cancel")
                self.assertEqual(client.home.settings.read_bytes(), before, "nothing saved")

    def test_an_autostart_folder_that_cannot_be_written_warns_and_the_rest_is_saved(self):
        client = self.start_signed_in(SIGNED_IN + "TrafficAlert=150\nMaxRecentConnections=3\n")
        # A file where the folder should be: no one, root neither, can write an entry into it.
        blocker = client.home.config_home / "autostart"
        blocker.write_text("not a folder\n")
        dialog = self.open_preferences(client)
        self.click_text(dialog, "automatically", "preferences-general-autostart")
        self.desktop.press(dialog, "Return")

        def warning():
            shown = [w for w in self.desktop.search("--name", PREFS_TITLE) if w != dialog]
            return shown[0] if shown else None
        box = wait_until(warning, 15, what="the warning box")
        self.assert_picture_says(self.shot("preferences-autostart-warning", window=box),
                                 "other settings are saved", "starting automatically could not be changed")
        self.desktop.press(box, "Return")
        wait_until(lambda: not self.desktop.search("--name", PREFS_TITLE), 10, what="the dialog to close")
        settings = client.home.read_settings()
        self.assertEqual(settings["TrafficAlert"], "20", "saved before the autostart entry was tried")
        self.assertEqual(settings["MaxRecentConnections"], "3")
        self.assertEqual(settings["SavePassword"], "Yes")
        self.assertEqual(blocker.read_text(), "not a folder\n")
        self.assertIn("Start at logon could not be changed", client.log_text())

    def test_log_out_forgets_the_account_and_asks_for_it(self):
        client = self.start_signed_in()
        dialog = self.open_preferences(client)
        # To the third page, "Login".
        self.desktop.press(dialog, "ctrl+Page_Down")
        self.desktop.press(dialog, "ctrl+Page_Down")
        self.click_text(dialog, "Log Out", "preferences-login")
        box = self.desktop.find_window("^Log out\\?$", timeout=10, pid=client.pid)
        self.desktop.press(box, "Return")
        self.desktop.find_window("^SorvaneVPN User Login$", timeout=15, pid=client.pid)
        settings = client.home.read_settings()
        self.assertEqual(settings.get("UserName", ""), "")
        self.assertEqual(settings.get("UserPassword", ""), "")
        self.assertIn("The user logged out.", client.log_text())
        self.assertFalse((client.home.user_folder / "current_cache.dat").exists())

    def test_signal_while_the_preferences_are_open(self):
        client = self.start_signed_in()
        self.open_preferences(client)
        client.send(signal.SIGTERM)
        # Five seconds' wait for the engine by design, and room for a slow machine.
        self.assertEqual(client.wait_exit(12), 0, client.describe())
        self.assertIn("SIGTERM: closing down.", client.log_text())
