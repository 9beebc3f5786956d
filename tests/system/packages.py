"""The package of each release: Debian 12's from the test build on this machine (a Debian 12 machine, the same
package the package tier checks), Debian 13's built with dpkg-buildpackage from this tree's source package inside a
Debian 13 root, cached by the tree's content."""

import hashlib
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import sysroots

REPO = Path(__file__).resolve().parents[2]


def host_release():
    for line in Path("/etc/os-release").read_text().splitlines():
        if line.startswith("VERSION_CODENAME="):
            return line.split("=", 1)[1].strip().strip('"')
    return ""


def host_package(build):
    """The package of the test build in BUILD (as tests/package builds it)."""
    env = dict(os.environ, SORVANE_DEB_OF_TEST_BUILD="1")
    done = subprocess.run([str(REPO / "scripts" / "build-deb"), str(build)], capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise RuntimeError(f"the package was not built:\n{done.stderr[-3000:]}")
    return Path(done.stdout.strip().splitlines()[-1])


# What does not go into the package (built without tests): changes there keep the cached package.
NOT_PACKAGED = ("tests", "bench", "fuzz", "docs", ".ci")


def tree_key():
    """The content of the tree that goes into the package: every file git knows or would add (committed or not),
    outside the folders that are not packaged."""
    pathspec = [".", *[f":(exclude){p}" for p in NOT_PACKAGED]]
    names = subprocess.run(["git", "-C", str(REPO), "ls-files", "--cached", "--others", "--exclude-standard", "-z",
                            "--", *pathspec], capture_output=True, check=True).stdout
    digest = hashlib.sha256()
    for name in sorted(set(n for n in names.split(b"\0") if n)):
        path = REPO / name.decode()
        if path.is_file():
            digest.update(name + b"\0" + path.read_bytes() + b"\0")
    return digest.hexdigest()[:16]


def release_package(release, log=print):
    """The package built from this tree in a root of RELEASE. Returns (path, seconds to build it; 0 when cached)."""
    build_root, root_seconds = sysroots.root_tarball(release, "build", log=log)
    if root_seconds:
        log(f"figure: {release}: build root built: {root_seconds:.2f} s")
    key = f"{build_root.name.split('.')[0]}-{tree_key()}"
    cached = sysroots.CACHE / f"package-{key}.deb"
    if cached.exists():
        return cached, 0.0
    started = time.monotonic()
    work = Path(tempfile.mkdtemp(prefix=f"sorvane-{release}-build-", dir="/var/tmp"))
    try:
        # The source package made here (nothing compiled), built in the release's root: the same source as this
        # machine's package.
        done = subprocess.run([str(REPO / "scripts" / "build-deb"), "--source-only", str(work / "out" / "source")],
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"the source package was not made:\n{done.stderr[-3000:]}")
        dsc = "/out/source/" + Path(done.stdout.strip().splitlines()[-1]).name
        root = work / "root"
        sysroots.unpack(build_root, root)
        for folder in ("src", "out"):
            (root / folder).mkdir()
        # A mount namespace of its own: the tree read-only (for the build script), the output folder, /proc and
        # /dev; all gone with it.
        script = f"""set -e
mount --bind {REPO} {root}/src
mount -o remount,bind,ro {root}/src
mount --bind {work}/out {root}/out
mount -t proc proc {root}/proc
mount --rbind /dev {root}/dev
chroot {root} /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 JOBS={os.cpu_count()} \\
  /src/scripts/build-deb --from {dsc} /out/build
"""
        done = subprocess.run(["nice", "-n", "10", "unshare", "--mount", "--propagation", "private", "--fork", "sh", "-c", script],
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"the {release} package was not built:\n{done.stdout[-2000:]}{done.stderr[-3000:]}")
        deb = Path(str(work / "out") + done.stdout.strip().splitlines()[-1][len("/out"):])
        partial = sysroots.CACHE / f".package-{key}.{os.getpid()}.deb"
        shutil.copy(deb, partial)
        partial.rename(cached)
        for old in sysroots.CACHE.glob(f"package-{release}-*.deb"):
            if old != cached:
                old.unlink(missing_ok=True)
        return cached, time.monotonic() - started
    finally:
        shutil.rmtree(work, ignore_errors=True)
