"""Ending the program: by signal, after a debug session, and starting again after a hard kill."""

import json
import signal
import zipfile
from pathlib import Path

import harness

from guitest import UP_AND_RUNNING, GuiTest, SignInTest, binary

DECLINED = "The user declined to provide information about the debug session."
# exit(-4) as the parent sees it.
DEBUG_SESSION_STATUS = 252
# Up to five seconds' wait for an engine (none runs here), and room for a slow machine.
EXIT_TIMEOUT = 12
LOGIN_TITLE = "^SorvaneVPN User Login$"


class SignalTest(GuiTest):
    def test_signal_ends_the_program_cleanly_with_settings_flushed(self):
        cases = (
            # signal, sent twice, tray menu opened by (mouse button)
            (signal.SIGTERM, False, None),
            (signal.SIGINT, False, None),
            (signal.SIGHUP, False, None),
            # An impatient second Ctrl-C during the wait for the engine.
            (signal.SIGINT, True, None),
            # A session ending while the user has the menu open: the two
            # buttons reach the menu by different paths.
            (signal.SIGTERM, False, 3),
            (signal.SIGTERM, True, 3),
            (signal.SIGHUP, False, 1),
        )
        for sig, twice, menu_button in cases:
            with self.subTest(signal=sig.name, twice=twice, menu_button=menu_button):
                self.stop_clients()
                home = self.new_home()
                home.write_settings("ProxyHost=proxy.example\nTrafficAlert=40\n")
                client = self.start_ready(home)
                if menu_button:
                    client.open_menu(menu_button)

                client.send(sig)
                if twice:
                    client.wait_log("Preparing shutdown sequence...", timeout=5)
                    client.send(sig)

                self.assertEqual(client.wait_exit(EXIT_TIMEOUT), 0, client.describe())
                self.assert_in_order(client.log_text(), f"{sig.name}: closing down.", "MAINGUI: Close button clicked.",
                                     "MAINGUI: Shutting down.", "Preparing shutdown sequence...")
                self.assertEqual(home.read_settings(),
                                 {"ProxyHost": "proxy.example", "TrafficAlert": "40", "TalDllLogOptions": "0"})
                self.assert_mode(home.settings, 0o600)


class DebugSessionTest(GuiTest):
    def test_debug_session_asks_for_a_description_at_exit(self):
        cases = (
            # how it is ended, what the user types, what the log keeps
            ("menu", "", DECLINED),
            ("SIGTERM", "tunnel dropped at 10:02", "tunnel dropped at 10:02"),
        )
        for how, answer, logged in cases:
            with self.subTest(ended_by=how, answer=answer):
                self.stop_clients()
                home = self.new_home()
                home.write_settings("TrafficAlert=40\nTalDllLogOptions=3\n")
                client = self.start_ready(home)

                if how == "menu":
                    client.choose_exit(client.open_menu())
                else:
                    client.send(signal.SIGTERM)
                dialog = self.desktop.find_window("^Debug information$", timeout=10, pid=client.pid)
                if not answer:
                    picture = self.shot("debug-information", window=dialog)
                    self.assert_picture_says(picture, "Please write a short description")
                else:
                    self.desktop.type_text(dialog, answer)
                self.desktop.press(dialog, "Return")

                self.assertEqual(client.wait_exit(EXIT_TIMEOUT), DEBUG_SESSION_STATUS, client.describe())
                self.assertIn(f'MAINGUI: On debug session close, provided "{logged}"', client.log_text())
                self.assertEqual(home.read_settings(), {"TrafficAlert": "40", "TalDllLogOptions": "0"})


