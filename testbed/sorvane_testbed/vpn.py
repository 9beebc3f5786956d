"""OpenVPN servers, one per location, inside the server namespace.

Each served location gets its host address on the server namespace's
loopback and two openvpn processes on its port: UDP and TCP. Its tunnel
subnet is the N-th /24 of the first IPv4 VPN pool (N counts the locations
that have a usable address, in document order, from 1), UDP taking the lower
half and TCP the upper, so a tunnel address always lies in a VPN pool and the
connection-test server recognises it.
"""

import ipaddress
import json
import os
import re
import secrets
import socket
import socketserver
import subprocess
import sys
import threading
import time

from . import netns, vpnauth, vpndns
from .data import DataError

USER_SUFFIX = "_tal19"
PROTOCOLS = ("udp", "tcp")
TESTBED_NET = ipaddress.ip_network("198.18.0.0/15")
# Addresses the namespaces use themselves; a location may not take them.
RESERVED_NETS = [ipaddress.ip_network("198.18.0.0/30"), ipaddress.ip_network("198.18.10.0/24")]
READY_MARK = "Initialization Sequence Completed"
START_TIMEOUT = 15.0
DATA_CIPHERS = "AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305"
# openvpn splits its script option on blanks and reads quotes in it.
_PLAIN_PATH_RE = re.compile(r"^[A-Za-z0-9/._+,:@=-]+$")


class VpnError(Exception):
    pass


class Location:
    def __init__(self, index, item, subnet, initially_up):
        self.index = index
        self.key = str(item["key"])
        self.name = str(item.get("name", ""))
        self.host = str(item["host"])
        self.port = int(item["port"])
        self.subnet = subnet
        low, high = subnet.subnets(prefixlen_diff=1)
        self.subnets = {"udp": low, "tcp": high}
        self.initially_up = initially_up
        self.file_stem = "%02d-%s" % (index, re.sub(r"[^A-Za-z0-9_-]", "_", self.key)[:40])


def _usable_host(item):
    try:
        address = ipaddress.ip_address(str(item.get("host", "")))
        port = int(item.get("port", 0))
    except (ValueError, TypeError):
        return None
    if address.version != 4 or address not in TESTBED_NET or any(address in n for n in RESERVED_NETS):
        return None
    if not 1 <= port <= 65535 or str(item.get("key", "")) == "":
        return None
    return address, port


def plan_locations(data):
    """(served locations, skipped countries as (key, reason)). A country
    whose host the namespaces cannot carry (a name, text with blanks, an
    address outside 198.18.0.0/15, a bad port) gets no server: such entries
    exist to test the client's handling of a bad list."""
    pool = next((p for p in data.pools if p.version == 4 and p.prefixlen <= 24), None)
    if pool is None:
        raise DataError("vpn_pools: the VPN servers need an IPv4 pool of /24 or larger")
    subnets = pool.subnets(new_prefix=24)
    next(subnets)  # The pool's first /24 stays free, so subnet N is 198.19.N.0.
    served, skipped, seen = [], [], set()
    for item in data.countries():
        usable = _usable_host(item)
        key = str(item.get("key", ""))
        if usable is None:
            skipped.append((key, "no usable testbed address"))
            continue
        if usable in seen:
            skipped.append((key, "same host and port as an earlier location"))
            continue
        seen.add(usable)
        try:
            subnet = next(subnets)
        except StopIteration:
            raise DataError("vpn_pools: too few /24 subnets for every location") from None
        up = bool(item.get("available", True)) and str(item.get("vpn", "up")).lower() != "down"
        served.append(Location(len(served) + 1, item, subnet, up))
    return served, skipped


def _write_private(path, text, mode=0o600):
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(tmp, mode)
    os.replace(tmp, path)


