"""An HTTP proxy in the server namespace that passes plain requests and
refuses CONNECT: a real tinyproxy, as a corporate proxy that blocks HTTPS
tunnels would behave.

It listens on the service address (PROXY_PORT) and lets in the client
namespace's link and its tunnels (both inside 198.18.0.0/15). CONNECT is
allowed only to CONNECT_PORT, where nothing of the testbed listens, so every
HTTPS request through it is refused with 403 while plain HTTP to the
connection-test and web servers goes through. Names resolve through the
server namespace's hosts file, like the servers' own.

Its configuration and log live in STATE/vpn/ (owner-only); the log is what
tinyproxy writes in the foreground. Without the tinyproxy command the
testbed runs without it and READY says so ("http_proxy": null).
"""

import os
import socket
import subprocess
import time

from . import netns

PROXY_PORT = 3128
# Nothing in the server namespace listens here.
CONNECT_PORT = 443
START_TIMEOUT = 10.0


def find_tinyproxy():
    return netns.find_tool("tinyproxy")


class HttpProxy:
    """Service: tinyproxy inside the server namespace."""

    name = "http-proxy"

    def __init__(self, site, tool):
        self.site = site
        self.tool = tool
        self.config = os.path.join(site.folder, "tinyproxy.conf")
        self.log = os.path.join(site.folder, "tinyproxy.log")
        self.process = None

    def _config_text(self):
        lines = [
            "Port %d" % PROXY_PORT,
            "Listen %s" % netns.SERVICE_ADDRESS,
            "Allow 198.18.0.0/15",
            "Timeout 30",
            "MaxClients 20",
            "ConnectPort %d" % CONNECT_PORT,
            "LogLevel Info",
        ]
        if os.geteuid() == 0:
            # tinyproxy refuses to keep root; it needs no file after start.
            lines += ["User nobody", "Group nogroup"]
        return "\n".join(lines) + "\n"

    def start(self):
        with open(self.config, "w", encoding="utf-8") as f:
            f.write(self._config_text())
        with open(self.log, "wb") as log:
            self.process = subprocess.Popen(
                netns.exec_argv(self.site.pair.server_ns, [self.tool, "-d", "-c", self.config]),
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + START_TIMEOUT
        while not self._listening():
            if self.process.poll() is not None or time.monotonic() > deadline:
                with open(self.log, encoding="utf-8", errors="replace") as f:
                    tail = " | ".join(f.read().strip().splitlines()[-3:])
                raise OSError("tinyproxy did not start: %s" % (tail or "no log"))
            time.sleep(0.05)

    def _listening(self):
        with netns.entered(self.site.pair.server_ns):
            probe = socket.socket()
        with probe:
            probe.settimeout(0.5)
            return probe.connect_ex((netns.SERVICE_ADDRESS, PROXY_PORT)) == 0

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)
        self.process = None

    def describe(self):
        return {"host": netns.SERVICE_ADDRESS, "port": PROXY_PORT, "connect_ports": [CONNECT_PORT],
                "log": self.log}
