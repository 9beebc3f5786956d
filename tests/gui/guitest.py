"""The test case base class: one shared desktop, a fresh client and fresh folders per test."""

import os
import re
import sys
import unittest
from pathlib import Path

import harness

_desktop = None


def binary():
    value = os.environ.get("SORVANE_BIN")
    path = Path(value) if value else harness.REPO / "build" / "bin" / harness.PRODUCT
    return path.resolve()


def screenshot_folder():
    return os.environ.get("SORVANE_SCREENSHOTS") or None


def shared_desktop():
    global _desktop
    if _desktop is None:
        _desktop = harness.Desktop(screenshot_folder()).start()
    return _desktop


def close_desktop():
    global _desktop
    if _desktop is not None:
        _desktop.stop()
        _desktop = None


BANNER = re.compile(r"\AVersions:\n\t" + harness.PRODUCT +
                    r" GUI:: \d+\.\d+\.\d+\.\d+ \(Build [^)\n]+\)\nOS Version: [^\n]+\n")
LOG_LINE = re.compile(r"^\d{9,} \([0-9A-F]{16}\): ")
UP_AND_RUNNING = f"{harness.PRODUCT} GUI is up and running"


class GuiTest(unittest.TestCase):
    """Each test gets its own client folders; clients it started are killed after it."""

    _ocr_note_shown = False

    def setUp(self):
        self.desktop = shared_desktop()
        self.desktop.rest_pointer()
        self.clients = []

    def tearDown(self):
        if self._failed():
            name = re.sub(r"[^A-Za-z0-9_.-]+", "_", self.id().split(".", 1)[-1])
            try:
                shot = self.desktop.screenshot(f"FAILED-{name}")
                sys.stderr.write(f"\n  screen at failure: {shot}\n")
            except Exception as e:  # a broken display must not hide the real failure
                sys.stderr.write(f"\n  no screenshot at failure: {e}\n")
        self.stop_clients()

    def stop_clients(self):
        """Kills the clients started so far; each case of a table starts with this, so a hung case stays its own."""
        for client in self.clients:
            client.stop()
        self.clients = []

    def _failed(self):
        result = getattr(getattr(self, "_outcome", None), "result", None)
        if result is None:
            return False
        return any(getattr(test, "test_case", test) is self for test, _ in result.failures + result.errors)

    # -- helpers -----------------------------------------------------------------

    def new_home(self):
        return harness.ClientHome(self.desktop)

    def start(self, home=None, env=None):
        client = harness.Client(self.desktop, binary(), home or self.new_home(), env)
        self.clients.append(client)
        return client

    def start_ready(self, home=None):
        client = self.start(home)
        client.wait_ready()
        return client

    def shot(self, name, **kwargs):
        return self.desktop.screenshot(name, **kwargs)

    def assert_picture_says(self, png, *phrases):
        """Reads the picture by OCR where tesseract is installed; the picture is kept either way."""
        with self.subTest(f"text in {png.name}"):
            text = self.desktop.read_text(png)
            if text is None:
                if not GuiTest._ocr_note_shown:
                    sys.stderr.write("\n  tesseract-ocr is not installed: texts in pictures are not read\n")
                    GuiTest._ocr_note_shown = True
                self.skipTest("no OCR")
            for phrase in phrases:
                self.assertIn(phrase.lower(), text.lower(), f"{png} reads {text!r}")

    def assert_laid_out(self, client, title, checks=1):
        """Waits until the test build's layout check of the window title ran checks times (once when shown, again at
        each notebook page turned to); fails on any control short of room for its text."""
        marker = f'Layout check: "{title}": '

        def lines():
            return [line.split(marker, 1)[1] for line in client.log_text().splitlines() if marker in line]
        harness.wait_until(lambda: len(lines()) >= checks, 10,
                           what=f"the layout check of {title!r} (a test build has it: SORVANE_LAYOUT_CHECK)")
        faults = [line for line in lines() if " controls fit in " not in line]
        self.assertEqual(faults, [], f"controls of {title!r} short of room")

    def assert_in_order(self, text, *parts):
        at = 0
        for part in parts:
            found = text.find(part, at)
            self.assertNotEqual(found, -1, f"{part!r} missing after position {at} in:\n{text}")
            at = found + len(part)

    def assert_mode(self, path, mode):
        self.assertEqual(oct(path.stat().st_mode & 0o777), oct(mode), path)

    def assert_only_tray_icon(self, client):
        """Nothing of the client's shows but its tray icon: no dialog, no stray frame."""
        icon = client.wait_tray_icon()
        shown = [(w, self.desktop.window_name(w)) for w in self.desktop.windows_of(client.pid)]
        self.assertEqual([w for w, _ in shown], [icon["id"]], shown)

    def assert_no_window(self, title_regex):
        self.assertEqual(self.desktop.search("--name", title_regex), [], f"a window /{title_regex}/ is shown")


class ReferenceService:
    """The reference service on loopback (no VPN servers), for clients that sign in."""

    def __init__(self, state_dir, data=None):
        """data: a data file of accounts and locations instead of the testbed's own."""
        import json
        import subprocess
        argv = [str(harness.REPO / "testbed" / "sorvane-testbed"), "--state", str(state_dir)]
        if data is not None:
            argv += ["--data", str(data)]
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        stdin=subprocess.DEVNULL, text=True, start_new_session=True)
        line = self.process.stdout.readline()
        if not line.startswith("READY "):
            self.stop()
            raise RuntimeError(f"the reference service did not start: {line!r}")
        self.endpoints = json.loads(line[len("READY "):])

    def client_env(self):
        e = self.endpoints
        return {"SORVANEVPN_API_URL": e["api"], "SORVANEVPN_SSO_URL": e["sso"], "SORVANEVPN_TEST_URL": e["test"],
                "SORVANEVPN_WEB_URL": e["web"], "SORVANEVPN_CA_FILE": e["ca"]}

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(15)
        self.process.stdout.close()


def client_beside(folder, engine=None):
    """A copy of the client in folder, with engine (a path) as the engine beside it, or no engine at all, and the
    helpers beside it as beside the real client."""
    import shutil
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    copy = folder / binary().name
    shutil.copy2(binary(), copy)
    for name in ("sorvanevpn-transfer", "sorvanevpn-keyring"):
        helper = binary().parent / name
        if helper.exists():
            (folder / helper.name).symlink_to(helper.resolve())
    if engine is not None:
        (folder / "sorvanevpn").symlink_to(Path(engine).resolve())
    return copy


class SignInTest(GuiTest):
    """Tests whose clients sign in: one reference service on loopback for the class, and a private folder (tmp)."""

    @classmethod
    def service_data(cls, folder):
        """A data file for the service, or None for the testbed's own accounts and locations."""
        return None

    @classmethod
    def setUpClass(cls):
        import tempfile
        cls.tmp = tempfile.TemporaryDirectory(prefix=f"sorvane-{cls.__name__}-")
        folder = Path(cls.tmp.name)
        cls.service = ReferenceService(folder / "service", cls.service_data(folder))

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.tmp.cleanup()