class HardKillTest(GuiTest):
    def test_start_after_kill_9_works_normally(self):
        home = self.new_home()
        first = self.start_ready(home)
        first.send(signal.SIGKILL)
        first.wait_exit(5)
        killed_log = first.log_text()
        leftovers = sorted(p.name for p in home.instance_folder.iterdir())
        self.assertEqual(len(home.sockets()), 1, f"expected a stale socket, found {leftovers}")

        again = self.start(home)
        again.wait_ready(timeout=10)
        self.assert_no_window("^SorvaneVPN is already running$")
        self.assertEqual(home.old_log.read_text(), killed_log)

        # The new instance owns the lock and answers on the socket.
        third = self.start(home)
        self.assertEqual(third.wait_exit(10), 255, third.describe())
        again.wait_log("Another start asked this instance to come forward.", timeout=5)
        self.assertIn(UP_AND_RUNNING, again.log_text())


class SignalWithDialogTest(GuiTest):
    def test_signal_while_the_login_dialog_opens_or_is_open(self):
        for when in ("while it opens", "while it is open", "while sign-on asks for the e-mail"):
            with self.subTest(when=when):
                self.stop_clients()
                client = self.start(self.new_home())
                client.wait_log(harness.SETTLED, timeout=10)
                if when != "while it opens":
                    dialog = self.desktop.find_window(harness.LOGIN_DIALOG, pid=client.pid)
                    if when.startswith("while sign-on"):
                        box = self.desktop.geometry(dialog)
                        spot = self.desktop.find_text(self.shot("login-before-signal", box=box), "SSO")
                        if spot is None:
                            self.skipTest("no OCR to find the SSO button")
                        self.desktop.click(box[0] + spot[0], box[1] + spot[1])
                        self.desktop.find_window("^SorvaneVPN SSO Login$", pid=client.pid)
                client.send(signal.SIGTERM)
                self.assertEqual(client.wait_exit(EXIT_TIMEOUT), 0, client.describe())
                self.assert_in_order(client.log_text(), "SIGTERM: closing down.", "MAINGUI: Close button clicked.",
                                     "Preparing shutdown sequence...")


class SignalWithMessageBoxTest(SignInTest):
    """A signal while a message box of a sign-in is open: the box is the toolkit's own dialog, no wxDialog, and its
    loop must be ended before the program can close."""

    def set_faults(self, faults):
        state = Path(self.tmp.name) / "service"
        temporary = state / "faults.json.new"
        temporary.write_text(json.dumps(faults))
        temporary.replace(state / "faults.json")

    def test_signal_while_a_box_of_the_sign_in_is_open(self):
        state = Path(self.tmp.name) / "service"
        with zipfile.ZipFile(state / "escaping.zip", "w") as archive:
            archive.writestr("../outside.txt", "x")
        cases = (
            ("a configuration error", {"vpn_config": {"body_file": "escaping.zip"}}, "^Configuration error$"),
            ("an error fetching the list", {"proxies_list": {"close": True}}, "^Connection error$"),
        )
        for name, faults, title in cases:
            with self.subTest(box=name):
                self.stop_clients()
                self.set_faults({})
                home = self.new_home()
                client = harness.Client(self.desktop, binary(), home, self.service.client_env())
                self.clients.append(client)
                client.wait_log("Default auto-login failed, raising login dialog.", timeout=20)
                dialog = self.desktop.find_window(LOGIN_TITLE, timeout=10, pid=client.pid)
                self.set_faults(faults)
                self.desktop.press(dialog, "ctrl+a")
                self.desktop.type_text(dialog, "demo@sorvane.example")
                self.desktop.press(dialog, "Tab")
                self.desktop.type_text(dialog, "demo-password")
                self.desktop.press(dialog, "Return")
                self.desktop.find_window(title, timeout=15, pid=client.pid)
                client.send(signal.SIGTERM)
                # An error box marks the run as failed: exit(-7).
                self.assertEqual(client.wait_exit(EXIT_TIMEOUT), 256 - 7, client.describe())
                self.assert_in_order(client.log_text(), "*CANCEL", "SIGTERM: closing down.",
                                     "MAINGUI: Close button clicked.", "Preparing shutdown sequence...")
        self.set_faults({})
