"""Threaded HTTPS servers with the routing, fault and logging steps they share."""

import http.server
import socket
import ssl
import sys
import threading
import time
import urllib.parse

from . import netns
from .faults import FaultFileError

MAX_BODY = 64 * 1024 * 1024
HANDSHAKE_TIMEOUT = 10.0
# The longest a stalled reply holds its connection.
STALL_LIMIT = 600.0


class TlsThreadingServer(http.server.ThreadingHTTPServer):
    """Accepts plain sockets and makes the TLS handshake on the request's own
    thread, so a client that stalls in the handshake holds up nobody else.

    With `plain_too` a connection whose first byte is not a TLS handshake is
    served as plain HTTP on the same port (the connection test asks for both
    schemes on one address).
    """

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, context, plain_too=False):
        self.context = context
        self.plain_too = plain_too
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        super().__init__(address, handler)

    def finish_request(self, request, client_address):
        conn = request
        try:
            request.settimeout(HANDSHAKE_TIMEOUT)
            tls = True
            if self.plain_too:
                first = request.recv(1, socket.MSG_PEEK)
                if not first:
                    return
                tls = first == b"\x16"
            if tls:
                conn = self.context.wrap_socket(request, server_side=True)
            super().finish_request(conn, client_address)
        except (ssl.SSLError, OSError):
            pass
        finally:
            if conn is not request:
                try:
                    conn.close()
                except OSError:
                    pass

    def handle_error(self, request, client_address):
        exc = sys.exc_info()[1]
        if isinstance(exc, (ConnectionError, ssl.SSLError, socket.timeout)):
            return
        super().handle_error(request, client_address)


class Reply:
    def __init__(self, status=200, body=b"", content_type="text/plain; charset=utf-8", headers=None):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode("utf-8")
        self.content_type = content_type
        self.headers = headers or {}


class Request:
    """What a route function gets: the raw target, split without decoding,
    because the client joins credentials into the URL as they are."""

    def __init__(self, handler, method, target, body):
        self.handler = handler
        self.method = method
        self.target = target
        path, sep, query = target.partition("?")
        self.path = path
        self.query = query if sep else ""
        self.body = body
        self.headers = handler.headers
        self.client = handler.client_address[0]

    def query_params(self):
        return {k: v[-1] for k, v in urllib.parse.parse_qs(self.query, keep_blank_values=True).items()}


