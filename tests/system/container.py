"""A Debian root booted with systemd as PID 1 under systemd-nspawn, its network a veth into the reference service's
server namespace.

The root is a folder of its own (unpacked from the cached tarball), so a reboot keeps what the system wrote, as a
real machine does. Everything made here (the nspawn process, its cgroup folders, the folder) goes in stop(), also
after a failure."""

import os
import signal
import subprocess
import time
from pathlib import Path

PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
CGROUP = Path("/sys/fs/cgroup")


def _rmdir_tree(folder):
    """A cgroup folder with every folder below it (cgroup folders are removed with rmdir, leaves first)."""
    if not folder.is_dir():
        return
    for sub in sorted((p for p in folder.rglob("*") if p.is_dir()), key=lambda p: len(p.parts), reverse=True):
        try:
            sub.rmdir()
        except OSError:
            pass
    try:
        folder.rmdir()
    except OSError:
        pass


class Container:
    def __init__(self, name, root, server_ns, link, binds=(), log=print):
        """name: at most 12 characters (the host's end of the veth is ve-NAME); root: the unpacked folder;
        server_ns: the test bed's server namespace, which gets the host's end of the veth; link: the index of
        the container's /30 in 198.18.200.0/24."""
        assert len(name) <= 12
        self.name = name
        self.root = Path(root)
        self.server_ns = server_ns
        self.host_if = f"ve-{name}"
        self.gateway = f"198.18.200.{4 * link + 1}"
        self.address = f"198.18.200.{4 * link + 2}"
        self.binds = list(binds)
        self.log = log
        self.proc = None
        self.leader = None
        self.console = None
        self.boots = 0
        self.cgroups = [CGROUP / h / f"nspawn-{name}" for h in ("systemd", "unified") if (CGROUP / h).is_dir()]

    # -- life ---------------------------------------------------------------

    def _join_cgroups(self):
        for folder in self.cgroups:
            (folder / "cgroup.procs").write_text(str(os.getpid()))

    def boot(self, timeout=60):
        """Starts the container, joins its link to the test bed and waits until systemd reports the boot done.
        Returns the seconds from start to a running system."""
        for folder in self.cgroups:
            folder.mkdir(exist_ok=True)
        self.boots += 1
        self.console = open(self.root.parent / f"{self.name}.console.{self.boots}", "wb")
        argv = ["systemd-nspawn", "--boot", "-D", str(self.root), "-M", self.name, "--register=no", "--keep-unit",
                "--console=read-only", "--network-veth", "--system-call-filter=bpf", "--resolv-conf=off",
                "--timezone=off", "--link-journal=no"]
        argv += getattr(self, "init_args", [])
        for bind in self.binds:
            argv.append(f"--bind-ro={bind}")
        started = time.monotonic()
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.console, stderr=self.console,
                                     env={"PATH": PATH, "SYSTEMD_NSPAWN_UNIFIED_HIERARCHY": "1"},
                                     preexec_fn=self._join_cgroups)
        deadline = started + timeout
        while self.leader is None:
            self._check_alive(deadline)
            try:
                children = Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children").read_text().split()
            except (FileNotFoundError, ProcessLookupError):
                children = []
            # nspawn's first child only prepares the container; the leader is the one that runs systemd.
            for child in children:
                try:
                    if Path(f"/proc/{child}/comm").read_text().strip() == "systemd":
                        self.leader = int(child)
                except (FileNotFoundError, ProcessLookupError):
                    # Gone between the list and the look (nspawn's preparing child).
                    pass
            if self.leader is None:
                time.sleep(0.01)
        self._join_link(deadline)
        state = ""
        while True:
            self._check_alive(deadline)
            state = self.run(["systemctl", "is-system-running"], check=False).stdout.strip()
            if state in ("running", "degraded"):
                break
            time.sleep(0.05)
        seconds = time.monotonic() - started
        if state == "degraded":
            failed = self.run(["systemctl", "--failed", "--no-legend", "--plain"], check=False).stdout
            self.log(f"{self.name}: booted degraded:\n{failed}")
        return seconds

    def _check_alive(self, deadline):
        if self.proc.poll() is not None:
            raise RuntimeError(f"{self.name}: systemd-nspawn ended ({self.proc.returncode}):\n{self.console_text()}")
        if time.monotonic() > deadline:
            raise RuntimeError(f"{self.name}: did not boot in time:\n{self.console_text()}")

    def _join_link(self, deadline):
        while subprocess.run(["ip", "link", "show", self.host_if], capture_output=True).returncode != 0:
            self._check_alive(deadline)
            time.sleep(0.01)
        subprocess.run(["ip", "link", "set", self.host_if, "netns", self.server_ns], check=True)
        ns = ["ip", "netns", "exec", self.server_ns]
        subprocess.run([*ns, "ip", "addr", "add", f"{self.gateway}/30", "dev", self.host_if], check=True)
        subprocess.run([*ns, "ip", "link", "set", self.host_if, "up"], check=True)
        inside = ["nsenter", "-t", str(self.leader), "-n"]
        while subprocess.run([*inside, "ip", "link", "show", "host0"], capture_output=True).returncode != 0:
            self._check_alive(deadline)
            time.sleep(0.01)
        subprocess.run([*inside, "ip", "addr", "add", f"{self.address}/30", "dev", "host0"], check=True)
        subprocess.run([*inside, "ip", "link", "set", "host0", "up"], check=True)
        subprocess.run([*inside, "ip", "route", "add", "default", "via", self.gateway], check=True)

    def console_text(self):
        try:
            return Path(self.console.name).read_text(errors="replace")[-4000:]
        except (AttributeError, FileNotFoundError):
            return ""

    def reboot(self, timeout=60):
        """systemctl reboot inside; nspawn ends (exit code 133) and the same root boots again."""
        self.run(["systemctl", "reboot"], check=False)
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise RuntimeError(f"{self.name}: did not shut down for the reboot:\n{self.console_text()}")
        self.leader = None
        self.console.close()
        if code != 133:
            raise RuntimeError(f"{self.name}: systemd-nspawn ended with {code} at the reboot")
        return self.boot(timeout)

    def power_cut(self, timeout=60):
        """The machine loses power: the container's PID 1 and everything in it killed at once; then it boots
        again from the same root."""
        os.kill(self.leader, signal.SIGKILL)
        self.proc.wait(30)
        self.leader = None
        self.console.close()
        return self.boot(timeout)

    def power_off(self, timeout=30):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.proc = None
        self.leader = None
        if self.console:
            self.console.close()

    def stop(self):
        try:
            self.power_off()
        finally:
            for folder in self.cgroups:
                _rmdir_tree(folder)
            subprocess.run(["ip", "netns", "exec", self.server_ns, "ip", "link", "del", self.host_if],
                           capture_output=True)

    # -- commands inside ------------------------------------------------------

    def command(self, argv, namespaces="-a"):
        return ["nsenter", "-t", str(self.leader), namespaces, "-r", "-w", "env", "-i", f"PATH={PATH}",
                "LANG=C.UTF-8", *argv]

    def run(self, argv, check=True, timeout=120, input=None):
        done = subprocess.run(self.command(argv), capture_output=True, text=True, timeout=timeout, input=input)
        if check and done.returncode != 0:
            raise AssertionError(f"{self.name}: {' '.join(argv)} failed ({done.returncode}):\n"
                                 f"{done.stdout[-2000:]}{done.stderr[-2000:]}")
        return done

    def sh(self, script, check=True, timeout=120):
        return self.run(["sh", "-c", script], check=check, timeout=timeout)

    def path(self, inside):
        """A file of the container as the host sees it."""
        return self.root / str(inside).lstrip("/")
