"""The data file: accounts, the location tree and the VPN address pools."""

import ipaddress
import json
import xml.etree.ElementTree as ET

# Country fields of the data file and the list document attribute each fills.
_COUNTRY_ATTRIBUTES = [
    ("key", "key"),
    ("flag", "flag"),
    ("name", "location"),
    ("host", "host"),
    ("port", "port"),
    ("available", "available"),
    ("region_key", "region_key"),
    ("middlelayer", "middlelayer"),
    ("dyn_exit", "dyn_exit"),
    ("alternate_proxies", "alternate_proxies"),
]


class DataError(Exception):
    pass


def _attr_text(value):
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, list):
        return ",".join(str(v) for v in value)
    return str(value)


class User:
    def __init__(self, entry):
        try:
            self.email = str(entry["email"])
            self.password = str(entry["password"])
        except KeyError as exc:
            raise DataError("a user lacks %s" % exc) from exc
        self.username = str(entry.get("username") or "")
        self.sso = bool(entry.get("sso", False))
        # Replaces the login password for the VPN servers only, so a test can
        # sign in and still be refused by the tunnel.
        vpn_password = entry.get("vpn_password")
        self.vpn_password = None if vpn_password is None else str(vpn_password)

    def answers_to(self, name):
        name = name.lower()
        return name == self.email.lower() or (self.username != "" and name == self.username.lower())


class TestbedData:
    def __init__(self, document):
        self.users = [User(u) for u in document.get("users", [])]
        self.locations = document.get("locations", {"key": "0", "name": "Root", "items": []})
        self.pools = []
        for text in document.get("vpn_pools", []):
            try:
                self.pools.append(ipaddress.ip_network(text, strict=False))
            except ValueError as exc:
                raise DataError("vpn_pools: %s" % exc) from exc
        self.sso_session_ttl = float(document.get("sso", {}).get("session_ttl", 300))
        self._check_region(self.locations, "locations")

    @classmethod
    def load(cls, path):
        try:
            with open(path, encoding="utf-8") as f:
                return cls(json.load(f))
        except (OSError, ValueError) as exc:
            raise DataError("%s: %s" % (path, exc)) from exc

    def _check_region(self, region, where):
        for item in region.get("items", []):
            if "key" in item and str(item["key"]) == "":
                raise DataError("%s: an empty key makes the whole list unusable" % where)
            if "items" in item:
                self._check_region(item, where + "/" + str(item.get("name", "?")))

    def find_user(self, name):
        for user in self.users:
            if user.answers_to(name):
                return user
        return None

    def in_vpn_pool(self, address):
        try:
            ip = ipaddress.ip_address(address.split("%")[0])
        except ValueError:
            return False
        if ip.version == 6 and ip.ipv4_mapped is not None:
            ip = ip.ipv4_mapped
        return any(ip in pool for pool in self.pools)

    def countries(self):
        """All countries in document order, depth first."""
        out = []

        def walk(region):
            for item in region.get("items", []):
                if "items" in item:
                    walk(item)
                else:
                    out.append(item)

        walk(self.locations)
        return out

    def location_list_xml(self):
        """The location list document, UTF-8 with an XML declaration."""
        root = ET.Element("kestrum")
        self._fill_region(root, self.locations)
        ET.indent(root)
        return b'<?xml version="1.0" encoding="UTF-8"?>\n' + ET.tostring(root, encoding="utf-8",
                                                                         xml_declaration=False) + b"\n"

    def _fill_region(self, element, region):
        for field in ("key", "name"):
            if field in region:
                element.set(field, _attr_text(region[field]))
        for name, value in region.get("extra", {}).items():
            element.set(name, _attr_text(value))
        for item in region.get("items", []):
            if "items" in item:
                self._fill_region(ET.SubElement(element, "region"), item)
            else:
                proxy = ET.SubElement(element, "proxy")
                for field, attribute in _COUNTRY_ATTRIBUTES:
                    if field in item:
                        proxy.set(attribute, _attr_text(item[field]))
                for name, value in item.get("extra", {}).items():
                    proxy.set(name, _attr_text(value))
