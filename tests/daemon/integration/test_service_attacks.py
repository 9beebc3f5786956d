"""sorvanevpnd against what a local user or a VPN server could try on it, with the real openvpn, polkitd, nft and
network namespaces: a caller polkit refuses that hands its connection on, text that names another device, and
callers that fill the service's places (root only: the test makes the namespaces, the users and the service)."""

import grp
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
sys.path.insert(0, str(Path(__file__).resolve().parent))

import enginerun  # noqa: E402
from enginerun import Service, openvpn_pids  # noqa: E402
from test_service_vpn import POLKITD, Polkit  # noqa: E402
from test_kill_switch import OWNER, PROBE  # noqa: E402

STOPPED, NO_PRIVILEGE = 0, 5
NFT = "/usr/sbin/nft"
TABLE = "sorvanevpnd"
VICTIM = "victim0"

# Connects as the user it runs as, hands the connection to a child and ends: the child sends the request a
# moment later and prints what the service answers within a few seconds.
HAND_OFF = ("import os, socket, sys, time\n"
            "request = sys.stdin.buffer.read()\n"
            "s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
            "if os.fork() == 0:\n"
            "    time.sleep(0.5)\n"
            "    try:\n"
            "        s.sendall(request)\n"
            "    except OSError:\n"
            "        pass\n"
            "    s.settimeout(10)\n"
            "    got = b''\n"
            "    try:\n"
            "        while b'END ' not in got and b'STATE CONNECTED' not in got:\n"
            "            data = s.recv(4096)\n"
            "            if not data:\n"
            "                break\n"
            "            got += data\n"
            "    except OSError:\n"
            "        pass\n"
            "    sys.stdout.write(got.decode(errors='replace')); sys.stdout.flush()\n"
            "    os._exit(0)\n"
            "os._exit(0)\n")

# Asks the service (argv[1]) the kill switch's status and prints all it answers.
ASK = ("import socket, sys\n"
       "s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.settimeout(10)\n"
       "s.sendall(b'SORVANEVPN 1\\nKILL-SWITCH status\\n')\n"
       "got = b''\n"
       "while (data := s.recv(4096)):\n"
       "    got += data\n"
       "print(got.decode(errors='replace'))\n")

# Opens N connections as the user it runs as, says how each ended within a second ("held" when it did not),
# keeps them open until its input ends.
HOLD = ("import socket, sys\n"
        "held = []\n"
        "for _ in range(int(sys.argv[2])):\n"
        "    s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.settimeout(1); held.append(s)\n"
        "    got = b''\n"
        "    try:\n"
        "        while b'END ' not in got and (data := s.recv(4096)):\n"
        "            got += data\n"
        "    except socket.timeout:\n"
        "        pass\n"
        "    ends = [l for l in got.decode().splitlines() if l.startswith('END ')]\n"
        "    print(ends[0] if ends else 'held', flush=True)\n"
        "sys.stdin.read()\n")


