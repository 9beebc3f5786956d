"""The network test on the whole chain: the tray's "Network Test" with the reference service, its real VPN servers
in their namespace, the real engine, the tunnel service and openvpn.

NetworkTestE2E: a full run, the verify page answering "0", a list that does not parse and a machine without a
network. NetworkTestTroubleE2E: what goes wrong around a run: a proxy that refuses CONNECT, a trial engine that
never reaches CONNECTED (cancelled, refused by the server), no location to try, cancel and close during a task and a
signal during a run; after each, no engine, openvpn or tunnel device is left."""

import json
import os
import signal
import time

import harness
from e2etest import E2ETest
from harness import wait_until

# Only locations whose servers answer, so that the random pick is one of them.
SERVED_ONLY = ('<kestrum key="0" name="Sorvane"><region key="100" name="Europe">'
               '<proxy key="101" flag="DE" location="Germany" host="198.18.1.1" port="1194" available="1"/>'
               '<proxy key="102" flag="FR" location="France" host="198.18.1.2" port="1194" available="1"/>'
               '</region></kestrum>')
# France alone, so that the pick is the location a test stops.
FRANCE_ONLY = ('<kestrum key="0" name="Sorvane"><region key="100" name="Europe">'
               '<proxy key="102" flag="FR" location="France" host="198.18.1.2" port="1194" available="1"/>'
               '</region></kestrum>')
# Both served, but dynamic exits, which the user may pick and the network test may not.
NO_CANDIDATE = SERVED_ONLY.replace('available="1"', 'available="1" dyn_exit="1"')
TITLE = "^SorvaneVPN Network Test$"
ENDS = ("all tests finished execution", "one of the tests reported an error", "interrupted by the user")


class NetworkTestCase(E2ETest):
    def setUp(self):
        super().setUp()
        self.set_faults({"proxies_list": {"body": SERVED_ONLY}})

    def tearDown(self):
        self.set_faults({})
        super().tearDown()

    def set_faults(self, faults):
        if not hasattr(self, "service"):
            return
        tmp = self.service.state / "faults.json.tmp"
        tmp.write_text(json.dumps(faults))
        os.replace(tmp, self.service.state / "faults.json")

    def open_test(self, client):
        if not harness.has_ocr():
            self.skipTest("no OCR to see the end of the run")
        client.choose_menu("Help", "Network Test")
        return self.desktop.find_window(TITLE, timeout=10, pid=client.pid)

    def wait_over(self, dialog, shot="network-test", timeout=90):
        """Waits for the dialog's header to say the run is over; the words it said."""
        seen = {}

        def over():
            seen["text"] = " ".join(self.desktop.read_text(self.shot(shot, box=self.desktop.geometry(dialog)))
                                    .split()).lower()
            return any(end in seen["text"] for end in ENDS)
        wait_until(over, timeout, interval=1, what="the end of the run")
        return seen["text"]

    def close_and_read(self, client, dialog):
        """Closes the finished run; the run's log after the result word."""
        self.desktop.press(dialog, "Return")  # Close
        log = client.wait_log("Network test execution", timeout=10)
        return log.split("Network test execution", 1)[1]

    def run_test(self, client, shot="network-test", timeout=90):
        """Opens the network test, waits for the run to end, closes it; the run's log after the result word."""
        dialog = self.open_test(client)
        self.wait_over(dialog, shot, timeout)
        return self.close_and_read(client, dialog)

    def start_signed_in(self, settings="", **kwargs):
        client = self.start_vpn_client(settings, **kwargs)
        client.wait_log("Using local connection", timeout=30)
        return client