class TestbedHandler(http.server.BaseHTTPRequestHandler):
    """Base of each server's handler. Subclasses set `server_name` and
    `routes`: a list of (method, match, endpoint, function name), where match
    is a path string, or a string ending in "*" for a prefix."""

    protocol_version = "HTTP/1.1"
    timeout = 60
    server_name = "?"
    routes = []
    # Filled in by the service that owns the server.
    context = None

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self._serve("GET")

    def do_POST(self):
        self._serve("POST")

    def do_HEAD(self):
        self._serve("HEAD")

    def _target(self):
        target = self.path
        # A plain-HTTP proxy may forward the absolute form.
        if target.startswith(("http://", "https://")):
            rest = target.split("://", 1)[1]
            slash = rest.find("/")
            target = rest[slash:] if slash >= 0 else "/"
        return target

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks, total = [], 0
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                total += size
                if total > MAX_BODY:
                    raise ValueError("body too large")
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
            return b"".join(chunks)
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY:
            raise ValueError("body too large")
        return self.rfile.read(length) if length > 0 else b""

    def _route(self, method, path):
        for route_method, match, endpoint, func in self.routes:
            if route_method not in (method, "GET" if method == "HEAD" else None):
                continue
            if match.endswith("*") and path.startswith(match[:-1]) or path == match:
                return endpoint, getattr(self, func)
        return None, None

    def refine_endpoint(self, endpoint, request):
        """Lets a server name endpoints that share a path (by their query)."""
        return endpoint

    def _serve(self, method):
        ctx = self.context
        target = self._target()
        try:
            body = self._read_body() if method == "POST" else b""
        except ValueError:
            self.close_connection = True
            self._send(Reply(413, "request body too large\n"), method)
            return
        request = Request(self, method, target, body)
        endpoint, func = self._route(method, request.path)
        endpoint = self.refine_endpoint(endpoint, request)
        override, fault_error = None, None
        if endpoint is not None:
            try:
                override = ctx.faults.lookup(endpoint)
            except FaultFileError as exc:
                fault_error = str(exc)
        ctx.log.write(server=self.server_name, method=method, path=target,
                      client=self.client_address[0], client_port=self.client_address[1],
                      endpoint=endpoint, fault=override is not None,
                      user_agent=self.headers.get("User-Agent", ""))
        if fault_error is not None:
            self._send(Reply(500, "testbed: %s\n" % fault_error), method)
            return
        if override is not None:
            if override.get("delay"):
                time.sleep(float(override["delay"]))
            if override.get("close"):
                self.close_connection = True
                return
            if "stall" in override:
                self._stall(int(override["stall"]), override, method)
                return
            if set(override) - {"delay", "times"}:
                try:
                    reply_body = ctx.faults.body_of(override)
                except OSError as exc:
                    self._send(Reply(500, "testbed: body_file: %s\n" % exc), method)
                    return
                self._send(Reply(int(override.get("status", 200)), reply_body,
                                 override.get("content_type", "text/plain; charset=utf-8"),
                                 override.get("headers")), method)
                return
        if func is None:
            self._send(Reply(404, "not found\n"), method)
            return
        self._send(func(request), method)

    def _stall(self, sent, override, method):
        """The status, the headers and `sent` bytes of a longer body, then
        silence until the client gives up (or STALL_LIMIT seconds)."""
        body = b"x" * max(sent + 1, 1024)
        self.close_connection = True
        self.send_response(int(override.get("status", 200)))
        self.send_header("Content-Type", override.get("content_type", "text/plain; charset=utf-8"))
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if method != "HEAD":
            self.wfile.write(body[:sent])
        self.wfile.flush()
        deadline = time.monotonic() + STALL_LIMIT
        self.connection.settimeout(0.2)
        while time.monotonic() < deadline:
            try:
                if not self.connection.recv(4096):
                    return
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            except (OSError, ssl.SSLError):
                return

    def _send(self, reply, method):
        self.send_response(reply.status)
        self.send_header("Content-Type", reply.content_type)
        self.send_header("Content-Length", str(len(reply.body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in reply.headers.items():
            self.send_header(name, str(value))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if method != "HEAD":
            self.wfile.write(reply.body)


class HttpService:
    """One server on its own thread: started and stopped by the testbed. With
    `namespace` its socket lives in that network namespace."""

    def __init__(self, name, handler_class, ctx, bind, port, plain_too=False, namespace=None):
        self.name = name
        self.handler_class = type(handler_class.__name__, (handler_class,), {"context": ctx})
        self.ctx = ctx
        self.bind = bind
        self.port = port
        self.plain_too = plain_too
        self.namespace = namespace
        self.server = None
        self.thread = None

    def start(self):
        with netns.entered(self.namespace):
            self.server = TlsThreadingServer((self.bind, self.port), self.handler_class,
                                             self.ctx.tls_context, self.plain_too)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.2},
                                       name="testbed-" + self.name, daemon=True)
        self.thread.start()

    def stop(self):
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()
            self.thread.join(5)
            self.server = None

    def base_url(self, scheme="https"):
        return "%s://%s:%d" % (scheme, self.ctx.url_host, self.port)


class BlackHole:
    """An address whose packets are dropped, as on a network that swallows
    them: a listener that never accepts, its backlog filled by one
    connection of its own. The kernel then drops every further SYN, so a
    client's connect meets silence until its own time limit."""

    name = "blackhole"

    def __init__(self, ctx, bind, namespace=None):
        self.ctx = ctx
        self.bind = bind
        self.namespace = namespace
        self.listener = None
        self.filler = None
        self.port = None

    def start(self):
        family = socket.AF_INET6 if ":" in self.bind else socket.AF_INET
        with netns.entered(self.namespace):
            self.listener = socket.socket(family, socket.SOCK_STREAM)
            self.listener.bind((self.bind, 0))
            self.listener.listen(0)
            self.port = self.listener.getsockname()[1]
            self.filler = socket.create_connection((self.bind, self.port), timeout=5)

    def stop(self):
        for sock in (self.filler, self.listener):
            if sock is not None:
                sock.close()
        self.filler = self.listener = None

    def base_url(self):
        return "https://%s:%d" % (self.ctx.url_host, self.port)
