"""The four servers the client talks to: API, SSO, connection test, web site."""

import base64
import html
import json
import os
import re
import threading
import time
import urllib.parse

from .httpbase import Reply, TestbedHandler
from .sso import EXPIRED, PENDING, VALID

BAD_CREDENTIALS = "error|Invalid email or password"
XML = "text/xml; charset=utf-8"
HTML = "text/html; charset=utf-8"
JSON = "application/json"


def _variants(text):
    """The text as sent, then percent-decoded: the client sends credentials
    unencoded, a hand-made request may encode them."""
    decoded = urllib.parse.unquote(text)
    return [text] if decoded == text else [text, decoded]


def _page(title, body):
    return ("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%s</title></head>\n"
            "<body>\n<h1>%s</h1>\n%s\n</body></html>\n" % (html.escape(title), html.escape(title), body))


def check_credentials(ctx, name, password):
    """The account that `name` and `password` sign in to, or None. An
    "SSO_<id>" password is good for the account of a completed sign-on."""
    for name_text in _variants(name):
        user = ctx.data.find_user(name_text)
        if user is None:
            continue
        for password_text in _variants(password):
            if password_text == user.password:
                return user
            if password_text.startswith("SSO_"):
                session = ctx.sso.get(password_text[4:])
                if session and session["status"] == VALID and user.answers_to(session["email"]):
                    return user
    return None


class ApiHandler(TestbedHandler):
    server_name = "api"
    routes = [
        ("GET", "/api/proxies_list/*", "proxies_list", "proxies_list"),
        ("GET", "/api/vpn_config/*", "vpn_config", "vpn_config"),
        ("POST", "/bugreport/*", "bugreport", "bugreport"),
    ]
    _report_lock = threading.Lock()

    def proxies_list(self, request):
        # email "/" password "/" version "/" hash "/" base64 "?lu=" count; the
        # password and the base64 text may hold "/" themselves.
        target = request.target
        query_at = target.rfind("?lu=")
        path = target[:query_at] if query_at >= 0 else request.path
        rest = path[len("/api/proxies_list/"):]
        marker = rest.find("/sorvane_vpn:")
        if marker < 0:
            return Reply(400, "error|Malformed request")
        email, _, password = rest[:marker].partition("/")
        if check_credentials(self.context, email, password) is None:
            return Reply(200, BAD_CREDENTIALS)
        return Reply(200, self.context.data.location_list_xml(), XML)

    def vpn_config(self, request):
        target = request.target
        query_at = target.rfind("?os=")
        path = target[:query_at] if query_at >= 0 else request.path
        rest = path[len("/api/vpn_config/"):]
        email, _, tail = rest.partition("/")
        password, _, digest = tail.rpartition("/")
        if check_credentials(self.context, email, password) is None:
            return Reply(200, BAD_CREDENTIALS)
        archive, md5 = self.context.config_archive
        if digest.lower() == md5:
            return Reply(200, b"", "application/zip")
        return Reply(200, archive, "application/zip",
                     {"Content-Disposition": 'attachment; filename="TalConfig.zip"'})

    def bugreport(self, request):
        upload = _multipart_file(request.headers.get("Content-Type", ""), request.body, "userfile")
        if upload is None:
            return Reply(400, "error|No file in the userfile field")
        filename, data = upload
        rest = request.path[len("/bugreport/"):]
        user, _, tail = rest.partition("/")
        version, _, identity_b64 = tail.partition("/")
        try:
            identity = base64.b64decode(identity_b64 + "=" * (-len(identity_b64) % 4)).decode("utf-8", "replace")
        except ValueError:
            identity = None
        folder = os.path.join(self.context.state_dir, "bugreports")
        safe_name = re.sub(r"[^A-Za-z0-9._-]", "_", os.path.basename(filename or "upload"))[:100] or "upload"
        with self._report_lock:
            os.makedirs(folder, mode=0o700, exist_ok=True)
            number = len([n for n in os.listdir(folder) if n.endswith(".json")]) + 1
            stem = os.path.join(folder, "%04d" % number)
            with open(stem + "-" + safe_name, "wb") as f:
                f.write(data)
            with open(stem + ".json", "w", encoding="utf-8") as f:
                json.dump({"path": request.target, "user": user, "version": version,
                           "identity": identity, "filename": filename, "stored": stem + "-" + safe_name,
                           "size": len(data), "client": request.client, "time": time.time(),
                           "user_agent": request.headers.get("User-Agent", "")}, f, indent=1,
                          ensure_ascii=False)
        return Reply(200, "OK\n")


