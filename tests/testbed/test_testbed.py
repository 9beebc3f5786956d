"""The reference service as the client meets it: real HTTPS with its own CA.

Run: python3 -m unittest discover tests/testbed
"""

import hashlib
import http.client
import io
import json
import os
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COMMAND = os.path.join(ROOT, "testbed", "sorvane-testbed")
VERSION = "sorvane_vpn:2.9.3"
EMPTY_MD5 = "d41d8cd98f00b204e9800998ecf8427e"


class RunningTestbed:
    def __init__(self, state, *extra):
        self.state = state
        self.process = subprocess.Popen([COMMAND, "--state", state] + list(extra),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("READY "):
            self.process.kill()
            raise RuntimeError("testbed did not start: %r %s" % (line, self.process.stderr.read()))
        self.endpoints = json.loads(line[len("READY "):])
        self.tls = ssl.create_default_context(cafile=self.endpoints["ca"])
        # Straight to the testbed, whatever proxy the environment names.
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                                  urllib.request.HTTPSHandler(context=self.tls))

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(10)
        self.process.stdout.close()
        self.process.stderr.close()
        return code

    def fetch(self, server, path, data=None, headers=None):
        """(status, body); HTTP errors are returned, not raised."""
        url = self.endpoints[server] + path if server in self.endpoints else server + path
        request = urllib.request.Request(url, data=data, headers=headers or {})
        try:
            with self.opener.open(request, timeout=20) as reply:
                return reply.status, reply.read()
        except urllib.error.HTTPError as exc:
            return exc.code, exc.read()

    def set_faults(self, faults):
        path = os.path.join(self.state, "faults.json")
        with open(path + ".tmp", "w") as f:
            json.dump(faults, f)
        os.replace(path + ".tmp", path)

    def requests(self):
        with open(os.path.join(self.state, "requests.log")) as f:
            return [json.loads(line) for line in f]


def list_path(user, password):
    return "/api/proxies_list/%s/%s/%s/%s/%s?lu=2" % (user, password, VERSION, "0" * 32, "dXNlcnxob3N0fC9ob21lLw==")


def config_path(user, password, digest):
    return "/api/vpn_config/%s/%s/%s?os=WIN_10.0.19045&version=2.9.3" % (user, password, digest)


class TestbedTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.state = os.path.join(cls.tmp.name, "state")
        cls.tb = RunningTestbed(cls.state, "--sso-ttl", "2")

    @classmethod
    def tearDownClass(cls):
        cls.tb.stop()
        cls.tmp.cleanup()

    def setUp(self):
        self.tb.set_faults({})

    def sso(self, query):
        status, body = self.tb.fetch("sso", "/api/toolsapi/?" + query)
        self.assertEqual(status, 200)
        return body.decode()

    def test_location_list_answers_only_good_credentials(self):
        cases = [
            ("demo@sorvane.example", "demo-password", True),
            ("DEMO@Sorvane.Example", "demo-password", True),
            ("demo", "demo-password", True),
            # Credentials arrive unencoded, "+" and "&" included.
            ("alice@sorvane.example", "alice+pass&1", True),
            ("demo@sorvane.example", "Demo-password", False),
            ("nobody@sorvane.example", "demo-password", False),
            ("demo", "SSO_0123", False),
        ]
        for user, password, good in cases:
            with self.subTest(user=user, password=password):
                status, body = self.tb.fetch("api", list_path(user, password))
                self.assertEqual(status, 200)
                if not good:
                    self.assertEqual(body, b"error|Invalid email or password")
                    continue
                root = ET.fromstring(body)
                self.assertEqual(root.tag, "kestrum")
                names = [p.get("location") for p in root.iter("proxy")]
                self.assertIn("Bosnia & Herzegovina", names)
                self.assertIn("Türkiye", names)
                germany = next(p for p in root.iter("proxy") if p.get("flag") == "DE")
                self.assertEqual((germany.get("host"), germany.get("port"), germany.get("available")),
                                 ("198.18.1.1", "1194", "1"))
                self.assertTrue(all(p.get("key") for p in root.iter("proxy")))

    def test_configuration_archive_and_digest(self):
        status, archive = self.tb.fetch("api", config_path("demo@sorvane.example", "demo-password", EMPTY_MD5))
        self.assertEqual(status, 200)
        with zipfile.ZipFile(io.BytesIO(archive)) as z:
            self.assertEqual(z.namelist(), ["kestrum.brevon"])
            config = z.read("kestrum.brevon").decode()
        with open(self.tb.endpoints["ca"]) as f:
            self.assertIn("<ca>\n" + f.read() + "</ca>", config)
        for line in ("client", "dev tun", "proto udp", "auth-user-pass", "remote-cert-tls server"):
            self.assertIn(line + "\n", config)
        digest = hashlib.md5(archive).hexdigest()
        self.assertEqual(self.tb.fetch("api", config_path("demo", "demo-password", digest)), (200, b""))
        self.assertEqual(self.tb.fetch("api", config_path("demo", "demo-password", digest.upper())), (200, b""))
        self.assertEqual(self.tb.fetch("api", config_path("demo", "demo-password", "0" * 32)), (200, archive))
        self.assertEqual(self.tb.fetch("api", config_path("demo", "bad", digest)),
                         (200, b"error|Invalid email or password"))

        # Same state, same archive: a restart must not make every client download it again.
        other = RunningTestbed(self.state)
        try:
            self.assertEqual(other.fetch("api", config_path("demo", "demo-password", digest)), (200, b""))
        finally:
            self.assertEqual(other.stop(), 0)

    def test_bug_report_is_stored_with_its_path(self):
        payload = bytes(range(256)) * 1000
        boundary = "----sorvane-test"
        body = ("--%s\r\nContent-Disposition: form-data; name=\"userfile\"; filename=\"../sorvanevpn-gui_2.9.3_a.zip\"\r\n"
                "Content-Type: application/zip\r\n\r\n" % boundary).encode() + payload + ("\r\n--%s--\r\n" % boundary).encode()
        path = "/bugreport/demo/%s/cm9vdHxob3N0fC9yb290L3xMaW51eA==" % VERSION
        status, _ = self.tb.fetch("api", path, body, {"Content-Type": "multipart/form-data; boundary=" + boundary})
        self.assertEqual(status, 200)
        folder = os.path.join(self.state, "bugreports")
        metas = sorted(n for n in os.listdir(folder) if n.endswith(".json"))
        with open(os.path.join(folder, metas[-1])) as f:
            meta = json.load(f)
        self.assertEqual(meta["path"], path)
        self.assertEqual(meta["identity"], "root|host|/root/|Linux")
        self.assertEqual(os.path.dirname(meta["stored"]), folder)
        with open(meta["stored"], "rb") as f:
            self.assertEqual(f.read(), payload)

        status, _ = self.tb.fetch("api", path, b"x", {"Content-Type": "text/plain"})
        self.assertEqual(status, 400)

    def test_single_sign_on_session_becomes_a_password(self):
        login = json.loads(self.sso("action=sso_login&email=bob+vpn@sorvane.example&app_id=19"))
        session = login["session_id"]
        self.assertEqual(login["login_url"], self.tb.endpoints["sso"] + "/sso/signin?session=" + session)
        check = "action=sso_session_check&session_id=" + session
        self.assertEqual(json.loads(self.sso(check)), {"status": "pending"})
        self.assertEqual(self.tb.fetch("api", list_path("bob+vpn@sorvane.example", "SSO_" + session))[1],
                         b"error|Invalid email or password")

        status, page = self.tb.fetch(login["login_url"], "")
        self.assertEqual(status, 200)
        self.assertIn(b'name="password"', page)
        form = "session=%s&password=%s"
        self.assertEqual(self.tb.fetch("sso", "/sso/signin", (form % (session, "wrong")).encode())[0], 403)
        self.assertEqual(json.loads(self.sso(check)), {"status": "pending"})
        self.assertEqual(self.tb.fetch("sso", "/sso/signin", (form % (session, "bob-password")).encode())[0], 200)
        self.assertEqual(json.loads(self.sso(check)), {"status": "valid"})

        self.assertTrue(self.tb.fetch("api", list_path("bob+vpn@sorvane.example", "SSO_" + session))[1]
                        .startswith(b"<?xml"))
        # The session signs in its own account only.
        self.assertEqual(self.tb.fetch("api", list_path("demo", "SSO_" + session))[1],
                         b"error|Invalid email or password")

    def test_single_sign_on_refusals_and_expiry(self):
        self.assertEqual(self.sso("action=sso_login&email=nobody@sorvane.example&app_id=19"), "error|Unknown user")
        self.assertIn("error", json.loads(self.sso("action=sso_login&email=alice@sorvane.example&app_id=19")))
        self.assertIn("error", json.loads(self.sso("action=sso_session_check&session_id=unknown")))

        session = json.loads(self.sso("action=sso_login&email=demo@sorvane.example&app_id=19"))["session_id"]
        time.sleep(2.2)
        self.assertEqual(json.loads(self.sso("action=sso_session_check&session_id=" + session)),
                         {"status": "expired"})
        status, _ = self.tb.fetch("sso", "/sso/signin", ("session=%s&password=demo-password" % session).encode())
        self.assertEqual(status, 410)

    def test_connection_test_and_web_pages(self):
        self.assertEqual(self.tb.fetch("test", "/testconnection/verify"), (200, b"0"))
        status, text = self.tb.fetch("test", "/testconnection/text/")
        self.assertEqual(status, 200)
        self.assertTrue(text)
        # The same port answers plain HTTP (no TLS context needed).
        with self.tb.opener.open(self.tb.endpoints["test_http"] + "/testconnection/text/", timeout=10) as r:
            self.assertEqual(r.read(), text)
        for server, path in (("test", "/testconnection/"), ("web", "/"), ("web", "/contact-us/")):
            status, page = self.tb.fetch(server, path)
            self.assertEqual(status, 200, path)
            self.assertIn(b"<html>", page)
        self.assertEqual(self.tb.fetch("web", "/no-such-page")[0], 404)
        # The API never talks plain HTTP.
        with self.assertRaises((urllib.error.URLError, ConnectionError)):
            self.tb.opener.open(self.tb.endpoints["api"].replace("https:", "http:") + "/", timeout=10)

    def test_faults_replace_replies_and_are_reread(self):
        good = list_path("demo", "demo-password")
        self.tb.set_faults({"proxies_list": {"status": 404}})
        self.assertEqual(self.tb.fetch("api", good)[0], 404)
        self.tb.set_faults({"proxies_list": {"body": "error|Your account is suspended", "times": 1}})
        self.assertEqual(self.tb.fetch("api", good), (200, b"error|Your account is suspended"))
        self.assertTrue(self.tb.fetch("api", good)[1].startswith(b"<?xml"))
        with open(os.path.join(self.state, "other.xml"), "w") as f:
            f.write("<other/>")
        self.tb.set_faults({"proxies_list": {"body_file": "other.xml"},
                            "sso_session_check": {"body": {"status": "Valid"}}})
        self.assertEqual(self.tb.fetch("api", good), (200, b"<other/>"))
        self.assertEqual(json.loads(self.sso("action=sso_session_check&session_id=x")), {"status": "Valid"})

        self.tb.set_faults({"text": {"close": True}})
        with self.assertRaises((urllib.error.URLError, ConnectionError, http.client.HTTPException)):
            self.tb.fetch("test", "/testconnection/text/")

        # A delayed reply holds up nobody else, nor does a client that never sends a byte.
        self.tb.set_faults({"verify": {"delay": 3}})
        idle = socket.create_connection(("127.0.0.1", int(self.tb.endpoints["api"].rsplit(":", 1)[1])))
        delayed = {}
        thread = threading.Thread(target=lambda: delayed.update(r=self.tb.fetch("test", "/testconnection/verify")))
        started = time.monotonic()
        thread.start()
        time.sleep(0.3)
        self.assertTrue(self.tb.fetch("api", good)[1].startswith(b"<?xml"))
        self.assertLess(time.monotonic() - started, 2.5)
        thread.join(10)
        idle.close()
        self.assertEqual(delayed["r"], (200, b"0"))
        self.assertGreaterEqual(time.monotonic() - started, 3)

        with open(os.path.join(self.state, "faults.json"), "w") as f:
            f.write("{not json")
        status, body = self.tb.fetch("api", good)
        self.assertEqual(status, 500)
        self.assertIn(b"faults.json", body)

    def test_a_stalled_reply_and_the_black_hole_leave_the_client_waiting(self):
        # Headers and five bytes of a longer body, then nothing while the client waits.
        self.tb.set_faults({"proxies_list": {"stall": 5}})
        port = int(self.tb.endpoints["api"].rsplit(":", 1)[1])
        ctx = ssl.create_default_context(cafile=self.tb.endpoints["ca"])
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
                tls.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n"
                             % list_path("demo", "demo-password")).encode())
                received = b""
                while b"\r\n\r\n" not in received or len(received.split(b"\r\n\r\n", 1)[1]) < 5:
                    received += tls.recv(4096)
                head, body = received.split(b"\r\n\r\n", 1)
                self.assertIn(b"Content-Length: 1024", head)
                self.assertEqual(body, b"xxxxx")
                tls.settimeout(1.5)
                with self.assertRaises(socket.timeout):
                    tls.recv(4096)

        # A connect to the black hole is never answered, not even refused.
        hole = urllib.parse.urlsplit(self.tb.endpoints["blackhole"])
        with self.assertRaises(socket.timeout):
            socket.create_connection(("127.0.0.1", hole.port), timeout=1.5)

    def test_request_log_records_every_request(self):
        path = list_path("demo", "demo-password")
        self.tb.fetch("api", path)
        self.tb.fetch("web", "/contact-us/")
        last = self.tb.requests()[-2:]
        self.assertEqual([(r["server"], r["method"], r["path"], r["client"]) for r in last],
                         [("api", "GET", path, "127.0.0.1"), ("web", "GET", "/contact-us/", "127.0.0.1")])
        self.assertEqual([r["endpoint"] for r in last], ["proxies_list", "contact_us"])