class VpnSite:
    """What every VPN server shares: the namespaces, the certificate, the
    authentication script and its accounts, the folder STATE/vpn/."""

    name = "vpn-site"

    def __init__(self, ctx, pair, locations):
        self.ctx = ctx
        self.pair = pair
        self.locations = locations
        self.folder = os.path.join(ctx.state_dir, "vpn")
        self.tmp_dir = os.path.join(self.folder, "tmp")
        self.script = os.path.join(self.folder, "auth-verify")
        self.accounts = os.path.join(self.folder, vpnauth.ACCOUNTS_NAME)
        self.openvpn = netns.find_tool("openvpn")
        self.cert = self.key = None
        self.servers = {}
        # The DNS responder the servers push (vpndns.VpnDns), set by the testbed.
        self.dns = None
        self.lock = threading.RLock()
        self._addresses = {}
        # Checked before anything is made, so a refusal leaves nothing behind.
        if self.openvpn is None:
            raise VpnError("the openvpn command is missing (Debian package openvpn)")
        if not _PLAIN_PATH_RE.match(self.script):
            raise VpnError("state folder %s: openvpn cannot run a script from a path with blanks or quotes"
                           % ctx.state_dir)

    def start(self):
        os.makedirs(self.tmp_dir, mode=0o700, exist_ok=True)
        os.chmod(self.folder, 0o700)
        os.chmod(self.tmp_dir, 0o700)
        hosts = sorted({loc.host for loc in self.locations}) or ["198.18.1.1"]
        self.cert, self.key = self.ctx.pki.issue_server("vpn-server", hosts)
        self._write_accounts()
        with open(vpnauth.__file__, encoding="utf-8") as f:
            source = f.read()
        # -I: the script runs as root from openvpn; no environment or user
        # site folder may change what it imports.
        _write_private(self.script, "#!%s -I\n%s" % (sys.executable, source), 0o700)

    def stop(self):
        pass

    def _write_accounts(self):
        accounts = []
        for user in self.ctx.data.users:
            salt = secrets.token_hex(16)
            secret = user.vpn_password if user.vpn_password is not None else user.password
            names = [user.email.lower()] + ([user.username.lower()] if user.username else [])
            # A separate VPN password stands for a VPN account of its own: a
            # sign-on session does not open it.
            accounts.append({"names": names, "email": user.email.lower(), "salt": salt,
                             "hash": vpnauth.hash_password(secret, salt),
                             "sso": user.sso and user.vpn_password is None})
        _write_private(self.accounts, json.dumps({
            "suffix": USER_SUFFIX,
            "sso_sessions": self.ctx.sso.path,
            "accounts": accounts,
        }, indent=1))

    def hold_address(self, address):
        with self.lock:
            if self._addresses.get(address, 0) == 0:
                self.pair.add_address(address)
            self._addresses[address] = self._addresses.get(address, 0) + 1

    def release_address(self, address):
        with self.lock:
            count = self._addresses.get(address, 0) - 1
            if count <= 0:
                self._addresses.pop(address, None)
                self.pair.remove_address(address)
            else:
                self._addresses[address] = count

    def server(self, key):
        server = self.servers.get(str(key))
        if server is None:
            raise VpnError("no VPN server for location %r" % key)
        return server

    def describe(self):
        out = self.pair.describe()
        out["control"] = os.path.join(self.folder, VpnControl.SOCKET_NAME)
        out["servers"] = [self.servers[loc.key].describe() for loc in self.locations]
        if self.dns is not None:
            out["dns"] = self.dns.describe()
        return out


