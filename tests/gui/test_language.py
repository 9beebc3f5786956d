"""The client in the user's language: German texts on a German desktop, each language of its catalogs on a desktop
that speaks it, English where no translation or no system locale exists, and never a complaint about the language."""

import harness
from guitest import GuiTest, UP_AND_RUNNING

from languages import GERMAN, LONGEST, ensure_locale, has_locale, language_env, texts, title_regex

# A language without a catalog of ours and, on a test machine, without a system locale either.
UNKNOWN = "sv_SE.UTF-8"
GERMAN_LOGIN_DIALOG = f"^{harness.PRODUCT} – Anmeldung$"
GERMAN_NETWORK_TEST = f"^{harness.PRODUCT}-Netzwerktest$"
# The system locale of each language of po/LINGUAS.
LOCALES = {"de": "de_DE", "es": "es_ES", "fr": "fr_FR", "it": "it_IT", "ja": "ja_JP", "nl": "nl_NL", "pl": "pl_PL",
           "pt_BR": "pt_BR", "ru": "ru_RU", "tr": "tr_TR", "zh_CN": "zh_CN"}


class LanguageTest(GuiTest):
    def test_a_german_desktop_sees_german_texts(self):
        reason = ensure_locale(GERMAN)
        if reason:
            self.skipTest(reason)
        client = self.start(env=language_env(GERMAN))
        client.wait_log(UP_AND_RUNNING, timeout=10)
        self.assertIn("Language de_DE: translation loaded.", client.log_text())

        # The login dialog of a client without an account, then the tray menu.
        dialog = self.desktop.find_window(GERMAN_LOGIN_DIALOG, timeout=10, pid=client.pid)
        self.assert_laid_out(client, GERMAN_LOGIN_DIALOG[1:-1])
        self.assert_picture_says(self.shot("login-dialog-de", window=dialog), "Passwort merken", "Erweitert")
        self.desktop.press(dialog, "Escape")
        harness.wait_until(lambda: not self.desktop.search("--name", GERMAN_LOGIN_DIALOG), 10,
                           what="the login dialog to close")
        menu = client.open_menu()
        x, y, w, h = self.desktop.geometry(menu)
        self.assert_picture_says(self.shot("tray-menu-de", box=(x, y, w, h), margin=6), "Verbinden mit Sorvane",
                                 "Hilfe", "Beenden")
        self.desktop.press(None, "Escape")

        # The network test's dialog, German throughout: its title and the messages built from whole translated
        # sentences. Without a service its first check fails at once and ends the run; the log stays English.
        if harness.has_ocr():
            client.choose_menu("Hilfe", "Netzwerktest")
            dialog = self.desktop.find_window(GERMAN_NETWORK_TEST, timeout=10, pid=client.pid)
            seen = {}

            def says_done():
                seen["text"] = " ".join(self.desktop.read_text(self.shot("network-test-de", window=dialog)).split())
                return "Einer der Tests hat einen Fehler gemeldet" in seen["text"]
            harness.wait_until(says_done, 30, interval=0.5, what="the German network test to end")
            self.assert_laid_out(client, GERMAN_NETWORK_TEST[1:-1])
            for phrase in ("Direkte Verbindung mit http://", "Fehler beim Verbinden mit https://", "ohne Proxy: "):
                self.assertIn(phrase, seen["text"])
            self.desktop.press(dialog, "alt+F4")
            client.wait_log("Network test execution ERROR, log: ", timeout=10)
            harness.wait_until(lambda: not self.desktop.search("--name", GERMAN_NETWORK_TEST), 10,
                               what="the network test to close")
        self.assertTrue(client.alive())

    def test_the_network_test_fits_its_french_texts(self):
        # The longest texts in the window that grows with them: each check's line and the buttons.
        reason = ensure_locale(LONGEST)
        if reason:
            self.skipTest(reason)
        if not harness.has_ocr():
            self.skipTest("the menu's items are found by OCR")
        tr = texts(LONGEST)
        client = self.start(env=language_env(LONGEST))
        login = harness.PRODUCT + tr(" User Login")
        dialog = self.desktop.find_window(title_regex(login), timeout=10, pid=client.pid)
        self.desktop.press(dialog, "Escape")
        harness.wait_until(lambda: not self.desktop.search("--name", title_regex(login)), 10,
                           what="the login dialog to close")
        client.choose_menu(tr("Help"), "seau")
        title = tr("%s Network Test") % harness.PRODUCT
        dialog = self.desktop.find_window(title_regex(title), timeout=10, pid=client.pid)
        self.assert_laid_out(client, title)
        self.shot("network-test-fr", window=dialog)
        self.desktop.press(dialog, "alt+F4")
        harness.wait_until(lambda: not self.desktop.search("--name", title_regex(title)), 10,
                           what="the network test to close")

    def test_each_language_of_the_catalogs_is_spoken(self):
        languages = [line.strip() for line in (harness.REPO / "po" / "LINGUAS").read_text().splitlines()
                     if line.strip() and not line.startswith("#")]
        self.assertEqual(sorted(languages), sorted(LOCALES), "a system locale for each language of po/LINGUAS")
        for language in languages:
            with self.subTest(language=language):
                locale = f"{LOCALES[language]}.UTF-8"
                reason = ensure_locale(locale)
                if reason:
                    self.skipTest(reason)
                client = self.start(env=language_env(locale))
                # The catalog found, and its texts shown: the login dialog's title in the language.
                client.wait_log(f"Language {LOCALES[language]}: translation loaded.", timeout=10)
                title = harness.PRODUCT + texts(locale)(" User Login")
                dialog = self.desktop.find_window(title_regex(title), timeout=10, pid=client.pid)
                self.shot(f"login-dialog-{language}", window=dialog)
                self.assert_laid_out(client, title)
                client.stop()

    def test_a_language_without_translation_or_locale_falls_back_to_english(self):
        if has_locale(UNKNOWN):
            self.skipTest(f"{UNKNOWN} is generated on this machine: the missing-locale path is not met")
        client = self.start(env=language_env(UNKNOWN))
        # Ready as always, with the English login dialog and nothing else: no box about the language.
        client.wait_ready(timeout=10)
        self.assertIn("Language sv_SE.UTF-8 (no system locale): no translation, English texts.", client.log_text())
        self.assert_only_tray_icon(client)
        menu = client.open_menu()
        x, y, w, h = self.desktop.geometry(menu)
        self.assert_picture_says(self.shot("tray-menu-fallback", box=(x, y, w, h), margin=6), "Connect to Sorvane",
                                 "Exit")
        self.desktop.press(None, "Escape")
