"""The two network namespaces of the VPN mode and the link between them.

    PREFIX-cli                          PREFIX-srv
    veth-cli 198.18.0.2/30  <------>  veth-srv 198.18.0.1/30
    default via 198.18.0.1              lo: 198.18.10.1 (HTTPS servers)
                                        lo: each served location's host
                                        tun per OpenVPN server: 198.19.N.0/24

The server namespace forwards nothing, so an address that is not configured
there (a location that is down) drops packets without a word, like a host
that is gone. The veth pair is made inside the namespaces, never in the
machine's own, so parallel runs with other prefixes cannot clash on its names
and deleting the namespaces deletes it.
"""

import contextlib
import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import time

LINK_SERVER = "198.18.0.1"
LINK_CLIENT = "198.18.0.2"
LINK_PREFIX_LEN = 30
# IPv6 on the same link, for the checks that nothing leaves beside the tunnel
# over IPv6 (the VPN servers themselves carry IPv4 only).
LINK_SERVER6 = "2001:db8:18::1"
LINK_CLIENT6 = "2001:db8:18::2"
LINK_PREFIX_LEN6 = 64
SERVICE_ADDRESS = "198.18.10.1"
SERVER_IF = "veth-srv"
CLIENT_IF = "veth-cli"
NETNS_RUN = "/run/netns"
NETNS_ETC = "/etc/netns"
# Leaves room for "-srv" within what ip accepts comfortably and keeps the
# name a plain file name under /run/netns and /etc/netns.
PREFIX_RE = re.compile(r"^[A-Za-z0-9][A-Za-z0-9_-]{0,30}$")
_SBIN = ("/usr/sbin", "/sbin", "/usr/bin", "/bin")
_CLONE_NEWNET = 0x40000000


class NetnsError(Exception):
    pass


def find_tool(name):
    """Path of an administration tool; sbin is not on every PATH."""
    path = os.environ.get("PATH", "") + os.pathsep + os.pathsep.join(_SBIN)
    return shutil.which(name, path=path)


def check_prefix(prefix):
    if not PREFIX_RE.match(prefix or ""):
        raise NetnsError("namespace prefix %r: use 1-31 letters, digits, '-' or '_'" % prefix)
    return prefix


def names(prefix):
    return prefix + "-srv", prefix + "-cli"


def _ip():
    tool = find_tool("ip")
    if tool is None:
        raise NetnsError("the ip command is missing (Debian package iproute2)")
    return tool


def ip(*args, check=True):
    done = subprocess.run([_ip()] + list(args), capture_output=True, text=True, check=False)
    if check and done.returncode != 0:
        raise NetnsError("ip %s: %s" % (" ".join(args), done.stderr.strip() or "exit %d" % done.returncode))
    return done


def exec_argv(namespace, argv):
    """The argument vector that runs argv inside a namespace with its
    /etc/netns files mounted over the machine's."""
    return [_ip(), "netns", "exec", namespace] + list(argv)


def exists(namespace):
    return os.path.exists(os.path.join(NETNS_RUN, namespace))


def pids(namespace):
    if not exists(namespace):
        return []
    done = ip("netns", "pids", namespace, check=False)
    return [int(p) for p in done.stdout.split() if p.isdigit()]


def _end_processes(found, grace=3.0):
    for pid in found:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + grace
    alive = list(found)
    while alive and time.monotonic() < deadline:
        time.sleep(0.05)
        alive = [p for p in alive if _alive(p)]
    for pid in alive:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def _alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            # A zombie is gone for our purpose; its parent reaps it.
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def identity(namespace):
    try:
        st = os.stat(os.path.join(NETNS_RUN, namespace))
    except OSError:
        return None
    return st.st_dev, st.st_ino


def cleanup(prefix, end_processes=True, only=None):
    """Deletes both namespaces of `prefix` and their /etc/netns folders.

    With `end_processes`, every process still inside them is ended first: a
    namespace whose name is gone lives on while a process holds it, and
    nothing could find that process again by name. With `only` (name to
    identity), a namespace that is no longer the one made is left alone: a
    later run with the same prefix has taken the name over.
    Returns the processes that were left inside (ended or not).
    """
    check_prefix(prefix)
    left = []
    for namespace in names(prefix):
        if only is not None and identity(namespace) != only.get(namespace):
            continue
        inside = pids(namespace)
        left.extend(inside)
        if inside and end_processes:
            _end_processes(inside)
        if exists(namespace):
            ip("netns", "delete", namespace, check=False)
        shutil.rmtree(os.path.join(NETNS_ETC, namespace), ignore_errors=True)
    return left


