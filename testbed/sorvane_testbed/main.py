"""Command line of sorvane-testbed."""

import argparse
import json
import os
import signal
import sys
import threading

from .data import DataError
from .pki import PkiError
from .testbed import Testbed

DEFAULT_DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data.json")


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="sorvane-testbed",
                                     description="Reference service for SorvaneVPN (test use only).")
    parser.add_argument("--state", required=True, metavar="DIR",
                        help="state folder: CA, certificates, logs, faults.json, uploads")
    parser.add_argument("--bind", default="127.0.0.1", help="address the servers listen on")
    parser.add_argument("--hosts", default="localhost,127.0.0.1",
                        help="comma-separated names and addresses for the server certificate; "
                             "the first one goes into the base URLs")
    parser.add_argument("--data", default=DEFAULT_DATA, metavar="FILE", help="accounts and locations")
    for name in ("api", "sso", "test", "web"):
        parser.add_argument("--%s-port" % name, type=int, default=0, metavar="PORT",
                            help="port of the %s server (default: a free one)" % name)
    parser.add_argument("--sso-ttl", type=float, default=None, metavar="SECONDS",
                        help="lifetime of a sign-on session still waiting for the browser")
    args = parser.parse_args(argv)
    args.hosts = [h.strip() for h in args.hosts.split(",") if h.strip()]
    if not args.hosts:
        parser.error("--hosts needs at least one name")
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    ports = {name: getattr(args, name + "_port") for name in ("api", "sso", "test", "web")}
    try:
        testbed = Testbed(args.state, args.data, args.bind, args.hosts, ports, args.sso_ttl)
        endpoints = testbed.start()
    except (DataError, PkiError, OSError) as exc:
        print("sorvane-testbed: %s" % exc, file=sys.stderr)
        return 1
    print("READY " + json.dumps(endpoints), flush=True)
    try:
        while not stop.wait(0.5):
            pass
    finally:
        testbed.stop()
    return 0
