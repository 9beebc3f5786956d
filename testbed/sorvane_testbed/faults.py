"""Replies overridden by the tests through STATE/faults.json.

The file is read again for every request, so a test may change it between two
requests (write it to a temporary name and rename it over, so that no request
sees half a file). Its format is one object per endpoint name:

    {"proxies_list": {"status": 404}}
    {"proxies_list": {"body": "error|Your account is suspended"}}
    {"vpn_config": {"body_file": "broken.zip"}}       # relative to the state folder
    {"verify": {"delay": 3}}                           # then the normal reply
    {"sso_session_check": {"body": "{\"status\": \"expired\"}", "times": 2}}
    {"text": {"close": true}}                          # no reply at all

Keys of an override: "delay" (seconds, before anything else), "close" (drop the
connection without a reply), "status" (HTTP status, default 200), "body" (text)
or "body_file" (bytes of a file), "content_type", "headers" (object of extra
reply headers, e.g. a Location for a redirect), "times" (apply to this many
requests only, counted from the moment the file's content last changed). An
override holding only "delay" leaves the normal reply in place.
"""

import hashlib
import json
import os
import threading


class FaultFileError(Exception):
    pass


class Faults:
    def __init__(self, state_dir):
        self.state_dir = state_dir
        self.path = os.path.join(state_dir, "faults.json")
        self._lock = threading.Lock()
        self._digest = None
        self._used = {}

    def lookup(self, endpoint):
        """The override for `endpoint`, or None; raises FaultFileError for a broken file."""
        try:
            with open(self.path, "rb") as f:
                raw = f.read()
        except FileNotFoundError:
            return None
        except OSError as exc:
            raise FaultFileError("faults.json: %s" % exc) from exc
        try:
            document = json.loads(raw.decode("utf-8")) if raw.strip() else {}
        except ValueError as exc:
            raise FaultFileError("faults.json is not valid JSON: %s" % exc) from exc
        if not isinstance(document, dict):
            raise FaultFileError("faults.json must hold an object")
        override = document.get(endpoint)
        if override is None:
            return None
        if not isinstance(override, dict):
            raise FaultFileError("faults.json: %s must be an object" % endpoint)
        digest = hashlib.sha256(raw).hexdigest()
        with self._lock:
            if digest != self._digest:
                self._digest = digest
                self._used = {}
            if "times" in override:
                used = self._used.get(endpoint, 0)
                if used >= int(override["times"]):
                    return None
                self._used[endpoint] = used + 1
        return override

    def body_of(self, override):
        if "body_file" in override:
            path = os.path.join(self.state_dir, str(override["body_file"]))
            with open(path, "rb") as f:
                return f.read()
        body = override.get("body", "")
        return body.encode("utf-8") if isinstance(body, str) else json.dumps(body).encode("utf-8")
