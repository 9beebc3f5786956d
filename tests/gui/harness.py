"""Runs the real client on a private virtual desktop and looks at it as a user.

The desktop is an Xvfb display (a free number picked by Xvfb itself), a
session bus, dunst for desktop notifications, openbox so dialogs get a title
bar and the focus, and trayer as the tray host. Every process started here is
ended here, by its id, and is also told to die with the test runner should the
runner be killed. All files live in one private temporary folder.
"""

import contextlib
import ctypes
import os
import re
import select
import shutil
import signal
import stat
import subprocess
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
PRODUCT = "SorvaneVPN"
SCREEN = (1024, 768)
# Where the pointer rests between actions: over no window of the client, so
# it sends the client no events.
POINTER_REST = (2, SCREEN[1] - 8)
# The last line of the start-up sequence when no credentials are stored.
SETTLED = "Default auto-login failed, raising login dialog."
LOGIN_DIALOG = f"^{PRODUCT} User Login$"

# Program -> Debian package, for the message when something is missing.
REQUIRED_TOOLS = {
    "Xvfb": "xvfb",
    "dbus-daemon": "dbus-daemon",
    "dbus-send": "dbus-bin",
    "dbus-monitor": "dbus-bin",
    "dunst": "dunst",
    "openbox": "openbox",
    "trayer": "trayer",
    "xdotool": "xdotool",
    "xwininfo": "x11-utils",
    "xprop": "x11-utils",
    "import": "imagemagick",
    "convert": "imagemagick",
}

DUNST_CONFIG = """\
[global]
    origin = bottom-left
    offset = 10x10
    font = DejaVu Sans 9
[urgency_low]
    timeout = 4
[urgency_normal]
    timeout = 4
[urgency_critical]
    timeout = 4
"""


class HarnessError(RuntimeError):
    pass


def missing_tools():
    return sorted({pkg for tool, pkg in REQUIRED_TOOLS.items() if shutil.which(tool) is None})


def has_ocr():
    return shutil.which("tesseract") is not None


