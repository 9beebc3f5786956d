"""The whole chain as a user has it: the reference service with its VPN servers in network namespaces, the real
client and engine run as an ordinary user in the client namespace on a virtual desktop, the tunnel service
sorvanevpnd (root) and the real openvpn."""

import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from urllib.parse import urlparse

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "gui"))
sys.path.insert(0, str(HERE.parent / "engine" / "integration"))

import ctlrun  # noqa: E402
import enginerun  # noqa: E402
import guitest  # noqa: E402
import harness  # noqa: E402
from harness import wait_until  # noqa: E402


REPO = HERE.parents[1]
TESTBED = REPO / "testbed" / "sorvane-testbed"
DATA = HERE / "data.json"
DEMO = ("demo@sorvane.example", "demo-password")
LOGIND_STANDIN = REPO / "tests" / "helpers" / "logind-standin"
SYSTEM_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/><allow receive_sender="*"/><allow own="*"/><allow user="*"/>
  </policy>
</busconfig>
"""


def skip_reason():
    if os.geteuid() != 0:
        return "end-to-end tests need root (network namespaces, tunnel devices)"
    for tool in ("openvpn", "ip", "ping"):
        if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin"):
            return f"{tool} is not installed"
    for program in ("sorvanevpn", "sorvanevpnd"):
        path = guitest.binary().parent / program
        if not path.exists():
            return f"{path} is not built"
    for tool in ("useradd", "setpriv"):
        if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin"):
            return f"{tool} is not installed"
    return None


class VpnService:
    """The reference service in VPN mode, started once for the whole run."""

    def __init__(self, data=DATA, prefix=None, user_prefix="sve2e"):
        self.prefix = prefix or f"sve2e{os.getpid() % 100000}"
        self.state = Path(tempfile.mkdtemp(prefix="sorvane-e2e-"))
        self.err = open(self.state.parent / (self.state.name + ".testbed.err"), "wb")
        self.proc = subprocess.Popen([sys.executable, str(TESTBED), "--state", str(self.state), "--vpn", self.prefix,
                                      "--data", str(data)], stdout=subprocess.PIPE, stderr=self.err,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        line = self._read_ready(90)
        self.endpoints = json.loads(line[len("READY "):])
        self.vpn = self.endpoints["vpn"]
        self.client_ns = self.vpn["client_ns"]
        # The tunnel service runs as root in the client namespace; the client and its engine run as a user of
        # the service's group.
        self.users = self.tunnels = None
        # The client, run as the user, trusts the reference service's CA (public, unlike the rest of the state).
        os.chmod(self.state, 0o711)
        os.chmod(self.endpoints["ca"], 0o644)
        self.bus = self.logind = None
        try:
            self.users = enginerun.Users(user_prefix)
            self.user = self.users.add("user")
            os.environ.setdefault("SORVANE_DAEMON", str(guitest.binary().parent / "sorvanevpnd"))
            # A system bus of the run's own, where the tunnel service listens for resume from sleep.
            self.bus_socket = self.state / "system_bus_socket"
            (self.state / "system-bus.conf").write_text(SYSTEM_BUS_CONFIG % self.bus_socket)
            self.bus = subprocess.Popen(["dbus-daemon", "--config-file", str(self.state / "system-bus.conf"),
                                         "--nofork"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_until(lambda: self.bus_socket.exists(), 10, what="the test's system bus")
            self.tunnels = self.start_tunnels()
        except Exception:
            self.stop()
            raise

    def start_tunnels(self):
        """The tunnel service in the client namespace (the built one, started directly); an object with socket,
        proc, log_text() and close()."""
        # The client's API host (the test bed's, not the built-in one) is one it may name while traffic is blocked.
        api = urlparse(self.endpoints["api"]).hostname
        return enginerun.Service(self.client_ns, self.users.group, extra=("--system-bus", str(self.bus_socket)),
                                 config="api-host %s\n" % api)

    def _read_ready(self, timeout):
        deadline = time.monotonic() + timeout
        data = b""
        while b"\n" not in data:
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                self.stop()
                raise RuntimeError(f"the reference service did not start: {self.err_text()[-1500:]}")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    continue
                data += chunk
        line = data.split(b"\n", 1)[0].decode()
        if not line.startswith("READY "):
            self.stop()
            raise RuntimeError(f"unexpected first line from the reference service: {line!r}")
        return line

    def err_text(self):
        return Path(self.err.name).read_text(errors="replace")

    def stop(self):
        if self.tunnels:
            self.tunnels.close()
            self.tunnels = None
        self.stop_logind()
        if self.bus:
            self.bus.terminate()
            self.bus.wait(10)
            self.bus = None
        if self.users:
            self.users.delete()
            self.users = None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
                subprocess.run([sys.executable, str(TESTBED), "--vpn-cleanup", self.prefix], check=False,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.err.close()
        shutil.rmtree(self.state, ignore_errors=True)

    def control(self, *args):
        result = subprocess.run([sys.executable, str(TESTBED), "--state", str(self.state), *args],
                                capture_output=True, text=True, timeout=60)
        if result.returncode != 0:
            raise RuntimeError(f"testbed {args}: {result.stdout}{result.stderr}")
        return result.stdout

    def stop_server(self, key):
        self.control("--vpn-stop", key)

    def start_server(self, key):
        self.control("--vpn-start", key)

    # -- the network life around a tunnel -------------------------------------

    def link_down(self):
        """The client's only link goes down: its routes, the default one too, go with it."""
        self.in_client_ns(["ip", "link", "set", "veth-cli", "down"], check=True)

    def link_up(self):
        """The link comes back and gets its default route again, as a DHCP client would give it."""
        self.in_client_ns(["ip", "link", "set", "veth-cli", "up"], check=True)
        gateway = self.endpoints["vpn"]["server_address"]
        self.in_client_ns(["ip", "route", "replace", "default", "via", gateway], check=True)
        # IPv6 forgets the link's global address when it goes down; router advertisements would give it back.
        self.in_client_ns(["ip", "-6", "addr", "replace", self.endpoints["vpn"]["client_address6"] + "/64", "dev",
                           "veth-cli", "nodad"], check=True)
        self.in_client_ns(["ip", "-6", "route", "replace", "default", "via", self.endpoints["vpn"]["server_address6"]],
                          check=True)

    def start_logind(self):
        """logind's stand-in on the run's system bus, owning its name; ended with the run or by stop_logind."""
        if self.logind:
            return
        self.logind = subprocess.Popen(["/usr/bin/python3", str(LOGIND_STANDIN), f"unix:path={self.bus_socket}"],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, text=True)
        if self.logind.stdout.readline().strip() != "ready":
            raise RuntimeError("the logind stand-in did not start")

    def send_sleep_signal(self, sleeping):
        self.start_logind()
        self.logind.stdin.write("sleep\n" if sleeping else "resume\n")
        self.logind.stdin.flush()
        if self.logind.stdout.readline().strip() != "sent":
            raise RuntimeError("the logind stand-in did not send its signal")

    def stop_logind(self):
        if self.logind:
            self.logind.stdin.close()
            self.logind.wait(10)
            self.logind = None

    def client_env(self):
        e = self.endpoints
        return {"SORVANEVPN_API_URL": e["api"], "SORVANEVPN_SSO_URL": e["sso"], "SORVANEVPN_TEST_URL": e["test"],
                "SORVANEVPN_WEB_URL": e["web"], "SORVANEVPN_CA_FILE": e["ca"],
                "SORVANEVPN_SERVICE_SOCKET": self.tunnels.socket}

    def as_user(self, uid, gid):
        """The command prefix that runs a client in the client namespace as this user, with no capabilities."""
        return ("ip", "netns", "exec", self.client_ns, "setpriv", "--reuid", str(uid), "--regid", str(gid),
                "--init-groups", "--inh-caps=-all")

    def in_client_ns(self, argv, **kwargs):
        return subprocess.run(["ip", "netns", "exec", self.client_ns, *argv], capture_output=True, text=True,
                              **kwargs)

    def client_ns_pids(self):
        """Processes in the client namespace other than the tunnel service itself (its openvpn counts)."""
        out = subprocess.run(["ip", "netns", "pids", self.client_ns], capture_output=True, text=True).stdout
        service = self.tunnels.proc.pid if self.tunnels and self.tunnels.proc else None
        return [int(p) for p in out.split() if int(p) != service]

    def verify(self):
        """What the connection-test server says of a request from the client namespace: "1" through a tunnel."""
        code = ("import ssl, sys, urllib.request;"
                "ctx = ssl.create_default_context(cafile=sys.argv[2]);"
                "print(urllib.request.urlopen(sys.argv[1], context=ctx, timeout=10).read().decode())")
        result = self.in_client_ns([sys.executable, "-c", code, self.endpoints["test"] + "/testconnection/verify",
                                    self.endpoints["ca"]], timeout=30)
        if result.returncode != 0:
            raise AssertionError(f"verify request failed: {result.stderr[-800:]}")
        return result.stdout.strip()


