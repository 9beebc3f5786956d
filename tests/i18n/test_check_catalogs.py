#!/usr/bin/env python3
"""The catalogs' checker finds each kind of fault in a small catalog, names the text, and passes a sound one."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECKER = Path(__file__).resolve().parent / "check-catalogs"

TEMPLATE = r'''msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\n"

#, c-format
msgid "Connected to %s for %d s"
msgstr ""

msgid "&Find a location…"
msgstr ""

msgid "Close"
msgstr ""

#, c-format
msgid "%d location"
msgid_plural "%d locations"
msgstr[0] ""
msgstr[1] ""
'''

RU_HEADER = ('"Language: ru\\n"\n"Content-Type: text/plain; charset=UTF-8\\n"\n'
             '"Plural-Forms: nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && '
             '(n%100<10 || n%100>=20) ? 1 : 2);\\n"\n')
SOUND = {
    "connected": ('#, c-format\nmsgid "Connected to %s for %d s"\nmsgstr "Подключено к %s на %d с"\n'),
    "find": 'msgid "&Find a location…"\nmsgstr "&Найти местоположение…"\n',
    "close": 'msgid "Close"\nmsgstr "Закрыть"\n',
    "plural": ('#, c-format\nmsgid "%d location"\nmsgid_plural "%d locations"\nmsgstr[0] "%d местоположение"\n'
               'msgstr[1] "%d местоположения"\nmsgstr[2] "%d местоположений"\n'),
}

# A fault in one entry (or the header), and what the checker must say about which text.
CASES = [
    ("sound", {}, None, None),
    ("missing entry", {"close": ""}, "missing", "Close"),
    ("empty translation", {"close": 'msgid "Close"\nmsgstr ""\n'}, "untranslated", "Close"),
    ("fuzzy", {"close": '#, fuzzy\nmsgid "Close"\nmsgstr "Закрыть"\n'}, "fuzzy", "Close"),
    ("placeholder lost", {"connected": '#, c-format\nmsgid "Connected to %s for %d s"\nmsgstr "Подключено к %s"\n'},
     "placeholders", "Connected to %s for %d s"),
    ("placeholder type", {"connected": '#, c-format\nmsgid "Connected to %s for %d s"\nmsgstr "Подключено к %d на %s с"\n'},
     "placeholders", "Connected to %s for %d s"),
    ("numbered in the wrong order of types",
     {"connected": '#, c-format\nmsgid "Connected to %s for %d s"\nmsgstr "%1$d с подключено к %2$s"\n'},
     "numbered", "Connected to %s for %d s"),
    ("mnemonic lost", {"find": 'msgid "&Find a location…"\nmsgstr "Найти местоположение…"\n'}, "mnemonic", "&Find"),
    ("plural form empty", {"plural": '#, c-format\nmsgid "%d location"\nmsgid_plural "%d locations"\n'
                                     'msgstr[0] "%d местоположение"\nmsgstr[1] "%d местоположения"\nmsgstr[2] ""\n'},
     "plural form is empty", "%d location"),
    ("plural form without its number", {"plural": '#, c-format\nmsgid "%d location"\nmsgid_plural "%d locations"\n'
                                                  'msgstr[0] "%d местоположение"\nmsgstr[1] "%d местоположения"\n'
                                                  'msgstr[2] "местоположений"\n'},
     "placeholders", "%d location"),
    ("wrong number of plural forms", {"header": RU_HEADER.replace("nplurals=3", "nplurals=2")}, "Plural-Forms gives 2", ""),
]


def catalog(faults):
    parts = ['msgid ""\nmsgstr ""\n' + faults.get("header", RU_HEADER)]
    parts += [faults.get(name, text) for name, text in SOUND.items()]
    return "\n".join(part for part in parts if part)


class CheckerTest(unittest.TestCase):
    def run_checker(self, folder, *args):
        return subprocess.run([sys.executable, str(CHECKER), "--po-dir", str(folder), *args], capture_output=True,
                              text=True)

    def test_each_fault_is_found_and_named(self):
        for name, faults, said, text in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                folder = Path(tmp)
                (folder / "LINGUAS").write_text("# one language\nru\n")
                (folder / "sorvanevpn.pot").write_text(TEMPLATE)
                (folder / "ru.po").write_text(catalog(faults))
                done = self.run_checker(folder)
                if said is None:
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                    self.assertIn("ru: complete (4 texts)", done.stdout)
                    continue
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                lines = [line for line in done.stdout.splitlines() if line.startswith("  ") and said in line]
                self.assertTrue(lines and all(text in line for line in lines), done.stdout)
                # The list for one language names the same fault, one a line.
                listed = self.run_checker(folder, "--list", "ru").stdout
                self.assertIn(said, listed)

    def test_a_missing_catalog_is_named(self):
        with tempfile.TemporaryDirectory() as tmp:
            folder = Path(tmp)
            (folder / "LINGUAS").write_text("ru\nja\n")
            (folder / "sorvanevpn.pot").write_text(TEMPLATE)
            (folder / "ru.po").write_text(catalog({}))
            done = self.run_checker(folder)
            self.assertEqual(done.returncode, 1)
            self.assertIn("po/ja.po is missing", done.stdout)
            self.assertIn("ru: complete", done.stdout)


if __name__ == "__main__":
    unittest.main()
