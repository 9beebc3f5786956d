"""Checks a VPN user name and password for OpenVPN's --auth-user-pass-verify
(via-file). The testbed copies this file into STATE/vpn/ and runs it from
there, standalone, beside the accounts file it reads; it imports nothing from
the testbed.

Exit 0 lets the client in, anything else refuses it. It never prints a
password: its lines land in the OpenVPN server's log.
"""

import hashlib
import hmac
import json
import os
import sys

ACCOUNTS_NAME = "accounts.json"
ITERATIONS = 20000


def hash_password(password, salt_hex):
    return hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), bytes.fromhex(salt_hex), ITERATIONS).hex()


def _sso_session_ok(accounts, account, session_id):
    try:
        with open(accounts["sso_sessions"], encoding="utf-8") as f:
            session = json.load(f).get(session_id)
    except (OSError, ValueError, AttributeError):
        return False
    return (isinstance(session, dict) and session.get("status") == "valid"
            and str(session.get("email", "")).lower() == account["email"])


def check(accounts, name, password):
    """(accepted, reason); the reason names no secret."""
    suffix = accounts["suffix"]
    if not name.endswith(suffix) or len(name) == len(suffix):
        return False, "user name without the %s suffix" % suffix
    name = name[:-len(suffix)].lower()
    for account in accounts["accounts"]:
        if name not in account["names"]:
            continue
        if hmac.compare_digest(hash_password(password, account["salt"]), account["hash"]):
            return True, "password"
        if account["sso"] and password.startswith("SSO_") and _sso_session_ok(accounts, account, password[4:]):
            return True, "single sign-on session"
        return False, "wrong password"
    return False, "unknown user"


def main(argv):
    here = os.path.dirname(os.path.abspath(argv[0]))
    if len(argv) != 2:
        print("sorvane-testbed auth: expected the credentials file as the only argument", file=sys.stderr)
        return 2
    try:
        with open(argv[1], encoding="utf-8", errors="replace", newline="") as f:
            lines = f.read().split("\n")
        with open(os.path.join(here, ACCOUNTS_NAME), encoding="utf-8") as f:
            accounts = json.load(f)
    except (OSError, ValueError) as exc:
        print("sorvane-testbed auth: %s" % exc, file=sys.stderr)
        return 2
    name = lines[0].rstrip("\r")
    password = lines[1].rstrip("\r") if len(lines) > 1 else ""
    accepted, reason = check(accounts, name, password)
    print("sorvane-testbed auth: %s %r (%s)" % ("accepted" if accepted else "refused", name, reason),
          file=sys.stderr, flush=True)
    return 0 if accepted else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
