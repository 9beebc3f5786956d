"""Runs the engine the way the client does, as an ordinary user, through the
tunnel service sorvanevpnd against the reference service's OpenVPN servers in
network namespaces. Shared by the integration tests and the benchmarks."""

import grp
import ipaddress
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(REPO / "testbed"))
sys.path.insert(0, str(REPO / "tests" / "helpers"))

import named_event  # noqa: E402
from sorvane_testbed.vpnconfig import build_config_text  # noqa: E402

TESTBED = REPO / "testbed" / "sorvane-testbed"
OPENVPN = "/usr/sbin/openvpn"
EVENT = "sorvanevpn_exit_event"
# The reference service's demo account; the client appends "_tal19".
USER = "demo_tal19"
PASSWORD = "demo-password"


def engine_binary():
    path = os.environ.get("SORVANE_ENGINE") or str(REPO / "build" / "bin" / "sorvanevpn")
    return path


def daemon_binary():
    return os.environ.get("SORVANE_DAEMON") or str(Path(engine_binary()).parent / "sorvanevpnd")


def missing_prerequisite():
    """Why these tests cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root (network namespaces and tunnel devices)"
    if not os.access(OPENVPN, os.X_OK):
        return "needs openvpn (%s)" % OPENVPN
    if not shutil.which("ip"):
        return "needs ip (iproute2)"
    for program in (engine_binary(), daemon_binary()):
        if not os.access(program, os.X_OK):
            return "not built: %s" % program
    for tool in ("useradd", "userdel", "groupadd", "groupdel", "setpriv"):
        if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin"):
            return "needs %s" % tool
    return None


def _run(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class Users:
    """Ordinary users and the group that the service lets in, made for one
    test run and deleted after it. Names carry the run's prefix."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.group = prefix + "g"
        self.made = []
        self._delete_stale()
        _run("groupadd", self.group)
        self.gid = grp.getgrnam(self.group).gr_gid

    def _delete_stale(self):
        for entry in pwd.getpwall():
            if entry.pw_name.startswith(self.prefix + "u"):
                subprocess.run(["userdel", "--force", entry.pw_name], stderr=subprocess.DEVNULL)
        for entry in grp.getgrall():
            if entry.gr_name.startswith(self.prefix):
                subprocess.run(["groupdel", entry.gr_name], stderr=subprocess.DEVNULL)

    def add(self, name, member=True):
        """A user (no home, no login shell); a member of the service's group
        when asked."""
        user = self.prefix + "u" + name
        _run("useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", "--user-group",
             *(["--groups", self.group] if member else []), user)
        self.made.append(user)
        entry = pwd.getpwnam(user)
        return entry.pw_uid, entry.pw_gid

    def delete(self):
        # --force: a session bus or notification daemon of the user's may still be ending.
        for user in self.made:
            subprocess.run(["userdel", "--force", user], stderr=subprocess.DEVNULL)
        subprocess.run(["groupdel", self.group], stderr=subprocess.DEVNULL)


class Service:
    """sorvanevpnd started directly (no systemd here), as root, in the client
    namespace so its tunnels land there. Its socket is reachable from every
    namespace: Unix sockets on a path belong to the file system."""

    def __init__(self, namespace, group, extra=(), config=""):
        self.folder = tempfile.mkdtemp(prefix="sorvanevpnd-")
        os.chmod(self.folder, 0o755)
        # The service's configuration file (the API hosts a client may name beside the built-in ones).
        self.config = os.path.join(self.folder, "sorvanevpnd.conf")
        with open(self.config, "w") as f:
            f.write(config)
        self.socket = os.path.join(self.folder, "sorvanevpnd.sock")
        self.state = os.path.join(self.folder, "state")
        self.saved = os.path.join(self.folder, "saved")
        self.log_path = os.path.join(self.folder, "service.log")
        self.namespace = namespace
        self.group = group
        self.extra = list(extra)
        self.proc = None
        self.start()

    def start(self):
        if os.path.exists(self.socket):
            os.unlink(self.socket)
        self.log = open(self.log_path, "ab")
        # A marker in the service's own environment: openvpn must not get it either.
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "SORVANE_SERVICE_MARKER": "service-env"}
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", self.namespace, daemon_binary(), "--socket", self.socket, "--state-dir",
             self.state, "--saved-dir", self.saved, "--config", self.config, "--authorize", "group", "--group",
             self.group, *self.extra],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log, env=env)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.socket):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("sorvanevpnd did not start:\n" + self.log_text())
            time.sleep(0.01)

    def log_text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.log.close()
        self.proc = None

    def close(self):
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)


def engine_copy(folder):
    """The engine where any user may run it (the build tree may be private)."""
    path = os.path.join(folder, "sorvanevpn")
    shutil.copy(engine_binary(), path)
    os.chmod(folder, 0o755)
    os.chmod(path, 0o755)
    return path


