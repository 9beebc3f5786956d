"""Command line of sorvane-testbed."""

import argparse
import json
import os
import signal
import sys
import threading

from . import netns
from .data import DataError
from .pki import PkiError
from .testbed import Testbed
from .vpn import VpnError, send_command

DEFAULT_DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data.json")
DEFAULT_HOSTS = "localhost,127.0.0.1"
# The hosts files of both namespaces map the names to the service address.
DEFAULT_VPN_HOSTS = "testbed.sorvane.example," + netns.SERVICE_ADDRESS


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="sorvane-testbed",
                                     description="Reference service for SorvaneVPN (test use only).")
    parser.add_argument("--state", metavar="DIR",
                        help="state folder: CA, certificates, logs, faults.json, uploads (required "
                             "except with --vpn-cleanup)")
    parser.add_argument("--bind", default=None, help="address the servers listen on (default 127.0.0.1; "
                                                     "not with --vpn)")
    parser.add_argument("--hosts", default=None,
                        help="comma-separated names and addresses for the server certificate; "
                             "the first one goes into the base URLs (default %s, with --vpn %s)"
                             % (DEFAULT_HOSTS, DEFAULT_VPN_HOSTS))
    parser.add_argument("--data", default=DEFAULT_DATA, metavar="FILE", help="accounts and locations")
    for name in ("api", "sso", "test", "web"):
        parser.add_argument("--%s-port" % name, type=int, default=0, metavar="PORT",
                            help="port of the %s server (default: a free one)" % name)
    parser.add_argument("--sso-ttl", type=float, default=None, metavar="SECONDS",
                        help="lifetime of a sign-on session still waiting for the browser")
    vpn = parser.add_argument_group("VPN mode (root)")
    vpn.add_argument("--vpn", metavar="PREFIX",
                     help="serve inside the namespaces PREFIX-srv and PREFIX-cli with one OpenVPN "
                          "server per location")
    vpn.add_argument("--vpn-cleanup", metavar="PREFIX",
                     help="only delete what a run with this prefix left behind, then exit")
    control = vpn.add_mutually_exclusive_group()
    control.add_argument("--vpn-stop", metavar="KEY", help="make a location's server of the testbed "
                                                           "running with --state unreachable")
    control.add_argument("--vpn-start", metavar="KEY", help="start a location's server again")
    control.add_argument("--vpn-status", action="store_true", help="print every VPN server's state")
    args = parser.parse_args(argv)
    controlling = args.vpn_stop is not None or args.vpn_start is not None or args.vpn_status
    if args.vpn_cleanup is None and args.state is None:
        parser.error("--state is required")
    if controlling and (args.vpn or args.vpn_cleanup):
        parser.error("--vpn-stop, --vpn-start and --vpn-status talk to a running testbed: give --state only")
    if args.vpn and args.bind is not None:
        parser.error("--bind is not used with --vpn: the servers listen on %s" % netns.SERVICE_ADDRESS)
    if args.bind is None:
        args.bind = "127.0.0.1"
    hosts = args.hosts if args.hosts is not None else (DEFAULT_VPN_HOSTS if args.vpn else DEFAULT_HOSTS)
    args.hosts = [h.strip() for h in hosts.split(",") if h.strip()]
    if not args.hosts:
        parser.error("--hosts needs at least one name")
    args.controlling = controlling
    return args


def _fail(message):
    print("sorvane-testbed: %s" % message, file=sys.stderr)
    return 1


def _check_vpn_machine(prefix):
    """None when the VPN mode can run here, else why not."""
    try:
        netns.check_prefix(prefix)
    except netns.NetnsError as exc:
        return str(exc)
    if os.geteuid() != 0:
        return "the VPN mode needs root (network namespaces, tunnel devices)"
    for tool, package in (("ip", "iproute2"), ("openvpn", "openvpn")):
        if netns.find_tool(tool) is None:
            return "the %s command is missing (Debian package %s)" % (tool, package)
    return None


def _control(args):
    line = ("stop " + args.vpn_stop if args.vpn_stop is not None
            else "start " + args.vpn_start if args.vpn_start is not None else "status")
    try:
        reply = send_command(args.state, line)
    except (OSError, ValueError) as exc:
        return _fail("no VPN testbed answers in %s: %s" % (args.state, exc))
    print(json.dumps(reply), flush=True)
    return 0 if reply.get("ok") else 1


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if args.controlling:
        return _control(args)
    if args.vpn_cleanup is not None:
        problem = _check_vpn_machine(args.vpn_cleanup)
        if problem:
            return _fail(problem)
        left = netns.cleanup(args.vpn_cleanup)
        if left:
            print("sorvane-testbed: ended processes left inside %s-*: %s" % (
                args.vpn_cleanup, " ".join(str(p) for p in left)), file=sys.stderr)
        return 0
    if args.vpn is not None:
        problem = _check_vpn_machine(args.vpn)
        if problem:
            return _fail(problem)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    ports = {name: getattr(args, name + "_port") for name in ("api", "sso", "test", "web")}
    try:
        testbed = Testbed(args.state, args.data, args.bind, args.hosts, ports, args.sso_ttl, args.vpn)
        endpoints = testbed.start()
    except (DataError, PkiError, VpnError, netns.NetnsError, OSError) as exc:
        return _fail(exc)
    print("READY " + json.dumps(endpoints), flush=True)
    try:
        while not stop.wait(0.5):
            pass
    finally:
        testbed.stop()
    return 0