class StartStopTest(unittest.TestCase):
    def test_ready_line_matches_endpoints_file_and_sigterm_ends_cleanly(self):
        with tempfile.TemporaryDirectory() as tmp:
            data = os.path.join(tmp, "data.json")
            with open(data, "w") as f:
                json.dump({"users": [{"email": "u@x.example", "password": "p"}],
                           "vpn_pools": ["127.0.0.0/8"],
                           "locations": {"key": "0", "items": [{"key": "1", "name": "Only", "flag": "DE",
                                                                "host": "198.18.9.9", "port": 1194,
                                                                "available": True}]}}, f)
            tb = RunningTestbed(os.path.join(tmp, "s"), "--data", data)
            try:
                with open(os.path.join(tmp, "s", "endpoints.json")) as f:
                    self.assertEqual(json.load(f), tb.endpoints)
                for key in ("api", "sso", "test", "web"):
                    self.assertRegex(tb.endpoints[key], r"^https://localhost:\d+$")
                self.assertEqual(tb.endpoints["state"], os.path.join(tmp, "s"))
                self.assertEqual(os.stat(os.path.join(tmp, "s", "pki", "ca.key")).st_mode & 0o777, 0o600)
                # The data file's pools decide: loopback is a VPN pool here.
                self.assertEqual(tb.fetch("test", "/testconnection/verify"), (200, b"1"))
                root = ET.fromstring(tb.fetch("api", list_path("u@x.example", "p"))[1])
                self.assertEqual([p.get("location") for p in root.iter("proxy")], ["Only"])
            finally:
                self.assertEqual(tb.stop(), 0)

    def test_unusable_data_file_stops_before_ready(self):
        with tempfile.TemporaryDirectory() as tmp:
            data = os.path.join(tmp, "data.json")
            with open(data, "w") as f:
                json.dump({"locations": {"items": [{"key": "", "name": "Broken"}]}}, f)
            done = subprocess.run([COMMAND, "--state", os.path.join(tmp, "s"), "--data", data],
                                  capture_output=True, text=True, timeout=30)
            self.assertEqual(done.returncode, 1)
            self.assertEqual(done.stdout, "")
            self.assertIn("empty key", done.stderr)


if __name__ == "__main__":
    unittest.main()
