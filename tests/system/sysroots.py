"""Debian roots for the system tier, built with mmdebstrap from the mirror apt uses on this machine and cached as
tar.zst outside the tree, keyed by everything that goes into them (release, mirror, package list, hooks).

A root is built once per key; later runs unpack the cached tarball (about a second). The cache folder is
$SORVANE_SYSTEM_CACHE, else /var/cache/sorvane-system."""

import fcntl
import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

CACHE = Path(os.environ.get("SORVANE_SYSTEM_CACHE", "/var/cache/sorvane-system"))
# Bump when the way a root is made changes in a way the key does not see.
FORMAT = 3
DESKTOP_USER = "desk"
DESKTOP_UID = 1000

# What a booted desktop system of the tier holds besides the package's own dependencies.
BOOTED = ["systemd", "systemd-sysv", "dbus", "libpam-systemd", "libnss-systemd", "polkitd", "login", "iproute2",
          "openvpn", "nftables", "ca-certificates", "curl", "procps", "dbus-user-session", "fonts-dejavu-core"]
# The DNS backends a root may have: systemd-resolved, resolvconf, or only the resolver file.
DNS_PACKAGES = {"resolved": ["systemd-resolved"], "resolvconf": ["resolvconf"], "file": []}
# What the package's build needs: dpkg-buildpackage's tools and debian/control's Build-Depends (the first of each
# choice; debhelper for what it provides).
REPO = Path(__file__).resolve().parents[2]


def build_depends():
    text = (REPO / "debian" / "control").read_text()
    field = re.search(r"^Build-Depends:(.*?)(?=^\S)", text, re.M | re.S).group(1)
    names = ["build-essential", "dpkg-dev", "fakeroot", "file"]
    for item in field.split(","):
        name = re.sub(r"[\s(\[<].*", "", item.split("|")[0].strip())
        if name.startswith(("debhelper-compat", "dh-sequence-")):
            name = "debhelper"
        if name:
            names.append(name)
    return names


def _deb822_entries(text):
    for block in re.split(r"\n\s*\n", text):
        entry = {}
        for line in block.splitlines():
            if line.startswith("#") or ":" not in line or line[0].isspace():
                continue
            key, value = line.split(":", 1)
            entry[key.strip().lower()] = value.split()
        if entry:
            yield entry


def mirrors():
    """(Debian mirror, security mirror) as apt on this machine has them."""
    main = security = None
    folder = Path("/etc/apt/sources.list.d")
    entries = []
    for path in sorted(folder.glob("*.sources")):
        entries += [e for e in _deb822_entries(path.read_text()) if "deb" in e.get("types", [])]
    for path in [Path("/etc/apt/sources.list"), *sorted(folder.glob("*.list"))]:
        if path.exists():
            for line in path.read_text().splitlines():
                words = re.sub(r"\[[^]]*\]", "", line).split()
                if len(words) >= 3 and words[0] == "deb":
                    entries.append({"uris": [words[1]], "suites": [words[2]], "components": words[3:]})
    for e in entries:
        if "main" not in e.get("components", []):
            continue
        for suite in e.get("suites", []):
            if suite.endswith("-security") and not security:
                security = e["uris"][0]
            elif re.fullmatch(r"[a-z]+", suite) and not main:
                main = e["uris"][0]
    if not main:
        raise RuntimeError("no Debian mirror in apt's sources")
    return main.rstrip("/"), (security or "").rstrip("/")


def sources(release):
    main, security = mirrors()
    lines = [f"deb {main} {release} main", f"deb {main} {release}-updates main"]
    if security:
        lines.append(f"deb {security} {release}-security main")
    return lines


def package_dependencies(deb):
    """The names of the packages a .deb depends on (the first of each choice), for a root that installs it without
    a network."""
    depends = subprocess.run(["dpkg-deb", "-f", str(deb), "Depends"], capture_output=True, text=True,
                             check=True).stdout
    names = []
    for item in depends.split(","):
        first = item.split("|")[0].strip()
        name = re.sub(r"\s*\(.*\)", "", first).split(":")[0].strip()
        if name:
            names.append(name)
    return names


