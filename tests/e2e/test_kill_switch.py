"""The kill switch from the client's own setting: "BlockWithoutVpn=Yes" keeps the client namespace's traffic to
the tunnel while the client wants it, and the user's disconnect lifts it."""

import sys

from e2etest import E2ETest
from harness import wait_until

CONNECT_TIMEOUT = 40

# A datagram to an address outside the tunnel: the service's rules make the kernel refuse it at once.
SEND = ("import socket, sys\n"
        "try:\n"
        "    socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'x', (sys.argv[1], 9))\n"
        "    print('sent')\n"
        "except PermissionError:\n"
        "    print('blocked')\n")


class KillSwitchTest(E2ETest):
    def table(self):
        listed = self.service.in_client_ns(["nft", "list", "table", "inet", "sorvanevpnd"], timeout=30)
        return listed.stdout if listed.returncode == 0 else None

    def send_beside_the_tunnel(self):
        # The client's gateway on its own link: never routed through the tunnel.
        return self.service.in_client_ns([sys.executable, "-c", SEND, self.service.vpn["server_address"]],
                                         timeout=30).stdout.strip()

    def test_traffic_stays_in_the_tunnel_until_the_user_disconnects(self):
        self.assertIsNone(self.table())
        client = self.start_vpn_client("AutoRestoreProxy=Yes\nRecentConnectionsKey=101\nBlockWithoutVpn=Yes\n")
        log = client.wait_log("connected via Germany", timeout=CONNECT_TIMEOUT)
        self.assertIn("--show-net-up --block-without-vpn", log)
        self.assertIn("kill switch on", self.engine_log(client))
        self.assertRegex(self.table() or "", r'oifname "svpn[0-9a-f]{8}" accept')
        self.assertEqual(self.service.verify(), "1", "the tunnel carries the traffic")
        self.assertEqual(self.send_beside_the_tunnel(), "blocked")

        self.ctl(client).disconnect()
        client.wait_log("Using local connection", timeout=20, after="Selected event id 6000")
        wait_until(lambda: self.table() is None, 10, what="the kill switch's table to go")
        self.assertIn("the claim goes unless a new request comes", self.engine_log(client))
        self.assertEqual(self.send_beside_the_tunnel(), "sent")
        self.assertEqual(self.service.verify(), "0")
        self.assertEqual(self.end_client(client), 0)

    def test_off_by_default(self):
        client = self.start_vpn_client("AutoRestoreProxy=Yes\nRecentConnectionsKey=101\n")
        log = client.wait_log("connected via Germany", timeout=CONNECT_TIMEOUT)
        self.assertNotIn("--block-without-vpn", log)
        self.assertIsNone(self.table())
        self.assertEqual(self.send_beside_the_tunnel(), "sent")
        self.assertEqual(self.end_client(client), 0)
