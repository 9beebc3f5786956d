"""The kill switch of sorvanevpnd with the real nft and openvpn in network namespaces: while an engine that
asked for it ("--block-without-vpn") wants a tunnel, the client namespace sends nothing outside the tunnel but
to the VPN server; the user's disconnect lifts it, and it fails closed: the owner's death, the service's stop or
crash keep it until the user's client connects again or lifts it (root only: the test makes the namespaces, the
users and the service; nftables tables are per namespace, so only the client namespace is touched)."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path
from urllib.parse import urlparse

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "engine" / "integration"))

import enginerun  # noqa: E402
from enginerun import openvpn_pids  # noqa: E402

STOPPED, TUNNEL_LOST = 0, 8
NFT = "/usr/sbin/nft"
TABLE = "sorvanevpnd"
BLOCK = ["--block-without-vpn"]
# What PROBE says of an API server let out for the user it runs as: TCP alone.
API_ONLY = "udp refused, tcp answered"

# From the client namespace, a UDP datagram and a TCP connection to one address: "blocked" when the output rules
# dropped both (the kernel refuses the datagram with EPERM at once; a dropped SYN only times out), "reached" when
# the datagram left and a host answered the connection (accepted or refused).
PROBE = ("import socket, sys\n"
         "family = socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET\n"
         "address = (sys.argv[1], int(sys.argv[2]))\n"
         "u = socket.socket(family, socket.SOCK_DGRAM)\n"
         "try:\n"
         "    u.sendto(b'probe', address)\n"
         "    udp = 'sent'\n"
         "except PermissionError:\n"
         "    udp = 'refused'\n"
         "t = socket.socket(family)\n"
         "t.settimeout(3)\n"
         "try:\n"
         "    t.connect(address)\n"
         "    tcp = 'answered'\n"
         "except ConnectionRefusedError:\n"
         "    tcp = 'answered'\n"
         "except OSError as e:\n"
         "    tcp = str(e)\n"
         "if udp == 'refused' and tcp == 'timed out':\n"
         "    print('blocked')\n"
         "elif udp == 'sent' and tcp == 'answered':\n"
         "    print('reached')\n"
         "else:\n"
         "    print('udp %s, tcp %s' % (udp, tcp))\n")

# An echo server in the server namespace, and a client that keeps one connection to it open and sends a byte
# for each line it reads, saying whether the echo came back.
ECHO_SERVER = ("import socket, sys\n"
               "s = socket.create_server((sys.argv[1], 0))\n"
               "print(s.getsockname()[1], flush=True)\n"
               "c, _ = s.accept()\n"
               "while (data := c.recv(64)):\n"
               "    c.sendall(data)\n")
ECHO_CLIENT = ("import socket, sys\n"
               "s = socket.create_connection((sys.argv[1], int(sys.argv[2])), 5)\n"
               "print('connected', flush=True)\n"
               "for line in sys.stdin:\n"
               "    s.settimeout(float(line))\n"
               "    try:\n"
               "        s.sendall(b'x')\n"
               "        print('echoed' if s.recv(64) else 'closed', flush=True)\n"
               "    except OSError as e:\n"
               "        print(e, flush=True)\n")

# A DNS query for a name over UDP to an address's port 53: "answered", "refused" (the output rules dropped it) or
# what else happened.
DNS_PROBE = ("import socket, struct, sys\n"
             "query = struct.pack('!HHHHHH', 0x5356, 0x0100, 1, 0, 0, 0)\n"
             "query += b''.join(bytes([len(p)]) + p.encode() for p in sys.argv[2].split('.')) + b'\\0'\n"
             "query += struct.pack('!HH', 1, 1)\n"
             "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
             "s.settimeout(3)\n"
             "try:\n"
             "    s.sendto(query, (sys.argv[1], 53))\n"
             "    s.recv(512)\n"
             "    print('answered')\n"
             "except PermissionError:\n"
             "    print('refused')\n"
             "except OSError as e:\n"
             "    print(e)\n")

# The client itself, as far as the service can tell: the engine's parent.
OWNER = "import subprocess, sys\nsys.exit(subprocess.Popen(sys.argv[1:]).wait())\n"


def _wait(predicate, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def missing_prerequisite():
    reason = enginerun.missing_prerequisite()
    if reason:
        return reason
    if not os.access(NFT, os.X_OK):
        return "needs nft (Debian package nftables)"
    return None


class KillSwitchTest(enginerun.TunnelBedCase):
    bed_prefix = "ksw"
    user_prefix = "svks"
    users_made = (("alice", True), ("bob", True), ("carol", False))

    @classmethod
    def missing_prerequisite(cls):
        return missing_prerequisite()

    @classmethod
    def set_up_bed(cls):
        cls.down_server = cls.testbed.server("down")
        # Outside the tunnel: the reference service's web servers (reached through the tunnel once it is up) and
        # the client's gateway on its link (never through the tunnel).
        cls.web = (cls.testbed.vpn["service_address"], urlparse(cls.testbed.ready["api"]).port)
        cls.gateway = (cls.testbed.vpn["server_address"], 9)
        cls.gateway6 = (cls.testbed.vpn["server_address6"], 9)

    @classmethod
    def service_config(cls):
        # The reference service's web server is the API server the clients here may name.
        return "api-host %s\n" % cls.web[0]

    @classmethod
    def tear_down_bed(cls):
        if cls.testbed:
            subprocess.run(["ip", "netns", "exec", cls.testbed.client_ns, NFT, "-f", "-"],
                           input="table inet %s\ndelete table inet %s\n" % (TABLE, TABLE), text=True)

    def setUp(self):
        self.assertIsNone(self.table(), "a table was left before the test")

    # -- helpers ------------------------------------------------------------
    def table(self):
        """The service's table in the client namespace, or None."""
        listed = self.in_client_ns(NFT, "list", "table", "inet", TABLE)
        return listed.stdout if listed.returncode == 0 else None

    def probe(self, address, user=None):
        """PROBE as root, or as user."""
        prefix = [] if user is None else ["setpriv", "--reuid", str(user[0]), "--regid", str(user[1]),
                                          "--init-groups"]
        return self.in_client_ns(*prefix, sys.executable, "-c", PROBE, address[0], str(address[1])).stdout.strip()

    def stop(self, run):
        run.signal_exit_event()
        self.end(run, STOPPED)

    def dns_probe(self, address):
        return self.in_client_ns(sys.executable, "-c", DNS_PROBE, address, "intranet.vpn.sorvane.example").stdout.strip()

    def start_under_owner(self, run):
        """Starts run's engine as alice under a parent of its own that stands for the client; that parent."""
        owner = subprocess.Popen([sys.executable, "-c", OWNER, "ip", "netns", "exec", self.testbed.client_ns,
                                  "setpriv", "--reuid", str(self.alice[0]), "--regid", str(self.alice[1]),
                                  "--init-groups", self.engine_path, *run.args], env=run.env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (owner.poll() is None and owner.kill(), owner.wait()))
        return owner

    def ask(self, what, user=None):
        """The engine's kill switch question as user (alice by default): its answer and exit code."""
        uid, gid = user or self.alice
        done = self.in_client_ns("setpriv", "--reuid", str(uid), "--regid", str(gid), "--init-groups",
                                 self.engine_path, "--kill-switch", what,
                                 env=dict(os.environ, SORVANEVPN_SERVICE_SOCKET=self.service.socket))
        return done.stdout.strip(), done.returncode

    def lift(self):
        self.assertEqual(self.ask("lift"), ("open", 0), self.service.log_text()[-2000:])
        self.assertIsNone(self.table())

    def restart_service(self):
        self.service.stop()
        self.service.start()

    def wait_table(self, run, present=True, timeout=30):
        ok = _wait(lambda: (self.table() is not None) == present, timeout)
        self.assertTrue(ok, "table %s; engine log:\n%s\nservice log:\n%s" % (
            "missing" if present else "still there", run.log_text()[-3000:] if run else "",
            self.service.log_text()[-3000:]))

    # -- the setting off ------------------------------------------------------
    def test_off_nothing_is_filtered_and_no_table_exists(self):
        run = self.engine()
        self.assertTrue(run.wait_state("CONNECTED"), run.log_text()[-3000:])
        self.assertIsNone(self.table())
        self.assertEqual(self.probe(self.gateway), "reached")
        self.assertNotIn("kill switch", run.log_text())
        self.stop(run)
        self.assertIsNone(self.table())

    # -- while the tunnel is wanted -------------------------------------------
    def test_blocks_while_connecting_and_lifts_on_the_users_disconnect(self):
        self.assertEqual(self.probe(self.web), "reached")
        # A location that is down: openvpn keeps trying to reach it.
        run = self.engine(server=self.down_server, extra=BLOCK)
        self.wait_table(run)
        self.assertEqual(self.probe(self.web), "blocked")
        self.assertEqual(self.probe(self.gateway), "blocked")
        table = self.table()
        self.assertIn("policy drop", table)
        self.assertIn("meta skuid 0 ip daddr . meta l4proto . th dport { %s . udp . %s }"
                      % (self.down_server["host"], self.down_server["port"]), table)
        self.assertNotIn("ct state", table)
        self.assertIn("kill switch on", run.log_text())
        self.stop(run)
        self.wait_table(run, present=False, timeout=10)
        self.assertEqual(self.probe(self.web), "reached")
        self.assertIn("kill switch off (the engine asked to stop and no new request came)", self.service.log_text())

    def test_a_connection_opened_before_does_not_go_on(self):
        # Connection tracking on in the namespace before the connection opens, as any firewall of the machine
        # has it: else the connection would be new to it anyway.
        tracking = "table inet svks_tracking {\n  chain output {\n    type filter hook output priority 10;\n" \
                   "    ct state established counter\n  }\n}\n"
        self.assertEqual(self.in_client_ns(NFT, "-f", "-", input=tracking).returncode, 0)
        self.addCleanup(self.in_client_ns, NFT, "delete", "table", "inet", "svks_tracking")
        server = subprocess.Popen(["ip", "netns", "exec", self.testbed.vpn["server_ns"], sys.executable, "-c",
                                   ECHO_SERVER, self.web[0]], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (server.poll() is None and server.kill(), server.wait(), server.stdout.close()))
        port = server.stdout.readline().strip()
        client = subprocess.Popen(["ip", "netns", "exec", self.testbed.client_ns, sys.executable, "-c", ECHO_CLIENT,
                                   self.web[0], port], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (client.poll() is None and client.kill(), client.wait(), client.stdout.close(),
                                 client.stdin.close()))

        def exchange(timeout):
            client.stdin.write("%s\n" % timeout)
            client.stdin.flush()
            return client.stdout.readline().strip()

        self.assertEqual(client.stdout.readline().strip(), "connected")
        self.assertEqual(exchange(5), "echoed")
        run = self.engine(server=self.down_server, extra=BLOCK)
        self.wait_table(run)
        self.assertEqual(exchange(3), "timed out")
        self.stop(run)
        self.wait_table(run, present=False, timeout=10)
        # Held back, not broken: the byte goes out once the rules are gone.
        self.assertEqual(exchange(30), "echoed")

    def test_blocks_while_reconnecting_and_through_the_clients_retry(self):
        # Over TCP the server's end is seen at once.
        server = self.other_server
        profile = self.testbed.profile_text.replace("proto udp", "proto tcp-client")
        run = self.engine(server=server, extra=BLOCK, profile_text=profile)
        self.assertTrue(run.wait_state("CONNECTED"), run.log_text()[-3000:])
        table = self.table()
        self.assertRegex(table, r'oifname "svpn[0-9a-f]{8}" accept')
        # Through the tunnel the web servers answer; the link beside it is closed.
        self.assertEqual(self.probe(self.web), "reached")
        self.assertEqual(self.probe(self.gateway), "blocked")

        self.testbed.control("stop " + server["key"])
        self.addCleanup(self.testbed.control, "start " + server["key"])
        self.assertTrue(run.wait_for(lambda: run.state() in ("RECONNECTING", "EXITING") or
                                     "RECONNECTING" in run.log_text(), 30), run.log_text()[-3000:])
        self.assertEqual(self.probe(self.web), "blocked")
        self.end(run, TUNNEL_LOST)
        # The engine has ended by itself: the rules stay for the client's retry.
        self.assertIsNotNone(self.table())
        self.assertEqual(self.probe(self.web), "blocked")
        self.assertEqual(self.probe(self.gateway), "blocked")

        # The client's retry: a new engine of the same client, once the location is back.
        self.testbed.control("start " + server["key"])
        retry = self.engine(server=server, extra=BLOCK, profile_text=profile)
        self.assertTrue(retry.wait_state("CONNECTED"), retry.log_text()[-3000:])
        self.assertEqual(self.probe(self.web), "reached")
        self.stop(retry)
        self.wait_table(retry, present=False, timeout=10)
        self.assertEqual(self.probe(self.gateway), "reached")

    def test_the_owner_gone_keeps_the_block_until_its_user_lifts_it(self):
        run = self.engine(extra=BLOCK, start=False)
        # The engine's parent stands for the client; it dies, the engine (and its tunnel) goes on.
        owner = self.start_under_owner(run)
        self.assertTrue(_wait(lambda: run.state() == "CONNECTED", 30), run.log_text()[-3000:])
        self.assertIsNotNone(self.table())
        self.assertEqual(self.probe(self.gateway), "blocked")
        self.assertEqual(self.ask("status"), ("open", 0), "a running tunnel blocks nothing")
        # The engine hears of its parent's end (SIGTERM) and sends STOP: held still first, the service's own look
        # at the owner comes first.
        engine = int(Path(f"/proc/{owner.pid}/task/{owner.pid}/children").read_text().split()[0])
        os.kill(engine, signal.SIGSTOP)
        self.addCleanup(lambda: os.kill(engine, signal.SIGCONT) if Path(f"/proc/{engine}").exists() else None)
        owner.kill()
        owner.wait()
        self.assertTrue(_wait(lambda: "is gone without a stop" in self.service.log_text(), 10),
                        self.service.log_text()[-2000:])
        self.assertEqual(run.state(), "CONNECTED")
        # Let go, the orphaned engine stops on the signal it got: that is its client's end, not a disconnect.
        pids = openvpn_pids(self.service)
        os.kill(engine, signal.SIGCONT)
        self.assertTrue(_wait(lambda: not openvpn_pids(self.service), 30), pids)
        time.sleep(1.5)  # a look of the service's monitor at the claims
        self.assertIsNotNone(self.table())
        self.assertEqual(self.probe(self.gateway), "blocked")
        self.assertEqual(self.probe(self.web), "blocked")
        self.assertEqual(self.ask("status"), ("blocking", 0))
        # Another user, whose traffic it holds too, is told so, and cannot lift alice's block.
        self.assertEqual(self.ask("status", self.bob), ("blocking", 0))
        self.assertEqual(self.ask("lift", self.bob), ("blocking", 0))
        self.assertIsNotNone(self.table())
        # Alice's client can sign in meanwhile: the API server it names gets through, the servers of her list
        # and anything another user names do not.
        api = "api %s %d\n" % self.web
        self.addCleanup(self.always_on, "allow", user=self.alice, stdin="")
        self.addCleanup(self.always_on, "allow", user=self.bob, stdin="")
        self.assertEqual(self.always_on("allow", user=self.bob, stdin=api)[:2], ("off", 0))
        self.assertEqual(self.probe(self.web), "blocked")
        self.assertEqual(self.always_on("allow", user=self.alice, stdin="server %s %d\n" % self.gateway)[:2],
                         ("off", 0))
        self.assertEqual(self.probe(self.gateway), "blocked")
        self.assertEqual(self.always_on("allow", user=self.alice, stdin=api)[:2], ("off", 0))
        self.assertEqual(self.probe(self.web, self.alice), API_ONLY)
        # For alice's processes alone.
        self.assertEqual(self.probe(self.web, self.bob), "blocked")
        self.assertEqual(self.probe(self.web), "blocked")
        self.assertEqual(self.probe(self.gateway), "blocked")
        self.lift()
        self.assertEqual(self.probe(self.gateway), "reached")

    def test_the_users_next_connection_takes_a_held_block_over(self):
        run = self.engine(extra=BLOCK, start=False)
        owner = self.start_under_owner(run)
        self.assertTrue(_wait(lambda: run.state() == "CONNECTED", 30), run.log_text()[-3000:])
        owner.kill()
        owner.wait()
        self.assertTrue(_wait(lambda: not openvpn_pids(self.service), 30))
        self.assertEqual(self.probe(self.gateway), "blocked")
        # The client is back and connects: the held block becomes its claim; its disconnect lifts it.
        again = self.engine(extra=BLOCK)
        self.assertTrue(again.wait_state("CONNECTED"), again.log_text()[-3000:])
        self.stop(again)
        self.wait_table(again, present=False, timeout=10)
        self.assertEqual(self.probe(self.gateway), "reached")

    def test_a_host_name_is_resolved_by_the_service(self):
        hosts = Path("/etc/netns/%s/hosts" % self.testbed.client_ns)
        before = hosts.read_text()
        name = "vpn-killswitch.sorvane.example"
        # Written in place: the service sees the file through its namespace's bind mount.
        with open(hosts, "a") as f:
            f.write("%s %s\n" % (self.server["host"], name))
        self.addCleanup(hosts.write_text, before)
        run = self.engine(extra=BLOCK, start=False)
        run.args[run.args.index("--remote") + 1] = name
        run.start()
        self.assertTrue(run.wait_state("CONNECTED"), run.log_text()[-3000:])
        self.assertIn("kill switch: %s is %s; openvpn is given the address" % (name, self.server["host"]),
                      run.log_text())
        [openvpn] = openvpn_pids(self.service)
        args = Path("/proc/%d/cmdline" % openvpn).read_bytes().split(b"\0")
        self.assertEqual(args[args.index(b"--remote") + 1], self.server["host"].encode())
        self.stop(run)
        self.wait_table(run, present=False, timeout=10)

    # -- the service's own end ---------------------------------------------------
    def test_a_service_stop_keeps_the_table_for_the_next_start(self):
        run = self.engine(server=self.down_server, extra=BLOCK)
        self.wait_table(run)
        self.service.stop()
        self.addCleanup(self.restart_service)
        self.assertIsNotNone(self.table())
        self.assertIn("kill switch stays on while the service is stopped", self.service.log_text())
        self.assertEqual(self.probe(self.web), "blocked")
        run.wait(timeout=60)
        self.service.start()
        self.assertTrue(_wait(lambda: "took over the claims the last run left" in self.service.log_text(), 10),
                        self.service.log_text()[-2000:])
        self.assertIsNotNone(self.table())
        self.assertEqual(self.probe(self.web), "blocked")
        # The client (this test) still runs and may retry; it lifts the block instead.
        self.assertEqual(self.ask("status"), ("blocking", 0))
        self.lift()
        self.assertEqual(self.probe(self.web), "reached")

    def test_a_service_crash_leaves_the_table_and_the_next_start_keeps_it(self):
        run = self.engine(server=self.down_server, extra=BLOCK)
        self.wait_table(run)
        self.service.proc.kill()
        self.service.proc.wait()
        self.addCleanup(self.restart_service)
        # Nothing got out while the service was away.
        self.assertIsNotNone(self.table())
        self.assertEqual(self.probe(self.web), "blocked")
        run.wait(timeout=60)
        self.restart_service()
        self.assertIn("took over the claims the last run left", self.service.log_text())
        self.assertIsNotNone(self.table())
        self.assertEqual(self.probe(self.web), "blocked")
        # A retry of the same client takes its claim up again; the user's disconnect ends it.
        retry = self.engine(extra=BLOCK)
        self.assertTrue(retry.wait_state("CONNECTED"), retry.log_text()[-3000:])
        self.stop(retry)
        self.wait_table(retry, present=False, timeout=10)
        self.assertEqual(self.probe(self.web), "reached")

    def test_a_table_without_a_record_is_held_until_a_user_lifts_it(self):
        run = self.engine(server=self.down_server, extra=BLOCK)
        self.wait_table(run)
        self.service.proc.kill()
        self.service.proc.wait()
        self.addCleanup(self.restart_service)
        run.wait(timeout=60)
        os.unlink(os.path.join(self.service.state, "kill-switch"))
        self.restart_service()
        self.assertIn("has no record of its claims", self.service.log_text())
        self.assertEqual(self.probe(self.web), "blocked")
        self.assertEqual(self.ask("status", self.bob), ("blocking", 0))
        self.lift()

    def test_ipv6_stays_in_the_tunnel_while_connected_kill_switch_or_not(self):
        # The tunnel carries IPv4 only; the link has IPv6 and a default route for it.
        self.assertEqual(self.probe(self.gateway6), "reached")
        for block in (False, True):
            with self.subTest(kill_switch=block):
                run = self.engine(extra=BLOCK if block else ())
                self.assertTrue(run.wait_state("CONNECTED"), run.log_text()[-3000:])
                self.assertIn("IPv6 guard on", run.log_text())
                # Refused at once, the connection reset, so programs go on with IPv4 rather than wait; with the kill
                # switch its own drop may come first.
                refused = "udp refused, tcp answered"
                self.assertIn(self.probe(self.gateway6), (refused, "blocked") if block else (refused,))
                self.assertEqual(self.probe(self.gateway), "blocked" if block else "reached")
                self.stop(run)
                self.wait_table(run, present=False, timeout=10)
                self.assertEqual(self.probe(self.gateway6), "reached")
                self.assertIsNone(self.in_client_ns(NFT, "list", "table", "inet", "sorvanevpnd-ipv6").stdout or None)

    def behind(self):
        """A namespace the client namespace routes for (as for a container or a virtual machine), its traffic
        masqueraded there; the probe's command to run inside it."""
        name = self.testbed.client_ns + "-vm"
        subprocess.run(["ip", "netns", "add", name], check=True)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", name])
        subprocess.run(["ip", "link", "add", "ksw-vm", "netns", self.testbed.client_ns, "type", "veth", "peer",
                        "name", "eth0", "netns", name], check=True)
        for ns, dev, address in ((self.testbed.client_ns, "ksw-vm", "198.18.250.1/30"),
                                 (name, "eth0", "198.18.250.2/30")):
            subprocess.run(["ip", "-n", ns, "addr", "add", address, "dev", dev], check=True)
            subprocess.run(["ip", "-n", ns, "link", "set", dev, "up"], check=True)
        subprocess.run(["ip", "-n", name, "route", "add", "default", "via", "198.18.250.1"], check=True)
        self.in_client_ns("sysctl", "-q", "-w", "net.ipv4.ip_forward=1")
        self.addCleanup(self.in_client_ns, "sysctl", "-q", "-w", "net.ipv4.ip_forward=0")
        nat = "table ip ksw-nat {\n chain post {\n  type nat hook postrouting priority srcnat;\n" \
              "  ip saddr 198.18.250.2 masquerade\n }\n}\n"
        self.assertEqual(self.in_client_ns(NFT, "-f", "-", input=nat).returncode, 0)
        self.addCleanup(self.in_client_ns, NFT, "delete", "table", "ip", "ksw-nat")

        def probe(address):
            done = subprocess.run(["ip", "netns", "exec", name, sys.executable, "-c", PROBE, address[0],
                                   str(address[1])], capture_output=True, text=True, timeout=60)
            # Forwarded, a datagram is sent whatever becomes of it: the connection tells.
            out = done.stdout.strip()
            return "reached" if out == "reached" else "blocked" if out.endswith("timed out") else out
        return probe

    def test_forwarded_traffic_leaves_only_through_the_tunnel_unless_left_free(self):
        probe = self.behind()
        self.assertEqual(probe(self.gateway), "reached")
        for extra, outside in ((BLOCK, "blocked"), (BLOCK + ["--forwarded-traffic-free"], "reached"), ([], "reached")):
            with self.subTest(extra=extra):
                run = self.engine(extra=extra)
                self.assertTrue(run.wait_state("CONNECTED"), run.log_text()[-3000:])
                # Into the tunnel it goes; beside it only when the kill switch leaves it free (or is off).
                self.assertEqual(probe(self.web), "reached")
                self.assertEqual(probe(self.gateway), outside)
                self.stop(run)
                self.wait_table(run, present=False, timeout=10)

    def test_dns_goes_into_the_tunnel_only_to_the_pushed_servers(self):
        pushed = enginerun.Testbed.tunnel_gateway(self.server)
        other = self.testbed.vpn["service_address"]  # routed into the tunnel; the responder answers there too
        for block in (False, True):
            with self.subTest(kill_switch=block):
                run = self.engine(extra=BLOCK if block else ())
                self.assertTrue(run.wait_state("CONNECTED"), run.log_text()[-3000:])
                self.assertEqual(self.dns_probe(pushed), "answered")
                # Without the kill switch the other server answers through the tunnel: the probe can tell.
                self.assertEqual(self.dns_probe(other), "refused" if block else "answered")
                if block:
                    self.assertIn("(DNS only to %s)" % pushed, run.log_text())
                self.stop(run)
                self.wait_table(run, present=False, timeout=10)

    def test_a_tunnel_whose_dns_could_not_be_set_says_so_and_no_dns_leaves_outside_it(self):
        # The resolver "file" is a folder: the service cannot set the tunnel's DNS there.
        folder = tempfile.mkdtemp(prefix="svks-resolver-")
        self.addCleanup(shutil.rmtree, folder, True)
        service = enginerun.Service(self.testbed.client_ns, self.users.group,
                                    extra=["--dns", "file", "--resolv-conf", folder])
        self.addCleanup(service.close)
        run = self.engine(service=service, extra=BLOCK)
        self.addCleanup(self.wait_table, None, False, 15)
        self.assertTrue(run.wait_state("CONNECTED"), run.log_text()[-3000:])
        self.assertTrue(_wait(lambda: "WARNING,dns-not-set" in run.status_lines(), 10), run.status_lines())
        self.assertIn("DNS not applied", run.log_text())
        # The machine's resolvers stay what they were, but nothing reaches the one on the link while the
        # tunnel is wanted: names go nowhere outside the tunnel.
        self.assertEqual(self.probe((self.testbed.vpn["server_address"], 53)), "blocked")
        run.signal_exit_event()
        self.end(run, STOPPED)


    # -- always requiring the VPN -------------------------------------------------
    def always_on(self, *words, user=None, stdin=None):
        """The engine's always-on request as user (root by default): its answer, exit code and notes."""
        prefix = [] if user is None else ["setpriv", "--reuid", str(user[0]), "--regid", str(user[1]),
                                          "--init-groups"]
        done = self.in_client_ns(*prefix, self.engine_path, "--always-on", *words, input=stdin,
                                 env=dict(os.environ, SORVANEVPN_SERVICE_SOCKET=self.service.socket))
        return done.stdout.strip(), done.returncode, done.stderr

    def turn_always_on(self):
        self.assertEqual(self.always_on("on")[:2], ("on", 0), self.service.log_text()[-2000:])

        def off():
            # The service keeps what the clients named after it is turned off: the next test starts afresh.
            self.always_on("off")
            self.service.stop()
            self.in_client_ns(NFT, "-f", "-", input="table inet %s\ndelete table inet %s\n" % (TABLE, TABLE))
            for name in ("always-on", "always-on.new"):
                Path(self.service.saved, name).unlink(missing_ok=True)
            self.service.start()
        self.addCleanup(off)

    def test_always_on_blocks_with_no_client_across_restarts_and_lets_out_what_the_client_named(self):
        self.assertEqual(self.always_on("status", user=self.alice)[:2], ("off", 0))
        self.turn_always_on()
        record = Path(self.service.saved, "always-on")
        self.assertEqual(record.stat().st_mode & 0o777, 0o600)
        # No client, no tunnel: nothing gets out but loopback and the link's own needs.
        self.assertIsNotNone(self.table())
        self.assertEqual(self.probe(self.web), "blocked")
        self.assertEqual(self.probe(self.gateway), "blocked")
        self.assertEqual(self.probe(self.gateway6), "blocked")
        # Not the user's to lift: the kill switch's question says why it blocks.
        self.assertEqual(self.ask("status"), ("always-on", 0))
        self.assertEqual(self.ask("lift"), ("always-on", 0))
        self.assertEqual(self.probe(self.web), "blocked")
        # The user's client names its API server (to sign in) and its list's VPN servers.
        listed = "api %s %d\nserver %s %d\n" % (self.web[0], self.web[1], self.down_server["host"],
                                                 self.down_server["port"])
        self.assertEqual(self.always_on("allow", user=self.alice, stdin=listed)[:2], ("on", 0))
        self.assertEqual(self.probe(self.web, self.alice), API_ONLY)
        self.assertEqual(self.probe(self.web, self.bob), "blocked")
        self.assertEqual(self.probe(self.gateway), "blocked")
        # A VPN server of the list gets out only to the service's openvpn, while a tunnel to it runs.
        self.assertNotIn(self.down_server["host"], self.table())
        # A stop of the service leaves the table; its next start keeps it and what was named.
        self.service.stop()
        self.assertIsNotNone(self.table())
        self.assertEqual(self.probe(self.gateway), "blocked")
        self.service.start()
        self.assertEqual(self.always_on("status", user=self.bob)[:2], ("on", 0))
        self.assertEqual(self.probe(self.web, self.alice), API_ONLY)
        self.assertEqual(self.probe(self.gateway), "blocked")
        # What a boot does before the service runs: the table from the record alone.
        self.service.stop()
        self.in_client_ns(NFT, "-f", "-", input="table inet %s\ndelete table inet %s\n" % (TABLE, TABLE))
        self.assertEqual(self.probe(self.gateway), "reached")
        applied = self.in_client_ns(enginerun.daemon_binary(), "--apply-always-on", "--record", str(record),
                                    "--config", self.service.config)
        self.assertEqual(applied.returncode, 0, applied.stderr)
        self.assertEqual(self.probe(self.gateway), "blocked")
        self.assertEqual(self.probe(self.web, self.alice), API_ONLY)
        self.assertEqual(self.probe(self.web, self.bob), "blocked")
        self.service.start()
        # Off: the table goes at once.
        self.assertEqual(self.always_on("off")[:2], ("off", 0))
        self.assertIsNone(self.table())
        self.assertEqual(self.probe(self.gateway), "reached")

    def test_always_on_every_tunnel_lets_out_through_its_device_and_blocking_returns_after_it(self):
        self.turn_always_on()
        # An engine that did not ask for the kill switch: its tunnel is claimed all the same.
        run = self.engine()
        self.assertTrue(run.wait_state("CONNECTED"), run.log_text()[-3000:])
        self.assertEqual(self.probe(self.web), "reached")
        self.assertEqual(self.probe(self.gateway), "blocked")
        self.stop(run)
        self.assertTrue(_wait(lambda: self.probe(self.web) == "blocked", 15), self.service.log_text()[-2000:])
        self.assertIsNotNone(self.table())

    def test_always_on_only_an_authorized_caller_turns_it_and_a_damaged_record_fails_closed(self):
        # Someone the service does not let in at all.
        self.assertNotEqual(self.always_on("on", user=self.carol)[1], 0)
        self.assertEqual(self.always_on("status")[:2], ("off", 0))
        # A record the service cannot read may have said "on": it blocks until an administrator decides.
        self.service.stop()
        record = Path(self.service.saved, "always-on")
        record.write_text("enabled maybe\n")
        self.addCleanup(record.unlink, True)
        self.service.start()
        self.assertEqual(self.always_on("status", user=self.alice)[:2], ("on", 0))
        self.assertEqual(self.probe(self.gateway), "blocked")
        self.assertIn("taken as on", self.service.log_text())
        self.assertEqual(self.always_on("off")[:2], ("off", 0))
        self.assertIsNone(self.table())
        self.assertIn("enabled no", record.read_text())


if __name__ == "__main__":
    reason = missing_prerequisite()
    if reason:
        print("engine-service-kill-switch: skipped: " + reason)
        sys.exit(77)
    unittest.main(verbosity=2)
