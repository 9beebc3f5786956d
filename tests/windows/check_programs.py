#!/usr/bin/env python3
"""The Windows programs as Explorer and the loader see them, read back from
the built files: the version resource, the manifest (the client asks for an
administrator, common controls 6 and per-monitor DPI awareness; the rest run
as the invoker), the application icon, ASLR with high entropy, DEP, the stack
protector linked in, and no DLL beside Windows' own to ship.

usage: check_programs.py OBJDUMP WINDRES CLIENT ENGINE TRANSFER CTL OPENVPN TAPCTL SETUP"""

import re
import subprocess
import sys


def resources(windres, path):
    out = subprocess.run([windres, "-i", path, "-O", "rc"], capture_output=True, text=True, errors="replace",
                         check=True).stdout
    manifest = ""
    block = re.search(r"1 24 /\* RT_MANIFEST \*/\nBEGIN\n(.*?)\nEND", out, re.S)
    if block:
        manifest = "".join(re.findall(r'"((?:[^"]|"")*)"', block.group(1))).replace('""', '"').replace("\\n", "\n")
    values = dict(re.findall(r'VALUE "(\w+)", L?"([^"]*)"', out))
    return out, values, manifest


def pe(objdump, path):
    return subprocess.run([objdump, "-p", path], capture_output=True, text=True, check=True).stdout


# DLLs a program may import: Windows' own. Anything else (zlib1.dll,
# libssp-0.dll, libwinpthread-1.dll, ...) would have to be shipped.
FOREIGN = re.compile(r"^(lib.*|zlib1|.*-\d+)\.dll$", re.I)


def main():
    objdump, windres, client, engine, transfer, ctl, openvpn, tapctl, setup = sys.argv[1:10]
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    ours = {client: "SorvaneVPN", engine: "SorvaneVPN engine", transfer: "SorvaneVPN transfer helper",
            ctl: "SorvaneVPN command line"}
    for path in [client, engine, transfer, ctl, openvpn, tapctl]:
        name = path.rsplit("/", 1)[-1]
        text = pe(objdump, path)
        for flag in ("HIGH_ENTROPY_VA", "DYNAMIC_BASE", "NX_COMPAT"):
            check(flag in text, "%s: no %s" % (name, flag))
        for dll in re.findall(r"DLL Name: (\S+)", text):
            check(not FOREIGN.match(dll), "%s imports %s, which is not Windows' own" % (name, dll))
        with open(path, "rb") as f:
            check(b"stack smashing detected" in f.read(), "%s: the stack protector is not linked in" % name)
        rc, values, manifest = resources(windres, path)
        for key in ("CompanyName", "ProductName", "FileVersion", "FileDescription", "ProductVersion"):
            check(values.get(key), "%s: no %s in its version resource" % (name, key))
        check(manifest, "%s: no manifest" % name)
        if path in ours:
            check(values.get("CompanyName") == "Sorvane" and values.get("ProductName") == "SorvaneVPN",
                  "%s: not the product's company and name: %r" % (name, values))
            check(values.get("FileDescription") == ours[path], "%s: description %r" % (name, values))
            check(values.get("OriginalFilename") == name, "%s: original name %r" % (name, values))
        level = re.search(r"requestedExecutionLevel\s+level=[\"'](\w+)", manifest)
        want = "requireAdministrator" if path in (client, tapctl) else "asInvoker"
        check(level and level.group(1) == want, "%s: execution level %s, not %s" %
              (name, level.group(1) if level else None, want))
        if path == client:
            check("Microsoft.Windows.Common-Controls" in manifest and 'version="6.0.0.0"' in manifest,
                  "the client's manifest names no common controls 6")
            check("PerMonitorV2" in manifest, "the client is not per-monitor DPI aware (v2)")
            check("supportedOS" in manifest, "the client's manifest names no supported Windows")
            check('"TALICON" 14 /* RT_GROUP_ICON */' in rc, "the client has no TALICON icon")
    rc, values, _ = resources(windres, setup)
    check(values.get("ProductName") == "SorvaneVPN" and values.get("CompanyName") == "Sorvane"
          and values.get("FileVersion"), "the setup's version resource: %r" % values)
    check("RT_GROUP_ICON" in rc, "the setup has no icon")

    for failure in failures:
        print("FAIL:", failure)
    print("%d programs checked, %d failures" % (7, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
