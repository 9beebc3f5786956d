"""The engine, run as an ordinary user, through the service sorvanevpnd and the
real openvpn against the reference service's servers in network namespaces
(root only: the test makes the namespaces, the users and the service)."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import enginerun  # noqa: E402
from enginerun import EngineRun, Service, Testbed, openvpn_pids, pid_alive  # noqa: E402

# Exit codes documented in engine/README.md.
STOPPED, BAD_ARGUMENTS, BAD_CONFIG, NO_OPENVPN, NO_PRIVILEGE, AUTH_FAILED, UNREACHABLE, TUNNEL_LOST = 0, 2, 3, 4, 5, 6, 7, 8


class EngineVpnTest(enginerun.TunnelBedCase):
    bed_prefix = "seng"
    user_prefix = "sveng"
    users_made = (("user", True),)

    def assert_no_openvpn(self, pids):
        for pid in pids:
            self.assertTrue(_wait(lambda: not pid_alive(pid), 10), "openvpn %d is still running" % pid)

    def assert_clean_end(self, run, code, log_part):
        self.end(run, code, log_part)
        self.assertNotIn(run.password, run.log_text(), "the password reached the log")

    # -- a connection from start to stop ---------------------------------
    def test_connects_counts_traffic_and_stops_in_order(self):
        gateway = Testbed.tunnel_gateway(self.server)
        for how in ("exit event", "SIGTERM to the engine"):
            with self.subTest(stop=how):
                run = self.engine()
                # Read once and deleted at once: the secret is not on disk while the tunnel runs.
                self.assertTrue(run.wait_for(lambda: run.state() is not None, 30), run.log_text())
                self.assertFalse(os.path.exists(run.credentials))
                self.assertTrue(run.wait_state("CONNECTED"), run.log_text()[-3000:])
                openvpn = openvpn_pids(self.service)
                self.assertEqual(len(openvpn), 1)
                # The engine and the client are the user's; only the service and openvpn are root's.
                self.assertEqual(os.stat("/proc/%d" % run.proc.pid).st_uid, self.user[0])
                self.assertEqual(os.stat("/proc/%d" % openvpn[0]).st_uid, 0)

                before = run.counters()
                ping = self.in_client_ns("ping", "-c", "5", "-i", "0.2", "-W", "2", gateway)
                self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)
                # Each ping is 84 bytes each way through the tunnel device.
                self.assertTrue(run.wait_for(lambda: all(a >= b + 5 * 84 for a, b in zip(run.counters(), before)),
                                             6), (before, run.counters()))

                if how == "exit event":
                    run.signal_exit_event()
                else:
                    run.proc.send_signal(signal.SIGTERM)
                self.assert_clean_end(run, STOPPED, "SIGTERM")
                self.assert_no_openvpn(openvpn)
                self.assertEqual(run.state(), "EXITING")

    def test_wrong_password(self):
        run = self.engine(password="not-the-password")
        self.assert_clean_end(run, AUTH_FAILED, "authentication failed")

    def test_unreachable_server_gives_up(self):
        down = self.testbed.server("down")
        run = self.engine(host=down["host"], port=down["port"])
        self.assert_clean_end(run, UNREACHABLE, "could not be reached")

    def test_lost_tunnel_ends_nonzero(self):
        # Over TCP the server's end is seen at once; over UDP only after the
        # pushed ping-restart time.
        other = [s for s in self.testbed.vpn["servers"] if s["state"] == "up" and s["host"] != self.server["host"]][0]
        profile = self.testbed.profile_text.replace("proto udp", "proto tcp-client")
        run = self.engine(host=other["host"], port=other["port"], profile_text=profile)
        self.assertTrue(run.wait_state("CONNECTED"), run.log_text()[-3000:])
        self.testbed.control("stop " + other["key"])
        self.addCleanup(self.testbed.control, "start " + other["key"])
        self.assert_clean_end(run, TUNNEL_LOST, "tunnel was lost")

    def test_refused_before_a_tunnel(self):
        bad_profile = self.testbed.profile_text + "no-such-option 1\n"
        # openvpn refuses what the service's policy let through: a bad value.
        bad_value = self.testbed.profile_text + "tls-version-min 9.9\n"
        no_openvpn = Service(self.testbed.client_ns, self.users.group, extra=["--openvpn", "/nonexistent/openvpn"])
        self.addCleanup(no_openvpn.close)
        nowhere = os.path.join(self.bin, "no-service.sock")
        cases = [
            ("missing openvpn", dict(service=no_openvpn), NO_OPENVPN, "cannot start openvpn"),
            ("no service", dict(env={"SORVANEVPN_SERVICE_SOCKET": nowhere}), NO_PRIVILEGE,
             "cannot reach the VPN service"),
            ("profile the service refuses", dict(profile_text=bad_profile), BAD_CONFIG, "nothing was started"),
            ("profile openvpn refuses", dict(profile_text=bad_value), BAD_CONFIG, "refused the options or the profile"),
            ("port 0", dict(port=0), BAD_ARGUMENTS, "--port"),
            ("port 99999", dict(port=99999), BAD_ARGUMENTS, "--port"),
            ("host with blanks", dict(host="198.18.1.1 --up /bin/sh"), BAD_ARGUMENTS, "--remote"),
            ("host like an option", dict(host="--up"), BAD_ARGUMENTS, "--remote"),
            ("unknown option", dict(extra=["--daemon"]), BAD_ARGUMENTS, "unknown option"),
        ]
        for what, kwargs, code, log_part in cases:
            with self.subTest(what):
                run = self.engine(**kwargs)
                self.assert_clean_end(run, code, log_part)
                self.assertEqual(openvpn_pids(self.service), [])
        with self.subTest("missing profile"):
            run = EngineRun(self.testbed, self.server["host"], self.server["port"], service=self.service,
                            user=self.user, engine=self.engine_path)
            self.addCleanup(run.close)
            os.unlink(run.profile)
            run.start()
            self.assert_clean_end(run, BAD_CONFIG, "cannot read the profile")

    def test_killed_engine_ends_its_tunnel(self):
        run = self.engine()
        self.assertTrue(run.wait_state("CONNECTED"), run.log_text()[-3000:])
        openvpn = openvpn_pids(self.service)
        self.assertEqual(len(openvpn), 1)
        run.proc.kill()
        run.proc.wait()
        self.assert_no_openvpn(openvpn)
        self.assertTrue(_wait(lambda: not self.in_client_ns("ip", "-o", "link", "show", "type", "tun").stdout.strip(),
                              10), "the tunnel device is still there")
        self.assertIn("the engine's connection ended", self.service.log_text())

    def test_chosen_server_before_the_profiles_remote(self):
        other = [s for s in self.testbed.vpn["servers"] if s["state"] == "up" and s["host"] != self.server["host"]][0]
        profile = self.testbed.profile_text + "remote %s %d\n" % (other["host"], other["port"])
        run = self.engine(profile_text=profile)
        self.assertTrue(run.wait_state("CONNECTED"), run.log_text()[-3000:])
        connected = [l for l in run.log_text().splitlines() if ",CONNECTED,SUCCESS," in l]
        self.assertTrue(connected)
        self.assertIn(",%s,%d," % (self.server["host"], self.server["port"]), connected[0])
        run.signal_exit_event()
        self.assert_clean_end(run, STOPPED, "SIGTERM")

    def test_up_script_from_the_command_line_never_runs(self):
        folder = tempfile.mkdtemp(prefix="engine-up-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.chmod(folder, 0o777)
        record = os.path.join(folder, "called")
        script = os.path.join(folder, "up.sh")
        with open(script, "w") as f:
            f.write('#!/bin/sh\ntouch "%s"\n' % record)
        os.chmod(script, 0o755)
        run = self.engine(extra=["--script-security", "2", "--up", script, "--verb", "5"])
        self.assertTrue(run.wait_state("CONNECTED"), run.log_text()[-3000:])
        self.assertIn("the VPN service never runs scripts", run.log_text())
        run.signal_exit_event()
        self.assert_clean_end(run, STOPPED, "SIGTERM")
        self.assertFalse(os.path.exists(record), "the up script ran")

    def test_socks_proxy_with_a_tcp_profile(self):
        port = 10800 + os.getpid() % 1000
        proxy = subprocess.Popen(["ip", "netns", "exec", self.testbed.client_ns, "microsocks", "-i", "127.0.0.1",
                                  "-p", str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (proxy.terminate(), proxy.wait()))
        self.assertTrue(_wait(lambda: _listening(self, port), 5), "the SOCKS proxy did not start")
        profile = self.testbed.profile_text.replace("proto udp", "proto tcp-client")
        run = self.engine(profile_text=profile, socks=("127.0.0.1", port))
        self.assertTrue(run.wait_state("CONNECTED"), run.log_text()[-3000:])
        log = run.log_text()
        self.assertIn("127.0.0.1:%d" % port, log)
        run.signal_exit_event()
        self.assert_clean_end(run, STOPPED, "SIGTERM")

def _wait(predicate, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def _listening(test, port):
    out = test.in_client_ns("ss", "-Hltn", "sport = :%d" % port).stdout
    return str(port) in out


if __name__ == "__main__":
    reason = enginerun.missing_prerequisite()
    if reason:
        print("engine-integration: skipped: " + reason)
        sys.exit(77)
    unittest.main(verbosity=2)