def _multipart_file(content_type, body, field):
    """(file name, bytes) of the form part named `field`, or None."""
    match = re.search(r'boundary="?([^";]+)"?', content_type)
    if not content_type.lower().startswith("multipart/form-data") or not match:
        return None
    delimiter = b"--" + match.group(1).encode("latin-1")
    for part in body.split(delimiter)[1:]:
        if part.startswith(b"--"):
            break
        head, sep, data = part.partition(b"\r\n\r\n")
        if not sep:
            continue
        if data.endswith(b"\r\n"):
            data = data[:-2]
        headers = head.decode("utf-8", "replace")
        disposition = re.search(r"(?im)^content-disposition:(.*)$", headers)
        if not disposition:
            continue
        name = re.search(r'\bname="([^"]*)"', disposition.group(1))
        if name and name.group(1) == field:
            filename = re.search(r'\bfilename="([^"]*)"', disposition.group(1))
            return (filename.group(1) if filename else ""), data
    return None


def _raw_param(query, key, last=None):
    """The value of `key` in a query as sent: up to the next "&", or up to
    the last "&<last>=" so that a value holding "&" stays whole."""
    prefix = key + "="
    if query.startswith(prefix):
        start = len(prefix)
    else:
        at = query.find("&" + prefix)
        if at < 0:
            return None
        start = at + 1 + len(prefix)
    if last is not None:
        end = query.rfind("&" + last + "=")
        if end >= start:
            return query[start:end]
    end = query.find("&", start)
    return query[start:] if end < 0 else query[start:end]


