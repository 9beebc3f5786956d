"""The login and preferences dialogs as they look: a size that fits a small laptop screen with room around it, every
control with a text given the room its text needs (the test build's layout check), in English, in German and in the
language whose texts are longest, and a picture of each (the login dialog, the four preference pages).

SORVANE_DOC_SCREENSHOTS=1 copies the English pictures into docs/screenshots/ (what the README shows):

    SORVANE_DOC_SCREENSHOTS=1 tests/gui/run -k layout
"""

import os
import shutil

import harness
from guitest import SignInTest, binary

from languages import GERMAN, LONGEST, ensure_locale, language_env, texts, title_regex

SIGNED_IN = "UserName=demo@sorvane.example\nUserPassword=demo-password\n"
# Half the width and most of the height of a 1280x800 screen at most; the test screen is smaller still.
MAX_SIZE = (640, 700)
LANGUAGES = (("en", None), ("de", GERMAN), ("fr", LONGEST))
# Words OCR can read in each language (the test's OCR knows English letters only): the login dialog's, then the
# tray menu's item that opens the preferences.
WORDS = {"en": (("Email / Username", "Password", "Remember password", "Advanced"), "Preferences"),
         "de": (("Passwort merken", "Erweitert"), "Einstellungen"),
         "fr": (("Mot de passe",), "rences")}


class DialogLayoutTest(SignInTest):
    def keep(self, picture, name, language):
        if language == "en" and os.environ.get("SORVANE_DOC_SCREENSHOTS"):
            shutil.copyfile(picture, harness.REPO / "docs" / "screenshots" / f"{name}.png")

    def assert_fits(self, window, client):
        x, y, w, h = self.desktop.geometry(window)
        # What sets the size: the layout check names the control reaching furthest.
        layout = "\n".join(line for line in client.log_text().splitlines() if "Layout check: " in line)
        self.assertLessEqual(w, MAX_SIZE[0], f"width\n{layout}")
        self.assertLessEqual(h, MAX_SIZE[1], f"height\n{layout}")
        self.assertGreaterEqual(w, 300, "room for an e-mail address")
        self.assertTrue(0 <= x and x + w <= harness.SCREEN[0] and 0 <= y and y + h <= harness.SCREEN[1],
                        f"on the screen: {(x, y, w, h)}")

    def start_client(self, home, locale):
        env = dict(self.service.client_env())
        if locale:
            reason = ensure_locale(locale)
            if reason:
                self.skipTest(reason)
            env.update(language_env(locale))
        client = harness.Client(self.desktop, binary(), home, env)
        self.clients.append(client)
        return client

    def test_login_dialog_layout(self):
        for language, locale in LANGUAGES:
            with self.subTest(language=language):
                tr = texts(locale or "en")
                title = harness.PRODUCT + tr(" User Login")
                client = self.start_client(self.new_home(), locale)
                dialog = self.desktop.find_window(title_regex(title), timeout=20, pid=client.pid)
                self.assert_laid_out(client, title, 1)
                self.assert_fits(dialog, client)
                picture = self.shot(f"layout-login-{language}", window=dialog)
                self.assert_picture_says(picture, *WORDS[language][0])
                self.keep(picture, "login", language)
                client.stop()

    def test_preference_pages_layout(self):
        for language, locale in LANGUAGES:
            with self.subTest(language=language):
                tr = texts(locale or "en")
                title = harness.PRODUCT + tr(" Preferences")
                home = self.new_home()
                home.write_settings(SIGNED_IN + "ProxyEnabled=Yes\nProxyType=SOCKS5\nProxyHost=socks.example\n"
                                                "ProxyPort=1080\n")
                client = self.start_client(home, locale)
                client.wait_log(f"{harness.PRODUCT} GUI is up and running", timeout=20)
                client.wait_log(tr("Using local connection"), timeout=20)
                client.choose_menu(WORDS[language][1])
                dialog = self.desktop.find_window(title_regex(title), timeout=10, pid=client.pid)
                self.assert_laid_out(client, title, 1)
                self.assert_fits(dialog, client)
                # The notebook is as wide as its widest page: each page is looked at as it comes forward.
                pages = (("general", tr("General")), ("network", tr("Network")), ("login", tr("Login")),
                         ("traffic", tr("Traffic")))
                for number, (page, name) in enumerate(pages):
                    if number:
                        self.desktop.press(dialog, "ctrl+Page_Down")
                        self.assert_laid_out(client, title, number + 1)
                        self.assert_fits(dialog, client)
                    self.desktop.rest_pointer()
                    picture = self.shot(f"layout-preferences-{page}-{language}", window=dialog)
                    if language == "en":
                        phrase = {"general": "Recent Locations", "network": "Use proxy", "login": "Log Out",
                                  "traffic": "traffic limit"}[page]
                        self.assert_picture_says(picture, phrase)
                    self.keep(picture, f"preferences-{page}", language)
                self.desktop.press(dialog, "Escape")
                client.stop()
