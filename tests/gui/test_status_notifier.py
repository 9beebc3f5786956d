"""The tray as today's desktops host it: a StatusNotifierItem registered with the session bus's watcher, its
image, its status text and its exported menu, and the XEmbed icon again when the watcher goes away."""

import json
import os
import select
import shutil
import subprocess
import time
from pathlib import Path

import harness
from guitest import SignInTest, binary
from harness import wait_until

WATCHER = harness.REPO / "tests" / "helpers" / "sni-watcher"
SIGNED_IN = "UserName=demo@sorvane.example\nUserPassword=demo-password\n"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


class Host:
    """The tests' own tray host on the desktop's session bus (tests/helpers/sni-watcher), asked as a panel asks."""

    def __init__(self, desktop, *options):
        self.desktop = desktop
        self.proc = desktop._spawn("sni-watcher", [str(WATCHER), *options], desktop.env, stdout=subprocess.PIPE,
                                   stdin=subprocess.PIPE)
        self.events = []
        self._pending = b""
        self._expect("ready", 10)

    def stop(self):
        if self.proc in self.desktop.processes:
            self.proc.stop()
            self.desktop.processes.remove(self.proc)

    def _line(self, timeout):
        deadline = time.monotonic() + timeout
        fd = self.proc.proc.stdout.fileno()
        while b"\n" not in self._pending:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no answer from the tray host within {timeout} s")
            if select.select([fd], [], [], left)[0]:
                chunk = os.read(fd, 65536)
                if not chunk:
                    raise AssertionError(f"the tray host ended: {self.proc.stderr_text()[-800:]}")
                self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        return line.decode()

    def _expect(self, prefix, timeout):
        """The next line that starts with prefix; the item events read meanwhile are kept."""
        while True:
            line = self._line(timeout)
            if line.startswith(("registered ", "unregistered ")):
                self.events.append(tuple(line.split()))
                if prefix != "event":
                    continue
                return None
            if line.startswith("error "):
                raise AssertionError(f"the tray host: {line}")
            if line.startswith(prefix):
                return line[len(prefix):].strip()

    def next_event(self, timeout=15):
        """("registered" or "unregistered", bus name, object path)."""
        if not self.events:
            self._expect("event", timeout)
        return self.events.pop(0)

    def ask(self, *words):
        self.proc.proc.stdin.write((" ".join(str(w) for w in words) + "\n").encode())
        self.proc.proc.stdin.flush()
        return json.loads(self._expect("answer", 10))

    def properties(self, service, path):
        return self.ask("props", service, path)

    def layout(self, service, menu_path):
        """The exported menu as nested [id, label, enabled, children]; mnemonic marks dropped."""
        def clean(node):
            return [node[0], node[1].replace("_", ""), node[2], [clean(c) for c in node[3]]]
        return clean(self.ask("layout", service, menu_path))

    def click(self, service, menu_path, item_id):
        return self.ask("click", service, menu_path, item_id)


def find(node, *labels):
    """The entry reached through the labels, each a prefix of the entry's label; None when missing."""
    for label in labels:
        node = next((child for child in node[3] if child[1].startswith(label)), None)
        if node is None:
            return None
    return node