class NetworkTestE2E(NetworkTestCase):
    def test_a_full_run_has_every_row_done(self):
        client = self.start_vpn_client("")
        client.wait_log("Using local connection", timeout=30)
        run = self.run_test(client, shot="network-test-done")
        self.assertTrue(run.startswith(" OK, log: "), run)
        self.assert_in_order(run, "(1) No error connecting to https://", "(2) No user-defined proxy on proxy test",
                             "(3) No error fetching proxy list from Sorvane's server.",
                             "(4) Testing VPN connection to: ", "(4) VPN connection reached status: CONNECTED",
                             "(4) No error connecting to the VPN server", "(5) No error loading the page.",
                             "(6) Correctly disconnected from the VPN", "(7) No error connecting to https://")
        self.assertNotIn("Warning", run)
        self.assertNotIn("demo-password", client.log_text())
        wait_until(lambda: not [p for p in self.service.client_ns_pids() if p != client.pid], 20,
                   what="the trial engine and its openvpn to end")
        self.assertEqual(self.service.verify(), "0", "the tunnel is down again")
        # The user's own connection works after the run: the trial's stop request was withdrawn.
        self.ctl(client).connect("France", timeout=40)
        client.wait_log("connected via France", timeout=5)
        self.assertEqual(self.end_client(client), 0)

    def test_a_verify_page_answering_0_warns_and_the_run_goes_on(self):
        client = self.start_vpn_client("")
        client.wait_log("Using local connection", timeout=30)
        self.set_faults({"proxies_list": {"body": SERVED_ONLY}, "verify": {"body": "0"}})
        run = self.run_test(client)
        self.assertTrue(run.startswith(" OK, log: "), run)
        self.assert_in_order(run, "(5) Warning: The page loaded but reports a different IP than the VPN server.",
                             "(6) Correctly disconnected from the VPN", "(7) No error connecting to https://")
        self.assertEqual(self.end_client(client), 0)

    def test_a_list_that_does_not_parse_is_quoted_and_the_cached_list_comes_back(self):
        client = self.start_vpn_client("")
        client.wait_log("Using local connection", timeout=30)
        self.set_faults({"proxies_list": {"body": "error|Your account is suspended"}})
        run = self.run_test(client)
        self.assertTrue(run.startswith(" ERROR, log: "), run)
        self.assertIn("(3) Error fetching proxy list from Sorvane's server - Proxy list is invalid: "
                      "error|Your account is suspended", run)
        self.assertNotIn("(4)", run)
        # The cached list stands in: its locations are still offered.
        self.set_faults({})
        self.ctl(client).connect("France", timeout=40)
        client.wait_log("connected via France", timeout=5)
        self.assertEqual(self.end_client(client), 0)

    def test_without_a_network_the_first_row_fails_and_nothing_else_runs(self):
        client = self.start_vpn_client("")
        client.wait_log("Using local connection", timeout=30)
        self.service.link_down()
        try:
            run = self.run_test(client)
        finally:
            self.service.link_up()
        self.assertTrue(run.startswith(" ERROR, log: "), run)
        self.assertIn("(1) Error connecting to https://", run)
        self.assertNotIn("(2)", run)
        self.assertEqual(self.end_client(client), 0)