class VpnServer:
    """Service: the UDP and TCP openvpn servers of one location. A location
    that is down at start is only registered, so it can be started later."""

    name = "vpn-server"

    def __init__(self, site, location):
        self.site = site
        self.location = location
        self.processes = {}
        site.servers[location.key] = self

    def log_path(self, proto):
        return os.path.join(self.site.folder, "%s-%s.log" % (self.location.file_stem, proto))

    def status_path(self, proto):
        return os.path.join(self.site.folder, "%s-%s.status" % (self.location.file_stem, proto))

    @property
    def running(self):
        return bool(self.processes)

    def start(self):
        if self.location.initially_up:
            self.up()

    def stop(self):
        self.down()

    def _argv(self, proto):
        loc, site = self.location, self.site
        subnet = loc.subnets[proto]
        argv = [
            site.openvpn,
            "--dev", "tb%d%s" % (loc.index, proto[0]), "--dev-type", "tun",
            "--topology", "subnet",
            "--server", str(subnet.network_address), str(subnet.netmask),
            "--proto", "udp4" if proto == "udp" else "tcp4-server",
            "--local", loc.host, "--lport", str(loc.port),
            "--ca", site.ctx.pki.ca_cert, "--cert", site.cert, "--key", site.key, "--dh", "none",
            "--tls-version-min", "1.2", "--data-ciphers", DATA_CIPHERS,
            "--keepalive", "10", "60",
            "--verify-client-cert", "none", "--username-as-common-name", "--duplicate-cn",
            "--script-security", "2", "--auth-user-pass-verify", site.script, "via-file",
            "--tmp-dir", site.tmp_dir,
            # The kernel's data channel offload would make this server depend
            # on a module the machine may lack; the user-space path is the
            # same everywhere.
            "--disable-dco",
            "--status", self.status_path(proto), "1",
            "--log", self.log_path(proto), "--verb", "3",
        ]
        if site.dns is not None:
            # The responder listens on every address of the namespace; the
            # client reaches it at the server's own tunnel address.
            gateway = next(subnet.hosts())
            argv += ["--push", "dhcp-option DNS %s" % gateway, "--push", "dhcp-option DOMAIN %s" % vpndns.DOMAIN]
        # No --explicit-exit-notify: it holds a UDP server's exit for two
        # seconds, and a stopped location should vanish like a dead host.
        return argv

    def up(self):
        with self.site.lock:
            if self.running:
                return
            self.site.hold_address(self.location.host)
            try:
                for proto in PROTOCOLS:
                    for path in (self.log_path(proto), self.status_path(proto)):
                        if os.path.exists(path):
                            os.unlink(path)
                    self.processes[proto] = subprocess.Popen(
                        netns.exec_argv(self.site.pair.server_ns, self._argv(proto)),
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self._wait_ready()
            except BaseException:
                self.down()
                raise

    def _wait_ready(self):
        deadline = time.monotonic() + START_TIMEOUT
        waiting = set(PROTOCOLS)
        while waiting:
            for proto in sorted(waiting):
                text = _read(self.log_path(proto))
                if READY_MARK in text:
                    waiting.discard(proto)
                elif self.processes[proto].poll() is not None or time.monotonic() > deadline:
                    tail = " | ".join(text.strip().splitlines()[-3:])
                    raise VpnError("openvpn %s server of location %s did not start: %s" % (
                        proto, self.location.key, tail or "no log"))
            if waiting:
                time.sleep(0.02)

    def down(self):
        with self.site.lock:
            if not self.processes:
                return
            for process in self.processes.values():
                if process.poll() is None:
                    process.terminate()
            for process in self.processes.values():
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait(5)
            self.processes = {}
            # Without its address the host drops every packet: the client
            # meets silence, not a refusal.
            self.site.release_address(self.location.host)

    def describe(self):
        loc = self.location
        return {
            "key": loc.key,
            "name": loc.name,
            "host": loc.host,
            "port": loc.port,
            "protocols": list(PROTOCOLS),
            "subnet": str(loc.subnet),
            "subnets": {proto: str(loc.subnets[proto]) for proto in PROTOCOLS},
            "logs": {proto: self.log_path(proto) for proto in PROTOCOLS},
            "state": "up" if self.running else "down",
        }


def _read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


class VpnControl:
    """Service: STATE/vpn/control.sock, one request line, one JSON reply line.

        stop KEY     ends the location's servers and removes its address
        start KEY    brings them back (also for a location down at start)
        status       every server as in the READY line

    The reply is {"ok": true, "server": {...}} (or "servers" for status), or
    {"ok": false, "error": "..."}. It comes after the change is complete.
    """

    name = "vpn-control"
    SOCKET_NAME = "control.sock"

    def __init__(self, site):
        self.site = site
        self.path = os.path.join(site.folder, self.SOCKET_NAME)
        self.server = None
        self.thread = None

    def start(self):
        if len(self.path.encode()) > 107:
            raise VpnError("control socket path too long (use a shorter state folder): %s" % self.path)
        if os.path.exists(self.path):
            os.unlink(self.path)
        site = self.site

        class Handler(socketserver.StreamRequestHandler):
            def handle(self):
                line = self.rfile.readline(4096).decode("utf-8", "replace").strip()
                reply = handle_command(site, line)
                self.wfile.write((json.dumps(reply) + "\n").encode("utf-8"))

        class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
            daemon_threads = True

        old = os.umask(0o077)
        try:
            self.server = Server(self.path, Handler)
        finally:
            os.umask(old)
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.2},
                                       name="testbed-vpn-control", daemon=True)
        self.thread.start()

    def stop(self):
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()
            self.thread.join(5)
            self.server = None
            try:
                os.unlink(self.path)
            except OSError:
                pass


def handle_command(site, line):
    verb, _, key = line.partition(" ")
    try:
        if verb == "status" and not key:
            return {"ok": True, "servers": site.describe()["servers"]}
        if verb in ("start", "stop") and key:
            server = site.server(key.strip())
            if verb == "start":
                server.up()
            else:
                server.down()
            return {"ok": True, "server": server.describe()}
        return {"ok": False, "error": "unknown command (use: start KEY, stop KEY, status)"}
    except (VpnError, netns.NetnsError, OSError) as exc:
        return {"ok": False, "error": str(exc)}


def send_command(state_dir, line, timeout=60.0):
    """Client side of the control socket, for the command line and tests."""
    path = os.path.join(os.path.abspath(state_dir), "vpn", VpnControl.SOCKET_NAME)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall((line + "\n").encode("utf-8"))
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return json.loads(data.decode("utf-8"))

