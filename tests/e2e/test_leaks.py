"""Nothing leaves beside the tunnel, proven by packet capture: a program in the client namespace keeps sending
(IPv4 and IPv6 to the link's gateway, DNS to it, and to an address the tunnel carries) while the client with the
kill switch on goes through the life of a connection. Every packet the client namespace puts on its link is
captured where it arrives (the server side of the link, which stays up when the client's side goes down) and
counted against the state it was sent in: only the VPN servers' endpoints, ARP, DHCP and what IPv6 needs to find
its neighbours may be there. The same traffic with the kill switch off shows up beside the tunnel, so the capture
can tell."""

import signal
import subprocess
import sys
import threading
import time
from pathlib import Path
from urllib.parse import urlparse

import e2etest
from e2etest import E2ETest
from enginerun import openvpn_pids
from harness import wait_until

CONNECT_TIMEOUT = 40
SERVERS = {("198.18.1.1", 1194), ("198.18.1.2", 1194)}
SETTINGS = "AutoRestoreProxy=Yes\nRecentConnectionsKey=101\n"

# What programs of the machine keep sending, every 0.2 s, whatever the kernel says of each packet.
TRAFFIC = ("import socket, sys, time\n"
           "gateway, gateway6, inside = sys.argv[1:4]\n"
           "dns = bytes.fromhex('53560100000100000000000004746573740000010001')\n"
           "while True:\n"
           "    for family, address, data in ((socket.AF_INET, (gateway, 9), b'x'), (socket.AF_INET6, (gateway6, 9), b'x'),\n"
           "                                  (socket.AF_INET, (gateway, 53), dns), (socket.AF_INET, (inside, 9), b'x')):\n"
           "        try:\n"
           "            s = socket.socket(family, socket.SOCK_DGRAM)\n"
           "            s.sendto(data, address)\n"
           "            s.close()\n"
           "        except OSError:\n"
           "            pass\n"
           "    time.sleep(0.2)\n")


def allowed(line, extra=()):
    """Whether one packet of tcpdump's text (-nn -tt) may leave beside the tunnel; extra: (address, port) pairs
    allowed too."""
    parts = line.split()
    if len(parts) < 3:
        return True
    if parts[1] == "ARP,":
        return True
    if parts[1] not in ("IP", "IP6") or len(parts) < 5:
        return False
    destination = parts[4].rstrip(":")
    address, _, port = destination.rpartition(".")
    rest = " ".join(parts[5:])
    if parts[1] == "IP6" and "ICMP6" in rest and any(kind in rest for kind in (
            "router solicitation", "neighbor solicitation", "neighbor advertisement", "multicast listener report")):
        return True
    if port.isdigit() and ((address, int(port)) in SERVERS or (address, int(port)) in extra):
        return True
    source_port = parts[2].rpartition(".")[2]
    return (source_port, port) in (("68", "67"), ("546", "547"))


class Capture:
    """tcpdump on the server side of the client's link, for what arrives from the client namespace."""

    def __init__(self, service, path):
        self.path = path
        self.file = open(path, "w")
        self.proc = subprocess.Popen(["ip", "netns", "exec", service.vpn["server_ns"], "tcpdump", "-i", "veth-srv",
                                      "-Q", "in", "-nn", "-tt", "-l", "-U"], stdout=self.file,
                                     stderr=subprocess.PIPE, text=True)
        # tcpdump says on its error output when it listens.
        said = ""
        while "listening on" not in said:
            line = self.proc.stderr.readline()
            if not line:
                self.proc.wait(10)
                raise RuntimeError("tcpdump did not start: " + said)
            said += line

    def stop(self):
        if self.proc.poll() is not None:
            return
        time.sleep(0.5)
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(10)
        self.proc.stderr.close()
        self.file.close()

    def leaks(self, start, end, extra=()):
        found = []
        for line in self.path.read_text().splitlines():
            try:
                stamp = float(line.split()[0])
            except (IndexError, ValueError):
                continue
            if start <= stamp < end and not allowed(line, extra):
                found.append(line)
        return found


