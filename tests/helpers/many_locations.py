"""A long location list for the reference service: as many countries as the tray can offer, over regions.

Every country gets a flag of the client's own image set (all of them in turn, so a first menu loads each image
once), and some names hold "&" or text beyond ASCII. The menu benchmark, the memory figures and the GUI test of
a long list all use this one list.

    python3 tests/helpers/many_locations.py --count 999 --data OUT.json    a data file for the reference service
"""

import argparse
import json
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
FLAGS = REPO / "src" / "resources" / "flags"
DEFAULT_DATA = REPO / "testbed" / "data.json"
# The tray gives countries the ids 6001 to 6999.
MOST = 999

REGIONS = ("Europe", "Americas", "Asia & Pacific", "Africa", "Middle East", "Nordics & Baltics", "Oceania",
           "Caribbean", "Central Asia")
PLACES = ("Bosnia & Herzegovina", "Curaçao", "Türkiye", "São Paulo", "Zürich", "Kraków", "Αθήνα", "Москва",
          "Trinidad & Tobago", "Reykjavík", "Lyon", "Osaka", "Toronto", "Nairobi", "Dubai", "Perth")


def flag_codes():
    """The codes of the client's flag images, UNKNOWN left out."""
    codes = sorted(p.stem[len("TALFLAG_"):] for p in FLAGS.glob("TALFLAG_*.png"))
    return [c for c in codes if c != "UNKNOWN"]


def country_name(index):
    return f"{PLACES[index % len(PLACES)]} {index + 1}"


def location_tree(count=MOST, regions=len(REGIONS)):
    """The "locations" object of a data file: count countries spread over regions, the last tenth of each region's
    share in a sub-region of its own."""
    if not 1 <= count <= MOST:
        raise ValueError(f"count must be 1 to {MOST}")
    codes = flag_codes()
    per_region = -(-count // regions)
    tree = {"key": "0", "name": "Sorvane", "items": []}
    index = 0
    for r in range(regions):
        share = min(per_region, count - index)
        if share <= 0:
            break
        region = {"key": str(100 + r), "name": REGIONS[r % len(REGIONS)], "items": []}
        nested = {"key": str(200 + r), "name": REGIONS[r % len(REGIONS)] + " – Islands", "items": []}
        for n in range(share):
            country = {"key": str(1000 + index), "name": country_name(index), "flag": codes[index % len(codes)],
                       "host": f"198.18.{100 + index // 250}.{index % 250 + 1}", "port": 1194,
                       "available": index % 17 != 16}
            (nested if n >= share - share // 10 else region)["items"].append(country)
            index += 1
        if nested["items"]:
            region["items"].append(nested)
        tree["items"].append(region)
    return tree


def write_data(path, count=MOST):
    """A data file: the accounts of the default one, the long list as locations."""
    document = json.loads(DEFAULT_DATA.read_text(encoding="utf-8"))
    document["locations"] = location_tree(count)
    Path(path).write_text(json.dumps(document, ensure_ascii=False, indent=1), encoding="utf-8")
    return Path(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=MOST)
    parser.add_argument("--data", required=True, metavar="FILE", help="where to write the data file")
    args = parser.parse_args()
    write_data(args.data, args.count)


if __name__ == "__main__":
    main()
