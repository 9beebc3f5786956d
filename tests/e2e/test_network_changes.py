"""A tunnel in network life: the link it runs over goes down and comes back, the system resumes from sleep. The
tunnel service starts the tunnel over at once and the tray shows it connected again, announced once."""

import re
import subprocess
import time

import e2etest
from e2etest import E2ETest
from harness import wait_until

CONNECT_TIMEOUT = 40
# What the tray must take from the event to "connected" again (the keep-alive would take up to 600 s).
BACK_WITHIN = 15


class NotificationWatch:
    """The desktop notifications the client sends, read off the user's session bus (dbus-monitor)."""

    def __init__(self, test, client):
        uid, gid = test.service.user
        session = e2etest.user_session(test.desktop, client.home, uid, gid)
        self.out = client.home.root / "notifications.txt"
        self.file = open(self.out, "w")
        self.proc = subprocess.Popen(
            ["setpriv", "--reuid", str(uid), "--regid", str(gid), "--init-groups", "dbus-monitor",
             "--address", session["DBUS_SESSION_BUS_ADDRESS"],
             "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"],
            stdout=self.file, stderr=subprocess.DEVNULL)
        wait_until(lambda: "NameAcquired" in self.out.read_text() or "member=Notify" in self.out.read_text()
                   or self.out.stat().st_size > 0, 10, what="dbus-monitor")

    def bodies(self):
        """The body of each Notify call so far (after the name, the icon and the summary)."""
        text = self.out.read_text(errors="replace")
        found = []
        for call in text.split("member=Notify")[1:]:
            strings = re.findall(r'^\s+string "(.*)"$', call, re.M)
            if len(strings) >= 4:
                found.append(strings[3])
        return found

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.file.close()


class NetworkChangeTest(E2ETest):
    def connected_client(self):
        client = self.start_vpn_client("AutoRestoreProxy=Yes\nRecentConnectionsKey=101\n")
        client.wait_log("connected via Germany", timeout=CONNECT_TIMEOUT)
        self.assertEqual(self.service.verify(), "1")
        return client

    def assert_back_once(self, client, watch, event_at, marker):
        try:
            client.wait_log("connected via Germany", timeout=BACK_WITHIN, after=marker)
        except AssertionError:
            print(self.service.tunnels.log_text()[-3000:])
            print(self.engine_log(client)[-3000:])
            raise
        log = client.wait_log("connected via Germany", timeout=BACK_WITHIN, after=marker)
        took = time.monotonic() - event_at
        self.assertLess(took, BACK_WITHIN)
        self.assertEqual(self.service.verify(), "1", "traffic goes through the new tunnel")
        after = log[log.find(marker):]
        self.assertIn("The tunnel was up - connecting again without announcing each step.", after)
        self.assertNotIn("ended unexpectedly", after, "an orderly end: no pause, no error status")
        # The one notification comes with the tray's refresh; the monitor may see it a moment later.
        wait_until(lambda: watch.bodies(), 5, what="a notification")
        time.sleep(1)
        self.assertEqual(watch.bodies(), ["Connected via Germany"], "one notification, when the tunnel is back")
        return took

    def test_link_down_and_up_gives_the_tunnel_back_at_once(self):
        client = self.connected_client()
        watch = NotificationWatch(self, client)
        try:
            self.service.link_down()
            time.sleep(2)
            self.assertNotIn("restarting the tunnel", self.engine_log(client),
                             "while there is no way out there is nothing to restart")
            self.service.link_up()
            at = time.monotonic()
            took = self.assert_back_once(client, watch, at, "The tunnel was up")
            self.assertIn("the network came back", self.service.tunnels.log_text())
            print(f"\n  link up -> connected via: {took:.2f} s", end=" ")
        finally:
            watch.close()
            self.service.link_up()
        self.assertEqual(self.end_client(client), 0)

    def test_resume_from_sleep_gives_the_tunnel_back_at_once(self):
        client = self.connected_client()
        watch = NotificationWatch(self, client)
        try:
            self.service.send_sleep_signal(True)
            time.sleep(1)
            self.assertNotIn("restarting the tunnel", self.engine_log(client), "going to sleep ends nothing")
            # The same signal from anyone but logind's owner of the name changes nothing.
            subprocess.run(["dbus-send", f"--bus=unix:path={self.service.bus_socket}", "--type=signal",
                            "/org/freedesktop/login1", "org.freedesktop.login1.Manager.PrepareForSleep",
                            "boolean:false"], check=True)
            time.sleep(1.5)
            self.assertNotIn("restarting the tunnel", self.engine_log(client))
            self.service.send_sleep_signal(False)
            at = time.monotonic()
            took = self.assert_back_once(client, watch, at, "The tunnel was up")
            self.assertIn("the system resumed from sleep: restarting the tunnel", self.service.tunnels.log_text())
            print(f"\n  resume -> connected via: {took:.2f} s", end=" ")
        finally:
            watch.close()
        self.assertEqual(self.end_client(client), 0)
