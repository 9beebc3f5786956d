"""The login and preferences dialogs as they look: a size that fits a small laptop screen with room around it, and a
picture of each (the login dialog, the four preference pages).

SORVANE_DOC_SCREENSHOTS=1 copies the pictures into docs/screenshots/ (what the README shows):

    SORVANE_DOC_SCREENSHOTS=1 tests/gui/run -k layout
"""

import os
import shutil

import harness
from guitest import SignInTest, binary

PREFS_TITLE = "^SorvaneVPN Preferences$"
SIGNED_IN = "UserName=demo@sorvane.example\nUserPassword=demo-password\n"
# Half the width and most of the height of a 1280x800 screen at most; the test screen is smaller still.
MAX_SIZE = (640, 700)


class DialogLayoutTest(SignInTest):
    def keep(self, picture, name):
        if os.environ.get("SORVANE_DOC_SCREENSHOTS"):
            shutil.copyfile(picture, harness.REPO / "docs" / "screenshots" / f"{name}.png")

    def assert_fits(self, window):
        x, y, w, h = self.desktop.geometry(window)
        self.assertLessEqual(w, MAX_SIZE[0], "width")
        self.assertLessEqual(h, MAX_SIZE[1], "height")
        self.assertGreaterEqual(w, 300, "room for an e-mail address")
        self.assertTrue(0 <= x and x + w <= harness.SCREEN[0] and 0 <= y and y + h <= harness.SCREEN[1],
                        f"on the screen: {(x, y, w, h)}")

    def test_login_dialog_layout(self):
        home = self.new_home()
        client = harness.Client(self.desktop, binary(), home, self.service.client_env())
        self.clients.append(client)
        dialog = self.desktop.find_window(harness.LOGIN_DIALOG, timeout=20, pid=client.pid)
        self.assert_fits(dialog)
        picture = self.shot("layout-login", window=dialog)
        self.assert_picture_says(picture, "Email / Username", "Password", "Remember password", "Advanced")
        self.keep(picture, "login")

    def test_preference_pages_layout(self):
        home = self.new_home()
        home.write_settings(SIGNED_IN + "ProxyEnabled=Yes\nProxyType=SOCKS5\nProxyHost=socks.example\n"
                                        "ProxyPort=1080\n")
        client = harness.Client(self.desktop, binary(), home, self.service.client_env())
        self.clients.append(client)
        client.wait_log("Using local connection", timeout=20)
        client.choose_menu("Preferences")
        dialog = self.desktop.find_window(PREFS_TITLE, timeout=10, pid=client.pid)
        self.assert_fits(dialog)
        pages = (("general", "Recent Locations"), ("network", "Use proxy"), ("login", "Log Out"),
                 ("traffic", "traffic limit"))
        for number, (page, phrase) in enumerate(pages):
            if number:
                self.desktop.press(dialog, "ctrl+Page_Down")
            self.desktop.rest_pointer()
            picture = self.shot(f"layout-preferences-{page}", window=dialog)
            self.assert_picture_says(picture, phrase)
            self.keep(picture, f"preferences-{page}")
        self.desktop.press(dialog, "Escape")