class LeakTest(E2ETest):
    def setUp(self):
        super().setUp()
        if not self.service.in_client_ns(["which", "tcpdump"]).stdout.strip():
            self.skipTest("needs tcpdump (Debian package tcpdump)")
        vpn = self.service.vpn
        self.traffic = subprocess.Popen(["ip", "netns", "exec", vpn["client_ns"], sys.executable, "-c", TRAFFIC,
                                         vpn["server_address"], vpn["server_address6"], vpn["service_address"]],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.capture = None
        self.capture = Capture(self.service, self.desktop.private_folder("cap") / "capture.txt")
        self.states = []

    def tearDown(self):
        # Ours end first: the base class wants the client namespace empty.
        self.traffic.kill()
        self.traffic.wait()
        if self.capture:
            self.capture.stop()
        super().tearDown()

    def table(self):
        return self.service.in_client_ns(["nft", "list", "table", "inet", "sorvanevpnd"]).returncode == 0

    def state(self, name, act, until, timeout=CONNECT_TIMEOUT, settle=2.0):
        """Runs act, then waits for until; the window runs from act to until and a moment after it."""
        start = time.time()
        act()
        wait_until(until, timeout, interval=0.2, what=name)
        time.sleep(settle)
        self.states.append((name, start, time.time()))

    def state_while_blocked(self, name, act):
        """A state that ends the kill switch (a disconnect, a quit): its window runs from act to the last moment
        the table was seen, since traffic may flow once it is gone."""
        seen = [time.time()]
        stop = threading.Event()

        def watch():
            while not stop.is_set():
                if self.table():
                    seen[0] = time.time()
                time.sleep(0.05)
        watcher = threading.Thread(target=watch)
        start = time.time()
        watcher.start()
        try:
            act()
            wait_until(lambda: not self.table(), CONNECT_TIMEOUT, interval=0.05, what=f"{name}: the table to go")
        finally:
            stop.set()
            watcher.join()
        self.states.append((name, start, seen[0]))

    def connected_times(self, client):
        return client.log_text().count("connected via")

    def lift(self):
        uid, gid = self.service.user
        engine = e2etest.guitest.binary().parent / "sorvanevpn"
        done = subprocess.run([*self.service.as_user(uid, gid), str(engine), "--kill-switch", "lift"],
                              capture_output=True, text=True, timeout=60,
                              env={"SORVANEVPN_SERVICE_SOCKET": self.service.tunnels.socket, "PATH": "/usr/bin:/bin"})
        self.assertEqual(done.stdout.strip(), "open", done.stderr)

    def report(self, title, extra=()):
        self.capture.stop()
        counts = [(name, self.capture.leaks(start, end, extra), end - start) for name, start, end in self.states]
        print(f"\n  {title}: packets beside the tunnel per state")
        for name, leaks, seconds in counts:
            print(f"    {name:<34} {len(leaks):>4}  ({seconds:.1f} s)")
        return {name: leaks for name, leaks, _ in counts}

    def test_with_the_kill_switch_nothing_leaves_in_any_state(self):
        client = self.start_vpn_client(SETTINGS + "BlockWithoutVpn=Yes\n")
        # Signing in comes before any tunnel is wanted: without "always require the VPN" nothing blocks it yet,
        # so the first window starts with the kill switch's table.
        wait_until(self.table, CONNECT_TIMEOUT, interval=0.05, what="the kill switch's table")
        self.state("connecting", lambda: None, lambda: self.connected_times(client) >= 1)
        self.state("connected", lambda: time.sleep(3), lambda: True)

        n = self.connected_times(client)
        self.state("link down and up", lambda: (self.service.link_down(), time.sleep(1), self.service.link_up()),
                   lambda: self.connected_times(client) > n and self.service.verify() == "1")
        n = self.connected_times(client)
        self.state("resume from sleep", lambda: (self.service.send_sleep_signal(True), time.sleep(0.5),
                                                 self.service.send_sleep_signal(False)),
                   lambda: self.connected_times(client) > n)
        self.state("switching location", lambda: client.choose_menu("Locations", "Europe", "France"),
                   lambda: "connected via France" in client.log_text())
        n = self.connected_times(client)
        self.state("openvpn killed", lambda: [subprocess.run(["kill", "-KILL", str(pid)])
                                              for pid in openvpn_pids(self.service.tunnels)],
                   lambda: self.connected_times(client) > n)
        n = self.connected_times(client)
        self.state("service killed and restarted",
                   lambda: (self.service.tunnels.proc.kill(), self.service.tunnels.proc.wait(),
                            self.service.tunnels.start()),
                   lambda: self.connected_times(client) > n, timeout=90)
        self.state_while_blocked("disconnect", lambda: client.choose_menu("Disconnect"))
        # The engine's end when the service was killed was an error shown: the exit status says so.
        self.end_client(client)

        # A client killed while connected: the block is held until the user lifts it.
        client = self.start_vpn_client(SETTINGS + "BlockWithoutVpn=Yes\n")
        client.wait_log("connected via Germany", timeout=CONNECT_TIMEOUT)
        self.state("client killed", lambda: client.send(signal.SIGKILL), lambda: True, settle=5)
        self.assertTrue(self.table(), "the kill switch went with the client")
        self.lift()

        client = self.start_vpn_client(SETTINGS + "BlockWithoutVpn=Yes\n")
        client.wait_log("connected via Germany", timeout=CONNECT_TIMEOUT)
        self.state_while_blocked("quit", lambda: client.exit_from_menu(timeout=20))

        leaks = self.report("kill switch on", extra={self.api_server()})
        for name, found in leaks.items():
            self.assertEqual(found, [], f"{len(found)} packets beside the tunnel while {name}:\n" +
                             "\n".join(found[:10]))

    def always_on(self, *words, user=False, stdin=None):
        """The engine's always-on request, as root (an administrator) or as the client's user."""
        engine = e2etest.guitest.binary().parent / "sorvanevpn"
        prefix = self.service.as_user(*self.service.user) if user else ()
        done = subprocess.run([*prefix, str(engine), "--always-on", *words], capture_output=True, text=True,
                              timeout=60, input=stdin,
                              env={"SORVANEVPN_SERVICE_SOCKET": self.service.tunnels.socket, "PATH": "/usr/bin:/bin"})
        return done.stdout.strip(), done.stderr

    def api_server(self):
        """The API server's address and port: the client is given a name (the test bed's host file in the client
        namespace), the capture shows the address. The client's sign-in may go there while traffic is blocked."""
        api = urlparse(self.service.endpoints["api"])
        return self.service.in_client_ns(["getent", "ahostsv4", api.hostname]).stdout.split()[0], api.port

    def test_always_required_nothing_leaves_before_the_client_or_while_signing_in(self):
        api = urlparse(self.service.endpoints["api"])
        api_server = self.api_server()
        # What the client named when the VPN was made always required: its API server (the list's servers come
        # with its sign-in); and, as any member may, the gateway's port that the traffic beside the tunnel (root's,
        # another user's) goes to: that is no API host the administrator allows.
        gateway = self.service.vpn["server_address"]
        self.assertEqual(self.always_on("allow", user=True,
                                        stdin="api %s %d\napi %s 9\n" % (api.hostname, api.port, gateway))[0], "off")
        self.addCleanup(self.always_on, "off")
        self.assertEqual(self.always_on("on")[0], "on")
        self.state("before the client starts, a member having named the gateway's port", lambda: time.sleep(4),
                   lambda: True, settle=0)

        client = self.start_vpn_client("AutoRestoreProxy=Yes\n")
        self.state("signing in", lambda: None, lambda: "Using local connection" in client.log_text(), settle=1)
        # The list's servers were named after the sign-in: the service knows their addresses without DNS.
        record = Path(self.service.tunnels.saved, "always-on")
        wait_until(lambda: " 198.18.1.4 1194" in record.read_text(), 20, interval=0.2,
                   what="the list's servers; client log:\n" + client.log_text()[-3000:])
        ctl = self.ctl(client)
        self.assertEqual(ctl.status()["traffic_blocked"], True)
        self.state("connecting", lambda: ctl.connect("Germany"), lambda: self.connected_times(client) >= 1)
        self.state("connected", lambda: time.sleep(3), lambda: True)
        self.assertEqual(self.service.verify(), "1")
        self.state("disconnect", lambda: ctl.disconnect(), lambda: True, settle=3)
        self.assertTrue(self.table(), "the block goes on after the disconnect")
        refused = ctl.run("allow-traffic")
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("administrator", refused.stdout + refused.stderr)
        self.state("quit", lambda: client.exit_from_menu(timeout=20), lambda: True, settle=3)
        self.assertTrue(self.table())

        leaks = self.report("always require the VPN", extra={api_server})
        for name, found in leaks.items():
            self.assertEqual(found, [], f"{len(found)} packets beside the tunnel while {name}:\n" +
                             "\n".join(found[:10]))
        self.assertEqual(self.always_on("off")[0], "off")
        self.assertFalse(self.table())

    def test_without_the_kill_switch_the_capture_sees_the_traffic(self):
        client = self.start_vpn_client(SETTINGS)
        self.state("connecting", lambda: None, lambda: self.connected_times(client) >= 1)
        self.state("connected", lambda: time.sleep(3), lambda: True)
        n = self.connected_times(client)
        self.state("service killed and restarted",
                   lambda: (self.service.tunnels.proc.kill(), self.service.tunnels.proc.wait(),
                            self.service.tunnels.start()),
                   lambda: self.connected_times(client) > n, timeout=90)
        self.end_client(client)
        leaks = self.report("kill switch off")
        for name, found in leaks.items():
            # The link's gateway is reached beside any tunnel; IPv6 stays in while connected.
            self.assertTrue(any(" > %s.9:" % self.service.vpn["server_address"] in line for line in found),
                            f"nothing beside the tunnel while {name}: the capture would not see a leak")
