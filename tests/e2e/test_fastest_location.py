"""The fastest location, measured as the client does it (no VPN session): the reference service's servers moved
behind links of different delays (vde_switch and wirefilter, Debian's vde2: this kernel has no netem), and the
client in the client namespace must name the nearest one."""

import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from e2etest import E2ETest
from harness import wait_until

# One way, so a round trip takes twice as long.
DELAYS = {"101": ("198.18.1.1", 60), "102": ("198.18.1.2", 10), "104": ("198.18.1.4", 30)}


class FarServers:
    """Each server's address in a namespace of its own, reached from the client namespace over a delayed link: a
    tap in each namespace, the far one on a vde_switch, the near one plugged to it through wirefilter."""

    def __init__(self, client_ns):
        self.client_ns = client_ns
        self.tmp = Path(tempfile.mkdtemp(prefix="sorvane-far-"))
        self.namespaces, self.links, self.processes = [], [], []

    def add(self, number, address, delay_ms):
        ns = f"svfar{os.getpid() % 10000}-{number}"
        near = f"tfar{number}"
        sock = self.tmp / f"switch{number}"
        subprocess.run(["ip", "netns", "add", ns], check=True)
        self.namespaces.append(ns)
        for argv in (["link", "set", "lo", "up"], ["tuntap", "add", "dev", "tfa", "mode", "tap"],
                     ["addr", "add", f"{address}/32", "dev", "tfa"], ["link", "set", "tfa", "up"],
                     ["route", "add", "198.18.0.2/32", "dev", "tfa"]):
            subprocess.run(["ip", "-n", ns, *argv], check=True)
        subprocess.run(["ip", "-n", self.client_ns, "tuntap", "add", "dev", near, "mode", "tap"], check=True)
        self.links.append(near)
        subprocess.run(["ip", "-n", self.client_ns, "link", "set", near, "up"], check=True)
        subprocess.run(["ip", "-n", self.client_ns, "route", "add", f"{address}/32", "dev", near], check=True)
        log = open(self.tmp / f"switch{number}.log", "wb")
        switch = subprocess.Popen(["ip", "netns", "exec", ns, "vde_switch", "--hub", "--tap", "tfa", "--sock",
                                   str(sock)], stdin=subprocess.PIPE, stdout=log, stderr=log)
        self.processes.append(switch)
        wait_until(lambda: (sock / "ctl").exists(), 10, what="the vde switch")
        # wirefilter reads commands on its standard input and ends at its end: kept open.
        wire = subprocess.Popen(["ip", "netns", "exec", self.client_ns, "wirefilter", "-v", f"{sock}:tap://{near}",
                                 "-d", str(delay_ms)], stdin=subprocess.PIPE, stdout=log, stderr=log)
        self.processes.append(wire)

    def stop(self):
        for proc in reversed(self.processes):
            proc.terminate()
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        for near in self.links:
            subprocess.run(["ip", "-n", self.client_ns, "link", "del", near], capture_output=True)
        for ns in self.namespaces:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        shutil.rmtree(self.tmp, ignore_errors=True)


class FastestLocationTest(E2ETest):
    def test_the_nearest_server_is_the_fastest_location(self):
        for tool in ("vde_switch", "wirefilter"):
            if not shutil.which(tool):
                self.skipTest(f"{tool} is not installed (Debian package vde2)")
        far = FarServers(self.service.client_ns)
        try:
            for key in DELAYS:
                self.service.stop_server(key)
            for number, (key, (address, delay)) in enumerate(DELAYS.items(), 1):
                far.add(number, address, delay)
            client = self.start_vpn_client("MeasureRoundTrips=Yes\n")
            ctl = self.ctl(client)
            wait_until(lambda: '"state":"disconnected"' in ctl.run("status", "--json").stdout, 30,
                       what="the client to sign in")

            def measured():
                tree = ctl.json("locations")
                europe = next(r for r in tree["regions"] if r["name"] == "Europe")
                trips = {loc["key"]: loc["rtt_ms"] for loc in europe["locations"]}
                return (trips, tree["fastest"]) if all(trips.get(k) is not None for k in DELAYS) else None

            trips, fastest = wait_until(measured, 30, interval=0.5, what="every server measured")
            for key, (_, delay) in DELAYS.items():
                # There and back through the delayed link; the first probe also waits for the neighbour's
                # address (ARP, a round trip of its own); plus the time of a busy machine.
                self.assertGreaterEqual(trips[key], 2 * delay - 2, (key, trips))
                self.assertLess(trips[key], 4 * delay + 100, (key, trips))
            self.assertEqual(fastest["key"], "102", trips)
            # The search window's answer says the same, in its row.
            match = ctl.json("locations", "--search", "france")["matches"][0]
            self.assertEqual(match["rtt_ms"], trips["102"])
            # Servers that answer nothing are never the fastest: their round trip stays unknown.
            self.assertIsNone(trips.get("191"))
        finally:
            far.stop()
            for key in DELAYS:
                self.service.start_server(key)
