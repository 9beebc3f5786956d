"""The package on booted Debian systems: a root of the release with systemd as PID 1 under systemd-nspawn, its link
joined to the reference service's VPN servers, the package installed with apt-get, a desktop user's engine run in a
logind session the way the client runs it."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(REPO / "tests" / "engine" / "integration"))
sys.path.insert(0, str(REPO / "tests" / "gui"))
sys.dont_write_bytecode = True

import enginerun  # noqa: E402
import harness  # noqa: E402
import sysroots  # noqa: E402
from container import Container  # noqa: E402

PACKAGE = "sorvanevpn"
ENGINE = "/usr/lib/sorvanevpn/sorvanevpn"
SOCKET = "/run/sorvanevpnd/sorvanevpnd.sock"
ACTION = "org.sorvane.vpn.connect"
USER = sysroots.DESKTOP_USER
UID = sysroots.DESKTOP_UID
# Capability numbers (linux/capability.h) of those a unit of the service may name.
CAPABILITIES = {"CAP_CHOWN": 0, "CAP_DAC_OVERRIDE": 1, "CAP_KILL": 5, "CAP_SETGID": 6, "CAP_SETUID": 7,
                "CAP_NET_BIND_SERVICE": 10, "CAP_NET_ADMIN": 12, "CAP_NET_RAW": 13, "CAP_SYS_ADMIN": 21}
SOCKETS = ("sorvanevpnd.socket", "sorvanevpnd-resolver.socket")
FIGURES = []
# The reference service's CA inside the container, and the name its certificate carries.
CA_INSIDE = "/etc/sorvane-test-ca.pem"
# The package's apt repository as users set it up (README.md, "Updates through apt"): the signing key in
# /usr/share/keyrings, a sources entry that trusts it for this repository alone. The repository is a folder in the
# container (file:), made by scripts/make-apt-repo with a key of the run's.
APT_REPO = "/srv/sorvanevpn-apt"
KEYRING = "/usr/share/keyrings/sorvanevpn-archive-keyring.gpg"
APT_SOURCES = "/etc/apt/sources.list.d/sorvanevpn.sources"
SERVICE_HOST = "testbed.sorvane.example"


def figure(what, seconds):
    line = f"{what}: {seconds:.2f} s"
    FIGURES.append(line)
    print(f"figure: {line}", flush=True)


def wait_until(predicate, timeout, step=0.05, what="a condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise AssertionError(f"timed out waiting for {what}")


def session_of(box, pid):
    """The logind session whose leader is PID: {Id, Leader, Active, Seat, State}, or {}."""
    for line in box.run(["loginctl", "list-sessions", "--no-legend"]).stdout.splitlines():
        props = dict(l.split("=", 1) for l in box.run(
            ["loginctl", "show-session", line.split()[0], "-p", "Id", "-p", "Leader", "-p", "Active", "-p", "Seat",
             "-p", "State"]).stdout.splitlines() if "=" in l)
        if props.get("Leader") == pid:
            return props
    return {}


class SessionEngine:
    """The engine as the client starts it, run by the desktop user in a logind session on seat0 (a unit of the
    container's systemd with PAMName=login). With hold=True it waits for release() before it starts, so that a
    newer session can be opened first."""

    def __init__(self, box, testbed, server, tag, extra=(), hold=False, seat=True):
        self.box, self.tag = box, tag
        self.unit = f"sorvane-engine-{tag}"
        self.folder = f"/home/{USER}/{tag}"
        host = box.path(self.folder)
        if host.exists():
            shutil.rmtree(host)
        host.mkdir(mode=0o700)
        (host / "kestrum.brevon").write_text(testbed.profile_text)
        (host / "credentials").write_text(f"{enginerun.USER}\r\n{enginerun.PASSWORD}\r\n")
        os.chmod(host / "credentials", 0o600)
        for path in (host, *host.iterdir()):
            os.chown(path, UID, UID)
        f = self.folder
        args = ["--remap-usr1", "SIGTERM", "--log", f"{f}/engine.log", "--config", f"{f}/kestrum.brevon",
                "--auth-user-pass", f"{f}/credentials", "--remote", server["host"], "--port", str(server["port"]),
                "--service", enginerun.EVENT, "0", "--status", f"{f}/status", "2", "--keepalive", "10", "60",
                "--redirect-gateway", "def1", "bypass-dhcp", "--route-delay", "5", "30", "--tap-sleep", "5",
                "--register-dns", "--dhcp-release", "--dhcp-renew", "--show-net-up", *extra]
        wait = f"while [ ! -e {f}/go ]; do sleep 0.05; done; " if hold else ""
        # The client resets its exit event before it starts the engine; one left signalled by an earlier client
        # of the user would stop this engine at once.
        reset = f'rm -f "$XDG_RUNTIME_DIR/sorvanevpn/{enginerun.EVENT}.event"; '
        script = f"{wait}{reset}exec {ENGINE} " + " ".join(f"'{a}'" for a in args)
        self.started = time.monotonic()
        box.run(["systemd-run", "--quiet", "--unit", self.unit, "--property=PAMName=login",
                 f"--property=User={USER}", *(["--setenv=XDG_SEAT=seat0", "--setenv=XDG_SESSION_TYPE=x11"] if seat else []),
                 f"--property=WorkingDirectory={f}", "/bin/sh", "-c", script])

    def release(self):
        self.started = time.monotonic()
        self.box.path(self.folder + "/go").touch()

    def session(self):
        """The logind session of the engine."""
        return session_of(self.box, self.box.run(["systemctl", "show", "-P", "MainPID", self.unit]).stdout.strip())

    def log_text(self):
        try:
            return self.box.path(self.folder + "/engine.log").read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def state(self):
        try:
            lines = self.box.path(self.folder + "/status").read_text().splitlines()
        except FileNotFoundError:
            return None
        for line in lines:
            if line.startswith("STATE"):
                return line.split(",", 1)[1] if "," in line else ""
        return None

    def running(self):
        return self.box.run(["systemctl", "is-active", self.unit], check=False).stdout.strip() in (
            "active", "activating", "deactivating")

    def wait_connected(self, timeout=60):
        try:
            wait_until(lambda: self.state() == "CONNECTED" or not self.running(), timeout,
                       what=f"the engine {self.tag} to connect")
        except AssertionError:
            pass
        if self.state() != "CONNECTED":
            raise AssertionError(f"the engine {self.tag} did not connect (state {self.state()!r}):\n"
                                 f"{self.log_text()[-3000:]}\n{self.box.journal('sorvanevpnd.service')}")
        return time.monotonic() - self.started

    def stop(self):
        self.box.run(["systemctl", "stop", self.unit], check=False)
        self.box.run(["systemctl", "reset-failed", self.unit], check=False)


class SessionClient:
    """The installed client, SorvaneVPN, started by the desktop user in a seat0 session on the host's virtual
    display, signed in to the reference service with the demo account; it connects to its recent location."""

    UNIT = "sorvane-client"
    FOLDER = f"/home/{USER}/.config/Sorvane/SorvaneVPN"

    def __init__(self, box, testbed, display, settings=""):
        self.box = box
        folder = box.path(self.FOLDER)
        if folder.exists():
            shutil.rmtree(folder)
        folder.mkdir(parents=True, mode=0o700)
        (folder / "SorvaneVPN.ini").write_text(
            "UserName=demo@sorvane.example\nUserPassword=demo-password\nAutoRestoreProxy=Yes\n"
            f"RecentConnectionsKey={testbed.server()['key']}\n{settings}")
        for top, folders, files in os.walk(box.path(f"/home/{USER}")):
            for name in [top] + [os.path.join(top, n) for n in folders + files]:
                os.chown(name, UID, UID)
        e = testbed.ready
        env = {"DISPLAY": display, "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8",
               "SORVANEVPN_API_URL": e["api"], "SORVANEVPN_SSO_URL": e["sso"], "SORVANEVPN_TEST_URL": e["test"],
               "SORVANEVPN_WEB_URL": e["web"], "SORVANEVPN_CA_FILE": CA_INSIDE}
        self.started = time.monotonic()
        box.run(["systemd-run", "--quiet", "--unit", self.UNIT, "--property=PAMName=login", f"--property=User={USER}",
                 "--setenv=XDG_SEAT=seat0", "--setenv=XDG_SESSION_TYPE=x11",
                 *[f"--setenv={k}={v}" for k, v in env.items()], f"--property=WorkingDirectory=/home/{USER}",
                 "/usr/bin/SorvaneVPN"])

    def text(self, name):
        try:
            return self.box.path(f"{self.FOLDER}/{name}").read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def log_text(self):
        return self.text("sorvanevpngui.log")

    def engine_log(self):
        return self.text("sorvanevpnclient.log")

    def running(self):
        return self.box.unit_state(self.UNIT) in ("active", "activating")

    def wait_log(self, phrase, timeout, after=None, count=1):
        """Waits until PHRASE is in the client's log COUNT times (after the last AFTER, when given)."""
        def seen():
            text = self.log_text()
            if after is not None:
                if after not in text:
                    return False
                text = text.rsplit(after, 1)[1]
            return text.count(phrase) >= count
        try:
            wait_until(lambda: seen() or not self.running(), timeout, what=phrase)
        except AssertionError:
            pass
        if not seen():
            raise AssertionError(f"the client did not log {phrase!r} (running: {self.running()}):\n"
                                 f"{self.log_text()[-3000:]}\n--- engine:\n{self.engine_log()[-2000:]}\n"
                                 f"--- service:\n{self.box.journal('sorvanevpnd.service')}")
        return time.monotonic() - self.started

    def stop(self):
        self.box.run(["systemctl", "stop", self.UNIT], check=False)
        self.box.run(["systemctl", "reset-failed", self.UNIT], check=False)


class SystemBox(Container):
    """The container with the checks the tests share."""

    def journal(self, unit, lines=60):
        return self.run(["journalctl", "--no-pager", "-q", "-o", "cat", "-n", str(lines), "-u", unit],
                        check=False).stdout

    def verify(self, test_port):
        """What the reference service's verify answers this machine: "1" when the request came through a tunnel."""
        return self.run(["curl", "-sS", "--max-time", "10", f"http://198.18.10.1:{test_port}/testconnection/verify"],
                        check=False).stdout.strip()

    def unit_state(self, unit):
        return self.run(["systemctl", "is-active", unit], check=False).stdout.strip()

    def service_pid(self):
        return int(self.run(["systemctl", "show", "-P", "MainPID", "sorvanevpnd.service"]).stdout.strip() or 0)

    def tunnels(self):
        return [l.split(":")[1].strip() for l in self.run(["ip", "-o", "link", "show", "type", "tun"]).stdout.splitlines()]

    def routes(self):
        return sorted(self.run(["ip", "-4", "route", "show", "table", "all"]).stdout.splitlines())

    def nft_tables(self):
        return self.run(["nft", "list", "tables"], check=False).stdout.split("\n")

    def resolver_state(self):
        """The machine's DNS as a program sees it: the resolver file (where it points, what it says) and, with
        systemd-resolved, its per-link settings."""
        state = {"link": os.readlink(self.path("/etc/resolv.conf")) if self.path("/etc/resolv.conf").is_symlink()
                 else None,
                 "file": self.run(["cat", "/etc/resolv.conf"], check=False).stdout}
        if self.unit_state("systemd-resolved.service") == "active":
            # Link numbers change with every boot (a new veth).
            state["resolved"] = re.sub(r"Link \d+", "Link", self.run(["resolvectl", "dns"], check=False).stdout +
                                       self.run(["resolvectl", "domain"], check=False).stdout)
        return state


class Capture:
    """tcpdump on the test bed's end of the container's link: everything the container sends out."""

    def __init__(self, box):
        self.box = box
        self.file = box.root.parent / f"capture-{time.monotonic_ns()}.pcap"
        self.proc = subprocess.Popen(["ip", "netns", "exec", box.server_ns, "tcpdump", "-i", box.host_if, "-n", "-U",
                                      "-w", str(self.file)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # tcpdump says "listening on" once it captures.
        line = self.proc.stderr.readline().decode(errors="replace")
        if "listening" not in line:
            raise RuntimeError(f"tcpdump did not start: {line}")

    def stop(self):
        time.sleep(0.5)
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stderr.close()

    def sent_outside(self, server):
        """What the container sent that is not the VPN server's traffic (UDP to its address and port) nor what a
        link needs (ARP, ICMPv6 of neighbour discovery)."""
        address = self.box.address
        rule = (f"(ip and src host {address} and not (udp and dst host {server['host']} and dst port "
                f"{server['port']})) or (ip6 and not icmp6)")
        out = subprocess.run(["tcpdump", "-r", str(self.file), "-n", "-tt", rule], capture_output=True, text=True)
        return out.stdout.splitlines()

    def count(self):
        out = subprocess.run(["tcpdump", "-r", str(self.file), "-n"], capture_output=True, text=True)
        return len(out.stdout.splitlines())


def dpkg_version(deb):
    return subprocess.run(["dpkg-deb", "-f", str(deb), "Version"], capture_output=True, text=True,
                          check=True).stdout.strip()


def network_state(box):
    """What a tunnel may leave behind: devices, routes, nftables tables, DNS."""
    return {"tunnels": box.tunnels(), "routes": box.routes(), "nft": box.nft_tables(), "dns": box.resolver_state()}


class BootedCase(unittest.TestCase):
    """A booted system of a release with a DNS backend, for the life of a test class; a subclass names the release,
    the package built for it (environment variable) and the backend."""

    release = None
    deb_variable = None
    link = 0
    dns = "resolved"
    box = testbed = desktop = None

    @classmethod
    def setUpClass(cls):
        deb = os.environ.get(cls.deb_variable)
        if not deb or not Path(deb).is_file():
            raise unittest.SkipTest(f"no package for {cls.release} (${cls.deb_variable})")
        cls.deb = Path(deb)
        cls.outside = {}
        cls.work = Path(tempfile.mkdtemp(prefix=f"sorvane-system-{cls.release}-", dir="/var/tmp"))
        try:
            tarball, seconds = sysroots.root_tarball(cls.release, "booted", cls.dns,
                                                     sysroots.package_dependencies(cls.deb))
            figure(f"{cls.release}: root ({cls.dns}) built" if seconds else f"{cls.release}: root cached", seconds)
            started = time.monotonic()
            sysroots.unpack(tarball, cls.work / "root")
            figure(f"{cls.release}: root unpacked", time.monotonic() - started)
            cls.testbed = enginerun.Testbed(f"sys{cls.link}x{os.getpid() % 10000}")
            cls.server = cls.testbed.server()
            cls.test_port = int(cls.testbed.ready["test_http"].rsplit(":", 1)[1])
            # The host's virtual display (window manager, tray host), its socket bound into the container.
            cls.desktop = harness.Desktop().start()
            x_socket = f"/tmp/.X11-unix/X{cls.desktop.display.lstrip(':')}"
            root = cls.work / "root"
            with open(root / "etc/hosts", "a") as hosts:
                hosts.write(f"{cls.testbed.vpn['service_address']} {SERVICE_HOST}\n")
            shutil.copy(cls.testbed.ready["ca"], root / CA_INSIDE.lstrip("/"))
            os.chmod(root / CA_INSIDE.lstrip("/"), 0o644)
            cls.box = SystemBox(f"sys{cls.link}x{os.getpid() % 10000}", root, cls.testbed.vpn["server_ns"],
                                cls.link, binds=[x_socket])
            figure(f"{cls.release}: boot to a running system", cls.box.boot())
            cls.pristine = network_state(cls.box)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.box:
            cls.box.stop()
            cls.box = None
        if cls.testbed:
            cls.testbed.stop()
            cls.testbed = None
        if cls.desktop:
            cls.desktop.stop()
            cls.desktop = None
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.engines = []
        self.client = None

    def tearDown(self):
        for engine in self.engines:
            engine.stop()
        if self.client:
            self.client.stop()

    def start_client(self, settings=""):
        self.client = SessionClient(self.box, self.testbed, self.desktop.display, settings)
        return self.client

    def engine(self, tag, **kwargs):
        engine = SessionEngine(self.box, self.testbed, self.server, tag, **kwargs)
        self.engines.append(engine)
        return engine

    def assert_clean(self, when):
        now = network_state(self.box)
        self.assertEqual(now, self.pristine, f"{when}: the network is not as it was before any tunnel")

    def publish(self, *debs):
        """The container's repository holds DEBS (this release's suite) as the next apt-get update sees it."""
        done = subprocess.run([str(REPO / "scripts" / "make-apt-repo"), "--test-key", str(self.work / "key"),
                               str(self.box.path(APT_REPO)), self.release, *map(str, debs)],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr[-3000:])
        if not self.box.path(APT_SOURCES).exists():
            shutil.copy(self.box.path(f"{APT_REPO}/sorvanevpn-archive-keyring.gpg"), self.box.path(KEYRING))
            os.chmod(self.box.path(KEYRING), 0o644)
            self.box.path(APT_SOURCES).write_text(
                f"Types: deb\nURIs: file:{APT_REPO}\nSuites: {self.release}\nComponents: main\nSigned-By: {KEYRING}\n")

    def apt_update(self):
        # Only the package's repository: the container has no way to Debian's mirror.
        done = self.box.run(["apt-get", "update", "-o", "Dir::Etc::SourceList=/dev/null"], check=False, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout[-2000:] + done.stderr[-2000:])
        # Debian 13's apt says "Warning:" where Debian 12's says "W:".
        self.assertNotRegex(done.stdout + done.stderr, r"(?m)^(W|E|Warning|Error):", done.stdout + done.stderr)

    def install(self):
        started = time.monotonic()
        self.publish(self.deb)
        self.apt_update()
        done = self.box.run(["apt-get", "install", "-y", "--no-install-recommends", PACKAGE], check=False, timeout=600)
        self.assertEqual(done.returncode, 0, done.stdout[-3000:] + done.stderr[-3000:])
        figure(f"{self.release} ({self.dns}): apt-get update and install from the repository", time.monotonic() - started)


class ReleaseTest(BootedCase):
    """The package's life on a release with systemd-resolved."""

    # -- the tests, in order: each builds on the system the one before left ------------------------------------

    def test_1_install(self):
        self.install()
        box = self.box
        self.assertEqual(box.run(["dpkg-query", "-W", "-f", "${Status}", PACKAGE]).stdout, "install ok installed")
        self.assertIn("sorvanevpn:", box.run(["getent", "group", "sorvanevpn"], check=False).stdout)
        self.assertNotIn("sorvanevpn", box.run(["id", "-nG", USER]).stdout.split(), "the desktop user is not in the group")
        for socket in SOCKETS:
            self.assertEqual(box.run(["systemctl", "is-enabled", socket], check=False).stdout.strip(), "enabled",
                             socket)
            self.assertEqual(box.unit_state(socket), "active", socket)
        self.assertTrue(box.run(["test", "-S", SOCKET], check=False).returncode == 0, "the socket is listening")
        self.assertEqual(box.unit_state("sorvanevpnd.service"), "inactive", "the service waits for a connection")
        action = box.run(["pkaction", "--action-id", ACTION, "--verbose"], check=False).stdout
        self.assertIn("implicit active:   yes", action)
        entry = box.run(["cat", "/usr/share/applications/sorvanevpn.desktop"], check=False).stdout
        self.assertIn("\nExec=SorvaneVPN\n", entry)
        for page in ("/usr/share/man/man1/SorvaneVPN.1.gz", "/usr/share/man/man8/sorvanevpnd.8.gz"):
            self.assertTrue(box.path(page).is_file(), page)
        self.assertEqual(box.run(["systemctl", "is-enabled", "sorvanevpnd-always-on.service"], check=False).stdout.strip(),
                         "enabled")
        self.assertEqual(box.run(["systemd-analyze", "verify", "--man=no", "sorvanevpnd.service",
                                  "sorvanevpnd-always-on.service", *SOCKETS],
                                 check=False).stderr.strip(), "")

    def test_1c_every_program_is_hardened(self):
        """Each release's programs as its compiler built them (this machine's release is also checked by check-deb)."""
        done = subprocess.run([str(REPO / "tests" / "package" / "check-hardening"), str(self.deb)],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout[-3000:] + done.stderr[-2000:])

    def test_1b_a_repository_signed_by_another_key_is_refused(self):
        """The sources entry trusts the package's key for its repository: the same repository signed by another key
        is not read (the check that apt checks)."""
        other = "/srv/sorvanevpn-apt-other"
        done = subprocess.run([str(REPO / "scripts" / "make-apt-repo"), "--test-key", str(self.work / "other-key"),
                               str(self.box.path(other)), self.release, str(self.deb)], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr[-3000:])
        entry = self.box.path("/etc/apt/sources.list.d/sorvanevpn-other.sources")
        entry.write_text(f"Types: deb\nURIs: file:{other}\nSuites: {self.release}\nComponents: main\n"
                         f"Signed-By: {KEYRING}\n")
        try:
            done = self.box.run(["apt-get", "update", "-o", "Dir::Etc::SourceList=/dev/null"], check=False, timeout=120)
            self.assertIn(f"file:{other}", done.stdout + done.stderr)
            self.assertRegex(done.stdout + done.stderr, r"is not signed|NO_PUBKEY|[Mm]issing key|not trusted")
            policy = self.box.run(["apt-cache", "policy", PACKAGE]).stdout
            self.assertNotIn(other, policy, "apt took the package from the repository it cannot trust")
        finally:
            entry.unlink()
            shutil.rmtree(self.box.path(other), ignore_errors=True)
            self.apt_update()

    def test_2_client_in_the_active_session_connects_by_socket_activation(self):
        self.assertEqual(self.box.unit_state("sorvanevpnd.service"), "inactive")
        client = self.start_client()
        seconds = client.wait_log("connected via", timeout=90)
        figure(f"{self.release}: the client's start to connected, the service started by its socket", seconds)
        log = client.log_text()
        self.assertIn("Login attempt with Email / Username demo@sorvane.example", log)
        self.assertIn(f'Executing: "{ENGINE} ', log)
        session = session_of(self.box, self.box.run(["systemctl", "show", "-P", "MainPID", client.UNIT]).stdout.strip())
        self.assertEqual((session.get("Seat"), session.get("Active")), ("seat0", "yes"), session)
        journal = self.box.journal("sorvanevpnd.service")
        self.assertIn("listening on the socket systemd passed", journal)
        self.assertIn(f"polkit allows {USER} the action {ACTION}", journal)
        self.assertEqual(self.box.verify(self.test_port), "1", "the request went through the tunnel")
        self.check_sandbox()
        client.stop()
        wait_until(lambda: not self.box.tunnels(), 20, what="the tunnel to go with the client")
        self.assertEqual(self.box.verify(self.test_port), "0")
        self.assert_clean("after the client ended")

    def test_3_engine_against_the_running_service(self):
        self.assertEqual(self.box.unit_state("sorvanevpnd.service"), "active")
        engine = self.engine("running")
        figure(f"{self.release}: the engine's start to connected, the service running", engine.wait_connected())
        self.assertEqual(self.box.verify(self.test_port), "1")
        engine.stop()
        wait_until(lambda: not self.box.tunnels(), 20, what="the tunnel to go")
        self.assert_clean("after the engine ended")

    def check_sandbox(self):
        """The unit's sandbox as the kernel holds it for the running service."""
        pid = self.box.service_pid()
        self.assertGreater(pid, 0)
        status = dict(l.split(":", 1) for l in self.box.run(["cat", f"/proc/{pid}/status"]).stdout.splitlines())
        unit = self.box.path("/usr/lib/systemd/system/sorvanevpnd.service").read_text()
        named = re.search(r"^CapabilityBoundingSet=(.*)$", unit, re.M).group(1).split()
        self.assertEqual(int(status["CapBnd"].strip(), 16), sum(1 << CAPABILITIES[n] for n in named),
                         f"capability bounding set: the unit names {named}")
        self.assertEqual(status["NoNewPrivs"].strip(), "1")
        mounts = self.box.run(["readlink", f"/proc/{pid}/ns/mnt", "/proc/1/ns/mnt"]).stdout.split()
        self.assertNotEqual(mounts[0], mounts[1], "the service has its own mount namespace")
        # Devices: a probe moved into the service's cgroup opens /dev/net/tun and is refused another device,
        # /dev/fuse's numbers on a node of the test's own, which the container lets a process outside the service
        # open (the check of the check). Read-only opens: nothing is created.
        other = "/dev/sorvane-probe-fuse"
        self.box.run(["mknod", other, "c", "10", "229"])
        try:
            self.assertEqual(self.box.sh(f"(exec 3<{other}) && echo opened", check=False).stdout.strip(), "opened",
                             "outside the service the container lets the probe device be opened")
            cgroup = self.box.run(["cat", f"/proc/{pid}/cgroup"]).stdout.strip().splitlines()[-1].split(":", 2)[2]
            probe = (f"echo $$ > /sys/fs/cgroup{cgroup}/cgroup.procs || exit 9; "
                     f"(exec 3</dev/net/tun) 2>/dev/null && echo tun-opened; "
                     f"(exec 3<{other}) 2>/dev/null && echo other-opened; true")
            opened = self.box.sh(probe).stdout.split()
        finally:
            self.box.run(["rm", "-f", other])
        self.assertIn("tun-opened", opened)
        self.assertNotIn("other-opened", opened, "a device the unit does not allow must be refused to the service")

    def test_4_inactive_session_is_refused(self):
        """The user has no active session: polkit counts a session active when any of the user's sessions is, so
        the cases are a session without a seat (a remote login) and the user's seat0 session after the seat was
        switched to another user."""
        self.box.run(["useradd", "--create-home", "other"])
        for index, case in enumerate(("a session without a seat", "a seat0 session switched away from")):
            with self.subTest(case):
                seat = index == 1
                engine = self.engine(f"inactive{index}", hold=True, seat=seat)
                try:
                    if seat:
                        # The other user's session on the seat becomes the active one.
                        self.box.run(["systemd-run", "--quiet", "--unit", "sorvane-session-other",
                                      "--property=PAMName=login", "--property=User=other", "--setenv=XDG_SEAT=seat0",
                                      "/bin/sleep", "infinity"])
                    if seat:
                        wait_until(lambda: engine.session().get("Active") == "no", 10,
                                   what="the engine's session to be inactive")
                        self.assertNotEqual(self.box.run(["loginctl", "show-user", USER, "-P", "State"]).stdout
                                            .strip(), "active", "the user has no active session")
                    else:
                        # logind calls it active; polkit counts only a session on a seat as local.
                        wait_until(lambda: engine.session(), 10, what="the engine's session")
                        self.assertEqual(engine.session().get("Seat"), "")
                    engine.release()
                    wait_until(lambda: not engine.running(), 60, what="the refused engine to end")
                    log = engine.log_text()
                    self.assertNotEqual(engine.state(), "CONNECTED")
                    self.assertIn(f"polkit does not allow {USER} the action {ACTION}", log)
                    self.assertIn("or the user must be in the active local session", log)
                    self.assertEqual(self.box.tunnels(), [])
                finally:
                    engine.stop()
                    self.box.run(["systemctl", "stop", "sorvane-session-other"], check=False)

    def test_3b_dns_through_systemd_resolved(self):
        """The tunnel link has the pushed server, ~. and the default route; a name only the inside server knows
        resolves; all reverted at the disconnect and after the service's SIGKILL (and its next start)."""
        dns = self.testbed.vpn["dns"]
        for ending in ("disconnect", "SIGKILL of the service"):
            with self.subTest(ending):
                engine = self.engine("dns")
                engine.wait_connected()
                tun = self.box.tunnels()[0]
                gateway = enginerun.Testbed.tunnel_gateway(self.server)
                self.assertIn(gateway, self.box.run(["resolvectl", "dns", tun]).stdout)
                self.assertIn("~.", self.box.run(["resolvectl", "domain", tun]).stdout)
                self.assertIn("yes", self.box.run(["resolvectl", "default-route", tun]).stdout)
                found = self.box.run(["getent", "hosts", dns["name"]], check=False).stdout.split()
                self.assertEqual(found[:1], [dns["address"]], f"{dns['name']} through the tunnel's server")
                if ending == "disconnect":
                    engine.stop()
                else:
                    killed = self.box.service_pid()
                    self.box.run(["systemctl", "kill", "--signal=SIGKILL", "sorvanevpnd.service"])
                    # Restart=on-failure may start it again at once.
                    wait_until(lambda: self.box.service_pid() != killed, 10, what="the service to die")
                    engine.stop()
                    # The next start cleans up what the killed one left.
                    self.box.run(["systemctl", "start", "sorvanevpnd.service"])
                wait_until(lambda: not self.box.tunnels(), 20, what="the tunnel to go")
                # The restarted service's clean-up may still be under way.
                try:
                    wait_until(lambda: network_state(self.box) == self.pristine, 15, step=0.5, what="a clean network")
                except AssertionError:
                    print(f"service after the {ending}:\n{self.box.journal('sorvanevpnd.service', 25)}")
                self.assert_clean(f"after the {ending}")
                self.assertEqual(self.box.run(["getent", "hosts", dns["name"]], check=False).stdout, "")

    def previous_package(self):
        """The same package with a lower version number: what an upgrade starts from."""
        work = self.work / "previous"
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir()
        subprocess.run(["dpkg-deb", "-R", str(self.deb), str(work / "tree")], check=True)
        control = work / "tree" / "DEBIAN" / "control"
        version = re.search(r"^Version: (.*)$", control.read_text(), re.M).group(1)
        control.write_text(control.read_text().replace(f"Version: {version}", f"Version: {version}~previous"))
        subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(work / "tree"), str(work / "previous.deb")],
                       check=True, capture_output=True)
        return work / "previous.deb", f"{version}~previous"

    def test_5_upgrade_and_reinstall_while_connected(self):
        """With the kill switch on and a tunnel up: nothing leaves beside the tunnel while apt-get upgrade brings
        the next version from the repository (and while apt-get reinstalls it), and the client is connected again
        by itself afterwards."""
        previous, previous_version = self.previous_package()
        self.publish(previous)
        self.apt_update()
        done = self.box.run(["apt-get", "install", "-y", "--allow-downgrades", f"{PACKAGE}={previous_version}"],
                            check=False, timeout=600)
        self.assertEqual(done.returncode, 0, done.stdout[-2000:] + done.stderr[-2000:])
        client = self.start_client("BlockWithoutVpn=Yes\n")
        client.wait_log("connected via", timeout=90)
        self.assertIn("kill switch on", client.engine_log())
        # Traffic the user's programs keep sending: to the reference service (routed into the tunnel while it is
        # up) and to the link's gateway (never routed into the tunnel).
        probe = (f"while :; do curl -s -m 1 -o /dev/null http://{self.testbed.vpn['service_address']}:"
                 f"{self.test_port}/testconnection/text/; curl -s -m 1 -o /dev/null http://{self.box.gateway}:9/; "
                 "sleep 0.1; done")
        self.box.run(["systemd-run", "--quiet", "--unit", "sorvane-probe", f"--property=User={USER}",
                      "/bin/sh", "-c", probe])
        # The next version is published; apt learns of it as a timer's update would.
        self.publish(previous, self.deb)
        self.apt_update()
        try:
            for what, argv in (("upgrade from the previous version", ["apt-get", "upgrade", "-y"]),
                               ("reinstall", ["apt-get", "install", "-y", "--reinstall", PACKAGE])):
                with self.subTest(what):
                    before = self.box.tunnels()
                    service_pid = self.box.run(["systemctl", "show", "-P", "MainPID", "sorvanevpnd.service"]).stdout
                    capture = Capture(self.box)
                    try:
                        done = self.box.run(argv, check=False, timeout=600)
                        self.assertEqual(done.returncode, 0, done.stdout[-2000:] + done.stderr[-2000:])
                        version = self.box.run(["dpkg-query", "-W", "-f", "${Version}", PACKAGE]).stdout
                        self.assertEqual(version, dpkg_version(self.deb), f"the {what} installed the next version")
                        # The package restarted the service: the new one runs and took the kill switch over.
                        self.assertNotEqual(
                            self.box.run(["systemctl", "show", "-P", "MainPID", "sorvanevpnd.service"]).stdout,
                            service_pid, f"the service was not restarted by the {what}")
                        wait_until(lambda: self.box.tunnels() and self.box.verify(self.test_port) == "1", 120,
                                   step=0.5, what=f"the client to be connected again after the {what}")
                    finally:
                        capture.stop()
                    print(f"{what}: tunnel {before} -> {self.box.tunnels()}, {capture.count()} packets captured")
                    type(self).outside[what] = capture.sent_outside(self.server)
        finally:
            self.box.run(["systemctl", "stop", "sorvane-probe"], check=False)
            client.stop()
            wait_until(lambda: not self.box.tunnels(), 20, what="the tunnel to go")

    # The package's restart of the service keeps the kill switch's table; the new service takes it over and the
    # client's retry takes its claim up again (FINDINGS.md 1).
    def test_5b_nothing_left_beside_the_tunnel_meanwhile(self):
        self.assertEqual(sorted(self.outside), ["reinstall", "upgrade from the previous version"],
                         "test_5 captured both")
        for what, outside in self.outside.items():
            window = (float(outside[-1].split()[0]) - float(outside[0].split()[0])) if outside else 0
            self.assertEqual(outside, [], f"{len(outside)} packets sent beside the tunnel over {window:.1f} s "
                             f"during the {what}, the first:\n" + "\n".join(outside[:8]))

    def test_6_reboot_while_connected(self):
        engine = self.engine("reboot")
        engine.wait_connected()
        self.assertTrue(self.box.tunnels())
        self.box.reboot()
        self.assertEqual(self.box.unit_state("sorvanevpnd.socket"), "active")
        self.assertEqual(self.box.unit_state("sorvanevpnd.service"), "inactive",
                         "after a boot the service waits for a connection")
        self.assert_clean("after a reboot while connected")
        self.engines.remove(engine)
        # The first connection after the boot starts the service: the figure beside the running service's.
        first = self.engine("after-boot")
        figure(f"{self.release}: the engine's start to connected, the service started by its socket",
               first.wait_connected())
        first.stop()
        wait_until(lambda: not self.box.tunnels(), 20, what="the tunnel to go")

    def test_6b_always_required_from_boot_before_the_network(self):
        box = self.box
        always_on = lambda *words: box.run([ENGINE, "--always-on", *words], check=False)
        done = always_on("on")
        self.assertEqual((done.stdout.strip(), done.returncode), ("on", 0), done.stderr)
        self.assertEqual(box.verify(self.test_port), "", "nothing gets out without a tunnel")
        box.reboot()
        # Before the network: the unit's rules were in place before network-pre.target was reached.
        show = lambda unit, prop: int(box.run(["systemctl", "show", "-P", prop, unit]).stdout.strip() or 0)
        applied = show("sorvanevpnd-always-on.service", "ExecMainExitTimestampMonotonic")
        network_pre = show("network-pre.target", "ActiveEnterTimestampMonotonic")
        userspace = int(box.run(["systemctl", "show", "-P", "UserspaceTimestampMonotonic"]).stdout.strip() or 0)
        self.assertEqual(show("sorvanevpnd-always-on.service", "ExecMainStatus"), 0,
                         box.journal("sorvanevpnd-always-on.service"))
        self.assertGreater(applied, 0, box.journal("sorvanevpnd-always-on.service"))
        self.assertLess(applied, network_pre, "the rules came after the network was let up")
        figure(f"{self.release}: boot (the service manager's start) to the rules in place", (applied - userspace) / 1e6)
        self.assertIn("table inet sorvanevpnd", box.nft_tables())
        self.assertEqual(box.unit_state("sorvanevpnd.service"), "inactive", "the rules need no running service")
        self.assertEqual(box.verify(self.test_port), "")
        # A tunnel lets out through itself; after it, the block stays.
        engine = self.engine("always-on")
        engine.wait_connected()
        self.assertEqual(box.verify(self.test_port), "1")
        engine.stop()
        wait_until(lambda: not box.tunnels(), 20, what="the tunnel to go")
        self.assertEqual(box.verify(self.test_port), "")
        done = always_on("off")
        self.assertEqual((done.stdout.strip(), done.returncode), ("off", 0), done.stderr)
        self.assertEqual(box.verify(self.test_port), "0")
        self.assert_clean("after always requiring the VPN was turned off")

    def test_7_purge_while_connected(self):
        client = self.start_client("BlockWithoutVpn=Yes\n")
        client.wait_log("connected via", timeout=90)
        done = self.box.run(["apt-get", "purge", "-y", PACKAGE], check=False, timeout=600)
        self.assertEqual(done.returncode, 0, done.stdout[-2000:] + done.stderr[-2000:])
        client.stop()
        wait_until(lambda: not self.box.tunnels(), 20, what="the tunnel to go")
        self.assert_clean("after the purge")
        box = self.box
        self.assertEqual(box.run(["getent", "group", "sorvanevpn"], check=False).stdout, "")
        units = box.run(["systemctl", "list-unit-files", "--no-legend", "sorvanevpnd*"], check=False).stdout
        self.assertEqual(units.strip(), "", "no unit is left")
        self.assertIn(box.unit_state("sorvanevpnd.service"), ("inactive", "unknown"))
        left = [p for p in ("/run/sorvanevpnd", "/run/sorvanevpnd-state", "/var/lib/sorvanevpnd",
                            "/run/sorvanevpnd-resolver.sock",
                            "/etc/systemd/system/sockets.target.wants/sorvanevpnd.socket",
                            "/etc/systemd/system/sockets.target.wants/sorvanevpnd-resolver.socket",
                            "/etc/systemd/system/sysinit.target.wants/sorvanevpnd-always-on.service",
                            "/usr/lib/systemd/system/sorvanevpnd.service") if os.path.lexists(box.path(p))]
        self.assertEqual(left, [])


class DnsBackendTest(BootedCase):
    """DNS through the tunnel where systemd-resolved is not: resolvconf, or only the resolver file (dns = "file"),
    which another program replaces by rename while a tunnel is up."""

    def engine_connected(self, tag):
        engine = self.engine(tag)
        engine.wait_connected()
        self.tunnel_server = enginerun.Testbed.tunnel_gateway(self.server)
        return engine

    def resolver_file(self):
        return self.box.run(["cat", "/etc/resolv.conf"]).stdout

    def assert_inside_name_resolves(self):
        dns = self.testbed.vpn["dns"]
        found = self.box.run(["getent", "hosts", dns["name"]], check=False).stdout.split()
        self.assertEqual(found[:1], [dns["address"]], f"{dns['name']} through the tunnel:\n{self.resolver_file()}")

    def test_1_through_the_backend_and_back(self):
        self.install()
        engine = self.engine_connected("dns")
        self.assertIn(f"nameserver {self.tunnel_server}", self.resolver_file())
        if self.dns == "resolvconf":
            records = self.box.run(["sh", "-c", "cat /run/resolvconf/interface/*"], check=False).stdout
            self.assertIn(f"nameserver {self.tunnel_server}", records, "the tunnel's record in resolvconf")
        self.assert_inside_name_resolves()
        engine.stop()
        wait_until(lambda: not self.box.tunnels(), 20, what="the tunnel to go")
        self.assert_clean("after the disconnect")

    def test_4_resolver_file_replaced_while_connected(self):
        if self.dns != "file":
            self.skipTest("the resolver file's own case")
        engine = self.engine_connected("renamed")
        other = "# written by another program\nnameserver 198.18.200.9\n"
        self.box.sh(f"printf '{other}' > /etc/resolv.conf.other && mv /etc/resolv.conf.other /etc/resolv.conf")
        # The service notices: the tunnel's server is back in the file, or the user is told that DNS is not in
        # the tunnel.
        def noticed():
            status = self.box.path(f"{engine.folder}/status")
            told = status.exists() and "WARNING" in status.read_text(errors="replace")
            return f"nameserver {self.tunnel_server}" in self.resolver_file() or told
        try:
            wait_until(noticed, 30, step=0.2, what="the service to notice the replaced resolver file")
            type(self).noticed = True
        except AssertionError:
            type(self).noticed = False
        if f"nameserver {self.tunnel_server}" in self.resolver_file():
            self.assert_inside_name_resolves()
        engine.stop()
        wait_until(lambda: not self.box.tunnels(), 20, what="the tunnel to go")
        after = self.resolver_file()
        self.assertNotIn(self.tunnel_server, after, "the tunnel's DNS is gone after the disconnect")
        self.assertEqual(after, other, "the other program's file is what is left")

    def reboot_while_connected(self, case):
        """A reboot or a power cut while the tunnel's DNS is in the resolver file; after it the machine's own
        resolver file must be back, after a power cut at the latest when the service next starts (its saved copy
        outlives the boot)."""
        engine = self.engine_connected(case.replace(" ", "-"))
        self.assertIn(f"nameserver {self.tunnel_server}", self.resolver_file())
        self.engines.remove(engine)
        if case == "reboot":
            self.box.reboot()
        else:
            self.box.power_cut()
        self.assertEqual(self.box.unit_state("sorvanevpnd.service"), "inactive")
        if case == "power cut" and self.resolver_file() != self.pristine["dns"]["file"]:
            self.box.run(["systemctl", "start", "sorvanevpnd.service"])
            wait_until(lambda: self.resolver_file() == self.pristine["dns"]["file"], 20,
                       what="the service's start to put the machine's resolver file back")
        if network_state(self.box) != self.pristine:
            print(self.box.run(["journalctl", "-b", "-1", "--no-pager", "-q", "-o", "cat", "-u", "sorvanevpnd*"],
                               check=False).stdout[-2000:])
            # Put the machine's own file back, so that the tests after this one start clean.
            self.box.path("/etc/resolv.conf").write_text(self.pristine["dns"]["file"])
            self.fail(f"after the {case} the resolver file was not the machine's own")
        self.assert_clean(f"after the {case}")

    def test_3_power_cut_while_connected(self):
        self.reboot_while_connected("power cut")

    # A clean shutdown stops the service, which puts the resolver file back through its helper unit (allowed to
    # start while the system shuts down).
    def test_3c_reboot_while_connected(self):
        if self.dns != "file":
            self.skipTest("only the resolver file outlives a reboot")
        self.reboot_while_connected("reboot")

    # The service watches the file while the tunnel's DNS is in it.
    def test_4b_the_service_noticed_the_replaced_file(self):
        if self.dns != "file":
            self.skipTest("the resolver file's own case")
        self.assertTrue(getattr(self, "noticed", False), "within 30 s: the tunnel's server back in the file, or a "
                        "WARNING in the engine's status file")