def _write_etc(namespace, host_names):
    folder = os.path.join(NETNS_ETC, namespace)
    os.makedirs(NETNS_ETC, mode=0o755, exist_ok=True)
    os.makedirs(folder, mode=0o755, exist_ok=True)
    # Nothing listens on port 53 in either namespace: a lookup that misses
    # the hosts file fails at once instead of leaving for the machine's
    # resolver.
    with open(os.path.join(folder, "resolv.conf"), "w") as f:
        f.write("# sorvane-testbed: no resolver inside the test namespaces\n"
                "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    with open(os.path.join(folder, "hosts"), "w") as f:
        f.write("127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n")
        if host_names:
            f.write("%s\t%s\n" % (SERVICE_ADDRESS, " ".join(host_names)))
    for name in ("resolv.conf", "hosts"):
        os.chmod(os.path.join(folder, name), 0o644)


_libc = None


def _setns(fd):
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None, use_errno=True)
    if _libc.setns(fd, _CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "setns: %s" % os.strerror(err))


@contextlib.contextmanager
def entered(namespace):
    """Runs the block with this thread in `namespace`. Sockets made there stay
    in it after the thread returns, whichever thread uses them later."""
    if namespace is None:
        yield
        return
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
    try:
        target = os.open(os.path.join(NETNS_RUN, namespace), os.O_RDONLY | os.O_CLOEXEC)
        try:
            _setns(target)
        finally:
            os.close(target)
        try:
            yield
        finally:
            _setns(own)
    finally:
        os.close(own)


class NamespacePair:
    """Service: both namespaces, the link, the service address and the
    /etc/netns files. Other services add addresses and processes inside."""

    name = "netns"

    def __init__(self, prefix, host_names):
        self.prefix = check_prefix(prefix)
        self.server_ns, self.client_ns = names(prefix)
        self.host_names = list(host_names)
        self.made = {}

    def start(self):
        cleanup(self.prefix)
        srv, cli = self.server_ns, self.client_ns
        for namespace in (srv, cli):
            ip("netns", "add", namespace)
            self.made[namespace] = identity(namespace)
        ip("link", "add", SERVER_IF, "netns", srv, "type", "veth", "peer", "name", CLIENT_IF, "netns", cli)
        for namespace, ifname, address in ((srv, SERVER_IF, LINK_SERVER), (cli, CLIENT_IF, LINK_CLIENT)):
            ip("-n", namespace, "link", "set", "lo", "up")
            ip("-n", namespace, "addr", "add", "%s/%d" % (address, LINK_PREFIX_LEN), "dev", ifname)
            ip("-n", namespace, "link", "set", ifname, "up")
        for namespace, ifname, address in ((srv, SERVER_IF, LINK_SERVER6), (cli, CLIENT_IF, LINK_CLIENT6)):
            ip("-n", namespace, "addr", "add", "%s/%d" % (address, LINK_PREFIX_LEN6), "dev", ifname, "nodad")
        ip("-n", srv, "addr", "add", SERVICE_ADDRESS + "/32", "dev", "lo")
        # A default route lets the client's redirect-gateway find the gateway
        # it keeps for the VPN server's own address.
        ip("-n", cli, "route", "add", "default", "via", LINK_SERVER)
        ip("-n", cli, "-6", "route", "add", "default", "via", LINK_SERVER6)
        _write_etc(srv, self.host_names)
        _write_etc(cli, self.host_names)
        done = subprocess.run(exec_argv(srv, ["sysctl", "-q", "-w", "net.ipv4.ip_forward=0"]),
                              capture_output=True, text=True, check=False)
        if done.returncode != 0:
            raise NetnsError("cannot turn forwarding off in %s: %s" % (srv, done.stderr.strip()))

    def stop(self):
        # Our own servers are stopped by now; whatever is still inside the
        # client namespace belongs to the caller, who is told.
        left = cleanup(self.prefix, end_processes=False, only=self.made)
        if left:
            print("sorvane-testbed: processes still inside %s-*: %s (left running)" % (
                self.prefix, " ".join(str(p) for p in left)), file=sys.stderr, flush=True)

    def add_address(self, address):
        ip("-n", self.server_ns, "addr", "replace", address + "/32", "dev", "lo")

    def remove_address(self, address):
        ip("-n", self.server_ns, "addr", "del", address + "/32", "dev", "lo", check=False)

    def describe(self):
        return {
            "prefix": self.prefix,
            "server_ns": self.server_ns,
            "client_ns": self.client_ns,
            "client_address": LINK_CLIENT,
            "server_address": LINK_SERVER,
            "client_address6": LINK_CLIENT6,
            "server_address6": LINK_SERVER6,
            "service_address": SERVICE_ADDRESS,
        }
