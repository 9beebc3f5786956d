"""A real tunnel from the client's own choices: sign-in, restore, traffic, the traffic limit, failures and retries."""

import os
import re

from e2etest import E2ETest
from harness import wait_until

CONNECT_TIMEOUT = 40


class ConnectionTest(E2ETest):
    def test_restored_location_gives_a_working_tunnel(self):
        self.assertEqual(self.service.verify(), "0", "without a tunnel the test server sees the plain address")
        client = self.start_vpn_client("AutoRestoreProxy=Yes\nRecentConnectionsKey=101|102\n")
        log = client.wait_log("connected via Germany", timeout=CONNECT_TIMEOUT)
        self.assert_in_order(log, "Login attempt with Email / Username demo@sorvane.example", "Success", "Executing: \"", "--remote 198.18.1.1 --port 1194",
                             "connecting to Germany (10%)", "connected via Germany")
        self.assertIn("STATE,CONNECTED", self.status_file(client))
        self.assertFalse((client.home.user_folder / "status_log.dat").exists(),
                         "the credentials file is gone once the engine reports")
        # Only the tunnel service and its openvpn run as root; the client and the engine are the user's.
        owners = {}
        for pid in self.service.client_ns_pids():
            try:
                owners[os.path.basename(os.readlink(f"/proc/{pid}/exe"))] = os.stat(f"/proc/{pid}").st_uid
            except FileNotFoundError:
                pass
        self.assertEqual(owners.get("SorvaneVPN"), self.service.user[0], owners)
        self.assertEqual(owners.get("sorvanevpn"), self.service.user[0], owners)
        self.assertNotIn("demo-password", log)

        self.assertEqual(self.service.verify(), "1", "the request went through the tunnel")

        def counted():
            m = re.search(r"^TUN/TAP read bytes,(\d+)", self.status_file(client), re.M)
            return m and int(m.group(1)) > 0
        wait_until(counted, 6, what="traffic in the status file")
        self.assertEqual(client.home.read_settings()["RecentConnectionsKey"], "101|102")

        self.assertEqual(self.end_client(client), 0)
        self.assertIn("SIGTERM", self.engine_log(client).strip().splitlines()[-1])

    def test_client_killed_while_connected_leaves_no_tunnel_behind(self):
        client = self.start_vpn_client("AutoRestoreProxy=Yes\nRecentConnectionsKey=101\n")
        client.wait_log("connected via Germany", timeout=CONNECT_TIMEOUT)
        client.stop()  # SIGKILL: no shutdown of its own
        wait_until(lambda: not self.service.client_ns_pids(), 20, what="the engine and openvpn to end")
        self.assertIn("SIGTERM", self.engine_log(client).strip().splitlines()[-1])
        self.assertEqual(self.service.verify(), "0")

    def test_traffic_limit_with_disconnect_ends_the_tunnel(self):
        client = self.start_vpn_client("AutoRestoreProxy=Yes\nRecentConnectionsKey=104\nTrafficAlert=1\n"
                                       "TrafficAlertAction=Disconnect\n")
        client.wait_log("connected via Bosnia & Herzegovina", timeout=CONNECT_TIMEOUT)
        # About 1.5 MB through the tunnel, in both directions.
        ping = self.service.in_client_ns(["ping", "-q", "-c", "25", "-i", "0.05", "-s", "30000",
                                          self.service.vpn["service_address"]], timeout=60)
        self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)
        log = client.wait_log("Using local connection", timeout=20, after="connected via Bosnia")
        self.assert_in_order(log, "connected via Bosnia & Herzegovina", "shutting down the previous VPN connection",
                             "Using local connection")
        self.assertNotIn("Executing", log.split("shutting down the previous VPN connection", 1)[1],
                         "a disconnect for the limit does not reconnect")
        self.assertIn("SIGTERM", self.engine_log(client).strip().splitlines()[-1])
        self.assertEqual(self.service.verify(), "0")
        self.assertEqual(self.end_client(client), 0)

    def test_server_that_is_down_gets_three_attempts_then_the_list_is_fetched_again(self):
        self.service.stop_server("102")
        try:
            client = self.start_vpn_client("AutoRestoreProxy=Yes\nRecentConnectionsKey=102\n")
            log = client.wait_log("Resetting retries.", timeout=240, after="Refetching list due to retries failure.")
        finally:
            self.service.start_server("102")
        launches = [line for line in log.splitlines() if "Executing: \"" in line]
        self.assertEqual(len(launches), 3, launches)
        self.assertFalse(launches[1].rstrip('"').endswith("--verb 5"))
        self.assertTrue(launches[2].rstrip('"').endswith("--verb 5"), launches[2])
        for launch in launches:
            self.assertIn("--remote 198.18.1.2 --port 1194", launch)
        self.assert_in_order(log, "connecting to France (10%)", "Disconnected (retry 1)",
                             "(retries left: 1)", "All connection retries failed.", "Disconnected (connection failed)",
                             "Refetching list due to retries failure.", "Resetting retries.")
        self.assertIn("ended unexpectedly with return code", log)
        self.assertTrue(client.alive())

    def test_wrong_vpn_password_is_an_unexpected_end_and_retried(self):
        client = self.start_vpn_client("AutoRestoreProxy=Yes\nRecentConnectionsKey=101\n",
                                       account=("carol@sorvane.example", "carol-login"))
        log = client.wait_log("Disconnected (connection failed)", timeout=120)
        self.assertEqual(log.count("Executing: \""), 3)
        self.assertNotIn("connected via", log)
        self.assertRegex(log, r"The VPN process \d+ ended unexpectedly with return code: [1-9]")
        engine = self.engine_log(client)
        self.assertRegex(engine, r"(?i)auth")
        self.assertNotIn("carol-login", engine)
        # An unexpected end of the engine marks the run as failed (-7).
        self.assertEqual(self.end_client(client), 256 - 7)

    def test_unusable_servers_in_the_list_are_never_started(self):
        for key, name in (("190", "Spaced Out"), ("191", "Port Zero"), ("192", "Port Too Big")):
            with self.subTest(location=name):
                self.stop_clients()
                client = self.start_vpn_client(f"AutoRestoreProxy=Yes\nRecentConnectionsKey={key}\n")
                log = client.wait_log("Disconnected (connection failed)", timeout=30)
                self.assertIn("Not starting the VPN engine:", log)
                self.assertNotIn("Executing", log)
                self.assertTrue(client.alive())


