"""The DNS server the VPN servers push: a tiny responder inside the server
namespace, on UDP port 53 of every address there, so each tunnel reaches it
at its server's tunnel-side address (198.19.N.1 for UDP, 198.19.N.129 for
TCP), which is what the servers push.

It knows one name of its own, INSIDE_NAME (A: the service address); every
other name gets NXDOMAIN, so a client that resolves INSIDE_NAME asked this
server and no other. Each query is logged as a JSON line in
STATE/vpn/dns-queries.log: the client's address, the name, the type, the
answer code.
"""

import json
import os
import socket
import struct
import threading
import time

from . import netns

DOMAIN = "vpn.sorvane.example"
INSIDE_NAME = "intranet." + DOMAIN
INSIDE_ADDRESS = netns.SERVICE_ADDRESS
PORT = 53
TYPE_A = 1
NOERROR, FORMERR, NXDOMAIN, NOTIMP = 0, 1, 3, 4


def parse_query(data):
    """(id, flags, name, qtype, end of the question) of a query, or None for
    what is not one."""
    if len(data) < 12:
        return None
    ident, flags, qdcount = struct.unpack("!HHH", data[:6])
    if flags & 0x8000 or qdcount != 1:
        return None
    labels, pos = [], 12
    while True:
        if pos >= len(data):
            return None
        length = data[pos]
        pos += 1
        if length == 0:
            break
        if length > 63 or pos + length > len(data):
            return None
        labels.append(data[pos:pos + length].decode("ascii", "replace"))
        pos += length
    if pos + 4 > len(data):
        return None
    qtype, _qclass = struct.unpack("!HH", data[pos:pos + 4])
    return ident, flags, ".".join(labels), qtype, pos + 4


def answer(data):
    """The reply to a query, the name asked and the answer code; None for
    what is not a query."""
    query = parse_query(data)
    if query is None:
        return None
    ident, flags, name, qtype, end = query
    opcode = (flags >> 11) & 0xF
    known = name.lower().rstrip(".") == INSIDE_NAME
    code = NOTIMP if opcode != 0 else NOERROR if known else NXDOMAIN
    records = []
    if code == NOERROR and qtype == TYPE_A:
        records.append(struct.pack("!HHHIH", 0xC00C, TYPE_A, 1, 60, 4) + socket.inet_aton(INSIDE_ADDRESS))
    # A reply, authoritative, the client's recursion wish echoed.
    reply_flags = 0x8000 | (opcode << 11) | 0x0400 | (flags & 0x0100) | code
    header = struct.pack("!HHHHHH", ident, reply_flags, 1, len(records), 0, 0)
    return header + data[12:end] + b"".join(records), name, qtype, code


class VpnDns:
    """Service: the responder, for the life of the VPN site."""

    name = "vpn-dns"

    def __init__(self, site):
        self.site = site
        self.log_path = os.path.join(site.folder, "dns-queries.log")
        self.sock = None
        self.thread = None
        self.lock = threading.Lock()

    def start(self):
        if os.path.exists(self.log_path):
            os.unlink(self.log_path)
        with netns.entered(self.site.pair.server_ns):
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.sock.bind(("0.0.0.0", PORT))
        self.sock.settimeout(0.2)
        self.running = True
        self.thread = threading.Thread(target=self._serve, name="testbed-vpn-dns", daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                data, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            reply = answer(data)
            if reply is None:
                continue
            packet, name, qtype, code = reply
            try:
                self.sock.sendto(packet, peer)
            except OSError:
                pass
            line = json.dumps({"ts": time.time(), "client": peer[0], "name": name, "type": qtype, "rcode": code})
            with self.lock, open(self.log_path, "a", encoding="utf-8") as f:
                f.write(line + "\n")

    def stop(self):
        if self.sock is not None:
            self.running = False
            self.thread.join(5)
            self.sock.close()
            self.sock = None

    def describe(self):
        return {"domain": DOMAIN, "name": INSIDE_NAME, "address": INSIDE_ADDRESS, "log": self.log_path}