def hand_over(desktop, home, uid, gid):
    """Gives a client's folders to the user it runs as; the user can reach them, and nothing else of the harness."""
    os.chmod(desktop.tmp, 0o711)
    chown_tree(home.root, uid, gid)


def chown_tree(root, uid, gid):
    for top, folders, files in os.walk(root):
        for name in [top] + [os.path.join(top, n) for n in folders + files]:
            os.chown(name, uid, gid)


def user_session(desktop, home, uid, gid):
    """A session bus and a notification daemon of the user's own, one per desktop and user: the desktop's bus is
    root's and lets no one else in. Both end with the desktop."""
    known = getattr(desktop, "_user_sessions", {})
    desktop._user_sessions = known
    if uid in known:
        return known[uid]
    as_user = ["setpriv", "--reuid", str(uid), "--regid", str(gid), "--init-groups"]
    env = dict(desktop.env, HOME=str(home.root))
    bus = desktop._spawn("user-dbus", [*as_user, "dbus-daemon", "--session", "--nofork", "--print-address=1"], env,
                         stdout=subprocess.PIPE)
    env["DBUS_SESSION_BUS_ADDRESS"] = harness._read_line(bus.proc.stdout, 10, "dbus-daemon")
    dunstrc = home.root / "dunstrc"
    dunstrc.write_text(harness.DUNST_CONFIG)
    os.chown(dunstrc, uid, gid)
    desktop._spawn("user-dunst", [*as_user, "dunst", "-config", str(dunstrc)], env)
    probe = [*as_user, "dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
             "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"]
    wait_until(lambda: "true" in subprocess.run(probe, env=env, capture_output=True, text=True).stdout, 10,
               what="the user's notification daemon")
    known[uid] = {"DBUS_SESSION_BUS_ADDRESS": env["DBUS_SESSION_BUS_ADDRESS"]}
    return known[uid]