class Testbed:
    """The reference service in VPN mode, for the life of a test class."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.state = tempfile.mkdtemp(prefix="engine-testbed-")
        self.proc = subprocess.Popen(
            [str(TESTBED), "--state", self.state, "--vpn", prefix],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("READY "):
            err = self.proc.stderr.read() if self.proc.poll() is not None else ""
            self.stop()
            raise RuntimeError("the reference service did not start: %r %s" % (line, err))
        self.ready = json.loads(line[len("READY "):])
        self.vpn = self.ready["vpn"]
        self.client_ns = self.vpn["client_ns"]
        with open(self.ready["ca"]) as f:
            self.profile_text = build_config_text(f.read())

    def server(self, state="up"):
        return next(s for s in self.vpn["servers"] if s["state"] == state)

    def control(self, line):
        """Stops or starts a location's servers ("stop KEY", "start KEY")."""
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(60)
            s.connect(self.vpn["control"])
            s.sendall((line + "\n").encode())
            reply = json.loads(s.makefile().readline())
        if not reply.get("ok"):
            raise RuntimeError("%s: %s" % (line, reply))

    @staticmethod
    def tunnel_gateway(server, proto="udp"):
        """The server's own address inside the tunnel."""
        return str(next(ipaddress.ip_network(server["subnets"][proto]).hosts()))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.state, ignore_errors=True)


