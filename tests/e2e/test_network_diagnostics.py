"""The network test on the whole chain: the tray's "Network Test" with the reference service, a real VPN server in
its namespace, the real engine and the tunnel service: a full run, the verify page answering "0", a list that does
not parse and a machine without a network."""

import json
import os

import harness
from e2etest import E2ETest
from harness import wait_until

# Only locations whose servers answer, so that the random pick is one of them.
SERVED_ONLY = ('<kestrum key="0" name="Sorvane"><region key="100" name="Europe">'
               '<proxy key="101" flag="DE" location="Germany" host="198.18.1.1" port="1194" available="1"/>'
               '<proxy key="102" flag="FR" location="France" host="198.18.1.2" port="1194" available="1"/>'
               '</region></kestrum>')
TITLE = "^SorvaneVPN Network Test$"


class NetworkTestE2E(E2ETest):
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

    def run_test(self, client, shot="network-test", timeout=90):
        """Opens the network test, waits for the run to end, closes it; the run's log after the result word."""
        if not harness.has_ocr():
            self.skipTest("no OCR to see the end of the run")
        client.choose_menu("Help", "Network Test")
        dialog = self.desktop.find_window(TITLE, timeout=10, pid=client.pid)
        ends = ("all tests finished execution", "one of the tests reported an error", "interrupted by the user")

        def over():
            text = " ".join(self.desktop.read_text(self.shot(shot, box=self.desktop.geometry(dialog))).split())
            return any(end in text.lower() for end in ends)
        wait_until(over, timeout, interval=1, what="the end of the run")
        self.desktop.press(dialog, "Return")  # Close
        log = client.wait_log("Network test execution", timeout=10)
        return log.split("Network test execution", 1)[1]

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
        client.choose_menu("Locations", "Europe", "France")
        client.wait_log("connected via France", timeout=40)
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
        client.choose_menu("Locations", "Europe", "France")
        client.wait_log("connected via France", timeout=40)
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
