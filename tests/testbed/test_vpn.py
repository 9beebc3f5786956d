"""The reference service's VPN mode: namespaces, real OpenVPN servers and a
real OpenVPN client in the client namespace.

Root only (network namespaces, tunnel devices) and needs openvpn.
Run: python3 -m unittest discover tests/testbed
"""

import io
import ipaddress
import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import zipfile

import test_testbed
from test_testbed import COMMAND

OPENVPN = shutil.which("openvpn", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
SKIP_REASON = ("needs root (network namespaces)" if os.geteuid() != 0
               else "needs openvpn (Debian package openvpn)" if OPENVPN is None else None)
# Fixed names, so a run that crashed is cleaned up by the next one.
PREFIX = "sbt-vpn"
LIFE_PREFIX = "sbt-life"
CONNECT_TIMEOUT = 20.0

DATA = {
    "users": [
        {"email": "demo@sorvane.example", "username": "demo", "password": "demo-password", "sso": True},
        {"email": "carol@sorvane.example", "username": "carol", "password": "carol-login",
         "vpn_password": "carol vpn/pass", "sso": True},
        {"email": "bob+vpn@sorvane.example", "password": "bob-password", "sso": True},
    ],
    "vpn_pools": ["198.19.0.0/16"],
    "locations": {"key": "0", "name": "Root", "items": [
        {"key": "100", "name": "Europe", "items": [
            {"key": "101", "name": "Germany", "flag": "DE", "host": "198.18.1.1", "port": 1194, "available": True},
            {"key": "102", "name": "France", "flag": "FR", "host": "198.18.1.2", "port": 1194, "available": True,
             "vpn": "down"},
        ]},
        {"key": "103", "name": "Japan", "flag": "JP", "host": "198.18.3.1", "port": 1195, "available": False},
        # Entries the client must cope with; the namespaces cannot carry them.
        {"key": "900", "name": "Bad", "flag": "DE", "host": "198.18.1.9 --up x", "port": 1194, "available": True},
        {"key": "901", "name": "Wide", "flag": "DE", "host": "198.18.1.10", "port": 99999, "available": True},
    ]},
}


def write_data(folder, data=DATA):
    path = os.path.join(folder, "data.json")
    with open(path, "w") as f:
        json.dump(data, f)
    return path


def netns_list():
    done = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, check=True)
    return {line.split()[0] for line in done.stdout.splitlines() if line.strip()}


def netns_pids(name):
    done = subprocess.run(["ip", "netns", "pids", name], capture_output=True, text=True)
    return {int(p) for p in done.stdout.split()} if done.returncode == 0 else set()


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def openvpn_children(pid):
    """openvpn processes whose parent is `pid`."""
    out = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)
            with open("/proc/%s/comm" % entry) as f:
                comm = f.read().strip()
        except OSError:
            continue
        if comm == "openvpn" and int(fields[1].split()[1]) == pid:
            out.add(int(entry))
    return out