def _hooks(kind, dns):
    """mmdebstrap customize hooks (shell, "$1" is the root)."""
    hooks = [
        'echo sorvane-system > "$1/etc/hostname"',
        # An empty machine id: each boot makes one, as on a first boot.
        'echo uninitialized > "$1/etc/machine-id"',
        'rm -f "$1/var/lib/dbus/machine-id"',
    ]
    if kind == "booted":
        hooks += [
            # A desktop user outside the service's group.
            f'chroot "$1" useradd --create-home --uid {DESKTOP_UID} --shell /bin/bash {DESKTOP_USER}',
            # Nothing on the console the test does not read; no timers that run apt in the middle of a test.
            # /tmp stays on the root (trixie mounts a tmpfs there, which would hide the X socket bound in).
            'chroot "$1" systemctl mask tmp.mount getty@tty1.service console-getty.service apt-daily.timer '
            'apt-daily-upgrade.timer dpkg-db-backup.timer e2scrub_all.timer fstrim.timer >/dev/null 2>&1 || true',
        ]
        if dns == "resolved":
            hooks.append('ln -sfn ../run/systemd/resolve/stub-resolv.conf "$1/etc/resolv.conf"')
        elif dns == "resolvconf":
            hooks.append('ln -sfn ../run/resolvconf/resolv.conf "$1/etc/resolv.conf"')
        elif dns == "file":
            # The machine's own resolver: the test bed's side of the container's link, where nothing answers.
            hooks.append('rm -f "$1/etc/resolv.conf"; printf "# the machine\'s own\\nnameserver 198.18.200.1\\n" '
                         '> "$1/etc/resolv.conf"')
    return hooks


def describe(release, kind, dns="resolved", extra=()):
    """The key of a root and what builds it."""
    if kind == "build":
        packages = sorted(set(build_depends()))
    else:
        packages = sorted(set(BOOTED + DNS_PACKAGES[dns] + list(extra)))
    recipe = {"format": FORMAT, "release": release, "sources": sources(release), "variant": "minbase",
              "packages": packages, "hooks": _hooks(kind, dns)}
    key = hashlib.sha256(json.dumps(recipe, sort_keys=True).encode()).hexdigest()[:16]
    return f"{release}-{kind}-{dns if kind != 'build' else 'dev'}-{key}", recipe


def root_tarball(release, kind, dns="resolved", extra=(), log=print):
    """The cached tarball of a root, built when missing. Returns (path, seconds it took to build, 0 when cached)."""
    name, recipe = describe(release, kind, dns, extra)
    CACHE.mkdir(parents=True, exist_ok=True)
    path = CACHE / f"{name}.tar.zst"
    with open(CACHE / f"{name}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if path.exists():
            return path, 0.0
        started = time.monotonic()
        log(f"building the root {name} ({len(recipe['packages'])} packages)")
        partial = CACHE / f".{name}.{os.getpid()}.tar.zst"
        argv = ["mmdebstrap", "--quiet", "--variant=minbase", "--mode=root",
                "--include=" + ",".join(recipe["packages"]), "--aptopt=Acquire::Retries \"3\""]
        for hook in recipe["hooks"]:
            argv.append("--customize-hook=" + hook)
        argv += [release, str(partial), *recipe["sources"]]
        work = tempfile.mkdtemp(prefix="sorvane-mmdebstrap-", dir="/var/tmp")
        try:
            done = subprocess.run(argv, capture_output=True, text=True, env=dict(os.environ, TMPDIR=work))
            if done.returncode != 0:
                partial.unlink(missing_ok=True)
                raise RuntimeError(f"mmdebstrap failed for {name}:\n{done.stderr[-4000:]}")
        finally:
            shutil.rmtree(work, ignore_errors=True)
        (CACHE / f"{name}.json").write_text(json.dumps(recipe, indent=1))
        partial.rename(path)
        # Older roots of the same release and kind are not used again.
        for old in CACHE.glob(f"{name.rsplit('-', 1)[0]}-*.tar.zst"):
            if old != path:
                old.unlink(missing_ok=True)
                for suffix in (".json", ".lock"):
                    (CACHE / f"{old.name[:-len('.tar.zst')]}{suffix}").unlink(missing_ok=True)
        return path, time.monotonic() - started


def unpack(tarball, folder):
    folder.mkdir(parents=True)
    subprocess.run(["tar", "--zstd", "-xpf", str(tarball), "--numeric-owner", "--xattrs", "--xattrs-include=*",
                    "-C", str(folder)], check=True)
