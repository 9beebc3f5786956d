"""The client's languages for the GUI tests: a system locale for a language (made where it is missing and the test
runs as root), the environment that asks for it, and the client's texts in it from its catalog po/LANG.po."""

import importlib.machinery
import importlib.util
import os
import re
import shutil
import subprocess

import harness

GERMAN = "de_DE.UTF-8"
# The language whose texts take the most room in the dialogs (the sum of their labels' lengths in the catalogs:
# French about 29 % more than English, German 16 %, the others between).
LONGEST = "fr_FR.UTF-8"


def has_locale(name):
    wanted = name.lower().replace("-", "")
    names = subprocess.run(["locale", "-a"], capture_output=True, text=True, check=True).stdout.split()
    return any(n.lower().replace("-", "") == wanted for n in names)


def ensure_locale(name):
    """Generates the system locale name (language_COUNTRY.UTF-8) when it is missing; the reason to skip, or None."""
    if has_locale(name):
        return None
    if os.geteuid() != 0:
        return f"the {name} locale is not generated and only root can make it (localedef -i ... -f UTF-8 {name})"
    if shutil.which("localedef") is None:
        return "localedef is missing (Debian package locales)"
    source, charset = name.split(".")
    done = subprocess.run(["localedef", "-i", source, "-f", charset, name], capture_output=True, text=True)
    # localedef exits 1 on mere warnings; what counts is the locale being there.
    if not has_locale(name):
        return f"localedef could not make {name}: {done.stderr.strip()}"
    return None


def language_env(name):
    return {"LANG": name, "LC_ALL": name, "LANGUAGE": ""}


def _checker():
    path = harness.REPO / "tests" / "i18n" / "check-catalogs"
    loader = importlib.machinery.SourceFileLoader("check_catalogs", str(path))
    found = importlib.util.spec_from_loader("check_catalogs", loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


def texts(name):
    """A function giving the client's text in the language of the locale name (the original for English)."""
    language = name.split(".")[0]
    path = harness.REPO / "po" / f"{language}.po"
    if not path.exists():
        path = harness.REPO / "po" / f"{language.split('_')[0]}.po"
    if not path.exists():
        return lambda text: text
    table = {e.msgid: e.msgstr.get(0) for e in _checker().parse(path) if e.msgid and not e.obsolete}
    return lambda text: table.get(text) or text


def title_regex(title):
    return "^" + re.escape(title) + "$"