class NetworkTestTroubleE2E(NetworkTestCase):
    """Runs that go wrong or are cut short. Whatever the way out, the trial engine, its openvpn and the tunnel
    device are gone afterwards and the program ends cleanly."""

    def requests_since(self, since, endpoint):
        path = self.service.state / "requests.log"
        lines = path.read_text().splitlines() if path.exists() else []
        return [r for r in map(json.loads, lines) if r["endpoint"] == endpoint and r["ts"] >= since]

    def trial_openvpn_running(self):
        """openvpn runs in the client namespace (started by the tunnel service for the trial engine)."""
        found = []
        for pid in self.service.client_ns_pids():
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().strip() == "openvpn":
                        found.append(pid)
            except OSError:
                pass
        return found

    def tunnel_devices(self):
        return self.service.in_client_ns(["ip", "-o", "link", "show", "type", "tun"], check=True).stdout.strip()

    def assert_trial_gone(self, client):
        self.set_faults({})  # the verify page answers again
        wait_until(lambda: not [p for p in self.service.client_ns_pids() if p != client.pid], 20,
                   what="the trial engine and its openvpn to end")
        self.assertEqual(self.tunnel_devices(), "")
        self.assertEqual(self.service.verify(), "0", "no tunnel is left up")

    def test_a_proxy_that_refuses_connect_gets_the_connect_advice(self):
        proxy = self.service.vpn.get("http_proxy")
        if not proxy:
            self.skipTest("the test bed runs no HTTP proxy (tinyproxy is not installed)")
        client = self.start_signed_in(f"ProxyEnabled=Yes\nProxyType=HTTP\nProxyHost={proxy['host']}\n"
                                      f"ProxyPort={proxy['port']}\n")
        since = time.time()
        run = self.run_test(client, shot="network-test-connect-refused")
        self.assertTrue(run.startswith(" ERROR, log: "), run)
        self.assert_in_order(run, "(1) No error connecting to https://",
                             "(2) Error connecting to https://",
                             "(3) No error connecting to Sorvane via HTTP using the user-defined proxy.",
                             "Error connecting to Sorvane via HTTPS using the user-defined proxy: ",
                             "It appears the proxy CONNECT method which is required for SorvaneVPN to function is "
                             "disallowed")
        self.assertNotIn("(4)", run)
        # The plain request went through the proxy (it arrives from the proxy's address); the secure ones were
        # refused there.
        self.assertIn(proxy["host"], [r["client"] for r in self.requests_since(since, "text")])
        with open(proxy["log"]) as f:
            self.assertIn("Refused CONNECT method on port", f.read())
        self.assertEqual(self.end_client(client), 0)

    def test_no_location_to_try_fails_the_trial_row_and_the_next_connection_still_works(self):
        client = self.start_signed_in()
        # One connection of the user's own before the run, as a user who has used the program would have.
        ctl = self.ctl(client)
        ctl.connect("France", timeout=40)
        ctl.disconnect()
        client.wait_log("Using local connection", timeout=20, after="Selected event id 6000")
        self.set_faults({"proxies_list": {"body": NO_CANDIDATE}})
        run = self.run_test(client, shot="network-test-no-location")
        self.assertTrue(run.startswith(" ERROR, log: "), run)
        self.assert_in_order(run, "(3) No error fetching proxy list from Sorvane's server.",
                             "(4) Could not find one enabled VPN server in 20 retries.")
        self.assertNotIn("(5)", run)
        self.assertNotIn("Testing VPN connection to:", run)
        # The user may still pick such a location; the run's stop request does not end that engine at once.
        ctl.connect("France", timeout=40)
        log = client.wait_log("connected via France", timeout=5, after="Network test execution")
        after_run = log.split("Network test execution", 1)[1]
        self.assertEqual(after_run.count("Executing: \""), 1, after_run)
        self.assertNotIn("terminated with result", after_run)
        self.assertEqual(self.service.verify(), "1")
        self.assertEqual(self.end_client(client), 0)

    def test_a_trial_engine_the_server_refuses_fails_its_row(self):
        # The VPN servers take another password from this account than the API: the engine ends on its own.
        client = self.start_signed_in(account=("carol@sorvane.example", "carol-login"))
        run = self.run_test(client, shot="network-test-refused", timeout=120)
        self.assertTrue(run.startswith(" ERROR, log: "), run)
        self.assert_in_order(run, "(4) Testing VPN connection to: ",
                             '(4) Error connecting to VPN server - process returned ')
        self.assertRegex(run, r'process returned [1-9]\d*, last status was "[A-Z_]+"')
        self.assertNotIn("reached status: CONNECTED", run)
        self.assertNotIn("(5)", run)
        self.assert_trial_gone(client)
        self.assertEqual(self.end_client(client), 0)

    def start_trial_to_a_stopped_server(self):
        """A client whose network test tries France while France's server is stopped: the real engine keeps
        trying. Returns the client and the dialog once the trial's openvpn runs."""
        self.set_faults({"proxies_list": {"body": FRANCE_ONLY}})
        self.service.stop_server("102")
        self.addCleanup(self.service.start_server, "102")
        client = self.start_signed_in()
        dialog = self.open_test(client)
        wait_until(self.trial_openvpn_running, 40, what="the trial engine's openvpn")
        return client, dialog

    def test_cancel_while_the_trial_engine_tries_a_stopped_server(self):
        client, dialog = self.start_trial_to_a_stopped_server()
        self.desktop.press(dialog, "Return")  # Cancel
        self.assertIn("interrupted by the user", self.wait_over(dialog, "network-test-cancel-trial", timeout=20))
        run = self.close_and_read(client, dialog)
        self.assertTrue(run.startswith(" OK, log: "), run)
        self.assert_in_order(run, "(4) Testing VPN connection to: France",
                             "(4) The connection to the VPN server was cancelled by the user")
        self.assertNotIn("CONNECTED", run)
        self.assertNotIn("(5)", run)
        self.assert_trial_gone(client)
        self.assertIn("Testing VPN - ignore exit.", client.log_text())
        self.assertIn("SIGTERM", self.engine_log(client).strip().splitlines()[-1])
        self.assertEqual(self.end_client(client), 0)

    def test_closing_the_window_while_the_trial_engine_tries_ends_the_dialog_and_the_engine(self):
        client, dialog = self.start_trial_to_a_stopped_server()
        self.desktop.press(dialog, "alt+F4")  # as the window manager's close button
        run = client.wait_log("Network test execution", timeout=15).split("Network test execution", 1)[1]
        wait_until(lambda: not self.desktop.search("--name", TITLE), 10, what="the dialog to close")
        self.assertTrue(run.startswith(" OK, log: "), run)
        self.assertIn("(4) The connection to the VPN server was cancelled by the user", run)
        self.assert_trial_gone(client)
        self.assertEqual(self.end_client(client), 0)

    def wait_page_load(self, client, since):
        """Opens the test with the verify page failing, and waits until the page load through the tunnel runs."""
        self.set_faults({"proxies_list": {"body": SERVED_ONLY}, "verify": {"close": True}})
        dialog = self.open_test(client)
        wait_until(lambda: self.requests_since(since, "verify"), 60, interval=0.2,
                   what="the page load through the tunnel")
        return dialog

    def test_cancel_during_the_page_load_through_the_tunnel_takes_the_tunnel_down(self):
        client = self.start_signed_in()
        dialog = self.wait_page_load(client, time.time())
        self.desktop.press(dialog, "Return")  # Cancel
        self.assertIn("interrupted by the user", self.wait_over(dialog, "network-test-cancel-load", timeout=20))
        run = self.close_and_read(client, dialog)
        self.assertTrue(run.startswith(" OK, log: "), run)
        self.assert_in_order(run, "(4) No error connecting to the VPN server",
                             "(5) The operation was cancelled by the user")
        self.assertNotIn("(6)", run)
        self.assert_trial_gone(client)
        self.assertEqual(self.end_client(client), 0)

    def test_a_signal_during_a_run_ends_the_program_cleanly_with_no_engine_left(self):
        client = self.start_signed_in()
        self.wait_page_load(client, time.time())
        client.send(signal.SIGTERM)
        self.assertEqual(client.wait_exit(30), 0)
        self.assertIn("Preparing shutdown sequence...", client.log_text())
        wait_until(lambda: not self.service.client_ns_pids(), 20, what="the trial engine and its openvpn to end")
        self.assertEqual(self.tunnel_devices(), "")
        self.assertIn("SIGTERM", self.engine_log(client).strip().splitlines()[-1])