class EngineRun:
    """One engine start with the client's files in a private folder."""

    def __init__(self, testbed, host, port, password=PASSWORD, profile_text=None, extra=(), socks=None,
                 env=None, args=None, service=None, user=None, engine=None):
        """user: (uid, gid) the engine runs as; service: the Service it asks."""
        self.testbed = testbed
        self.user = user
        self.engine = engine or engine_binary()
        self.folder = tempfile.mkdtemp(prefix="engine-run-")
        os.chmod(self.folder, 0o700)
        self.runtime = os.path.join(self.folder, "runtime")
        os.mkdir(self.runtime, 0o700)
        self.log = os.path.join(self.folder, "sorvanevpnclient.log")
        self.status = os.path.join(self.folder, "sorvanevpn-status.log")
        self.profile = os.path.join(self.folder, "kestrum.brevon")
        self.credentials = os.path.join(self.folder, "status_log.dat")
        self.password = password
        with open(self.profile, "w") as f:
            f.write(testbed.profile_text if profile_text is None else profile_text)
        fd = os.open(self.credentials, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, (USER + "\r\n" + password + "\r\n").encode("utf-8"))
        os.close(fd)
        self.env = dict(os.environ)
        self.env["XDG_RUNTIME_DIR"] = self.runtime
        if service:
            self.env["SORVANEVPN_SERVICE_SOCKET"] = service.socket
        self.env.update(env or {})
        named_event.signal(EVENT, self.env)  # the client creates it, then resets it
        named_event.reset(EVENT, self.env)
        if user:
            for top, folders, files in os.walk(self.folder):
                for name in [top] + [os.path.join(top, n) for n in folders + files]:
                    os.chown(name, *user)
        self.args = args if args is not None else self.client_args(host, port, extra, socks)
        self.proc = None
        self.started = None

    def client_args(self, host, port, extra, socks):
        socks_args = ["--socks-proxy", socks[0], str(socks[1])] if socks else []
        return ["--remap-usr1", "SIGTERM", "--log", self.log, "--config", self.profile,
                "--auth-user-pass", self.credentials, "--remote", str(host), "--port", str(port),
                "--service", EVENT, "0", *socks_args,
                "--status", self.status, "2", "--keepalive", "10", "600",
                "--redirect-gateway", "def1", "bypass-dhcp", "--route-delay", "5", "30", "--tap-sleep", "5",
                "--register-dns", "--dhcp-release", "--dhcp-renew", "--show-net-up", *extra]

    def start(self):
        self.started = time.monotonic()
        as_user = []
        if self.user:
            uid, gid = self.user
            # ip netns exec and setpriv each exec the next: the engine keeps the pid.
            as_user = ["setpriv", "--reuid", str(uid), "--regid", str(gid), "--init-groups", "--inh-caps=-all",
                       "--bounding-set=-all", "--no-new-privs"]
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", self.testbed.client_ns, *as_user, self.engine, *self.args],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        return self

    # -- what the client sees --------------------------------------------
    def status_lines(self):
        try:
            with open(self.status) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def state(self):
        for line in self.status_lines():
            if line.startswith("STATE"):
                return line.split(",", 1)[1] if "," in line else ""
        return None

    def counters(self):
        values = {}
        for line in self.status_lines():
            for key in ("TUN/TAP read", "TUN/TAP write"):
                if line.startswith(key):
                    values[key] = int(line.split(",", 1)[1])
        return values.get("TUN/TAP read", 0), values.get("TUN/TAP write", 0)

    def log_text(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def last_log_line(self):
        lines = [l for l in self.log_text().splitlines() if l.strip()]
        return lines[-1] if lines else ""

    def wait_for(self, predicate, timeout, step=0.02):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return True
            if self.proc and self.proc.poll() is not None:
                return predicate()
            time.sleep(step)
        return predicate()

    def wait_state(self, name, timeout=30):
        return self.wait_for(lambda: self.state() == name, timeout)

    def signal_exit_event(self):
        named_event.signal(EVENT, self.env)
        if self.user:
            for top, folders, files in os.walk(self.runtime):
                for name in [top] + [os.path.join(top, n) for n in folders + files]:
                    os.chown(name, *self.user)

    def wait(self, timeout):
        return self.proc.wait(timeout=timeout)

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc and self.proc.stderr:
            self.proc.stderr.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def openvpn_pids(service):
    """openvpn processes the service runs now."""
    pids = []
    for task in os.listdir("/proc/%d/task" % service.proc.pid) if service.proc else []:
        try:
            with open("/proc/%d/task/%s/children" % (service.proc.pid, task)) as f:
                pids += [int(p) for p in f.read().split()]
        except FileNotFoundError:
            pass
    return pids


def openvpn_environment(pid):
    with open("/proc/%d/environ" % pid, "rb") as f:
        return [item.decode(errors="replace") for item in f.read().split(b"\0") if item]


def pid_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except (FileNotFoundError, IndexError):
        return False


class TunnelBedCase(unittest.TestCase):
    """The test bed a class of tunnel tests shares: the reference service's VPN servers in namespaces of the class's
    own, users and a group of its own, sorvanevpnd in the client namespace and a copy of the engine those users
    may run. Made once for the class and taken down after it, also when the set-up fails half way.

    A class names its namespace and user prefixes, the users it wants (an attribute each, (uid, gid); the first
    runs the engine unless a test names another) and the service's extra options; set_up_bed() and
    tear_down_bed() add what it needs beside these."""

    bed_prefix = "bed"
    user_prefix = "svbed"
    users_made = (("alice", True),)
    service_extra = ()
    testbed = None

    @classmethod
    def service_config(cls):
        """The service's configuration file's text; set_up_bed() has run."""
        return ""

    @classmethod
    def missing_prerequisite(cls):
        return missing_prerequisite()

    @classmethod
    def set_up_bed(cls):
        """Runs after the test bed started, before the users and the service."""

    @classmethod
    def tear_down_bed(cls):
        """Runs after the service stopped, before the users and the test bed go."""

    @classmethod
    def setUpClass(cls):
        reason = cls.missing_prerequisite()
        if reason:
            raise unittest.SkipTest(reason)
        cls.testbed = Testbed("%s%d" % (cls.bed_prefix, os.getpid() % 100000))
        try:
            up = [s for s in cls.testbed.vpn["servers"] if s["state"] == "up"]
            cls.server, cls.other_server = up[0], up[1]
            cls.set_up_bed()
            cls.users = Users(cls.user_prefix)
            for name, member in cls.users_made:
                setattr(cls, name, cls.users.add(name, member=member))
            cls.default_user = getattr(cls, cls.users_made[0][0])
            cls.service = Service(cls.testbed.client_ns, cls.users.group, extra=cls.service_extra,
                                  config=cls.service_config())
            cls.bin = tempfile.mkdtemp(prefix="tunnel-bed-bin-")
            cls.engine_path = engine_copy(cls.bin)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            if getattr(cls, "service", None):
                cls.service.close()
            cls.tear_down_bed()
        finally:
            if getattr(cls, "users", None):
                cls.users.delete()
            if cls.testbed:
                cls.testbed.stop()
            if getattr(cls, "bin", None):
                shutil.rmtree(cls.bin, ignore_errors=True)

    def engine(self, user=None, server=None, host=None, port=None, args=None, service=None, start=True, **kwargs):
        """An engine run as user (the class's first by default) against server (the first one up) or host and
        port; "{folder}" in args stands for the run's private folder."""
        server = server or self.server
        host = server["host"] if host is None else host
        port = server["port"] if port is None else port
        run = EngineRun(self.testbed, host, port, service=service or self.service,
                        user=user or self.default_user, engine=self.engine_path, args=args, **kwargs)
        self.addCleanup(run.close)
        if args is not None:
            run.args = [a.replace("{folder}", run.folder) for a in args]
        return run.start() if start else run

    def end(self, run, code, last_line_part=None):
        """The engine ends with code, and its last log line holds last_line_part."""
        try:
            rc = run.wait(timeout=90)
        except subprocess.TimeoutExpired:
            self.fail("the engine did not end; log:\n" + run.log_text()[-3000:])
        self.assertEqual(rc, code, run.log_text()[-3000:])
        if last_line_part is not None:
            self.assertIn(last_line_part, run.last_log_line())

    def in_client_ns(self, *command, timeout=60, **kwargs):
        return subprocess.run(["ip", "netns", "exec", self.testbed.client_ns, *command], capture_output=True,
                              text=True, timeout=timeout, **kwargs)