_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_runner():
    # A runner killed outright (a CTest time-out) must not leave a desktop behind.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def wait_until(predicate, timeout, interval=0.05, what="condition"):
    """Polls predicate until it returns something true; returns that value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(interval)


def _read_line(stream, timeout, what):
    deadline = time.monotonic() + timeout
    data = b""
    fd = stream if isinstance(stream, int) else stream.fileno()
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0:
            raise HarnessError(f"no answer from {what} within {timeout} s")
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        chunk = os.read(fd, 256)
        if not chunk:
            raise HarnessError(f"{what} ended before it answered")
        data += chunk
    return data.decode().strip()


class Spawned:
    """A process this harness started, ended by its own id only."""

    def __init__(self, name, argv, env, log_dir, **popen_args):
        self.name = name
        self.out_path = Path(log_dir) / f"{name}.out"
        self.err_path = Path(log_dir) / f"{name}.err"
        for stream, path in (("stdout", self.out_path), ("stderr", self.err_path)):
            if stream not in popen_args:
                popen_args[stream] = open(path, "wb")
        self._files = [f for f in (popen_args["stdout"], popen_args["stderr"]) if hasattr(f, "close")]
        popen_args.setdefault("stdin", subprocess.DEVNULL)
        self.proc = subprocess.Popen(argv, env=env, preexec_fn=_die_with_runner,
                                     start_new_session=True, **popen_args)
        self.pid = self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def stop(self, grace=3.0, sig=signal.SIGTERM):
        if self.alive():
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.pid, signal.SIGCONT)
                os.kill(self.pid, sig)
            try:
                self.proc.wait(grace)
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(self.pid, signal.SIGKILL)
                self.proc.wait(10)
        for f in self._files:
            f.close()
        self._files = []

    def stderr_text(self):
        return self.err_path.read_text(errors="replace") if self.err_path.exists() else ""


def _parse_tree_line(line):
    """One line of `xwininfo -tree`/`-children`: id, name, size and absolute position."""
    m = re.match(r'\s*(0x[0-9a-f]+) (?:"(.*?)"|\(has no name\)):.*?(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$',
                 line)
    if not m:
        return None
    wid, name, w, h, x, y = m.groups()
    return {"id": int(wid, 16), "name": name, "x": int(x), "y": int(y), "w": int(w), "h": int(h)}


class Desktop:
    """A private display with a session bus, a notification daemon, a window manager and a tray host."""

    def __init__(self, screenshots=None, tray=True):
        """tray: start the tray host with the desktop; without it the desktop has no notification area until
        start_tray()."""
        self.with_tray = tray
        self.tray_host = None
        self.tmp = Path(tempfile.mkdtemp(prefix="sorvane-gui-"))
        os.chmod(self.tmp, 0o700)
        # Kept after the run, so the pictures can be looked at.
        self.screenshots = Path(screenshots) if screenshots else self.tmp.parent / (self.tmp.name + "-shots")
        self.processes = []
        self.logs = self.tmp / "logs"
        self.logs.mkdir()
        self.env = None
        self.display = None
        self._counter = 0

    # -- life cycle --------------------------------------------------------

    def start(self):
        try:
            self._start()
        except BaseException as e:
            said = "".join(f"\n--- {p.name} (alive={p.alive()}) ---\n{p.stderr_text()[-800:]}" for p in self.processes)
            self.stop()
            if isinstance(e, Exception):
                raise HarnessError(f"the test desktop did not start: {e}{said}") from e
            raise
        return self

    def _start(self):
        home = self.tmp / "home"
        for sub in ("config", "cache", "data", "run"):
            (home / sub).mkdir(parents=True, exist_ok=True)
        os.chmod(home / "run", 0o700)
        env = {k: v for k, v in os.environ.items()
               if k in ("PATH", "USER", "LOGNAME", "SHELL", "TERM", "TZ")}
        env.update({
            "HOME": str(home),
            "XDG_CONFIG_HOME": str(home / "config"),
            "XDG_CACHE_HOME": str(home / "cache"),
            "XDG_DATA_HOME": str(home / "data"),
            "XDG_RUNTIME_DIR": str(home / "run"),
            "NO_AT_BRIDGE": "1",
            "LANG": "C.UTF-8",
            "LC_ALL": "C.UTF-8",
            "GDK_BACKEND": "x11",
        })
        # Should the client ever try to sign in, it reaches a closed loopback port and nothing else.
        for service in ("API", "SSO", "TEST", "WEB"):
            env[f"SORVANEVPN_{service}_URL"] = "https://127.0.0.1:9"

        # Xvfb picks a free display number itself and writes it to the pipe
        # once it accepts connections.
        read_end, write_end = os.pipe()
        xvfb = self._spawn("xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                    f"{SCREEN[0]}x{SCREEN[1]}x24", "-nolisten", "tcp", "-noreset"],
                           env, pass_fds=(write_end,))
        os.close(write_end)
        try:
            number = _read_line(read_end, 20, "Xvfb")
        except HarnessError as e:
            raise HarnessError(f"{e}: {xvfb.stderr_text()[-500:]}") from None
        finally:
            os.close(read_end)
        self.display = f":{number}"
        env["DISPLAY"] = self.display

        bus = self._spawn("dbus", ["dbus-daemon", "--session", "--nofork", "--print-address=1"], env,
                          stdout=subprocess.PIPE)
        env["DBUS_SESSION_BUS_ADDRESS"] = _read_line(bus.proc.stdout, 10, "dbus-daemon")
        self.env = env

        dunstrc = home / "dunstrc"
        dunstrc.write_text(DUNST_CONFIG)
        self._spawn("dunst", ["dunst", "-config", str(dunstrc)], env)
        wait_until(lambda: self._name_has_owner("org.freedesktop.Notifications"), 10,
                   what="dunst on the session bus")

        self._spawn("openbox", ["openbox", "--sm-disable"], env)
        # Its theme is the last thing openbox announces at start.
        wait_until(lambda: "_OB_THEME" in self.x(["xprop", "-root", "_OB_THEME"], check=False), 10,
                   what="the window manager")

        if self.with_tray:
            self.start_tray()
        self.rest_pointer()

    def start_tray(self):
        """Starts the tray host (trayer) and waits for its panel."""
        # Rarely a dock mapped while openbox still settles stays unmapped: start the tray host again then.
        for attempt in range(3):
            trayer = self._spawn("trayer", ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                            "--height", "32", "--transparent", "false"], self.env)
            try:
                wait_until(self.tray_panel, 5, what="the tray host's panel")
                self.tray_host = trayer
                return trayer
            except AssertionError:
                if attempt == 2:
                    raise
                trayer.stop()
                self.processes.remove(trayer)

    def stop_tray(self):
        """Ends the tray host started by start_tray(), as a panel that quits."""
        if self.tray_host is not None:
            self.tray_host.stop()
            self.processes.remove(self.tray_host)
            self.tray_host = None

    def stop(self):
        for proc in reversed(self.processes):
            proc.stop()
        self.processes = []
        shutil.rmtree(self.tmp, ignore_errors=True)

    def _spawn(self, name, argv, env, **popen_args):
        proc = Spawned(name, argv, env, self.logs, **popen_args)
        self.processes.append(proc)
        return proc

    def private_folder(self, prefix):
        self._counter += 1
        path = self.tmp / f"{prefix}{self._counter}"
        path.mkdir(mode=0o700)
        return path

    # -- X helpers -----------------------------------------------------------

    def x(self, argv, check=True, timeout=15):
        """Runs an X client tool on this display; returns its standard output."""
        done = subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=timeout, errors="replace")
        if check and done.returncode != 0:
            raise HarnessError(f"{argv[0]} failed ({done.returncode}): {done.stderr.strip()}")
        return done.stdout

    def _name_has_owner(self, name):
        out = self.x(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                      "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}"], check=False)
        return "boolean true" in out

    def tree(self, window):
        """The window's descendants (not itself), each with its absolute geometry."""
        out = self.x(["xwininfo", "-tree", "-id", str(window)], check=False)
        return [w for w in map(_parse_tree_line, out.splitlines()) if w]

    def search(self, *criteria):
        """xdotool search over visible windows; returns ids (empty when none)."""
        out = self.x(["xdotool", "search", "--onlyvisible", *criteria], check=False)
        return [int(line) for line in out.split() if line.strip().isdigit()]

    def prop(self, window, name):
        return self.x(["xprop", "-id", str(window), name], check=False)

    def window_pid(self, window):
        m = re.search(r"= (\d+)", self.prop(window, "_NET_WM_PID"))
        return int(m.group(1)) if m else None

    def window_type(self, window):
        m = re.search(r"_NET_WM_WINDOW_TYPE_(\w+)", self.prop(window, "_NET_WM_WINDOW_TYPE"))
        return m.group(1) if m else None

    def window_name(self, window):
        return self.x(["xdotool", "getwindowname", str(window)], check=False).strip()

    def geometry(self, window):
        out = self.x(["xwininfo", "-id", str(window)])
        get = lambda label: int(re.search(label + r":\s+(-?\d+)", out).group(1))  # noqa: E731
        return (get("Absolute upper-left X"), get("Absolute upper-left Y"), get("Width"), get("Height"))

    def tray_panel(self):
        panels = self.search("--name", "^panel$")
        return panels[0] if panels else None

    def tray_icons(self):
        """Windows embedded in the tray host, each with its owner's pid and absolute geometry."""
        panel = self.tray_panel()
        if panel is None:
            return []
        icons = []
        for w in self.tree(panel):
            if w["w"] > 1 and w["h"] > 1 and w["name"]:
                icons.append(dict(w, pid=self.window_pid(w["id"])))
        return icons

    def windows_of(self, pid, kind=None):
        """Visible windows of a process, optionally of one _NET_WM_WINDOW_TYPE (e.g. TOOLTIP)."""
        found = self.search("--pid", str(pid))
        return [w for w in found if kind is None or self.window_type(w) == kind]

    def find_window(self, title_regex, timeout=10, pid=None):
        def look():
            for w in self.search("--name", title_regex):
                if pid is None or self.window_pid(w) == pid:
                    return w
            return None
        return wait_until(look, timeout, what=f"a window titled /{title_regex}/")

    # -- input -------------------------------------------------------------------

    def rest_pointer(self):
        self.x(["xdotool", "mousemove", str(POINTER_REST[0]), str(POINTER_REST[1])])

    def hover(self, x, y):
        # Two moves, so the target sees the pointer arrive.
        self.x(["xdotool", "mousemove", str(x - 3), str(y - 3)])
        time.sleep(0.1)
        self.x(["xdotool", "mousemove", str(x), str(y)])

    def click(self, x, y, button=1):
        self.hover(x, y)
        time.sleep(0.1)
        self.x(["xdotool", "click", str(button)])

    def focus(self, window):
        # A window that is not managed (a menu) never reports activation: do not wait long.
        for verb in ("windowactivate", "windowfocus"):
            try:
                self.x(["xdotool", verb, "--sync", str(window)], check=False, timeout=5)
            except subprocess.TimeoutExpired:
                pass

    def press(self, window, *keys):
        """Keys into a window; None sends them to whatever has the keyboard (an open menu grabs it)."""
        if window is not None:
            self.focus(window)
        self.x(["xdotool", "key", "--clearmodifiers", *keys])

    def type_text(self, window, text):
        self.focus(window)
        self.x(["xdotool", "type", "--delay", "15", "--clearmodifiers", text])

    # -- pictures ------------------------------------------------------------------

    def screenshot(self, name, box=None, margin=0, window=None):
        """Saves a screenshot of the screen, a box (x, y, w, h) or a window with its frame."""
        self.screenshots.mkdir(parents=True, exist_ok=True)
        path = self.screenshots / f"{name}.png"
        if window is not None:
            argv = ["import", "-window", str(window), "-frame", str(path)]
        else:
            argv = ["import", "-window", "root"]
            if box:
                x, y, w, h = box
                x0, y0 = max(0, x - margin), max(0, y - margin)
                x1, y1 = min(SCREEN[0], x + w + margin), min(SCREEN[1], y + h + margin)
                argv += ["-crop", f"{x1 - x0}x{y1 - y0}+{x0}+{y0}", "+repage"]
            argv.append(str(path))
        self.x(argv)
        return path

    def pixels(self, png):
        """The picture's pixels as (r, g, b) tuples."""
        raw = subprocess.run(["convert", str(png), "-depth", "8", "ppm:-"], capture_output=True, check=True).stdout
        m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", raw)
        width, height = int(m.group(1)), int(m.group(2))
        data = raw[m.end():m.end() + width * height * 3]
        return [tuple(data[i:i + 3]) for i in range(0, len(data), 3)]

    def read_text(self, png):
        """Text in a screenshot read by OCR, or None when tesseract is not installed.

        Read twice: as it is (light text on dark, as tooltips are) and with
        grey turned to black (insensitive menu items), the two readings joined.
        """
        if not has_ocr():
            return None
        readings = []
        for extra in ([], ["-threshold", "80%"]):
            big = png.with_name(png.stem + ".ocr.png")
            subprocess.run(["convert", str(png), "-colorspace", "Gray", "-resize", "300%", *extra, str(big)],
                           check=True)
            try:
                done = subprocess.run(["tesseract", str(big), "-", "--psm", "6"], capture_output=True, text=True,
                                      errors="replace")
            finally:
                big.unlink(missing_ok=True)
            readings.append(" ".join(done.stdout.split()))
        return " | ".join(readings)

    def find_text(self, png, phrase):
        """Where a line holding phrase sits in a screenshot: its centre (x, y) in the picture, or None.

        Read as it is and negated, so that a highlighted line (light text on a dark bar) is found too.
        """
        if not has_ocr():
            return None
        for extra in ([], ["-negate"]):
            spot = self._find_text(png, phrase, extra)
            if spot:
                return spot
        return None

    def find_word(self, png, word):
        """Where a word stands alone in a screenshot (a button among others on one line): its centre (x, y), or
        None (also when OCR is not installed)."""
        if not has_ocr():
            return None
        big = png.with_name(png.stem + ".word.png")
        subprocess.run(["convert", str(png), "-colorspace", "Gray", "-resize", "300%", "-threshold", "60%", str(big)],
                       check=True)
        try:
            done = subprocess.run(["tesseract", str(big), "-", "--psm", "6", "tsv"], capture_output=True, text=True,
                                  errors="replace")
        finally:
            big.unlink(missing_ok=True)
        for row in done.stdout.splitlines()[1:]:
            cols = row.split("\t")
            if len(cols) >= 12 and cols[11].strip().lower() == word.lower():
                left, top, width, height = (int(v) for v in cols[6:10])
                return ((2 * left + width) // 6, (2 * top + height) // 6)
        return None

    def _find_text(self, png, phrase, extra):
        big = png.with_name(png.stem + ".find.png")
        subprocess.run(["convert", str(png), "-colorspace", "Gray", "-resize", "300%", "-threshold", "60%", *extra,
                        str(big)], check=True)
        try:
            done = subprocess.run(["tesseract", str(big), "-", "--psm", "6", "tsv"], capture_output=True, text=True,
                                  errors="replace")
        finally:
            big.unlink(missing_ok=True)
        lines = {}
        for row in done.stdout.splitlines()[1:]:
            cols = row.split("\t")
            if len(cols) < 12 or not cols[11].strip():
                continue
            key = tuple(cols[2:5])
            left, top, width, height = (int(v) for v in cols[6:10])
            lines.setdefault(key, []).append((cols[11], left, top, width, height))
        wanted = phrase.lower()
        for words in lines.values():
            if wanted in " ".join(w[0] for w in words).lower():
                x0 = min(w[1] for w in words)
                x1 = max(w[1] + w[3] for w in words)
                y0 = min(w[2] for w in words)
                y1 = max(w[2] + w[4] for w in words)
                return ((x0 + x1) // 6, (y0 + y1) // 6)
        return None

    # -- notifications -------------------------------------------------------------

    @contextlib.contextmanager
    def notifications(self):
        """Records Notify calls on the session bus while the block runs; yields a reader of the record."""
        path = self.logs / f"notify-{time.monotonic_ns()}.txt"
        proc = self._spawn(path.stem, ["dbus-monitor", "--session",
                                       "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"],
                           self.env, stdout=open(path, "wb"))
        try:
            # The monitor announces itself with NameAcquired once it listens.
            wait_until(lambda: "NameAcquired" in path.read_text(errors="replace"), 10, what="dbus-monitor")
            yield lambda: path.read_text(errors="replace")
        finally:
            proc.stop()
            self.processes.remove(proc)


class ClientHome:
    """The folders one client run sees: its configuration home and its run-time folder."""

    def __init__(self, desktop):
        root = desktop.private_folder("c")
        self.config_home = root / "cfg"
        self.runtime_dir = root / "run"
        self.config_home.mkdir()
        self.runtime_dir.mkdir(mode=0o700)
        self.root = root

    @property
    def user_folder(self):
        return self.config_home / "Sorvane" / PRODUCT

    @property
    def log(self):
        return self.user_folder / "sorvanevpngui.log"

    @property
    def old_log(self):
        return self.user_folder / "sorvanevpngui.log.old"

    @property
    def settings(self):
        return self.user_folder / f"{PRODUCT}.ini"

    @property
    def instance_folder(self):
        return self.runtime_dir / "sorvanevpn"

    def make_user_folder(self):
        self.user_folder.mkdir(parents=True, exist_ok=True, mode=0o700)
        return self.user_folder

    def write_settings(self, text, name=None):
        path = self.make_user_folder() / (name or self.settings.name)
        data = text if isinstance(text, bytes) else text.encode()
        # A signed-in client measures its servers' round trips; the tests' servers are not on this machine's
        # network, so it does not, unless a test says otherwise.
        if isinstance(text, str) and "UserName=" in text and "MeasureRoundTrips" not in text:
            data += b"" if data.endswith(b"\n") else b"\n"
            data += b"MeasureRoundTrips=No\n"
        path.write_bytes(data)
        return path

    def read_settings(self):
        """Key=value pairs of the settings file, skipping lines that are not readable as such."""
        pairs = {}
        for raw in self.settings.read_bytes().split(b"\n"):
            line = raw.decode("utf-8", errors="replace")
            if "=" in line and len(line) < 1000:
                key, _, value = line.partition("=")
                pairs[key.strip()] = value.strip()
        return pairs

    def sockets(self):
        folder = self.instance_folder
        if not folder.is_dir():
            return []
        return [p for p in folder.iterdir() if stat.S_ISSOCK(p.lstat().st_mode)]


class Client:
    """One run of the client program."""

    def __init__(self, desktop, binary, home, env=None, wrapper=()):
        """wrapper: a command that runs the client, e.g. ("ip", "netns", "exec", NAME); it must exec in place.
        A variable given as None in env is taken out (NO_AT_BRIDGE: a client that screen readers reach)."""
        self.desktop = desktop
        self.home = home
        env_all = dict(desktop.env, XDG_CONFIG_HOME=str(home.config_home), XDG_RUNTIME_DIR=str(home.runtime_dir))
        env_all.update(env or {})
        env_all = {k: v for k, v in env_all.items() if v is not None}
        self.started = time.monotonic()
        desktop._counter += 1
        self.process = desktop._spawn(f"client{desktop._counter}", [*wrapper, str(binary)], env_all,
                                      cwd=str(home.root))
        self.pid = self.process.pid

    # -- state -------------------------------------------------------------------

    def alive(self):
        return self.process.alive()

    @property
    def returncode(self):
        return self.process.proc.returncode

    def stderr(self):
        return self.process.stderr_text()

    def log_text(self):
        try:
            return self.home.log.read_bytes().decode("utf-8", errors="replace")
        except FileNotFoundError:
            return ""

    def describe(self):
        tail = "\n".join(self.log_text().splitlines()[-15:])
        return f"client pid {self.pid}, alive={self.alive()}, status={self.returncode}\n--- log tail ---\n{tail}\n" \
               f"--- stderr ---\n{self.stderr()[-1500:]}"

    # -- waiting -----------------------------------------------------------------

    def wait_log(self, text, timeout=10, after=None):
        """Waits until the log holds text (after the first occurrence of after, when given); returns the log."""
        def found(log):
            if after is None:
                return text in log
            at = log.find(after)
            return at != -1 and text in log[at + len(after):]
        deadline = time.monotonic() + timeout
        while True:
            log = self.log_text()
            if found(log):
                return log
            if time.monotonic() >= deadline:
                where = f" after {after!r}" if after else ""
                raise AssertionError(f"log line {text!r}{where} did not appear within {timeout} s\n{self.describe()}")
            if not self.alive():
                # One last read: the line may have come just before the end.
                log = self.log_text()
                if found(log):
                    return log
                raise AssertionError(f"client ended before logging {text!r}\n{self.describe()}")
            time.sleep(0.05)

    def wait_ready(self, timeout=10, dismiss_login=True):
        """Up and running with its icon in the tray, and its start-up timer done.

        Waiting for the timer too makes the program as idle as a user finds it
        later: nothing pending in its event loop. A client without an account
        then asks for one; dismiss_login cancels that login dialog, as a user
        who wants only the tray would.
        """
        self.wait_log(f"{PRODUCT} GUI is up and running", timeout)
        icon = self.wait_tray_icon(timeout)
        self.wait_log(SETTLED, timeout)
        if dismiss_login:
            dialog = self.desktop.find_window(LOGIN_DIALOG, timeout, pid=self.pid)
            self.desktop.press(dialog, "Escape")
            wait_until(lambda: not self.desktop.search("--name", LOGIN_DIALOG), timeout, what="the login dialog to close")
        return icon

    def wait_exit(self, timeout):
        try:
            return self.process.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"client did not end within {timeout} s\n{self.describe()}") from None

    def tray_icon(self):
        for icon in self.desktop.tray_icons():
            if icon["pid"] == self.pid:
                return icon
        return None

    def wait_tray_icon(self, timeout=10):
        return wait_until(self.tray_icon, timeout, what=f"the tray icon of pid {self.pid}")

    # -- actions -----------------------------------------------------------------

    def send(self, sig):
        os.kill(self.pid, sig)

    def open_menu(self, button=3, timeout=5):
        icon = self.wait_tray_icon()
        self.desktop.click(icon["x"] + icon["w"] // 2, icon["y"] + icon["h"] // 2, button)
        return wait_until(lambda: (self.desktop.windows_of(self.pid, "POPUP_MENU") or [None])[0], timeout,
                          what="the tray menu")

    def choose_menu(self, *path, timeout=5, shot=None):
        """Opens the tray menu and clicks through the items whose labels are given (submenus first); shot names a
        screenshot of the screen taken before the last click."""
        menu = self.open_menu()
        seen = {menu}
        for label in path:
            x, y, w, h = self.desktop.geometry(menu)
            picture = self.desktop.screenshot(f"menu-{time.monotonic_ns()}", box=(x, y, w, h))
            spot = self.desktop.find_text(picture, label)
            if spot is None:
                self.desktop.press(None, "Escape", "Escape", "Escape")
                raise AssertionError(f"no menu item {label!r} in {picture}")
            picture.unlink(missing_ok=True)
            if label == path[-1]:
                if shot:
                    self.desktop.hover(x + spot[0], y + spot[1])
                    time.sleep(0.2)
                    self.desktop.screenshot(shot)
                self.desktop.click(x + spot[0], y + spot[1])
            else:
                menu = self._open_submenu_at(x + spot[0], y + spot[1], label, seen, timeout)
        self.desktop.rest_pointer()

    def open_submenu(self, menu, label, timeout=5):
        """Opens the submenu of the item labelled label in the open menu window menu; returns the submenu's window
        (None when OCR is not installed to find the item)."""
        if not has_ocr():
            return None
        x, y, w, h = self.desktop.geometry(menu)
        picture = self.desktop.screenshot(f"menu-{time.monotonic_ns()}", box=(x, y, w, h))
        spot = self.desktop.find_text(picture, label)
        if spot is None:
            raise AssertionError(f"no menu item {label!r} in {picture}")
        picture.unlink(missing_ok=True)
        return self._open_submenu_at(x + spot[0], y + spot[1], label,
                                     set(self.desktop.windows_of(self.pid, "POPUP_MENU")), timeout)

    def _open_submenu_at(self, x, y, label, seen, timeout):
        # A click on a submenu's item does not open it here; the keyboard does.
        self.desktop.hover(x, y)
        time.sleep(0.3)
        self.desktop.press(None, "Right")

        def opened():
            fresh = [m for m in self.desktop.windows_of(self.pid, "POPUP_MENU") if m not in seen]
            return fresh[0] if fresh else None
        menu = wait_until(opened, timeout, what=f"the submenu {label!r}")
        seen.add(menu)
        time.sleep(0.2)
        return menu

    def choose_exit(self, menu):
        x, y, w, h = self.desktop.geometry(menu)
        # "Exit" is the last item: the title line and a separator come first.
        self.desktop.click(x + 40, y + h - 16)
        self.desktop.rest_pointer()

    def exit_from_menu(self, timeout=15):
        self.choose_exit(self.open_menu())
        return self.wait_exit(timeout)

    def stop(self):
        # Not a clean exit: that is what the tests look at, not the clean-up.
        self.process.stop(grace=5, sig=signal.SIGKILL)