def user_ctl(desktop, home, service):
    """sorvanevpnctl as the user of the service's group runs it, for the client in home."""
    uid, gid = service.user
    return ctlrun.Ctl(desktop, home, env={"HOME": str(home.root)},
                      wrapper=("setpriv", "--reuid", str(uid), "--regid", str(gid), "--init-groups",
                               "--inh-caps=-all"))


_service = None


def shared_service():
    global _service
    if _service is None:
        # Runs side by side on one machine need names of their own: each run deletes its prefix's users and
        # groups at start and end.
        _service = VpnService(user_prefix=os.environ.get("SORVANE_E2E_USERS", "sve2e"))
    return _service


def close_service():
    global _service
    if _service is not None:
        _service.stop()
        _service = None


class E2ETest(guitest.GuiTest):
    """A client of the real service, run in the client namespace."""

    def setUp(self):
        reason = skip_reason()
        if reason:
            self.skipTest(reason)
        super().setUp()
        self.service = shared_service()

    def tearDown(self):
        # Clients still running are killed; their engines must stop by themselves and take openvpn along, so
        # anything left in the client namespace afterwards is an orphan.
        super().tearDown()
        if not hasattr(self, "service"):
            return
        try:
            wait_until(lambda: not self.service.client_ns_pids(), 20, what="an empty client namespace")
        except AssertionError:
            pids = self.service.client_ns_pids()
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.fail(f"processes left in the client namespace: {pids}")

    def start_vpn_client(self, settings, account=DEMO, env=None):
        home = self.new_home()
        user, password = account
        home.write_settings(f"UserName={user}\nUserPassword={password}\n{settings}")
        uid, gid = self.service.user
        hand_over(self.desktop, home, uid, gid)
        session = user_session(self.desktop, home, uid, gid)
        client = harness.Client(self.desktop, guitest.binary(), home,
                                dict(self.service.client_env(), HOME=str(home.root), **session, **(env or {})),
                                wrapper=self.service.as_user(uid, gid))
        self.clients.append(client)
        return client

    def ctl(self, client):
        return user_ctl(self.desktop, client.home, self.service)

    def status_file(self, client):
        path = client.home.user_folder / "sorvanevpn-status.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def engine_log(self, client):
        path = client.home.user_folder / "sorvanevpnclient.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def end_client(self, client, timeout=20):
        client.send(signal.SIGTERM)
        return client.wait_exit(timeout)