class VpnClient:
    """A real openvpn client inside the client namespace."""

    def __init__(self, namespace, folder, profile, host, port, user, password, proto="udp"):
        self.log = os.path.join(folder, "client-%s-%d.log" % (proto, time.monotonic_ns()))
        credentials = self.log + ".cred"
        fd = os.open(credentials, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w", newline="") as f:
            f.write("%s\r\n%s\r\n" % (user, password))
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", namespace, OPENVPN, "--config", profile,
             "--remote", host, str(port), "udp" if proto == "udp" else "tcp-client",
             "--auth-user-pass", credentials, "--redirect-gateway", "def1",
             "--connect-retry", "1", "1", "--connect-timeout", "3", "--server-poll-timeout", "3",
             # The profile's exit notification holds every stop for a second.
             "--explicit-exit-notify", "0",
             "--log", self.log, "--verb", "3"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def wait_for(self, *marks, timeout=CONNECT_TIMEOUT):
        """The first of `marks` that appears in the log, or None when the
        process ends or time runs out first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.text()
            for mark in marks:
                if mark in text:
                    return mark
            if self.process.poll() is not None:
                return None
            time.sleep(0.02)
        return None

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(5)


@unittest.skipIf(SKIP_REASON, SKIP_REASON)
class VpnModeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.state = os.path.join(cls.tmp.name, "state")
        cls.tb = test_testbed.RunningTestbed(cls.state, "--vpn", PREFIX, "--data", write_data(cls.tmp.name))
        try:
            cls.vpn = cls.tb.endpoints["vpn"]
            cls.cli = cls.vpn["client_ns"]
            cls.servers = {s["key"]: s for s in cls.vpn["servers"]}
            cls.profile = os.path.join(cls.tmp.name, "kestrum.brevon")
            archive = cls.curl("api", "/api/vpn_config/demo/demo-password/0?os=WIN_10.0.19045&version=2.9.3")
            with zipfile.ZipFile(io.BytesIO(archive)) as z, open(cls.profile, "wb") as f:
                f.write(z.read("kestrum.brevon"))
        except BaseException:
            # tearDownClass does not run after a failed setUpClass.
            cls.tb.stop()
            cls.tmp.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        code = cls.tb.stop()
        cls.tmp.cleanup()
        assert code == 0, code

    def setUp(self):
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client.stop()

    @classmethod
    def curl(cls, server, path, *extra):
        """A request from the client namespace, by name, verifying the
        certificate: what the client itself does there."""
        done = subprocess.run(["ip", "netns", "exec", cls.vpn["client_ns"], "curl", "-sS", "--max-time", "10",
                               "--noproxy", "*", "--cacert", cls.tb.endpoints["ca"]] + list(extra)
                              + [cls.tb.endpoints[server] + path], capture_output=True, timeout=30)
        if done.returncode != 0:
            raise AssertionError("curl %s%s: %s" % (server, path, done.stderr.decode(errors="replace")))
        return done.stdout

    def verify(self):
        return self.curl("test", "/testconnection/verify")

    def connect(self, key, user="demo_tal19", password="demo-password", proto="udp"):
        server = self.servers[key]
        client = VpnClient(self.cli, self.tmp.name, self.profile, server["host"], server["port"],
                           user, password, proto)
        self.clients.append(client)
        return client

    def probe(self, *targets):
        """What each (host, port, proto) meets from the client namespace, all
        at once: "answer" (TCP only), "refused" or "silence"."""
        script = (
            "import json, socket, sys, threading\n"
            "def one(i, host, port, proto):\n"
            "    t = socket.SOCK_DGRAM if proto == 'udp' else socket.SOCK_STREAM\n"
            "    s = socket.socket(socket.AF_INET, t); s.settimeout(0.5)\n"
            "    try:\n"
            "        s.connect((host, port))\n"
            "        if t == socket.SOCK_DGRAM:\n"
            "            s.send(b'\\x38' + bytes(13)); s.recv(100)\n"
            "        out[i] = 'answer'\n"
            "    except ConnectionRefusedError: out[i] = 'refused'\n"
            "    except (socket.timeout, TimeoutError): out[i] = 'silence'\n"
            "    finally: s.close()\n"
            "targets = json.loads(sys.argv[1]); out = [None] * len(targets)\n"
            "threads = [threading.Thread(target=one, args=[i] + t) for i, t in enumerate(targets)]\n"
            "[t.start() for t in threads]; [t.join() for t in threads]\n"
            "print(json.dumps(out))\n")
        done = subprocess.run(["ip", "netns", "exec", self.cli, "python3", "-c", script, json.dumps(targets)],
                              capture_output=True, text=True, timeout=20)
        return json.loads(done.stdout)

    def test_ready_describes_namespaces_and_servers(self):
        self.assertEqual((self.vpn["server_ns"], self.cli), (PREFIX + "-srv", PREFIX + "-cli"))
        self.assertLessEqual({self.vpn["server_ns"], self.cli}, netns_list())
        self.assertEqual(self.vpn["client_address"], "198.18.0.2")
        self.assertRegex(self.tb.endpoints["api"], r"^https://testbed\.sorvane\.example:\d+$")
        with open(os.path.join(self.state, "endpoints.json")) as f:
            self.assertEqual(json.load(f), self.tb.endpoints)
        self.assertEqual([(s["key"], s["state"]) for s in self.vpn["servers"]],
                         [("101", "up"), ("102", "down"), ("103", "down")])
        germany = self.servers["101"]
        self.assertEqual((germany["host"], germany["port"], germany["protocols"], germany["subnet"]),
                         ("198.18.1.1", 1194, ["udp", "tcp"], "198.19.1.0/24"))
        for proto in ("udp", "tcp"):
            self.assertTrue(ipaddress.ip_network(germany["subnets"][proto]).subnet_of(
                ipaddress.ip_network(germany["subnet"])))
            with open(germany["logs"][proto]) as f:
                self.assertIn("Initialization Sequence Completed", f.read())
        # Two servers for the one location that is up, all inside the server namespace.
        self.assertEqual(openvpn_children(self.tb.process.pid) & netns_pids(self.vpn["server_ns"]),
                         openvpn_children(self.tb.process.pid))
        self.assertEqual(len(openvpn_children(self.tb.process.pid)), 2)

    def test_namespace_files_keep_lookups_inside(self):
        for namespace in (self.vpn["server_ns"], self.cli):
            folder = os.path.join("/etc/netns", namespace)
            with open(os.path.join(folder, "resolv.conf")) as f:
                self.assertEqual([l.split() for l in f if l.startswith("nameserver")], [["nameserver", "127.0.0.1"]])
            with open(os.path.join(folder, "hosts")) as f:
                self.assertIn(["198.18.10.1", "testbed.sorvane.example"], [l.split() for l in f])
        # No veth of ours in the machine's own namespace.
        links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
        self.assertNotIn("veth-cli", links)
        # A name outside the hosts file finds no resolver: it fails, quickly.
        started = time.monotonic()
        done = subprocess.run(["ip", "netns", "exec", self.cli, "getent", "hosts", "deb.debian.org"],
                              capture_output=True, timeout=20)
        self.assertNotEqual(done.returncode, 0)
        self.assertLess(time.monotonic() - started, 5)

    def test_state_folder_holds_no_password(self):
        folder = os.path.join(self.state, "vpn")
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
        self.assertEqual(os.stat(os.path.join(folder, "accounts.json")).st_mode & 0o777, 0o600)
        with open(os.path.join(folder, "accounts.json")) as f:
            text = f.read()
        for user in DATA["users"]:
            self.assertNotIn(user["password"], text)
        self.assertNotIn("carol vpn/pass", text)

    def test_tunnel_makes_verify_answer_one(self):
        self.assertEqual(self.verify(), b"0")
        for proto in ("udp", "tcp"):
            with self.subTest(proto=proto):
                client = self.connect("101", proto=proto)
                self.assertEqual(client.wait_for("Initialization Sequence Completed", "AUTH_FAILED"),
                                 "Initialization Sequence Completed", client.text()[-2000:])
                self.assertEqual(self.verify(), b"1")
                source = ipaddress.ip_address(self.tb.requests()[-1]["client"])
                self.assertIn(source, ipaddress.ip_network(self.servers["101"]["subnets"][proto]))
                client.stop()
                self.assertEqual(self.verify(), b"0")
                self.assertEqual(self.tb.requests()[-1]["client"], "198.18.0.2")

    @unittest.skipIf(shutil.which("tinyproxy", path=os.environ.get("PATH", "") + ":/usr/sbin") is None,
                     "needs tinyproxy (Debian package tinyproxy)")
    def test_http_proxy_passes_plain_requests_and_refuses_connect(self):
        proxy = self.vpn["http_proxy"]
        self.assertEqual((proxy["host"], proxy["port"], proxy["connect_ports"]), ("198.18.10.1", 3128, [443]))
        through = ["--proxy", "http://%s:%d" % (proxy["host"], proxy["port"])]
        plain = self.tb.endpoints["test_http"] + "/testconnection/text/"
        self.assertTrue(self.curl_raw(through + [plain]).stdout)
        self.assertEqual(self.tb.requests()[-1]["path"], "/testconnection/text/")
        refused = self.curl_raw(through + ["--cacert", self.tb.endpoints["ca"],
                                           self.tb.endpoints["test"] + "/testconnection/text/"])
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("403", refused.stderr)
        with open(proxy["log"]) as f:
            self.assertIn("Refused CONNECT method on port", f.read())

    def curl_raw(self, argv):
        return subprocess.run(["ip", "netns", "exec", self.cli, "curl", "-sS", "--max-time", "10"] + argv,
                              capture_output=True, text=True, timeout=30)

    def ask_dns(self, server, name):
        """(answer code, addresses) of the testbed's DNS responder at `server` for an A query, from the
        client namespace."""
        query = struct.pack("!HHHHHH", 0x5ab0, 0x0100, 1, 0, 0, 0)
        query += b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0" + struct.pack("!HH", 1, 1)
        script = ("import socket, sys\n"
                  "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(3)\n"
                  "s.sendto(bytes.fromhex(sys.argv[2]), (sys.argv[1], 53))\n"
                  "print(s.recv(512).hex())\n")
        done = subprocess.run(["ip", "netns", "exec", self.cli, "python3", "-c", script, server, query.hex()],
                              capture_output=True, text=True, timeout=20)
        reply = bytes.fromhex(done.stdout.strip())
        ident, flags, _qd, count = struct.unpack("!HHHH", reply[:8])
        self.assertEqual((ident, flags & 0x8000), (0x5ab0, 0x8000))
        return flags & 0xF, [socket.inet_ntoa(reply[-4:])] if count else []

    def test_servers_push_a_dns_responder_inside_the_tunnel(self):
        dns = self.vpn["dns"]
        self.assertEqual((dns["domain"], dns["name"], dns["address"]),
                         ("vpn.sorvane.example", "intranet.vpn.sorvane.example", "198.18.10.1"))
        for proto in ("udp", "tcp"):
            with self.subTest(proto=proto):
                client = self.connect("101", proto=proto)
                self.assertEqual(client.wait_for("Initialization Sequence Completed", "AUTH_FAILED"),
                                 "Initialization Sequence Completed", client.text()[-2000:])
                gateway = str(next(ipaddress.ip_network(self.servers["101"]["subnets"][proto]).hosts()))
                self.assertIn("dhcp-option DNS %s,dhcp-option DOMAIN vpn.sorvane.example" % gateway, client.text())
                self.assertEqual(self.ask_dns(gateway, "intranet.vpn.sorvane.example"), (0, ["198.18.10.1"]))
                self.assertEqual(self.ask_dns(gateway, "deb.debian.org"), (3, []))
                with open(dns["log"]) as f:
                    last = json.loads(f.read().splitlines()[-1])
                self.assertEqual((last["name"], last["rcode"]), ("deb.debian.org", 3))
                self.assertIn(ipaddress.ip_address(last["client"]),
                              ipaddress.ip_network(self.servers["101"]["subnets"][proto]))
                client.stop()

    def test_credentials_checked_against_accounts(self):
        session = self.complete_sign_on("bob+vpn@sorvane.example", "bob-password")
        pending = json.loads(self.curl("sso", "/api/toolsapi/?action=sso_login&email=demo&app_id=19"))["session_id"]
        cases = [
            ("demo_tal19", "demo-password", True),
            ("DEMO@sorvane.example_tal19", "demo-password", True),
            ("demo_tal19", "demo-passwor", False),
            ("demo", "demo-password", False),  # no suffix
            ("nobody_tal19", "demo-password", False),
            ("carol_tal19", "carol vpn/pass", True),
            ("carol_tal19", "carol-login", False),  # the login password, not the VPN one
            ("bob+vpn@sorvane.example_tal19", "SSO_" + session, True),
            ("demo_tal19", "SSO_" + session, False),  # someone else's sign-on
            ("demo_tal19", "SSO_" + pending, False),
        ]
        for user, password, good in cases:
            with self.subTest(user=user, password=password):
                client = self.connect("101", user, password)
                mark = client.wait_for("Initialization Sequence Completed", "AUTH_FAILED")
                self.assertEqual(mark, "Initialization Sequence Completed" if good else "AUTH_FAILED",
                                 client.text()[-1500:])
                client.stop()
        for proto in ("udp", "tcp"):
            with open(self.servers["101"]["logs"][proto], errors="replace") as f:
                log = f.read()
            for _, password, _ in cases:
                self.assertNotIn(password, log)

    def complete_sign_on(self, email, password):
        login = json.loads(self.curl("sso", "/api/toolsapi/?action=sso_login&email=%s&app_id=19" % email))
        self.curl("sso", "/sso/signin", "--data-urlencode", "session=" + login["session_id"],
                  "--data-urlencode", "password=" + password)
        return login["session_id"]

    def test_down_locations_answer_nothing_and_control_switches_them(self):
        # The probe tells silence from a refusal: the service address holds
        # no VPN port and refuses.
        self.assertEqual(self.probe(("198.18.10.1", 1194, "udp"), ("198.18.1.1", 1194, "tcp"),
                                    ("198.18.1.2", 1194, "udp"), ("198.18.1.2", 1194, "tcp"),
                                    ("198.18.3.1", 1195, "udp")),
                         ["refused", "answer", "silence", "silence", "silence"])
        client = self.connect("102")
        self.assertIsNone(client.wait_for("Peer Connection Initiated", timeout=1.5))
        client.stop()

        def control(*args):
            done = subprocess.run([COMMAND, "--state", self.state] + list(args),
                                  capture_output=True, text=True, timeout=60)
            return done.returncode, json.loads(done.stdout)

        code, reply = control("--vpn-start", "102")
        self.assertEqual((code, reply["server"]["state"]), (0, "up"))
        client = self.connect("102")
        self.assertEqual(client.wait_for("Initialization Sequence Completed", "AUTH_FAILED"),
                         "Initialization Sequence Completed", client.text()[-1500:])
        self.assertEqual(self.verify(), b"1")
        client.stop()
        try:
            code, reply = control("--vpn-stop", "101")
            self.assertEqual((code, reply["server"]["state"]), (0, "down"))
            self.assertEqual(self.probe(("198.18.1.1", 1194, "udp"), ("198.18.1.1", 1194, "tcp")),
                             ["silence", "silence"])
            self.assertEqual(len(openvpn_children(self.tb.process.pid)), 2)  # 102's pair only
            code, reply = control("--vpn-status")
            self.assertEqual([(s["key"], s["state"]) for s in reply["servers"]],
                             [("101", "down"), ("102", "up"), ("103", "down")])
            code, reply = control("--vpn-stop", "900")
            self.assertEqual(code, 1)
            self.assertIn("900", reply["error"])
        finally:
            control("--vpn-start", "101")
            control("--vpn-stop", "102")
        self.assertEqual(self.probe(("198.18.1.1", 1194, "tcp"), ("198.18.1.2", 1194, "tcp")),
                         ["answer", "silence"])


@unittest.skipIf(SKIP_REASON, SKIP_REASON)
class VpnLifecycleTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.data = write_data(self.tmp.name)
        self.addCleanup(self.tmp.cleanup)
        self.addCleanup(subprocess.run, [COMMAND, "--vpn-cleanup", LIFE_PREFIX], capture_output=True)

    def start(self, state="state"):
        return test_testbed.RunningTestbed(os.path.join(self.tmp.name, state), "--vpn", LIFE_PREFIX,
                                           "--data", self.data)

    def leftovers(self):
        names = {LIFE_PREFIX + "-srv", LIFE_PREFIX + "-cli"}
        return (names & netns_list(), {n for n in names if os.path.exists(os.path.join("/etc/netns", n))})

    def killed(self):
        """A testbed killed with SIGKILL, and the servers it leaves behind."""
        tb = self.start()
        servers = openvpn_children(tb.process.pid)
        self.assertEqual(len(servers), 2)
        tb.process.kill()
        tb.stop()
        self.assertTrue(all(alive(p) for p in servers))
        return servers

    def test_sigterm_and_cleanup_leave_nothing_behind(self):
        # A crashed run is cleaned up by the next start with the same prefix...
        stale = self.killed()
        tb = self.start()
        servers = openvpn_children(tb.process.pid)
        self.assertFalse(any(alive(p) for p in stale))
        self.assertEqual(len(servers), 2)
        # ...and SIGTERM takes down all it made.
        self.assertEqual(tb.stop(), 0)
        self.assertEqual(self.leftovers(), (set(), set()))
        self.assertFalse(any(alive(p) for p in servers))

        # The cleanup-only command does the same for a crashed run.
        stale = self.killed()
        done = subprocess.run([COMMAND, "--vpn-cleanup", LIFE_PREFIX], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.leftovers(), (set(), set()))
        self.assertFalse(any(alive(p) for p in stale))

    def test_older_run_leaves_the_names_of_a_newer_one_alone(self):
        older = self.start("older")
        try:
            newer = self.start("newer")
        except BaseException:
            older.stop()
            raise
        try:
            servers = openvpn_children(newer.process.pid)
            self.assertEqual(older.stop(), 0)
            self.assertEqual(self.leftovers(), ({LIFE_PREFIX + "-srv", LIFE_PREFIX + "-cli"},) * 2)
            self.assertTrue(servers and all(alive(p) for p in servers))
        finally:
            self.assertEqual(newer.stop(), 0)
        self.assertEqual(self.leftovers(), (set(), set()))

    def test_refusals_exit_before_ready(self):
        nobody = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]
        cases = [
            (nobody + [COMMAND, "--state", os.path.join(self.tmp.name, "n"), "--vpn", LIFE_PREFIX], "needs root"),
            ([COMMAND, "--state", os.path.join(self.tmp.name, "n"), "--vpn", "../x"], "prefix"),
            ([COMMAND, "--state", os.path.join(self.tmp.name, "n"), "--vpn", LIFE_PREFIX, "--bind", "0.0.0.0"],
             "--bind"),
            ([COMMAND, "--state", os.path.join(self.tmp.name, "no such"), "--vpn", LIFE_PREFIX, "--data", self.data],
             "blanks"),
            ([COMMAND, "--state", os.path.join(self.tmp.name, "idle"), "--vpn-status"], "no VPN testbed"),
        ]
        for argv, reason in cases:
            with self.subTest(reason=reason):
                done = subprocess.run(argv, capture_output=True, text=True, timeout=60)
                self.assertNotEqual(done.returncode, 0)
                self.assertEqual(done.stdout, "")
                self.assertIn(reason, done.stderr)
                self.assertEqual(self.leftovers(), (set(), set()))


if __name__ == "__main__":
    unittest.main()
