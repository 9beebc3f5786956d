"""A sign-in against a server that stalls, loops or swallows packets: the tray stays usable while it waits, the
program ends at once when asked, and the sign-in reports its error once the transfer's limit is reached."""

import json
import signal
import time
from pathlib import Path

from guitest import SignInTest

SIGNED_IN = "UserName=demo@sorvane.example\nUserPassword=demo-password\n"
LOGIN_ATTEMPT = "Login attempt with Email / Username demo@sorvane.example"
CONFIG_REQUEST = "MAINGUI: Requesting config with URL"
ENDED_HELPER = "ended in flight: the program is closing"
# What "at once" means here.
EXIT_LIMIT = 1.0
# Short limits for the cases that wait for them (test-only override of the client).
SHORT_LIMITS = "connect=2,stall=2"


def redirect_loop(delay):
    return {"proxies_list": {"delay": delay, "status": 302, "headers": {"Location": "/api/proxies_list/loop"}}}


# name, faults while the test acts during the wait, faults when it waits for the limit, the API address used
# ("api" or "blackhole"), the log line that says the wait has begun, the sign-in's abandonment once the program
# closes, and what it reports at the limit.
CASES = (
    ("stalled list", {"proxies_list": {"stall": 5}}, {"proxies_list": {"stall": 5}}, "api", LOGIN_ATTEMPT,
     "ignored! The application is not running before testing the proxy data.",
     'Error fetching the location list: "Timeout was reached"'),
    ("stalled archive", {"vpn_config": {"stall": 5}}, {"vpn_config": {"stall": 5}}, "api", CONFIG_REQUEST,
     "ignored! The application is not running before parsing VPN config.",
     "Error connecting to the SorvaneVPN server: Incorrect configuration file."),
    # Each hop is slow, so the six requests of the loop take a while.
    ("redirect loop", redirect_loop(4), redirect_loop(0.1), "api", LOGIN_ATTEMPT,
     "ignored! The application is not running before testing the proxy data.",
     'Error fetching the location list: "Number of redirects hit maximum amount"'),
    ("black hole", {}, {}, "blackhole", LOGIN_ATTEMPT,
     "ignored! The application is not running before testing the proxy data.",
     'Error fetching the location list: "Timeout was reached"'),
)


def transfer_helpers(pid):
    """The client's transfer helpers running now."""
    found = []
    for children in Path(f"/proc/{pid}/task").glob("*/children"):
        try:
            pids = children.read_text().split()
        except OSError:
            continue
        for child in pids:
            try:
                if Path(f"/proc/{child}/comm").read_text().strip() == "sorvanevpn-tran":
                    found.append(int(child))
            except OSError:
                pass
    return found


class StalledSignInTest(SignInTest):
    def set_faults(self, faults):
        state = Path(self.tmp.name) / "service"
        temporary = state / "faults.json.new"
        temporary.write_text(json.dumps(faults))
        temporary.replace(state / "faults.json")

    def client_env(self, address, limits=None):
        env = self.service.client_env()
        env["SORVANEVPN_API_URL"] = self.service.endpoints[address]
        if limits:
            env["SORVANEVPN_TRANSFER_LIMITS"] = limits
        return env

    def test_the_tray_answers_during_the_wait_and_the_program_ends_at_once(self):
        for name, faults, _, address, waiting, abandoned, _ in CASES:
            for ending in ("SIGTERM", "Exit"):
                with self.subTest(case=name, ending=ending):
                    self.stop_clients()
                    self.set_faults(faults)
                    home = self.new_home()
                    home.write_settings(SIGNED_IN)
                    client = self.start(home, self.client_env(address))
                    client.wait_tray_icon()
                    client.wait_log(waiting, timeout=15)
                    time.sleep(0.3)

                    # The sign-in is in flight (its helper runs) and the menu opens and says so.
                    helpers = transfer_helpers(client.pid)
                    self.assertTrue(helpers, f"no transfer in flight\n{client.describe()}")
                    menu = client.open_menu()
                    x, y, w, h = self.desktop.geometry(menu)
                    picture = self.shot(f"signing-in-{name.replace(' ', '-')}-{ending}", box=(x, y, w, h), margin=4)
                    if ending == "SIGTERM":
                        self.desktop.press(None, "Escape")
                        client.send(signal.SIGTERM)
                    else:
                        client.choose_exit(menu)
                    started = time.monotonic()
                    status = client.wait_exit(EXIT_LIMIT + 4)
                    took = time.monotonic() - started
                    self.assertEqual(status, 0, client.describe())
                    self.assertLess(took, EXIT_LIMIT, f"ended after {took:.2f} s\n{client.describe()}")

                    # The helper was ended by the close, and the sign-in gave up as the program closed.
                    self.assertEqual([p for p in helpers if Path(f"/proc/{p}").exists()], [])
                    log = client.log_text()
                    self.assert_in_order(log, waiting, "MAINGUI: Shutting down.", "Preparing shutdown sequence...",
                                         ENDED_HELPER, abandoned)
                    # Nothing half-written: no archive, no unpacking left, the settings whole.
                    self.assertEqual(sorted(p.name for p in home.user_folder.iterdir()
                                            if p.name.startswith(("TalConfig", ".unpack-"))), [])
                    settings = home.read_settings()
                    self.assertLessEqual({"UserName": "demo@sorvane.example", "UserPassword": "demo-password",
                                          "TalDllLogOptions": "0"}.items(), settings.items(), settings)
                    self.assert_picture_says(picture, "Signing in", "Exit")

    def test_the_sign_in_reports_its_error_at_the_limit(self):
        for name, _, faults, address, waiting, _, reported in CASES:
            with self.subTest(case=name):
                self.stop_clients()
                self.set_faults(faults)
                home = self.new_home()
                home.write_settings(SIGNED_IN)
                client = self.start(home, self.client_env(address, SHORT_LIMITS))
                client.wait_log(waiting, timeout=15)
                client.wait_log(reported, timeout=15, after=waiting)
                self.assertTrue(client.alive(), client.describe())

    def test_a_sign_in_from_the_menu_waits_with_the_loop_running(self):
        # Started from the menu, the sign-in runs from the queue of pending events, not from a timer.
        self.set_faults({"proxies_list": {"body": "error|Your account is suspended", "times": 1}})
        home = self.new_home()
        home.write_settings(SIGNED_IN)
        client = self.start(home, self.service.client_env())
        client.wait_ready(timeout=15)
        self.set_faults({"proxies_list": {"stall": 5}})
        client.choose_menu("Connect to Sorvane")
        client.wait_log(LOGIN_ATTEMPT, timeout=10, after="Default auto-login failed, raising login dialog.")
        time.sleep(0.3)
        self.assertTrue(transfer_helpers(client.pid), f"no transfer in flight\n{client.describe()}")
        menu = client.open_menu()
        x, y, w, h = self.desktop.geometry(menu)
        picture = self.shot("signing-in-from-the-menu", box=(x, y, w, h), margin=4)
        client.choose_exit(menu)
        started = time.monotonic()
        # exit(-7): the refused first sign-in was an error shown.
        self.assertEqual(client.wait_exit(EXIT_LIMIT + 4), 256 - 7, client.describe())
        self.assertLess(time.monotonic() - started, EXIT_LIMIT, client.describe())
        self.assert_in_order(client.log_text(), "MAINGUI: Shutting down.", ENDED_HELPER,
                             "ignored! The application is not running before testing the proxy data.")
        self.assert_picture_says(picture, "Signing in", "Exit")