class StatusNotifierTest(SignInTest):
    def start_hosted(self, settings=SIGNED_IN, env=None):
        home = self.new_home()
        home.write_settings(settings)
        client = harness.Client(self.desktop, binary(), home, dict(self.service.client_env(), **(env or {})))
        self.clients.append(client)
        return client

    def setUp(self):
        super().setUp()
        self.host = Host(self.desktop)
        self.addCleanup(lambda: self.host.stop())

    def test_item_shows_status_image_and_menu_and_exit_ends_the_program(self):
        self.check_item_menu_and_exit()

    def test_item_on_a_wayland_session(self):
        if shutil.which("weston") is None:
            self.skipTest("weston is not installed")
        socket = self.start_weston()
        # The X display stays set, as in a session with Xwayland: the toolkit must not take it.
        client = self.check_item_menu_and_exit({"GDK_BACKEND": "wayland", "WAYLAND_DISPLAY": str(socket),
                                                "WAYLAND_DEBUG": "client"}, x11=False)
        # It spoke Wayland to weston.
        self.assertIn("wl_display@1.get_registry", client.stderr())

    def start_weston(self):
        folder = self.desktop.private_folder("wayland")
        socket = folder / "wayland-0"
        proc = self.desktop._spawn("weston", ["weston", "--backend=headless-backend.so", "--shell=kiosk-shell.so",
                                              f"--socket={socket.name}", "--idle-time=0"],
                                   dict(self.desktop.env, XDG_RUNTIME_DIR=str(folder)))

        def done():
            proc.stop()
            self.desktop.processes.remove(proc)
        self.addCleanup(done)
        wait_until(socket.exists, 10, what="weston's socket")
        return socket

    def check_item_menu_and_exit(self, env=None, x11=True):
        client = self.start_hosted(env=env)
        kind, service, path = self.host.next_event()
        self.assertEqual(kind, "registered")
        client.wait_log("TRAY: showing the StatusNotifierItem")

        # Signed in: the title carries the status the XEmbed icon's tooltip shows.
        props = wait_until(lambda: (lambda p: p if str(p["Title"]) == "SorvaneVPN is Using local connection" else None)(
            self.host.properties(service, path)), 20, what="the signed-in status in the item's title")
        self.assertEqual(str(props["Id"]), "sorvanevpn")
        self.assertEqual(str(props["Status"]), "Active")
        self.assertEqual(str(props["Category"]), "ApplicationStatus")
        icon = Path(str(props["IconThemePath"])) / (str(props["IconName"]) + ".png")
        self.assertTrue(str(props["IconName"]).startswith("sorvanevpn-tray-"), props["IconName"])
        self.assertEqual(icon.read_bytes()[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(len(self.desktop.pixels(icon)), 48 * 48)
        self.assertEqual(oct(icon.parent.stat().st_mode & 0o777), oct(0o700))
        # No XEmbed icon beside it.
        if x11:
            self.assertIsNone(client.tray_icon())

        # The menu of the XEmbed icon, locations included, with working items.
        menu_path = str(props["Menu"])
        layout = wait_until(lambda: (lambda m: m if find(m, "Locations", "Europe", "Germany") else None)(
            self.host.layout(service, menu_path)), 20, what="the locations in the exported menu")
        labels = [entry[1] for entry in layout[3] if entry[1]]
        self.assertEqual(labels[0], "SorvaneVPN is ready")
        self.assertIn("Preferences", labels)
        self.assertEqual(labels[-1], "Exit")
        self.assertEqual([c[1] for c in find(layout, "Help")[3]],
                         ["Network Test", "", "Feedback / Support", "About SorvaneVPN"])

        if x11:
            # An item of a submenu reaches its handler as from the XEmbed icon's menu.
            self.host.click(service, menu_path, find(layout, "Help", "About")[0])
            about = self.desktop.find_window("About SorvaneVPN", 10, pid=client.pid)
            self.desktop.press(about, "Escape")
            wait_until(lambda: not self.desktop.search("--name", "About SorvaneVPN"), 10, what="the about box to close")

        self.host.click(service, menu_path, find(layout, "Exit")[0])
        self.assertEqual(client.wait_exit(15), 0, client.describe())
        self.assert_in_order(client.log_text(), "MAINGUI: Close button clicked.", "MAINGUI: Shutting down.")
        # The library registers again as its item changes; then the item leaves with the program.
        event = self.host.next_event()
        while event == ("registered", service, path):
            event = self.host.next_event()
        self.assertEqual(event, ("unregistered", service, path))
        # The images go with the program.
        self.assertFalse(icon.parent.exists())
        return client

    def test_watcher_that_leaves_and_comes_back_moves_the_icon(self):
        client = self.start_hosted(settings="")
        _, service, path = self.host.next_event()
        client.wait_log("TRAY: showing the StatusNotifierItem")
        self.assertIsNone(client.tray_icon())

        self.host.stop()
        client.wait_tray_icon(10)
        client.wait_log("TRAY: showing the XEmbed icon")

        self.host = Host(self.desktop)
        kind, service, _ = self.host.next_event()
        self.assertEqual(kind, "registered")
        wait_until(lambda: client.tray_icon() is None, 10, what="the XEmbed icon to go")
        self.assertTrue(client.alive())
        props = self.host.properties(service, path)
        self.assertEqual(str(props["Title"]), "SorvaneVPN is waiting for Sorvane login")