class SsoHandler(TestbedHandler):
    server_name = "sso"
    routes = [
        ("GET", "/api/toolsapi/", "toolsapi", "toolsapi"),
        ("GET", "/sso/signin", "sso_signin", "signin_page"),
        ("POST", "/sso/signin", "sso_signin", "signin_post"),
    ]

    def refine_endpoint(self, endpoint, request):
        if endpoint == "toolsapi":
            action = _raw_param(request.query, "action")
            if action in ("sso_login", "sso_session_check"):
                return action
        return endpoint

    def toolsapi(self, request):
        action = _raw_param(request.query, "action")
        if action == "sso_login":
            return self._sso_login(request)
        if action == "sso_session_check":
            return self._sso_session_check(request)
        return Reply(200, json.dumps({"error": "Unknown action"}), JSON)

    def _sso_login(self, request):
        email = _raw_param(request.query, "email", last="app_id")
        user = None
        for text in _variants(email or ""):
            user = self.context.data.find_user(text) if text else None
            if user:
                break
        if user is None:
            return Reply(200, "error|Unknown user")
        if not user.sso:
            return Reply(200, json.dumps({"error": "Single Sign-On is not enabled for this account"}), JSON)
        session_id = self.context.sso.create(user.email)
        login_url = self.context.endpoints["sso"] + "/sso/signin?session=" + session_id
        return Reply(200, json.dumps({"login_url": login_url, "session_id": session_id}), JSON)

    def _sso_session_check(self, request):
        session = self.context.sso.get(_raw_param(request.query, "session_id") or "")
        if session is None:
            return Reply(200, json.dumps({"error": "Unknown session"}), JSON)
        return Reply(200, json.dumps({"status": session["status"]}), JSON)

    def _form(self, session_id, email, message=""):
        return _page("Sorvane sign-in", (
            "%s<form method=\"post\" action=\"/sso/signin\">\n"
            "<input type=\"hidden\" name=\"session\" value=\"%s\">\n"
            "<p>Email: <input name=\"email\" value=\"%s\"></p>\n"
            "<p>Password: <input type=\"password\" name=\"password\"></p>\n"
            "<p><button name=\"action\" value=\"signin\">Sign in</button>\n"
            "<button name=\"action\" value=\"cancel\">Cancel</button></p>\n</form>") % (
                "<p><strong>%s</strong></p>\n" % html.escape(message) if message else "",
                html.escape(session_id, True), html.escape(email, True)))

    def signin_page(self, request):
        session_id = request.query_params().get("session", "")
        session = self.context.sso.get(session_id)
        if session is None:
            return Reply(404, _page("Sorvane sign-in", "<p>Unknown sign-in session.</p>"), HTML)
        if session["status"] != PENDING:
            return Reply(410, _page("Sorvane sign-in", "<p>This sign-in is %s.</p>" % session["status"]), HTML)
        return Reply(200, self._form(session_id, session["email"]), HTML)

    def signin_post(self, request):
        form = {k: v[-1] for k, v in urllib.parse.parse_qs(request.body.decode("utf-8", "replace"),
                                                           keep_blank_values=True).items()}
        session_id = form.get("session") or request.query_params().get("session", "")
        session = self.context.sso.get(session_id)
        if session is None:
            return Reply(404, _page("Sorvane sign-in", "<p>Unknown sign-in session.</p>"), HTML)
        if session["status"] != PENDING:
            return Reply(410, _page("Sorvane sign-in", "<p>This sign-in is %s.</p>" % session["status"]), HTML)
        if form.get("action") == "cancel":
            self.context.sso.set_status(session_id, EXPIRED)
            return Reply(200, _page("Sorvane sign-in", "<p>Sign-in cancelled.</p>"), HTML)
        user = self.context.data.find_user(session["email"])
        email = form.get("email", session["email"])
        if user is None or not user.answers_to(email) or form.get("password") != user.password:
            return Reply(403, self._form(session_id, email, "Wrong email or password."), HTML)
        self.context.sso.set_status(session_id, VALID)
        return Reply(200, _page("Sorvane sign-in", "<p>You are signed in. You can return to SorvaneVPN.</p>"), HTML)


class TestHandler(TestbedHandler):
    server_name = "test"
    routes = [
        ("GET", "/testconnection/text/", "text", "text"),
        ("GET", "/testconnection/text", "text", "text"),
        ("GET", "/testconnection/verify", "verify", "verify"),
        ("GET", "/testconnection/", "testconnection", "page"),
        ("GET", "/testconnection", "testconnection", "page"),
    ]

    def text(self, request):
        return Reply(200, "Sorvane connection test: OK\n")

    def verify(self, request):
        return Reply(200, "1" if self.context.data.in_vpn_pool(request.client) else "0")

    def page(self, request):
        through = self.context.data.in_vpn_pool(request.client)
        return Reply(200, _page("Sorvane connection test", (
            "<p>Your address: <code>%s</code></p>\n<p>%s</p>") % (
                html.escape(request.client),
                "You are connected through SorvaneVPN." if through else "You are not connected through SorvaneVPN.")),
            HTML)


class WebHandler(TestbedHandler):
    server_name = "web"
    routes = [
        ("GET", "/", "web_root", "root"),
        ("GET", "/contact-us/", "contact_us", "contact"),
        ("GET", "/contact-us", "contact_us", "contact"),
    ]

    def root(self, request):
        return Reply(200, _page("Sorvane", "<p>Private browsing from wherever you are.</p>\n"
                                           "<p><a href=\"/contact-us/\">Contact us</a></p>"), HTML)

    def contact(self, request):
        return Reply(200, _page("Contact Sorvane", "<p>Write to support@sorvane.example; "
                                                   "we answer within a working day.</p>"), HTML)
