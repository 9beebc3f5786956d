#!/usr/bin/env python3
"""The service's shipped units, sandbox and all, at run time in a booted Debian 12 (systemd as PID 1 under
systemd-nspawn), reusing the system tier's roots, container and session engine (SORVANE_SYSTEM_TIER, default
tests/system): the built service, engine, units and polkit policy copied in (no package build), a desktop
user's engine connects to the test bed's OpenVPN server through socket activation with the kill switch on,
DNS applies through the resolver file (after the host renamed a new file over it, too) and comes back, and
the exposure figure of the installed unit is printed. Root only.
    verify.py BUILD_FOLDER"""
import glob
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[3]
TIER = Path(os.environ.get("SORVANE_SYSTEM_TIER", REPO / "tests" / "system"))
sys.path.insert(0, str(TIER))
import systemtest  # noqa: E402
from systemtest import SessionEngine, SystemBox, enginerun, sysroots, wait_until  # noqa: E402

DAEMON = REPO / "daemon"
PLAIN = b"# the resolver file of the sandbox check\nnameserver 198.18.200.1\noptions edns0\n"


def install(root, build):
    shutil.copy(build / "bin" / "sorvanevpnd", root / "usr/sbin/sorvanevpnd")
    (root / "usr/lib/sorvanevpn").mkdir(parents=True, exist_ok=True)
    shutil.copy(build / "bin" / "sorvanevpn", root / "usr/lib/sorvanevpn/sorvanevpn")
    units = root / "lib/systemd/system"
    for name in ("sorvanevpnd.service", "sorvanevpnd-resolver@.service"):
        text = (DAEMON / "systemd" / (name + ".in")).read_text().replace("@CMAKE_INSTALL_FULL_SBINDIR@", "/usr/sbin")
        (units / name).write_text(text)
    for name in ("sorvanevpnd.socket", "sorvanevpnd-resolver.socket"):
        shutil.copy(DAEMON / "systemd" / name, units / name)
    for name in ("sockets.target.wants/sorvanevpnd.socket", "sockets.target.wants/sorvanevpnd-resolver.socket"):
        link = root / "etc/systemd/system" / name
        link.parent.mkdir(parents=True, exist_ok=True)
        link.symlink_to("/lib/systemd/system/" + Path(name).name)
    shutil.copy(DAEMON / "polkit/org.sorvane.vpn.policy", root / "usr/share/polkit-1/actions/")
    with open(root / "etc/group", "a") as group:
        group.write("sorvanevpn:x:990:\n")
    # The resolver file backend: a plain file, resolved's stub left aside.
    resolv = root / "etc/resolv.conf"
    if resolv.is_symlink() or resolv.exists():
        resolv.unlink()
    resolv.write_bytes(PLAIN)
    os.chmod(resolv, 0o644)


def main():
    build = Path(sys.argv[1]).resolve()
    tarball = sorted(glob.glob("/var/cache/sorvane-system/bookworm-booted-resolved-*.tar.zst"), key=os.path.getmtime)
    if not tarball:
        print("skipped: no cached bookworm root (tests/system/run prepare)")
        return 77
    work = Path(tempfile.mkdtemp(prefix="sorvane-unit-sandbox-", dir="/var/tmp"))
    testbed = box = engine = None
    failures = []
    try:
        sysroots.unpack(tarball[-1], work / "root")
        root = work / "root"
        install(root, build)
        testbed = enginerun.Testbed(f"usb{os.getpid() % 10000}")
        server = testbed.server()
        with open(root / "etc/hosts", "a") as hosts:
            hosts.write(f"{testbed.vpn['service_address']} {systemtest.SERVICE_HOST}\n")
        box = SystemBox(f"usb{os.getpid() % 10000}", root, testbed.vpn["server_ns"], 3)
        box.boot(timeout=180)
        unit = box.run(["systemctl", "cat", "sorvanevpnd.service"]).stdout
        print(box.run(["systemd-analyze", "security", "sorvanevpnd.service"], check=False).stdout.splitlines()[-1])

        engine = SessionEngine(box, testbed, server, "sandbox", extra=["--block-without-vpn"])
        engine.wait_connected()
        show = box.run(["systemctl", "show", "sorvanevpnd.service", "-p", "ActiveState", "-p", "MainPID"]).stdout
        print("service:", show.replace("\n", " "))
        written = box.path("/etc/resolv.conf").read_bytes()
        if b"Written by sorvanevpnd" not in written:
            failures.append("DNS not in the resolver file: " + written.decode(errors="replace"))
        # The host replaces the file by rename, as a DHCP client does; the next tunnel's DNS must still apply.
        engine.stop()
        wait_until(lambda: box.path("/etc/resolv.conf").read_bytes() == PLAIN, 30, what="the resolver file back")
        box.sh("printf '# renamed over\\nnameserver 198.18.200.1\\n' > /etc/resolv.conf.new && "
               "mv /etc/resolv.conf.new /etc/resolv.conf")
        renamed = box.path("/etc/resolv.conf").read_bytes()
        engine = SessionEngine(box, testbed, server, "renamed", extra=["--block-without-vpn"])
        engine.wait_connected()
        if b"Written by sorvanevpnd" not in box.path("/etc/resolv.conf").read_bytes():
            failures.append("DNS not applied after the rename:\n" + engine.log_text()[-2000:])
        nft = box.run(["nft", "list", "tables"], check=False).stdout
        print("nft tables while connected:", nft.replace("\n", " "))
        engine.stop()
        wait_until(lambda: box.path("/etc/resolv.conf").read_bytes() == renamed, 30,
                   what="the renamed file back")
        journal = box.run(["journalctl", "-b", "-u", "sorvanevpnd*", "--no-pager", "-o", "cat"], check=False).stdout
        print(journal[-3000:])
        if "Read-only file system" in journal:
            failures.append("a write met a read-only file system")
    except Exception as error:  # noqa: BLE001 - reported with the journal
        failures.append(repr(error))
        if box:
            print(box.run(["journalctl", "-b", "--no-pager", "-o", "cat", "-n", "80"], check=False).stdout)
    finally:
        if engine:
            engine.stop()
        if box:
            box.stop()
        if testbed:
            testbed.stop()
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAIL:", failure)
    print("unit sandbox verified" if not failures else "unit sandbox NOT verified")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
