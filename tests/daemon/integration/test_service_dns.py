"""sorvanevpnd applies the DNS a VPN server pushes and takes it back: the real
openvpn in network namespaces, the reference service's DNS responder inside
the tunnel, an "outside" resolver of the test's in the client namespace that
logs every query it gets, and the resolver file backend (--dns file) on the
client namespace's /etc/netns/<ns>/resolv.conf, which `ip netns exec` mounts
over /etc/resolv.conf (root only)."""

import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "engine" / "integration"))

import enginerun  # noqa: E402
from enginerun import Service, openvpn_pids  # noqa: E402
from sorvane_testbed import netns, vpndns  # noqa: E402

STOPPED = 0
# The client namespace's resolver file before any tunnel: not what the
# testbed writes, and with a line of each kind the service handles.
ORIGINAL = (b"# the outside resolver of the DNS test\n"
            b"nameserver 127.0.0.1\n"
            b"search outside.example\n"
            b"options timeout:1 attempts:1\n"
            b"# no newline at the end")


def _wait(predicate, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def write_in_place(path, data):
    """Same inode: `ip netns exec` mounted this very file into the running service."""
    with open(path, "r+b") as f:
        f.write(data)
        f.truncate()


class OutsideResolver:
    """A resolver on 127.0.0.1:53 in the client namespace: NXDOMAIN for every name, each query logged."""

    def __init__(self, namespace):
        with netns.entered(namespace):
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.sock.bind(("127.0.0.1", 53))
        self.sock.settimeout(0.2)
        self.queries = []
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                data, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            query = vpndns.parse_query(data)
            if query is None:
                continue
            ident, flags, name, _qtype, end = query
            self.queries.append(name)
            header = struct.pack("!HHHHHH", ident, 0x8000 | (flags & 0x0100) | vpndns.NXDOMAIN, 1, 0, 0, 0)
            self.sock.sendto(header + data[12:end], peer)

    def close(self):
        self.running = False
        self.thread.join(5)
        self.sock.close()


class ServiceDnsTest(enginerun.TunnelBedCase):
    bed_prefix = "sdns"
    user_prefix = "svdns"
    users_made = (("alice", True), ("bob", True))
    service_extra = ("--dns", "file")

    @classmethod
    def set_up_bed(cls):
        cls.dns = cls.testbed.vpn["dns"]
        cls.resolv_conf = os.path.join(netns.NETNS_ETC, cls.testbed.client_ns, "resolv.conf")
        write_in_place(cls.resolv_conf, ORIGINAL)
        cls.inode = os.stat(cls.resolv_conf).st_ino
        cls.outside = OutsideResolver(cls.testbed.client_ns)

    @classmethod
    def tear_down_bed(cls):
        if getattr(cls, "outside", None):
            cls.outside.close()

    def setUp(self):
        self.assertEqual(self.resolver_file(), ORIGINAL, "a test before left the resolver file changed")
        self.outside.queries.clear()

    def resolver_file(self):
        return Path(self.resolv_conf).read_bytes()

    def resolve(self, name):
        """What the client namespace's resolver answers, as a program there sees it."""
        done = subprocess.run(["ip", "netns", "exec", self.testbed.client_ns, "getent", "ahostsv4", name],
                              capture_output=True, text=True, timeout=30)
        return sorted({line.split()[0] for line in done.stdout.splitlines() if line.strip()})

    def inside_queries(self):
        try:
            return Path(self.dns["log"]).read_text().splitlines()
        except FileNotFoundError:
            return []

    def gateway(self, server):
        return enginerun.Testbed.tunnel_gateway(server)

    # -- the tunnel's DNS while it is up -----------------------------------
    def test_the_pushed_dns_is_used_while_connected_and_the_file_comes_back_exactly(self):
        # Before: the outside resolver is asked, and knows nothing of the name.
        self.assertEqual(self.resolve("intranet"), [])
        self.assertIn("intranet.outside.example", self.outside.queries)
        self.outside.queries.clear()

        run = self.engine(self.alice)
        self.assertTrue(run.wait_state("CONNECTED"), run.log_text()[-3000:])
        written = self.resolver_file().decode()
        self.assertEqual(os.stat(self.resolv_conf).st_ino, self.inode, "the file was replaced, not rewritten")
        lines = written.splitlines()
        self.assertEqual([l for l in lines if not l.startswith("#")],
                         ["nameserver " + self.gateway(self.server), "search " + self.dns["domain"],
                          "options timeout:1 attempts:1"])
        self.assertIn("DNS of the tunnel applied in the resolver file /etc/resolv.conf: servers %s, search domains %s"
                      % (self.gateway(self.server), self.dns["domain"]), run.log_text())

        # The short name through the pushed search domain, answered inside the tunnel only.
        asked = len(self.inside_queries())
        self.assertEqual(self.resolve("intranet"), [self.dns["address"]])
        self.assertEqual(self.outside.queries, [])
        new = self.inside_queries()[asked:]
        self.assertTrue(any(self.dns["name"] in q for q in new), new)
        # From the client's tunnel address: the query went through the tunnel.
        self.assertTrue(all('"client": "198.19.' in q for q in new), new)

        run.signal_exit_event()
        self.end(run, STOPPED, "SIGTERM")
        self.assertEqual(self.resolver_file(), ORIGINAL)
        self.assertEqual(os.stat(self.resolv_conf).st_ino, self.inode)
        self.assertIn("the resolver file /etc/resolv.conf is back as it was", run.log_text())
        self.assertEqual(self.resolve("intranet"), [])
        self.assertIn("intranet.outside.example", self.outside.queries)

    def test_a_second_tunnel_leaves_dns_with_the_first(self):
        alice = self.engine(self.alice)
        self.assertTrue(alice.wait_state("CONNECTED"), alice.log_text()[-3000:])
        alices = self.resolver_file()
        # Bob's tunnel to another server, without a default route, at the same time.
        bob_args = ["--log", "{folder}/sorvanevpnclient.log", "--config", "{folder}/kestrum.brevon",
                    "--auth-user-pass", "{folder}/status_log.dat", "--remote", self.other_server["host"],
                    "--port", str(self.other_server["port"]), "--service", enginerun.EVENT, "0",
                    "--status", "{folder}/sorvanevpn-status.log", "2"]
        bob = self.engine(self.bob, server=self.other_server, args=bob_args)
        self.assertTrue(bob.wait_state("CONNECTED"), bob.log_text()[-3000:])
        self.assertIn("DNS stays with another tunnel of this machine", bob.log_text())
        self.assertEqual(self.resolver_file(), alices)
        bob.signal_exit_event()
        self.end(bob, STOPPED, "SIGTERM")
        # Bob's end takes nothing of Alice's.
        self.assertEqual(self.resolver_file(), alices)
        self.assertEqual(self.resolve("intranet"), [self.dns["address"]])
        alice.signal_exit_event()
        self.end(alice, STOPPED, "SIGTERM")
        self.assertEqual(self.resolver_file(), ORIGINAL)

    def test_a_restart_takes_the_dns_back_and_applies_it_anew(self):
        # Without --remap-usr1, SIGUSR1 restarts openvpn's connection (RECONNECTING, then CONNECTED again).
        args = ["--log", "{folder}/sorvanevpnclient.log", "--config", "{folder}/kestrum.brevon",
                "--auth-user-pass", "{folder}/status_log.dat", "--remote", self.server["host"],
                "--port", str(self.server["port"]), "--service", enginerun.EVENT, "0",
                "--status", "{folder}/sorvanevpn-status.log", "1"]
        run = self.engine(self.alice, args=args)
        self.assertTrue(run.wait_state("CONNECTED"), run.log_text()[-3000:])
        written = self.resolver_file()
        [openvpn] = openvpn_pids(self.service)
        os.kill(openvpn, signal.SIGUSR1)
        applied = "DNS of the tunnel applied in the resolver file"
        self.assertTrue(run.wait_for(lambda: run.log_text().count(applied) == 2, 30), run.log_text()[-3000:])
        log = run.log_text()
        # Taken back while the tunnel was down, reported again by the helper (openvpn runs it at a restart too).
        self.assertLess(log.index("RECONNECTING"), log.index("is back as it was"))
        self.assertLess(log.index("is back as it was"), log.rindex(applied))
        # --up-restart: openvpn runs the helper at the restart (and again when it opens the device anew).
        self.assertRegex(log, r"--openvpn-up svpn[0-9a-f]{8} .* restart\n")
        self.assertGreaterEqual(log.count("sorvanevpnd --openvpn-up: svpn"), 2)
        self.assertEqual(self.resolver_file(), written)
        self.assertEqual(self.resolve("intranet"), [self.dns["address"]])
        run.signal_exit_event()
        self.end(run, STOPPED, "SIGTERM")
        self.assertEqual(self.resolver_file(), ORIGINAL)

    def test_a_file_changed_meanwhile_is_left_as_it_is(self):
        run = self.engine(self.alice)
        self.assertTrue(run.wait_state("CONNECTED"), run.log_text()[-3000:])
        # A DHCP client renewing its lease writes the file anew.
        renewed = b"# written by a DHCP client\nnameserver 127.0.0.1\n"
        write_in_place(self.resolv_conf, renewed)
        run.signal_exit_event()
        self.end(run, STOPPED, "SIGTERM")
        self.assertEqual(self.resolver_file(), renewed)
        self.assertIn("was changed by someone else while the tunnel was up", run.log_text())
        write_in_place(self.resolv_conf, ORIGINAL)

    # -- after a crash ----------------------------------------------------
    def test_a_killed_service_restores_the_file_at_its_next_start_even_after_a_reboot(self):
        run = self.engine(self.alice)
        self.assertTrue(run.wait_state("CONNECTED"), run.log_text()[-3000:])
        self.assertNotEqual(self.resolver_file(), ORIGINAL)
        openvpn = openvpn_pids(self.service)
        self.service.proc.kill()
        self.service.proc.wait()
        run.wait(timeout=90)
        self.assertTrue(_wait(lambda: not any(enginerun.pid_alive(p) for p in openvpn), 15))
        self.assertNotEqual(self.resolver_file(), ORIGINAL, "nothing left to restore: the test shows nothing")

        self.service.stop()
        # A reboot empties /run (the tunnels' records); the resolver file's copy must not be there.
        shutil.rmtree(self.service.state)
        self.service.start()
        self.assertIn("DNS left by a previous run: the resolver file /etc/resolv.conf is back as it was",
                      self.service.log_text())
        self.assertEqual(self.resolver_file(), ORIGINAL)
        self.assertEqual(os.stat(self.resolv_conf).st_ino, self.inode)
        self.assertEqual(os.listdir(self.service.state), [])
        self.assertEqual(os.listdir(self.service.saved), [])

    # -- switched off -----------------------------------------------------
    def test_with_dns_off_openvpn_runs_no_helper_and_the_file_stays(self):
        service = Service(self.testbed.client_ns, self.users.group, extra=["--dns", "off"])
        self.addCleanup(service.close)
        run = self.engine(self.alice, service=service)
        self.assertTrue(run.wait_state("CONNECTED"), run.log_text()[-3000:])
        [openvpn] = openvpn_pids(service)
        args = Path("/proc/%d/cmdline" % openvpn).read_bytes().split(b"\0")
        self.assertEqual(args[args.index(b"--script-security") + 1], b"1")
        self.assertNotIn(b"--up", args)
        self.assertEqual(self.resolver_file(), ORIGINAL)
        run.signal_exit_event()
        self.end(run, STOPPED, "SIGTERM")
        self.assertEqual(self.resolver_file(), ORIGINAL)


if __name__ == "__main__":
    reason = enginerun.missing_prerequisite()
    if reason:
        print("engine-service-dns: skipped: " + reason)
        sys.exit(77)
    unittest.main(verbosity=2)