class MenuChoiceTest(E2ETest):
    def test_user_disconnects_from_the_menu(self):
        client = self.start_vpn_client("AutoRestoreProxy=Yes\nRecentConnectionsKey=101\n")
        client.wait_log("connected via Germany", timeout=CONNECT_TIMEOUT)
        client.choose_menu("Disconnect")
        log = client.wait_log("Using local connection", timeout=20, after="Selected event id 6000")
        self.assert_in_order(log, "connected via Germany", "Selected event id 6000",
                             "shutting down the previous VPN connection", "Using local connection")
        self.assertEqual(log.count("Executing: \""), 1, "a disconnect does not reconnect")
        self.assertIn("SIGTERM", self.engine_log(client).strip().splitlines()[-1])
        self.assertEqual(self.service.verify(), "0")
        self.assertEqual(self.end_client(client), 0)

    def test_another_location_picked_while_connected_is_queued_until_the_old_engine_ended(self):
        client = self.start_vpn_client("AutoRestoreProxy=Yes\nRecentConnectionsKey=101\n")
        client.wait_log("connected via Germany", timeout=CONNECT_TIMEOUT)
        client.choose_menu("Locations", "Europe", "France", shot="tray-menu-locations")
        log = client.wait_log("connected via France", timeout=CONNECT_TIMEOUT)
        self.assert_in_order(log, "connected via Germany", "Selected event id 6002",
                             "shutting down the previous VPN connection", "terminated with result 0",
                             "A different country is queued on process exit - connect to it.",
                             "--remote 198.18.1.2 --port 1194", "connecting to France (10%)", "connected via France")
        self.assertEqual(client.home.read_settings()["RecentConnectionsKey"], "102|101")
        self.assertEqual(self.service.verify(), "1")
        self.assertEqual(self.end_client(client), 0)


class CommandLineTest(E2ETest):
    """Connects, switches and disconnects through sorvanevpnctl, with real tunnels."""

    def test_connect_switch_and_disconnect_from_the_command_line(self):
        client = self.start_vpn_client("")
        client.wait_log("Using local connection", timeout=30)
        ctl = self.ctl(client)
        follower = ctl.follow()
        try:
            self.assertEqual(follower.next()["state"], "disconnected")
            self.assertIn("Connected to Germany [101]", ctl.connect("germ", timeout=CONNECT_TIMEOUT))
            self.assertEqual(self.service.verify(), "1", "the request went through the tunnel")
            # The byte counts come with the next heartbeat at the latest.
            beat = follower.until(lambda s: s["state"] == "connected" and s["bytes_in"] > 0 and s["bytes_out"] > 0,
                                  timeout=15, what="the tunnel's byte counts")
            self.assertEqual(beat["location"], {"name": "Germany", "key": "101"})

            # Another location while connected is queued until the old engine ended, as from the menu.
            self.assertIn("Connected to France [102]", ctl.connect("102", timeout=CONNECT_TIMEOUT))
            self.assert_in_order(client.log_text(), "connected via Germany", "Selected event id 6002",
                                 "A different country is queued on process exit - connect to it.",
                                 "connected via France")
            self.assertEqual(self.service.verify(), "1")
            self.assertEqual([loc["key"] for loc in ctl.json("locations")["recent"]], ["102", "101"])

            ctl.disconnect()
            self.assertEqual(ctl.status()["state"], "disconnected")
            self.assertEqual(self.service.verify(), "0")
            follower.until(lambda s: s["state"] == "disconnected", what="the stream's disconnected")
            states = [s["state"] for s in follower.seen]
            self.assertIn("connecting", states)
            self.assertIn("disconnecting", states)
        finally:
            follower.stop()
        self.assertNotIn("demo-password", repr(follower.seen))
        self.assertEqual(self.end_client(client), 0)

    def test_wait_ends_with_the_reason_when_every_attempt_failed(self):
        # The VPN servers take another password from this account than the API: each engine ends on its own.
        client = self.start_vpn_client("", account=("carol@sorvane.example", "carol-login"))
        client.wait_log("Using local connection", timeout=30)
        done = self.ctl(client).run("connect", "Germany", "--wait", timeout=180)
        self.assertEqual(done.returncode, 4, done)
        self.assertIn("connection failed", done.stderr)
        self.assertEqual(client.log_text().count("Executing: \""), 3)
        self.assertEqual(self.service.verify(), "0")
