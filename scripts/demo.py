#!/usr/bin/env python3
"""The whole product on this machine: the reference service with its VPN servers in network namespaces, and the
client, logged out, in the client namespace, run as an ordinary user with the tunnel service sorvanevpnd (root) doing
the tunnel work. On a display the user signs in and connects from the tray; without one the demo does it on a
virtual display and saves a screenshot of each step. Run by scripts/demo (as root)."""

import os
import pwd
import signal
import shutil
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "gui"))
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.dont_write_bytecode = True

import e2etest  # noqa: E402
import guitest  # noqa: E402
import harness  # noqa: E402
from harness import wait_until  # noqa: E402

OUT = REPO / "build" / "demo"
ACCOUNT = ("demo@sorvane.example", "demo-password")


def on_display(service):
    # The client runs as the user who started the demo (it is their display), let in by the demo's group for
    # the demo's length; as the demo's own user when root started it.
    uid, gid = service.user
    who = os.environ.get("SUDO_USER")
    if who and who != "root":
        entry = pwd.getpwnam(who)
        uid, gid = entry.pw_uid, entry.pw_gid
        subprocess.run(["usermod", "--append", "--groups", service.users.group, who], check=True)
    home = OUT / "home"
    shutil.rmtree(home, ignore_errors=True)
    config, runtime = home / "config", home / "runtime"
    for folder in (config, runtime):
        folder.mkdir(parents=True, exist_ok=True)
        folder.chmod(0o700)
    e2etest.chown_tree(home, uid, gid)
    env = dict(os.environ, XDG_CONFIG_HOME=str(config), XDG_RUNTIME_DIR=str(runtime), NO_AT_BRIDGE="1",
               **service.client_env())
    log = config / "Sorvane" / "SorvaneVPN" / "sorvanevpngui.log"
    print(f"Starting SorvaneVPN on {os.environ['DISPLAY']}, logged out. Sign in as {ACCOUNT[0]} with the password "
          f"{ACCOUNT[1]}, then pick a location from the tray icon's menu (Locations). Exit is in the same menu.")
    print(f"Its log: {log}")
    subprocess.run([*service.as_user(uid, gid), str(guitest.binary())], env=env, check=False)


def headless(service):
    shots = OUT / "screenshots"
    shutil.rmtree(shots, ignore_errors=True)
    desktop = harness.Desktop(str(shots)).start()
    client = None
    try:
        home = harness.ClientHome(desktop)
        uid, gid = service.user
        e2etest.hand_over(desktop, home, uid, gid)
        print(f"The client and its engine run as the user {pwd.getpwuid(uid).pw_name}; sorvanevpnd (root) makes "
              f"the tunnel.")
        session = e2etest.user_session(desktop, home, uid, gid)
        client = harness.Client(desktop, guitest.binary(), home,
                                dict(service.client_env(), HOME=str(home.root), **session),
                                wrapper=service.as_user(uid, gid))
        client.wait_log("Default auto-login failed, raising login dialog.", timeout=30)
        dialog = desktop.find_window("^SorvaneVPN User Login$", timeout=15, pid=client.pid)
        step("The client starts logged out and asks for the account", desktop.screenshot("1-login", window=dialog))
        desktop.type_text(dialog, ACCOUNT[0])
        desktop.press(dialog, "Tab")
        desktop.type_text(dialog, ACCOUNT[1])
        desktop.press(dialog, "Return")
        client.wait_log("Using local connection", timeout=30, after="Login attempt with")
        print("Signed in: the locations arrived.")
        client.choose_menu("Locations", "Europe", "Germany", shot="2-tray-menu")
        step("Germany picked from the tray menu", shots / "2-tray-menu.png")
        client.wait_log("connected via Germany", timeout=60)
        time.sleep(1.5)
        step("Connected: the tray shows the flag, a notification says so", desktop.screenshot("3-connected"))
        print(f"Through the tunnel the connection-test server says: {service.verify()} (1: the request came through "
              f"the VPN)")
        client.send(signal.SIGTERM)
        client.wait_exit(30)
        shutil.copy2(home.log, OUT / "sorvanevpngui.log")
        print(f"Client log: {OUT / 'sorvanevpngui.log'}")
    finally:
        if client is not None and client.alive():
            client.stop()
        desktop.stop()


def step(text, picture):
    print(f"{text}: {picture}")


def main():
    if os.geteuid() != 0:
        print("demo: the VPN servers need network namespaces: run as root (scripts/demo does)", file=sys.stderr)
        return 1
    reason = e2etest.skip_reason()
    if reason:
        print(f"demo: {reason}", file=sys.stderr)
        return 1
    OUT.mkdir(parents=True, exist_ok=True)
    service = e2etest.VpnService(data=REPO / "testbed" / "data.json", prefix="svdemo", user_prefix="svdemo")
    print(f"Reference service with VPN servers: {service.endpoints['api']} (client namespace {service.client_ns})")
    try:
        display = os.environ.get("DISPLAY")
        if display and subprocess.run(["xdpyinfo"], capture_output=True).returncode == 0:
            on_display(service)
        else:
            print("No display here: the demo signs in and connects on a virtual display.")
            headless(service)
    finally:
        service.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
