"""sorvanevpnd with the real openvpn in network namespaces: who may use it,
which profiles reach openvpn, what openvpn gets, and what is left when an
engine or the service dies (root only: the test makes the namespaces, the
users and the service)."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "engine" / "integration"))

import enginerun  # noqa: E402
from enginerun import EngineRun, Service, openvpn_environment, openvpn_pids, pid_alive  # noqa: E402

STOPPED, BAD_CONFIG, NO_PRIVILEGE, OPENVPN_FAILED = 0, 3, 5, 9
DOWN_ROOT = "/usr/lib/x86_64-linux-gnu/openvpn/plugins/openvpn-plugin-down-root.so"


def _wait(predicate, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


POLKITD = "/usr/lib/polkit-1/polkitd"
POLICY = Path(__file__).resolve().parents[3] / "daemon" / "polkit" / "org.sorvane.vpn.policy"
ACTIONS = Path("/usr/share/polkit-1/actions")
RULES = Path("/etc/polkit-1/rules.d")
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
"""


class Polkit:
    """polkitd on a private system bus of the test's, with our action and a rule of the test's that allows one
    group. The action and the rule are files on the machine: put there for the test and removed after it (an
    installed action of ours is left as it was)."""

    def __init__(self, name, group):
        self.folder = tempfile.mkdtemp(prefix="polkit-test-")
        os.chmod(self.folder, 0o755)
        self.socket = os.path.join(self.folder, "system_bus_socket")
        self.rule = RULES / ("49-%s.rules" % name)
        self.action = ACTIONS / POLICY.name
        self.own_action = not self.action.exists()
        self.procs = []
        if self.own_action:
            shutil.copy(POLICY, self.action)
        self.rule.write_text('polkit.addRule(function(action, subject) {\n'
                             '  if (action.id == "org.sorvane.vpn.connect" && subject.isInGroup("%s"))\n'
                             '    return polkit.Result.YES;\n});\n' % group)
        config = os.path.join(self.folder, "bus.conf")
        Path(config).write_text(BUS_CONFIG % self.socket)
        self.procs.append(subprocess.Popen(["dbus-daemon", "--config-file", config, "--nofork"],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if not _wait(lambda: os.path.exists(self.socket), 10):
            raise RuntimeError("the private system bus did not start")
        self.procs.append(subprocess.Popen([POLKITD, "--no-debug"], stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL,
                                           env={"PATH": "/usr/sbin:/usr/bin", "DBUS_SYSTEM_BUS_ADDRESS":
                                                "unix:path=" + self.socket}))
        probe = ["dbus-send", "--bus=unix:path=" + self.socket, "--print-reply", "--dest=org.freedesktop.DBus", "/",
                 "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.PolicyKit1"]
        if not _wait(lambda: "true" in subprocess.run(probe, capture_output=True, text=True).stdout, 10):
            raise RuntimeError("polkitd did not start")

    def close(self):
        for proc in reversed(self.procs):
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.rule.unlink(missing_ok=True)
        if self.own_action:
            self.action.unlink(missing_ok=True)
        shutil.rmtree(self.folder, ignore_errors=True)


def _process_state(pid):
    try:
        return Path("/proc/%d/stat" % pid).read_text().rsplit(") ", 1)[1][0]
    except (FileNotFoundError, IndexError):
        return None


class ServiceVpnTest(enginerun.TunnelBedCase):
    bed_prefix = "ssrv"
    user_prefix = "svsrv"
    users_made = (("alice", True), ("bob", True), ("mallory", False))

    def network_view(self):
        """Links and routes of the client namespace, as a tunnel would change them."""
        links = self.in_client_ns("ip", "-o", "link", "show").stdout
        names = sorted(line.split(":")[1].strip().split("@")[0] for line in links.splitlines())
        routes = sorted(self.in_client_ns("ip", "route", "show").stdout.splitlines())
        return names, routes

    def started_count(self):
        return self.service.log_text().count("started openvpn")

    # -- who may use it ---------------------------------------------------
    def test_a_user_outside_the_group_is_refused_with_what_to_do(self):
        started = self.started_count()
        run = self.engine(self.mallory)
        self.end(run, NO_PRIVILEGE, "no privilege")
        log = run.log_text()
        self.assertIn("svsrvumallory is not a member of the group svsrvg", log)
        self.assertIn("usermod -aG svsrvg svsrvumallory", log)
        self.assertEqual(self.started_count(), started)
        self.assertIn("refused svsrvumallory", self.service.log_text())

    @unittest.skipUnless(os.access(POLKITD, os.X_OK) and shutil.which("pkcheck") and shutil.which("dbus-daemon"),
                         "needs polkitd, pkcheck and dbus-daemon")
    def test_polkit_decides_where_it_runs(self):
        # The rule lets the group in; the service's own group does not exist, so only polkit can say yes.
        polkit = Polkit("sorvane-test-svsrv", self.users.group)
        self.addCleanup(polkit.close)
        # The later --authorize wins over the fixture's "group".
        service = Service(self.testbed.client_ns, "svsrv-no-such-group",
                          extra=["--system-bus", polkit.socket, "--authorize", "auto"])
        self.addCleanup(service.close)

        refused = EngineRun(self.testbed, self.server["host"], self.server["port"], service=service,
                            user=self.mallory, engine=self.engine_path)
        self.addCleanup(refused.close)
        refused.start()
        self.end(refused, NO_PRIVILEGE, "no privilege")
        self.assertIn("polkit does not allow svsrvumallory the action org.sorvane.vpn.connect", refused.log_text())

        allowed = EngineRun(self.testbed, self.server["host"], self.server["port"], service=service,
                            user=self.alice, engine=self.engine_path)
        self.addCleanup(allowed.close)
        allowed.start()
        self.assertTrue(allowed.wait_state("CONNECTED"), allowed.log_text()[-3000:])
        self.assertIn("polkit allows svsrvualice", allowed.log_text())
        allowed.signal_exit_event()
        self.end(allowed, STOPPED, "SIGTERM")

    def test_another_user_cannot_stop_someone_elses_tunnel(self):
        alice = self.engine(self.alice)
        self.assertTrue(alice.wait_state("CONNECTED"), alice.log_text()[-3000:])
        alice_openvpn = openvpn_pids(self.service)
        self.assertEqual(len(alice_openvpn), 1)

        # Bob has a tunnel of his own at the same time (another server, no
        # default route, so the two do not fight over routes).
        bob_args = ["--log", "{folder}/sorvanevpnclient.log", "--config", "{folder}/kestrum.brevon",
                    "--auth-user-pass", "{folder}/status_log.dat", "--remote", self.other_server["host"],
                    "--port", str(self.other_server["port"]), "--service", enginerun.EVENT, "0",
                    "--status", "{folder}/sorvanevpn-status.log", "2"]
        bob = self.engine(self.bob, args=bob_args, server=self.other_server)
        self.assertTrue(bob.wait_state("CONNECTED"), bob.log_text()[-3000:])

        # A STOP on a connection of his own is no request at all ...
        probe = ("import socket, sys\n"
                 "s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
                 "s.sendall(b'SORVANEVPN 1\\nSTOP\\n'); s.shutdown(socket.SHUT_WR)\n"
                 "print(s.makefile().read())\n")
        reply = subprocess.run(["setpriv", "--reuid", str(self.bob[0]), "--regid", str(self.bob[1]),
                                "--init-groups", sys.executable, "-c", probe, self.service.socket],
                               capture_output=True, text=True, timeout=60)
        self.assertRegex(reply.stdout, r"^END 1 .*unknown request line", reply.stdout + reply.stderr)
        # ... and Alice's engine is not his to signal.
        kill = subprocess.run(["setpriv", "--reuid", str(self.bob[0]), "--regid", str(self.bob[1]),
                               "--init-groups", "kill", "-TERM", str(alice.proc.pid)], capture_output=True, text=True)
        self.assertNotEqual(kill.returncode, 0)
        bob.signal_exit_event()
        self.end(bob, STOPPED, "SIGTERM")

        self.assertEqual(alice.state(), "CONNECTED")
        self.assertTrue(all(pid_alive(p) for p in alice_openvpn))
        alice.signal_exit_event()
        self.end(alice, STOPPED, "stopped on request: openvpn was sent SIGTERM and has ended; exit code 0")

    def test_a_stop_sent_with_the_request_starts_nothing(self):
        started = self.started_count()
        profile = self.testbed.profile_text.encode()
        request = (b"SORVANEVPN 1\nOPTION remote %s %d\nPROFILE %d\n%sUSER 10\ndemo_tal19PASSWORD %d\n%sSTART\nSTOP\n"
                   % (self.server["host"].encode(), self.server["port"], len(profile), profile,
                      len(enginerun.PASSWORD), enginerun.PASSWORD.encode()))
        probe = ("import socket, sys\n"
                 "s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
                 "s.sendall(sys.stdin.buffer.read())\n"
                 "print(s.makefile().read())\n")
        reply = subprocess.run(["setpriv", "--reuid", str(self.alice[0]), "--regid", str(self.alice[1]),
                                "--init-groups", sys.executable, "-c", probe, self.service.socket],
                               input=request, capture_output=True, timeout=60)
        self.assertRegex(reply.stdout.decode(), r"(?m)^END 0 stopped on request before openvpn was started",
                         reply.stdout.decode() + reply.stderr.decode())
        self.assertEqual(self.started_count(), started)

    # -- what reaches openvpn ---------------------------------------------
    def test_dangerous_directives_are_refused_and_nothing_runs(self):
        folder = tempfile.mkdtemp(prefix="service-canary-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.chmod(folder, 0o777)
        canary = os.path.join(folder, "canary")
        included = os.path.join(folder, "included.conf")
        with open(included, "w") as f:
            f.write('script-security 2\nup "/bin/touch %s"\n' % canary)
        os.chmod(included, 0o644)
        cases = [
            ("plugin", 'plugin %s "/bin/touch %s"' % (DOWN_ROOT, canary), ["plugin"]),
            ("up", 'up "/bin/touch %s"' % canary, ["up"]),
            ("script-security 2", 'script-security 2\nroute-up "/bin/touch %s"' % canary,
             ["script-security", "route-up"]),
            ("tls-verify", 'tls-verify "/bin/touch %s"' % canary, ["tls-verify"]),
            ("log to a path", "log %s" % canary, ["log"]),
            ("status to a path", "status %s 1" % canary, ["status"]),
            ("writepid", "writepid %s" % canary, ["writepid"]),
            ("auth-user-pass with a file", "auth-user-pass /etc/shadow", ["auth-user-pass"]),
            ("config", "config %s" % included, ["config"]),
            ("cd", "cd %s\nwritepid canary" % folder, ["cd", "writepid"]),
            ("management", "management %s unix" % canary, ["management"]),
            ("daemon", "daemon\nwritepid %s" % canary, ["daemon", "writepid"]),
            ("setenv opt", 'setenv opt script-security 2\nsetenv opt up "/bin/touch %s"' % canary,
             ["script-security", "up"]),
            ("inline block", "<connection>\nremote 198.18.1.1\n</connection>\nlog %s" % canary, ["connection", "log"]),
        ]
        started = self.started_count()
        for what, lines, named in cases:
            with self.subTest(what):
                profile = self.testbed.profile_text.replace("verb 3\n", "verb 3\n" + lines + "\n")
                run = self.engine(self.alice, profile_text=profile)
                self.end(run, BAD_CONFIG, "nothing was started")
                refusals = [l for l in run.log_text().splitlines() if "refused the profile" in l]
                for name in named:
                    self.assertTrue(any(('"%s"' % name) in l or ("<%s>" % name) in l for l in refusals),
                                    (name, refusals))
                self.assertFalse(os.path.exists(canary), what)
        self.assertEqual(self.started_count(), started, "openvpn was started for a refused profile")
        self.assertEqual(openvpn_pids(self.service), [])

    def test_the_lines_providers_profiles_carry_connect(self):
        forms = [
            # OpenVPN's sample client profile: the service decides what openvpn runs as.
            ("sample client", "user nobody\ngroup nogroup\nmute-replay-warnings\n", ['"user"', '"group"']),
            # Written for Windows clients.
            ("for Windows", "setenv opt block-outside-dns\nblock-outside-dns\nsetenv CLIENT_CERT 0\nroute-delay 2\n"
                            "ping-timer-rem\ntls-exit\nmachine-readable-output\n",
             ['"block-outside-dns"', '"setenv CLIENT_CERT"']),
        ]
        for what, lines, left_out in forms:
            with self.subTest(what):
                profile = self.testbed.profile_text.replace("verb 3\n", "verb 3\n" + lines)
                run = self.engine(self.alice, profile_text=profile)
                self.assertTrue(run.wait_state("CONNECTED"), run.log_text()[-3000:])
                notes = [l for l in run.log_text().splitlines() if "left out of the profile" in l]
                for name in left_out:
                    self.assertTrue(any(name in l for l in notes), (name, notes))
                [openvpn] = openvpn_pids(self.service)
                with open("/proc/%d/status" % openvpn) as f:
                    self.assertIn("Uid:\t0\t0\t0\t0", f.read())
                run.signal_exit_event()
                self.end(run, STOPPED, "SIGTERM")

    def test_a_profile_without_auth_user_pass_connects(self):
        profile = self.testbed.profile_text.replace("auth-user-pass\n", "")
        self.assertNotIn("auth-user-pass", profile)
        run = self.engine(self.alice, profile_text=profile)
        self.assertTrue(run.wait_state("CONNECTED"), run.log_text()[-3000:])
        run.signal_exit_event()
        self.end(run, STOPPED, "SIGTERM")

    def test_openvpn_gets_a_fixed_environment_and_a_private_folder(self):
        caller_env = {"OPENSSL_CONF": "/tmp/caller-openssl.cnf", "OPENSSL_MODULES": "/tmp/caller-modules",
                      "SORVANE_CALLER_MARKER": "caller-env"}
        run = self.engine(self.alice, env=caller_env)
        self.assertTrue(run.wait_state("CONNECTED"), run.log_text()[-3000:])
        [openvpn] = openvpn_pids(self.service)
        self.assertEqual(sorted(openvpn_environment(openvpn)), ["LANG=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"])
        # openvpn's copy of the profile and its management socket: root's alone.
        state = os.stat(self.service.state)
        self.assertEqual((state.st_uid, state.st_mode & 0o777), (0, 0o700))
        # Beside it the service's record of the DNS it applied (see test_service_dns.py).
        [tunnel] = [name for name in os.listdir(self.service.state) if name.startswith("tunnel-")]
        folder = os.path.join(self.service.state, tunnel)
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
        self.assertEqual(os.readlink("/proc/%d/cwd" % openvpn), folder)
        with open(os.path.join(folder, "profile.conf")) as f:
            self.assertNotIn("#", f.read())
        # Scripts only for the service's own helper that reports the pushed DNS (the profile can name none).
        args = Path("/proc/%d/cmdline" % openvpn).read_bytes().split(b"\0")
        self.assertEqual(args.count(b"--script-security"), 1)
        self.assertEqual(args[args.index(b"--script-security") + 1], b"2")
        self.assertEqual(args[args.index(b"--up") + 1],
                         os.path.realpath(enginerun.daemon_binary()).encode() + b" --openvpn-up")
        run.signal_exit_event()
        self.end(run, STOPPED, "SIGTERM")
        self.assertEqual(os.listdir(self.service.state), [])

    # -- what is left after a death ---------------------------------------
    def test_openvpn_killed_alone_leaves_no_route(self):
        before = self.network_view()
        run = self.engine(self.alice)
        self.assertTrue(run.wait_state("CONNECTED"), run.log_text()[-3000:])
        [openvpn] = openvpn_pids(self.service)
        os.kill(openvpn, signal.SIGKILL)
        self.end(run, OPENVPN_FAILED, "killed by signal 9")
        self.assertIn("deleted the route to %s" % self.server["host"], run.log_text())
        self.assertEqual(self.network_view(), before)

    def test_restart_after_a_crash_leaves_no_tunnel_or_route(self):
        before = self.network_view()
        run = self.engine(self.alice)
        self.assertTrue(run.wait_state("CONNECTED"), run.log_text()[-3000:])
        self.assertNotEqual(self.network_view(), before)
        [openvpn] = openvpn_pids(self.service)
        # The hardest crash: the service and openvpn die together, before
        # either can undo anything. A frozen service cannot notice openvpn's
        # end; openvpn, dying first, has no orphaned group to be woken in.
        pid = self.service.proc.pid
        os.kill(pid, signal.SIGSTOP)
        self.assertTrue(_wait(lambda: _process_state(pid) == "T", 10))
        os.kill(openvpn, signal.SIGKILL)
        self.assertTrue(_wait(lambda: _process_state(openvpn) in ("Z", None), 10))
        self.service.proc.kill()
        self.service.proc.wait()
        self.assertTrue(_wait(lambda: not pid_alive(openvpn), 10))
        self.end(run, OPENVPN_FAILED, "without a result")
        self.assertNotEqual(self.network_view(), before, "nothing left to clean: the test shows nothing")

        self.service.stop()
        self.service.start()
        self.assertIn("left by a previous run", self.service.log_text())
        self.assertEqual(self.network_view(), before)
        self.assertEqual(os.listdir(self.service.state), [])

        # And it serves again.
        again = self.engine(self.alice)
        self.assertTrue(again.wait_state("CONNECTED"), again.log_text()[-3000:])
        again.signal_exit_event()
        self.end(again, STOPPED, "SIGTERM")


if __name__ == "__main__":
    reason = enginerun.missing_prerequisite()
    if reason:
        print("engine-service-integration: skipped: " + reason)
        sys.exit(77)
    unittest.main(verbosity=2)
