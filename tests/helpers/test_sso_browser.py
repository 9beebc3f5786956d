"""The stand-in browser completes or cancels a sign-on on the reference service."""

import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BROWSER = os.path.join(HERE, "sso-browser")
TESTBED = os.path.join(ROOT, "testbed", "sorvane-testbed")


class SsoBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="sso-browser-")
        cls.testbed = subprocess.Popen([TESTBED, "--state", os.path.join(cls.dir, "state"), "--hosts", "localhost"],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = cls.testbed.stdout.readline()
        if not line.startswith("READY "):
            cls.tearDownClass()
            raise RuntimeError("the testbed did not start: %r" % line)
        cls.endpoints = json.loads(line[len("READY "):])
        cls.opener = urllib.request.build_opener(
            urllib.request.ProxyHandler({}),
            urllib.request.HTTPSHandler(context=ssl.create_default_context(cafile=cls.endpoints["ca"])))

    @classmethod
    def tearDownClass(cls):
        if cls.testbed.poll() is None:
            cls.testbed.send_signal(signal.SIGTERM)
        cls.testbed.wait(10)
        cls.testbed.stdout.close()
        shutil.rmtree(cls.dir, True)

    def sso(self, query):
        with self.opener.open(self.endpoints["sso"] + "/api/toolsapi/?" + query, timeout=20) as reply:
            return json.loads(reply.read())

    def browse(self, password="demo-password", **env):
        """Prepares a sign-on for the demo account and lets the stand-in
        answer its page: (exit code, session status, log)."""
        prepared = self.sso("action=sso_login&email=demo%40sorvane.example&app_id=19")
        log = os.path.join(self.dir, "browser-%s.log" % prepared["session_id"][:8])
        environment = dict(os.environ, SORVANEVPN_CA_FILE=self.endpoints["ca"], SORVANE_SSO_PASSWORD=password,
                           SORVANE_SSO_BROWSER_LOG=log)
        environment.pop("SORVANE_SSO_ACTION", None)
        environment.update(env)
        code = subprocess.run([BROWSER, prepared["login_url"]], env=environment, timeout=60).returncode
        status = self.sso("action=sso_session_check&session_id=" + prepared["session_id"])["status"]
        with open(log, encoding="utf-8") as f:
            text = f.read()
        self.assertNotIn(prepared["session_id"], text)
        self.assertNotIn(password, text)
        return code, status, text

    def test_signs_in_with_the_password(self):
        code, status, log = self.browse()
        self.assertEqual((code, status), (0, "valid"))
        self.assertEqual(log, "open %s/sso/signin?session=****\nsignin 200\n" % self.endpoints["sso"])

    def test_a_wrong_password_leaves_the_sign_on_pending(self):
        code, status, log = self.browse(password="wrong-password")
        self.assertEqual((code, status), (0, "pending"))
        self.assertTrue(log.endswith("signin 403\n"), log)

    def test_cancel_expires_the_sign_on(self):
        code, status, log = self.browse(SORVANE_SSO_ACTION="cancel")
        self.assertEqual((code, status), (0, "expired"))
        self.assertTrue(log.endswith("cancel 200\n"), log)

    def test_an_untrusted_certificate_is_refused(self):
        code, status, log = self.browse(SORVANEVPN_CA_FILE="")
        self.assertEqual((code, status), (1, "pending"))
        self.assertIn("CERTIFICATE_VERIFY_FAILED", log)


if __name__ == "__main__":
    unittest.main()
