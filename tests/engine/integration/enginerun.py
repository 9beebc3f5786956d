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

    def __init__(self, namespace, group, extra=()):
        self.folder = tempfile.mkdtemp(prefix="sorvanevpnd-")
        os.chmod(self.folder, 0o755)
        self.socket = os.path.join(self.folder, "sorvanevpnd.sock")
        self.state = os.path.join(self.folder, "state")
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
             self.state, "--authorize", "group", "--group", self.group, *self.extra],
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
