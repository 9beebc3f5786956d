"""The testbed: its shared context and the services it starts and stops in order.

Each service has start() and stop(). Always the four HTTPS servers; in the
VPN mode (root) first the namespace pair, then the four servers inside the
server namespace, the VPN site (certificate, authentication script), the DNS
responder the servers push, the HTTP proxy that refuses CONNECT (when
tinyproxy is installed), one OpenVPN service per location and the control
socket. They start after the PKI exists and stop in reverse order.
"""

import ipaddress
import json
import os
import ssl

from . import httpproxy, netns, vpn, vpndns
from .data import TestbedData
from .faults import Faults
from .httpbase import BlackHole, HttpService
from .pki import Pki
from .reqlog import RequestLog
from .servers import ApiHandler, SsoHandler, TestHandler, WebHandler
from .sso import SsoSessions
from .vpnconfig import build_archive


def url_host(host):
    try:
        if ipaddress.ip_address(host).version == 6:
            return "[%s]" % host
    except ValueError:
        pass
    return host


class Context:
    """What every request handler may reach."""

    def __init__(self, state_dir, data, hosts, sso_ttl=None):
        self.state_dir = state_dir
        self.data = data
        self.hosts = hosts
        self.url_host = url_host(hosts[0])
        self.faults = Faults(state_dir)
        self.log = RequestLog(state_dir)
        self.sso = SsoSessions(state_dir, data.sso_session_ttl if sso_ttl is None else sso_ttl)
        self.pki = Pki(os.path.join(state_dir, "pki"), os.path.join(state_dir, "ca.pem"))
        self.tls_context = None
        self.config_archive = None
        self.endpoints = {}

    def prepare_pki(self):
        self.pki.ensure_ca()
        cert, key = self.pki.issue_server("server", self.hosts)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(cert, key)
        self.tls_context = context
        with open(self.pki.ca_cert, encoding="ascii") as f:
            self.config_archive = build_archive(f.read())


def _is_address(host):
    try:
        ipaddress.ip_address(host)
        return True
    except ValueError:
        return False


class Testbed:
    """`vpn_prefix` turns on the VPN mode (root only): the servers then live
    in the namespace PREFIX-srv and `bind` is ignored for the service
    address they are reached at from PREFIX-cli."""

    def __init__(self, state_dir, data_path, bind, hosts, ports, sso_ttl=None, vpn_prefix=None):
        self.state_dir = os.path.abspath(state_dir)
        os.makedirs(self.state_dir, exist_ok=True)
        self.ctx = Context(self.state_dir, TestbedData.load(data_path), hosts, sso_ttl)
        self.services = []
        self.vpn_site = None
        self.http_proxy = None
        namespace = None
        if vpn_prefix is not None:
            pair = netns.NamespacePair(vpn_prefix, [h for h in hosts if not _is_address(h)])
            locations, self.vpn_skipped = vpn.plan_locations(self.ctx.data)
            self.vpn_site = vpn.VpnSite(self.ctx, pair, locations)
            self.services.append(pair)
            namespace, bind = pair.server_ns, netns.SERVICE_ADDRESS
        self.services += [
            HttpService("api", ApiHandler, self.ctx, bind, ports.get("api", 0), namespace=namespace),
            HttpService("sso", SsoHandler, self.ctx, bind, ports.get("sso", 0), namespace=namespace),
            # Plain HTTP too: the network test asks the same address with both schemes.
            HttpService("test", TestHandler, self.ctx, bind, ports.get("test", 0), plain_too=True,
                        namespace=namespace),
            HttpService("web", WebHandler, self.ctx, bind, ports.get("web", 0), plain_too=True,
                        namespace=namespace),
            BlackHole(self.ctx, bind, namespace=namespace),
        ]
        if self.vpn_site is not None:
            self.services.append(self.vpn_site)
            self.vpn_site.dns = vpndns.VpnDns(self.vpn_site)
            self.services.append(self.vpn_site.dns)
            tinyproxy = httpproxy.find_tinyproxy()
            if tinyproxy is not None:
                self.http_proxy = httpproxy.HttpProxy(self.vpn_site, tinyproxy)
                self.services.append(self.http_proxy)
            self.services += [vpn.VpnServer(self.vpn_site, loc) for loc in self.vpn_site.locations]
            self.services.append(vpn.VpnControl(self.vpn_site))
        self.started = []

    def start(self):
        self.ctx.prepare_pki()
        try:
            for service in self.services:
                # Listed first: a service that fails half-way still has its
                # parts taken down (namespaces, processes).
                self.started.append(service)
                service.start()
        except BaseException:
            self.stop()
            raise
        by_name = {s.name: s for s in self.services if isinstance(s, HttpService)}
        endpoints = {name: by_name[name].base_url() for name in ("api", "sso", "test", "web")}
        endpoints["test_http"] = by_name["test"].base_url("http")
        endpoints["blackhole"] = next(s for s in self.services if isinstance(s, BlackHole)).base_url()
        endpoints["ca"] = self.ctx.pki.ca_cert
        endpoints["state"] = self.state_dir
        if self.vpn_site is not None:
            endpoints["vpn"] = self.vpn_site.describe()
            endpoints["vpn"]["http_proxy"] = self.http_proxy.describe() if self.http_proxy else None
        self.ctx.endpoints.update(endpoints)
        tmp = os.path.join(self.state_dir, "endpoints.json.tmp")
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(endpoints, f, indent=1)
            f.write("\n")
        os.replace(tmp, os.path.join(self.state_dir, "endpoints.json"))
        return endpoints

    def stop(self):
        while self.started:
            self.started.pop().stop()

    def stop_vpn_server(self, key):
        """Makes a location unreachable: its servers end, its address goes."""
        server = self.vpn_site.server(key)
        server.down()
        return server.describe()

    def start_vpn_server(self, key):
        server = self.vpn_site.server(key)
        server.up()
        return server.describe()
