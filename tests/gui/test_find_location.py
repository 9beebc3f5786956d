"""Finding a location: the search window opened from the command line, used with the keyboard alone (typing
filters, Down chooses, Return connects, Escape closes); the favourites kept in the settings and shown above the
recent locations; the command line's search."""

from pathlib import Path

import harness
from ctlrun import Ctl, check, parse_lines
from guitest import SignInTest, client_beside
from harness import wait_until

STANDIN = harness.REPO / "tests" / "helpers" / "fake-engine"
SIGNED_IN = "UserName=demo@sorvane.example\nUserPassword=demo-password\n"
CONNECTS = "traffic 1000 2000\nstate CONNECTED\nwait-stop\n"


class FindLocationTest(SignInTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.with_standin = client_beside(Path(cls.tmp.name) / "standin", STANDIN)

    def start_signed_in(self, settings=""):
        home = self.new_home()
        home.write_settings(SIGNED_IN + settings)
        script_path = home.root / "engine-script"
        script_path.write_text(CONNECTS)
        env = dict(self.service.client_env(), SORVANE_FAKE_ENGINE_SCRIPT=str(script_path))
        client = harness.Client(self.desktop, self.with_standin, home, env)
        self.clients.append(client)
        ctl = Ctl(self.desktop, home)
        wait_until(lambda: ctl.run("status", "--json").stdout.find('"state":"disconnected"') != -1, 20,
                   what="the client to sign in")
        return client, home, ctl

    def test_search_and_favourites_from_the_command_line(self):
        client, home, ctl = self.start_signed_in()
        for typed, keys in (("CURACAO", ["203"]),          # accent and case ignored
                            ("europe king", ["103"]),      # a region and a word of the name
                            ("nordics", ["151", "152"]),   # a region two deep
                            ("atlantis", [])):
            with self.subTest(typed=typed):
                answer = parse_lines(ctl.ok("locations", "--search", typed, "--json"))[0]
                check(answer)
                self.assertEqual([m["key"] for m in answer["matches"]], keys)
        self.assertEqual(ctl.ok("locations", "--search", "sweden").strip(), "Sweden [151] - Europe › Nordics")

        ctl.ok("favorite", "add", "japan")
        ctl.ok("favorite", "add", "102")
        self.assertIn("Favourites unchanged: Japan [301]", ctl.ok("favorite", "add", "Japan"))
        self.assertEqual(ctl.run("favorite", "add", "united").returncode, 1, "ambiguous")
        self.assertEqual(home.read_settings()["FavoriteLocations"], "301|102")
        listed = parse_lines(ctl.ok("favorite", "list", "--json"))[0]
        check(listed)
        self.assertEqual([f["key"] for f in listed["favorites"]], ["301", "102"])
        # Favourites first in a search, in the menu's order.
        self.assertEqual([m["key"] for m in ctl.json("locations", "--search", "a")["matches"]][:2], ["102", "301"])
        tree = ctl.json("locations")
        check(tree)
        self.assertEqual([f["key"] for f in tree["favorites"]], ["301", "102"])
        ctl.ok("favorite", "remove", "301")
        self.assertEqual(ctl.ok("favorite", "list", "--keys").split(), ["102"])

    def test_the_window_by_keyboard_connects_and_stars(self):
        client, home, ctl = self.start_signed_in("FavoriteLocations=999\n")
        ctl.ok("find")
        window = self.desktop.find_window("^Find a location$", timeout=10, pid=client.pid)
        # The field has the focus: typing filters, Down moves from the first match to the second.
        self.desktop.type_text(window, "united")
        self.desktop.press(window, "Down")
        # Alt+F: the star of the chosen one (United States) without leaving the keyboard.
        self.desktop.press(window, "alt+f")
        wait_until(lambda: home.read_settings().get("FavoriteLocations") == "999|201", 10, what="the favourite stored")
        self.shot("find-location", window=window)
        # Back to the field by its mnemonic, then Return connects the chosen row.
        self.desktop.press(window, "alt+s")
        self.desktop.press(window, "Return")
        wait_until(lambda: ctl.status()["state"] == "connected", 20, what="the connection")
        self.assertEqual(ctl.status()["location"]["key"], "201")
        self.assert_no_window("^Find a location$")

        # Escape closes without connecting anywhere else.
        ctl.ok("find", "japan")
        window = self.desktop.find_window("^Find a location$", timeout=10, pid=client.pid)
        self.desktop.press(window, "Escape")
        wait_until(lambda: not self.desktop.search("--name", "^Find a location$"), 10, what="the window to close")
        self.assertEqual(ctl.status()["location"]["key"], "201")
