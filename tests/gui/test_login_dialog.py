"""The login dialog as a user meets it: logged out at start, typing the account, wrong and empty input, a proxy
port that can't be right, and the locations arriving after a good sign-in."""

import time
from pathlib import Path

import harness
from guitest import SignInTest, binary
from harness import wait_until

LOGIN_TITLE = "^SorvaneVPN User Login$"
ERROR_TITLE = "^Connection error$"


class LoginDialogTest(SignInTest):
    def start_logged_out(self, settings=""):
        home = self.new_home()
        if settings:
            home.write_settings(settings)
        client = harness.Client(self.desktop, binary(), home, self.service.client_env())
        self.clients.append(client)
        client.wait_log("Default auto-login failed, raising login dialog.", timeout=20)
        dialog = self.desktop.find_window(LOGIN_TITLE, timeout=10, pid=client.pid)
        return client, dialog

    def fill_in(self, dialog, user, password):
        # The user name field has the focus; what is already there is replaced.
        self.desktop.press(dialog, "ctrl+a")
        self.desktop.type_text(dialog, user)
        self.desktop.press(dialog, "Tab")
        self.desktop.press(dialog, "ctrl+a")
        self.desktop.type_text(dialog, password)

    def test_sign_in_from_the_dialog_brings_the_locations(self):
        client, dialog = self.start_logged_out()
        self.shot("login-dialog", window=dialog)
        self.fill_in(dialog, "  demo@sorvane.example ", "demo-password")
        self.desktop.press(dialog, "Return")
        log = client.wait_log("Using local connection", timeout=20,
                              after="Login attempt with Email / Username demo@sorvane.example")
        wait_until(lambda: not self.desktop.search("--name", LOGIN_TITLE), 10, what="the dialog to close")
        settings = client.home.read_settings()
        self.assertEqual(settings["UserName"], "demo@sorvane.example")
        self.assertEqual(settings["SavePassword"], "Yes")
        self.assertNotIn("demo-password", log)

        menu = client.open_menu()
        x, y, w, h = self.desktop.geometry(menu)
        self.assert_picture_says(self.shot("tray-menu-signed-in", box=(x, y, w, h)), "SorvaneVPN is ready",
                                 "Locations")
        self.desktop.press(None, "Escape")

    def test_wrong_password_keeps_asking(self):
        client, dialog = self.start_logged_out()
        self.fill_in(dialog, "demo@sorvane.example", "not-the-password")
        self.desktop.press(dialog, "Return")
        box = self.desktop.find_window(ERROR_TITLE, timeout=15, pid=client.pid)
        self.assert_picture_says(self.shot("login-refused", window=box), "Invalid email or password")
        self.desktop.press(box, "Return")
        # The dialog comes back for another try, and nothing wrong was kept.
        self.desktop.find_window(LOGIN_TITLE, timeout=15, pid=client.pid)
        self.assertEqual(client.log_text().count("Default auto-login failed"), 1)
        self.assertTrue(client.alive())
        self.assertNotIn("not-the-password", client.log_text())

    def test_bad_input_keeps_the_dialog_open_with_a_message(self):
        cases = (
            # settings, what the user types, the box's caption
            ("", ("", ""), "Login error"),
            ("ProxyEnabled=Yes\nProxyType=SOCKS5\nProxyHost=127.0.0.1\nProxyPort=0\n",
             ("demo@sorvane.example", "demo-password"), "Invalid proxy port"),
            ("ProxyEnabled=Yes\nProxyType=SOCKS5\nProxyHost=127.0.0.1\nProxyPort=12a\n",
             ("demo@sorvane.example", "demo-password"), "Invalid proxy port"),
            ("ProxyEnabled=Yes\nProxyType=SOCKS5\nProxyHost=127.0.0.1\n",
             ("demo@sorvane.example", "demo-password"), "Invalid proxy port"),
        )
        for settings, (user, password), caption in cases:
            with self.subTest(caption=caption, settings=settings):
                self.stop_clients()
                client, dialog = self.start_logged_out(settings)
                self.fill_in(dialog, user, password)
                self.desktop.press(dialog, "Return")
                box = self.desktop.find_window(f"^{caption}$", timeout=10, pid=client.pid)
                self.shot(f"login-{caption.replace(' ', '-').lower()}", window=box)
                self.desktop.press(box, "Return")
                wait_until(lambda: not self.desktop.search("--name", f"^{caption}$"), 10, what="the box to close")
                self.assertTrue(self.desktop.search("--name", LOGIN_TITLE), "the login dialog stays")
                self.assertIn("*OK", client.log_text())
                self.assertNotIn("Login attempt with", client.log_text())


