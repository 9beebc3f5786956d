"""A location list as long as the tray allows (999 countries over regions, names with "&" and beyond ASCII) from
the reference service: the menu opens and stays usable, each region a submenu that fits on the screen."""

import sys
import time
from pathlib import Path

import harness
from guitest import SignInTest

sys.path.insert(0, str(harness.REPO / "tests" / "helpers"))
import many_locations  # noqa: E402

SIGNED_IN = "UserName=demo@sorvane.example\nUserPassword=demo-password\n"


def colourful(pixel):
    return max(pixel) - min(pixel) > 90


class LongLocationListTest(SignInTest):
    @classmethod
    def service_data(cls, folder):
        return many_locations.write_data(folder / "data.json")

    def test_menu_of_999_locations_opens_with_region_submenus(self):
        home = self.new_home()
        home.write_settings(SIGNED_IN)
        client = self.start(home, env=self.service.client_env())
        client.wait_log("Success", timeout=60)

        # Generous: this is no benchmark (bench/menu-bench is), only "it opens".
        menu = client.open_menu(timeout=30)
        top = self.shot("long-list-menu", box=self.desktop.geometry(menu), margin=4)
        self.assert_picture_says(top, "SorvaneVPN is ready", "Locations", "Exit")

        locations = client.open_submenu(menu, "Locations")
        if locations is None:
            self.desktop.press(None, "Escape")
            self.skipTest("no OCR to find the menu items")
        picture = self.shot("long-list-regions", box=self.desktop.geometry(locations), margin=4)
        # The first region is highlighted as the submenu opens: OCR reads it poorly.
        self.assert_picture_says(picture, *many_locations.REGIONS[1:])

        # The third region: a name with "&", its sub-region first, then its countries.
        region_name = many_locations.REGIONS[2]
        region = client.open_submenu(locations, region_name)
        x, y, w, h = self.desktop.geometry(region)
        self.assertTrue(0 <= y and y + h <= harness.SCREEN[1] and 0 <= x and x + w <= harness.SCREEN[0],
                        f"the region's submenu {w}x{h}+{x}+{y} leaves the screen")
        picture = self.shot("long-list-region", box=(x, y, w, h))
        per_region = -(-many_locations.MOST // len(many_locations.REGIONS))
        first = 2 * per_region
        self.assert_picture_says(picture, "Islands", many_locations.country_name(first),
                                 many_locations.country_name(first + 2))
        # The flags show: many colours in the column left of the names.
        flag_column = self.shot("long-list-flags", box=(x, y + h // 3, 40, h // 2))
        colours = {p for p in self.desktop.pixels(flag_column) if colourful(p)}
        self.assertGreater(len(colours), 100, f"hardly any colour where the flags are: {flag_column}")
        self.shot("long-list-cascade")

        self.desktop.press(None, "Escape", "Escape", "Escape")
        harness.wait_until(lambda: not self.desktop.windows_of(client.pid, "POPUP_MENU"), 10,
                           what="the menu to close")
        time.sleep(0.3)
        self.assertTrue(client.alive(), client.describe())
