"""Single sign-on sessions, kept in STATE/sso_sessions.json so that an
"SSO_<id>" password survives a restart of the testbed."""

import json
import os
import secrets
import threading
import time

PENDING, VALID, EXPIRED = "pending", "valid", "expired"


class SsoSessions:
    def __init__(self, state_dir, ttl):
        self.path = os.path.join(state_dir, "sso_sessions.json")
        self.ttl = ttl
        self._lock = threading.Lock()
        self._sessions = {}
        try:
            with open(self.path, encoding="utf-8") as f:
                self._sessions = json.load(f)
        except (OSError, ValueError):
            self._sessions = {}

    def _save(self):
        tmp = self.path + ".tmp"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(self._sessions, f, indent=1)
        os.replace(tmp, self.path)

    def create(self, email):
        session_id = secrets.token_hex(16)
        with self._lock:
            self._sessions[session_id] = {"email": email, "status": PENDING, "created": time.time()}
            self._save()
        return session_id

    def get(self, session_id):
        """The session's record with its status brought up to date, or None.

        Only a session still waiting for the browser expires; a completed one
        stays valid as a password.
        """
        with self._lock:
            session = self._sessions.get(session_id)
            if session is None:
                return None
            if session["status"] == PENDING and time.time() - session["created"] >= self.ttl:
                session["status"] = EXPIRED
                self._save()
            return dict(session)

    def set_status(self, session_id, status):
        with self._lock:
            session = self._sessions.get(session_id)
            if session is None:
                return False
            session["status"] = status
            session["changed"] = time.time()
            self._save()
            return True