SSO_TITLE = "^SorvaneVPN SSO Login$"
BROWSER = harness.REPO / "tests" / "helpers" / "sso-browser"


class SingleSignOnTest(SignInTest):
    def start_logged_out(self, **env):
        home = self.new_home()
        browser_log = home.root / "browser.log"
        client = harness.Client(self.desktop, binary(), home,
                                dict(self.service.client_env(), BROWSER=str(BROWSER),
                                     SORVANE_SSO_BROWSER_LOG=str(browser_log), **env))
        self.clients.append(client)
        client.wait_log("Default auto-login failed, raising login dialog.", timeout=20)
        dialog = self.desktop.find_window(LOGIN_TITLE, timeout=10, pid=client.pid)
        return client, dialog, browser_log

    def open_sso(self, client, dialog):
        box = self.desktop.geometry(dialog)
        picture = self.shot(f"login-for-sso-{client.pid}", box=box)
        spot = self.desktop.find_text(picture, "SSO")
        if spot is None:
            self.skipTest("no OCR to find the SSO button")
        self.desktop.click(box[0] + spot[0], box[1] + spot[1])
        return self.desktop.find_window(SSO_TITLE, timeout=10, pid=client.pid)

    def test_sign_on_through_the_browser_signs_in(self):
        client, dialog, browser_log = self.start_logged_out(SORVANE_SSO_PASSWORD="demo-password")
        sso = self.open_sso(client, dialog)
        self.shot("sso-dialog", window=sso)
        self.desktop.type_text(sso, "demo@sorvane.example")
        self.desktop.press(sso, "Return")
        log = client.wait_log("Using local connection", timeout=30,
                              after="Login attempt with Email / Username demo@sorvane.example")
        wait_until(lambda: not self.desktop.search("--name", LOGIN_TITLE), 10, what="the login dialog to close")
        settings = client.home.read_settings()
        self.assertEqual(settings["UserName"], "demo@sorvane.example")
        self.assertRegex(settings["UserPassword"], r"^SSO_\S+$")
        self.assertIn("signin 200", browser_log.read_text())
        self.assertNotIn(settings["UserPassword"], log, "the session works as a password and stays out of the log")

    def test_sign_on_errors_keep_the_dialog(self):
        cases = (
            # e-mail, environment, what the box says
            ("nobody@sorvane.example", {}, "Error performing Single Sign-On:Unknown user"),
            ("alice@sorvane.example", {}, "Error performing Single Sign-On:"),
            ("", {}, "Please enter a valid email"),
            ("demo@sorvane.example", {"SORVANEVPN_SSO_URL": "https://127.0.0.1:9"},
             "Network error performing Single Sign-On"),
        )
        for email, env, said in cases:
            with self.subTest(email=email, env=env):
                self.stop_clients()
                client, dialog, _ = self.start_logged_out(**env)
                sso = self.open_sso(client, dialog)
                if email:
                    self.desktop.type_text(sso, email)
                self.desktop.press(sso, "Return")
                box = self.desktop.find_window("^SSO Error$", timeout=15, pid=client.pid)
                self.assert_picture_says(self.shot(f"sso-error-{len(email)}-{len(env)}", window=box), said)
                self.desktop.press(box, "Return")
                wait_until(lambda: not self.desktop.search("--name", "^SSO Error$"), 10, what="the box to close")
                self.assertTrue(self.desktop.search("--name", SSO_TITLE), "the sign-on dialog stays for another try")
                self.assertNotIn("Login attempt with", client.log_text())

    def test_tray_click_brings_the_open_login_dialog_forward(self):
        client, dialog, _ = self.start_logged_out()
        icon = client.tray_icon()
        self.desktop.click(icon["x"] + icon["w"] // 2, icon["y"] + icon["h"] // 2, 3)
        time.sleep(1)
        self.assertEqual(self.desktop.windows_of(client.pid, "POPUP_MENU"), [], "no menu while the dialog is open")
        self.assertIn(dialog, self.desktop.search("--name", LOGIN_TITLE))