def _wait(predicate, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


class ServiceAttackTest(enginerun.TunnelBedCase):
    bed_prefix = "satk"
    user_prefix = "svatk"
    users_made = (("alice", True), ("bob", True), ("mallory", False))

    @classmethod
    def set_up_bed(cls):
        # The reference service's web server: the API server the administrator lets clients name here.
        cls.web = (cls.testbed.vpn["service_address"], urlparse(cls.testbed.ready["api"]).port)
        # The client's gateway on its link, with a UDP and a TCP answer on port 9 (the probe's "reached").
        cls.gateway = (cls.testbed.vpn["server_address"], 9)

    # Addresses no server has, listed by a careless administrator.
    NO_SERVER = ("0.0.0.0", "255.255.255.255", "224.0.0.251", "127.0.0.1", "::", "ff02::1", "::ffff:198.18.0.1")

    @classmethod
    def service_config(cls):
        return "api-host %s\n" % cls.web[0] + "".join("api-host %s\n" % a for a in cls.NO_SERVER)

    def as_user(self, user, code, *args):
        return ["setpriv", "--reuid", str(user[0]), "--regid", str(user[1]), "--init-groups", sys.executable, "-c",
                code, *args]

    def request(self, profile=None):
        profile = (profile or self.testbed.profile_text).encode()
        return (b"SORVANEVPN 1\nOPTION remote %s %d\nPROFILE %d\n%sUSER 10\ndemo_tal19PASSWORD %d\n%sSTART\n"
                % (self.server["host"].encode(), self.server["port"], len(profile), profile,
                   len(enginerun.PASSWORD), enginerun.PASSWORD.encode()))

    # -- who may use it ---------------------------------------------------
    @unittest.skipUnless(os.access(POLKITD, os.X_OK) and shutil.which("pkcheck") and shutil.which("dbus-daemon"),
                         "needs polkitd, pkcheck and dbus-daemon")
    def test_where_polkit_decides_the_group_does_not_let_in_whom_it_refuses(self):
        # polkit lets in a group nobody here is in; Alice is in the service's group.
        polkit = Polkit("sorvane-test-svatk", "svatk-nobody")
        self.addCleanup(polkit.close)
        service = Service(self.testbed.client_ns, self.users.group,
                          extra=["--system-bus", polkit.socket, "--authorize", "auto"])
        self.addCleanup(service.close)
        self.assertIn("callers are authorized by polkit", service.log_text())

        # The caller hands its connection to a child and ends before polkit is asked: the process polkit
        # would be asked about is gone.
        reply = subprocess.run(self.as_user(self.alice, HAND_OFF, service.socket), input=self.request(),
                               capture_output=True, timeout=60)
        answer = reply.stdout.decode()
        self.assertIn("END %d no privilege" % NO_PRIVILEGE, answer, answer + reply.stderr.decode())
        self.assertNotIn("STATE CONNECTED", answer)
        self.assertTrue("the process that connected ended" in answer or "polkit does not allow" in answer, answer)
        self.assertEqual(openvpn_pids(service), [])

        # Asked about a process that stays, polkit's no stands, the group notwithstanding.
        run = self.engine(self.alice, service=service)
        self.end(run, NO_PRIVILEGE, "no privilege")
        self.assertIn("polkit does not allow svatkualice", run.log_text())

    def test_callers_who_may_not_use_the_service_take_no_place(self):
        # Mallory may not use the service: each of his connections is answered at once and holds nothing.
        mallory = subprocess.Popen(self.as_user(self.mallory, HOLD, self.service.socket, "20"),
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (mallory.poll() is None and mallory.kill(), mallory.wait()))
        answers = [mallory.stdout.readline().strip() for _ in range(20)]
        self.assertTrue(all(a.startswith("END %d no privilege" % NO_PRIVILEGE) for a in answers), answers)
        # Bob, who may, holds eight connections that never send a request; his ninth has no place.
        bob = subprocess.Popen(self.as_user(self.bob, HOLD, self.service.socket, "9"),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (bob.poll() is None and bob.kill(), bob.wait()))
        answers = [bob.stdout.readline().strip() for _ in range(9)]
        self.assertEqual(answers[:8], ["held"] * 8, answers)
        self.assertIn("this user has too many connections", answers[8])
        # Meanwhile Alice is served.
        run = self.engine(self.alice)
        self.assertTrue(run.wait_state("CONNECTED"), run.log_text()[-3000:])
        run.signal_exit_event()
        self.end(run, STOPPED, "SIGTERM")
        for proc in (mallory, bob):
            proc.stdin.close()
            proc.wait(30)

    def test_the_socket_is_made_with_its_mode(self):
        self.assertEqual(os.stat(self.service.socket).st_mode & 0o777, 0o666)

    # -- who is a member ------------------------------------------------------
    def test_a_uid_without_an_account_is_no_member_whatever_groups_it_carries(self):
        # What a member's process in a user namespace is to the kernel: one of the member's subordinate uids
        # (no account), still carrying the member's groups.
        gid = grp.getgrnam(self.users.group).gr_gid
        for uid in (100004, 165540):
            done = subprocess.run(["setpriv", "--reuid", str(uid), "--regid", str(uid), "--groups", str(gid),
                                   sys.executable, "-c", ASK, self.service.socket], capture_output=True, text=True,
                                  timeout=30)
            self.assertIn("END %d no privilege" % NO_PRIVILEGE, done.stdout, done.stdout + done.stderr)
            self.assertIn("uid %d is not a member of the group" % uid, done.stdout)
        # The member herself is.
        done = subprocess.run(self.as_user(self.alice, ASK, self.service.socket), capture_output=True, text=True,
                              timeout=30)
        self.assertIn("END %d open" % STOPPED, done.stdout, done.stdout + done.stderr)

    # -- one user's block, and every user's -------------------------------------
    def kill_switch(self, what, user=None, all_users=False):
        prefix = [] if user is None else ["setpriv", "--reuid", str(user[0]), "--regid", str(user[1]),
                                          "--init-groups"]
        done = self.in_client_ns(*prefix, self.engine_path, "--kill-switch", what, *(["--all"] if all_users else []),
                                 env=dict(os.environ, SORVANEVPN_SERVICE_SOCKET=self.service.socket))
        return done.stdout.strip(), done.returncode, done.stderr

    @unittest.skipUnless(os.access(NFT, os.X_OK), "needs nft")
    def test_a_held_block_is_seen_by_everyone_it_holds_and_lifted_by_an_administrator(self):
        self.addCleanup(self.in_client_ns, NFT, "delete", "table", "inet", TABLE)
        # Alice's client (the engine's parent) dies while her kill switch is on: her block is held.
        run = self.engine(host=self.gateway[0], port=self.gateway[1], extra=["--block-without-vpn"], start=False)
        owner = subprocess.Popen([sys.executable, "-c", OWNER, "ip", "netns", "exec", self.testbed.client_ns,
                                  "setpriv", "--reuid", str(self.alice[0]), "--regid", str(self.alice[1]),
                                  "--init-groups", self.engine_path, *run.args], env=run.env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (owner.poll() is None and owner.kill(), owner.wait()))
        self.assertTrue(_wait(lambda: "udp . 9" in self.table(), 20), self.service.log_text()[-2000:])
        owner.kill()
        owner.wait()
        self.assertTrue(_wait(lambda: not openvpn_pids(self.service) and
                              self.kill_switch("status", self.alice)[0] == "blocking", 30),
                        self.service.log_text()[-2000:])
        self.assertEqual(self.probe(self.gateway), "blocked")
        # Root, and Bob, whose traffic it holds too, are told so and whose it is.
        answer, code, notes = self.kill_switch("status")
        self.assertEqual((answer, code), ("blocking", STOPPED), notes)
        self.assertIn((self.users.prefix + "ualice"), notes)
        answer, code, notes = self.kill_switch("lift", self.bob)
        self.assertEqual((answer, code), ("blocking", STOPPED), notes)
        self.assertIn("another user, %s" % (self.users.prefix + "ualice"), notes)
        # Every user's blocks are an administrator's: not Bob's, though a member.
        self.assertEqual(self.kill_switch("lift", self.bob, all_users=True)[1], NO_PRIVILEGE)
        self.assertEqual(self.kill_switch("status", self.bob, all_users=True)[1], NO_PRIVILEGE)
        self.assertEqual(self.probe(self.gateway), "blocked")
        answer, code, notes = self.kill_switch("status", all_users=True)
        self.assertEqual((answer, code), ("blocking", STOPPED), notes)
        self.assertIn("the block of %s (uid %d) holds traffic" % ((self.users.prefix + "ualice"), self.alice[0]), notes)
        self.assertEqual(self.kill_switch("lift", all_users=True)[:2], ("open", STOPPED))
        self.assertTrue(_wait(lambda: self.table() == "", 10), self.table())
        self.assertEqual(self.probe(self.gateway), "reached")

    # -- holes in the kill switch and in always requiring the VPN ---------
    def probe(self, address, user=None):
        prefix = [] if user is None else ["setpriv", "--reuid", str(user[0]), "--regid", str(user[1]),
                                          "--init-groups"]
        return self.in_client_ns(*prefix, sys.executable, "-c", PROBE, address[0], str(address[1])).stdout.strip()

    def always_on(self, *words, user=None, stdin=None):
        prefix = [] if user is None else ["setpriv", "--reuid", str(user[0]), "--regid", str(user[1]),
                                          "--init-groups"]
        done = self.in_client_ns(*prefix, self.engine_path, "--always-on", *words, input=stdin,
                                 env=dict(os.environ, SORVANEVPN_SERVICE_SOCKET=self.service.socket))
        return done.stdout.strip(), done.returncode, done.stderr

    def turn_always_on(self):
        self.assertEqual(self.always_on("on")[:2], ("on", 0), self.service.log_text()[-2000:])

        def off():
            self.always_on("off")
            self.service.stop()
            self.in_client_ns(NFT, "-f", "-", input="table inet %s\ndelete table inet %s\n" % (TABLE, TABLE))
            for name in ("always-on", "always-on.new"):
                Path(self.service.saved, name).unlink(missing_ok=True)
            self.service.start()
        self.addCleanup(off)

    @unittest.skipUnless(os.access(NFT, os.X_OK), "needs nft")
    def test_a_member_opens_no_hole_for_anyone_in_always_on(self):
        # Without polkit, what is the administrator's is root's: a member turns it neither on nor off.
        self.assertEqual(self.always_on("on", user=self.bob)[1], NO_PRIVILEGE)
        self.assertEqual(self.always_on("status")[:2], ("off", 0))
        self.turn_always_on()
        self.assertEqual(self.probe(self.gateway, self.bob), "blocked", self.service.log_text()[-2000:])
        answer, code, notes = self.always_on("off", user=self.bob)
        self.assertEqual(code, NO_PRIVILEGE, answer + notes)
        self.assertIn("without polkit that is root", notes)
        self.assertEqual(self.always_on("status", user=self.bob)[:2], ("on", 0))
        # Alice names her API server, a host and port of her choosing, and DNS's port on her API host.
        named = "api %s %d\napi %s %d\napi %s 53\n" % (self.web + self.gateway + (self.web[0],))
        answer, code, notes = self.always_on("allow", user=self.alice, stdin=named)
        self.assertEqual((answer, code), ("on", 0), notes)
        self.assertIn("not let out: %s port 9 is not an API host the administrator allows" % self.gateway[0], notes)
        self.assertIn("port 53 is a DNS port", notes)
        # Her API server, over TCP, for her alone; nothing of what she chose besides.
        self.assertEqual(self.probe(self.web, self.alice), "udp refused, tcp answered")
        self.assertEqual(self.probe(self.web, self.bob), "blocked")
        self.assertEqual(self.probe(self.web), "blocked")
        for user in (self.alice, self.bob, None):
            self.assertEqual(self.probe(self.gateway, user), "blocked", user)
        self.assertNotIn(" 53 ", self.table())
        # A tunnel request names the gateway's port as its server: while its openvpn tries, only openvpn (root)
        # may send there, only over the profile's protocol.
        run = self.engine(host=self.gateway[0], port=self.gateway[1])
        self.assertTrue(_wait(lambda: "198.18" in self.table() and "udp . 9" in self.table(), 20),
                        self.table() + run.log_text()[-2000:])
        self.assertEqual(self.probe(self.gateway, self.bob), "blocked")
        self.assertEqual(self.probe(self.gateway, self.alice), "blocked")
        run.signal_exit_event()
        self.end(run, STOPPED)
        # Its tunnel gone, its server is nobody's.
        self.assertTrue(_wait(lambda: "udp . 9" not in self.table(), 15), self.table())

    @unittest.skipUnless(os.access(NFT, os.X_OK), "needs nft")
    def test_another_users_address_for_a_name_is_not_anyone_elses(self):
        hosts = Path("/etc/netns/%s/hosts" % self.testbed.client_ns)
        before = hosts.read_text()
        self.addCleanup(hosts.write_text, before)
        name = "vpn-named.sorvane.example"

        def resolves_to(address):
            # Written in place: the service sees the file through its namespace's bind mount.
            with open(hosts, "w") as f:
                f.write(before + "%s %s\n" % (address, name))

        self.turn_always_on()
        # Bob's list gives the name an address of his choosing (stale or forged) while it resolves so.
        resolves_to(self.gateway[0])
        self.assertEqual(self.always_on("allow", user=self.bob, stdin="server %s 1194\n" % name)[:2], ("on", 0))
        # Alice's tunnel to the name gets the address the name has for her.
        resolves_to(self.server["host"])
        run = self.engine(start=False)
        run.args[run.args.index("--remote") + 1] = name
        run.start()
        self.assertTrue(run.wait_state("CONNECTED"), run.log_text()[-3000:])
        self.assertIn("kill switch: %s is %s" % (name, self.server["host"]), run.log_text())
        run.signal_exit_event()
        self.end(run, STOPPED)

    @unittest.skipUnless(os.access(NFT, os.X_OK), "needs nft")
    def test_addresses_no_server_has_make_no_rule(self):
        self.turn_always_on()
        named = "".join("api %s 443\n" % a for a in self.NO_SERVER) + "api %s %d\n" % self.web
        answer, code, notes = self.always_on("allow", user=self.alice, stdin=named)
        self.assertEqual((answer, code), ("on", 0), notes)
        self.assertEqual(notes.count("is not an address a server can have"), len(self.NO_SERVER), notes)
        table = self.table()
        self.assertIn("%s . %d" % self.web, table)
        for address in ("0.0.0.0", "255.255.255.255", "224.0.0.251", "127.0.0.1", "ff02::1", "::ffff:"):
            self.assertNotIn(address, table)
        # A tunnel's server no server can have: no claim, nothing started.
        run = self.engine(host="0.0.0.0", port=1194)
        self.end(run, 7)
        self.assertIn("is not an address a server can have", run.log_text())
        self.assertEqual(openvpn_pids(self.service), [])

    @unittest.skipUnless(os.access(NFT, os.X_OK), "needs nft")
    def test_a_kill_switch_claim_lets_its_server_out_to_openvpn_alone(self):
        self.addCleanup(self.in_client_ns, NFT, "delete", "table", "inet", TABLE)
        # Alice's tunnel to the gateway's port, which never answers openvpn: her kill switch is on meanwhile.
        run = self.engine(host=self.gateway[0], port=self.gateway[1], extra=["--block-without-vpn"])
        self.assertTrue(_wait(lambda: "udp . 9" in self.table(), 20), self.table() + run.log_text()[-2000:])
        for user in (self.bob, self.alice):
            self.assertEqual(self.probe(self.gateway, user), "blocked", user)
        run.signal_exit_event()
        self.end(run, STOPPED)
        # The user's stop: the service takes its table away.
        self.assertTrue(_wait(lambda: self.table() == "", 15), self.service.log_text()[-2000:])

    # -- folders in a folder a user controls ---------------------------------
    def test_folders_swapped_for_links_after_the_start_lead_nowhere(self):
        # The administrator gave folders inside one of Alice's.
        home = tempfile.mkdtemp(prefix="svatk-home-")
        self.addCleanup(shutil.rmtree, home, True)
        os.chown(home, self.alice[0], self.alice[1])
        victim = tempfile.mkdtemp(prefix="svatk-victim-")
        self.addCleanup(shutil.rmtree, victim, True)
        service = Service(self.testbed.client_ns, self.users.group, config=self.service_config(),
                          extra=["--state-dir", os.path.join(home, "state"), "--saved-dir",
                                 os.path.join(home, "saved")])
        self.addCleanup(service.close)
        # Alice swaps both for links to a folder of root's.
        swap = ("import os, sys\n"
                "for name in ('state', 'saved'):\n"
                "    os.rename(os.path.join(sys.argv[1], name), os.path.join(sys.argv[1], name + '.moved'))\n"
                "    os.symlink(sys.argv[2], os.path.join(sys.argv[1], name))\n")
        swapped = subprocess.run(self.as_user(self.alice, swap, home, victim), capture_output=True, text=True)
        self.assertEqual(swapped.returncode, 0, swapped.stderr)
        # A tunnel with its kill switch (its folder, openvpn's socket and profile, the claims' record): all in
        # the folder the service holds.
        self.addCleanup(self.in_client_ns, NFT, "delete", "table", "inet", TABLE)
        run = self.engine(service=service, extra=["--block-without-vpn"])
        self.assertTrue(run.wait_state("CONNECTED"), run.log_text()[-3000:] + service.log_text()[-2000:])
        self.assertEqual(os.listdir(victim), [])
        moved = os.listdir(os.path.join(home, "state.moved"))
        self.assertTrue(any(name.startswith("tunnel-") for name in moved), moved)
        self.assertIn("kill-switch", moved)
        run.signal_exit_event()
        self.end(run, STOPPED, "SIGTERM")
        self.assertEqual(os.listdir(victim), [])

    # -- what openvpn prints ----------------------------------------------
    def victim_index(self):
        shown = self.in_client_ns("ip", "-o", "link", "show", "dev", VICTIM)
        return shown.stdout.split(":")[0] if shown.returncode == 0 else None

    def table(self):
        listed = self.in_client_ns(NFT, "list", "table", "inet", TABLE)
        return listed.stdout if listed.returncode == 0 else ""

    @unittest.skipUnless(os.access(NFT, os.X_OK), "needs nft")
    def test_text_that_names_another_device_names_nothing(self):
        # A device of the machine that a tunnel must never touch.
        self.assertEqual(self.in_client_ns("ip", "link", "add", VICTIM, "type", "bridge").returncode, 0)
        self.addCleanup(self.in_client_ns, "ip", "link", "delete", VICTIM)
        self.addCleanup(self.in_client_ns, NFT, "delete", "table", "inet", TABLE)
        index = self.victim_index()
        # The profile (or a server's certificate) puts openvpn's device line into openvpn's output; openvpn
        # refuses the server for it.
        profile = self.testbed.profile_text.replace(
            "verb 3\n", 'verb 3\nverify-x509-name "TUN/TAP device %s opened"\n' % VICTIM)
        run = self.engine(profile_text=profile, extra=["--block-without-vpn"])
        self.end(run, 7)
        self.assertIn("must be TUN/TAP device %s opened" % VICTIM, run.log_text())
        # The kill switch was on and never let anything out through it; the tunnel's end left it alone.
        self.assertIn("kill switch on", self.service.log_text())
        self.assertNotIn(VICTIM, self.service.log_text())
        self.assertEqual(self.victim_index(), index)

    def test_a_record_left_by_a_crash_deletes_only_the_tunnel_device_it_saw(self):
        self.assertEqual(self.in_client_ns("ip", "link", "add", VICTIM, "type", "bridge").returncode, 0)
        self.addCleanup(self.in_client_ns, "ip", "link", "delete", VICTIM)
        # A tun device left behind by an openvpn that is gone.
        left = "svpn0badcafe"
        self.assertEqual(self.in_client_ns("ip", "tuntap", "add", left, "mode", "tun").returncode, 0)
        self.addCleanup(self.in_client_ns, "ip", "link", "delete", left)
        left_index = self.in_client_ns("ip", "-o", "link", "show", "dev", left).stdout.split(":")[0]
        def leave_record(folder, device, index):
            path = Path(self.service.state, folder)
            path.mkdir(mode=0o700)
            (path / "record").write_text("pid -1\nstart \ndevice %s\nindex %s\nremote \n" % (device, index))

        self.service.stop()
        leave_record("tunnel-victim", VICTIM, self.victim_index())  # what the name once came from
        leave_record("tunnel-gone", "svpn0000beef", 4242)  # a device that went with its openvpn
        leave_record("tunnel-moved", left, int(left_index) + 1)  # the name has another index now
        self.service.start()
        self.assertIsNotNone(self.victim_index(), self.service.log_text()[-2000:])
        self.assertEqual(self.in_client_ns("ip", "link", "show", "dev", left).returncode, 0)
        self.assertEqual([f for f in os.listdir(self.service.state) if f.startswith("tunnel-")], [])

        self.service.stop()
        leave_record("tunnel-left", left, left_index)
        self.service.start()
        self.assertIn("deleted the device %s left by a previous run" % left, self.service.log_text())
        self.assertNotEqual(self.in_client_ns("ip", "link", "show", "dev", left).returncode, 0)
        self.assertIsNotNone(self.victim_index())

    def test_the_device_is_the_services_and_confirmed_before_use(self):
        run = self.engine(extra=["--block-without-vpn"])
        self.addCleanup(self.in_client_ns, NFT, "delete", "table", "inet", TABLE)
        self.assertTrue(run.wait_state("CONNECTED"), run.log_text()[-3000:])
        links = self.in_client_ns("ip", "-o", "link", "show").stdout
        [device] = [n for n in (l.split(":")[1].strip() for l in links.splitlines()) if n.startswith("svpn")]
        self.assertRegex(device, r"^svpn[0-9a-f]{8}$")
        self.assertIn('oifname "%s" accept' % device, self.table())
        [openvpn] = openvpn_pids(self.service)
        args = Path("/proc/%d/cmdline" % openvpn).read_bytes().split(b"\0")
        self.assertEqual(args[args.index(b"--dev") + 1], device.encode())
        run.signal_exit_event()
        self.end(run, STOPPED, "SIGTERM")


if __name__ == "__main__":
    reason = enginerun.missing_prerequisite()
    if reason:
        print("engine-service-attacks: skipped: " + reason)
        sys.exit(77)
    unittest.main(verbosity=2)
