"""Runs sorvanevpnctl against a client of the tests, and checks its JSON against the documented schema.

The schema is docs/control-schema.json; the checker below knows the part of JSON Schema that file uses (type, const,
enum, required, properties, additionalProperties, items, minimum, oneOf, $ref), so the tests need no extra package.
"""

import json
import os
import select
import subprocess
import time

import guitest
import harness

SCHEMA = json.loads((harness.REPO / "docs" / "control-schema.json").read_text())


def ctl_binary():
    return guitest.binary().parent / "sorvanevpnctl"


class SchemaError(AssertionError):
    pass


def _resolve(ref):
    node = SCHEMA
    for part in ref.lstrip("#/").split("/"):
        node = node[part]
    return node


def _type_ok(value, name):
    return {
        "object": isinstance(value, dict),
        "array": isinstance(value, list),
        "string": isinstance(value, str),
        "boolean": isinstance(value, bool),
        "integer": isinstance(value, int) and not isinstance(value, bool),
        "null": value is None,
    }[name]


def check(value, schema=None, where="$"):
    """Raises SchemaError when value does not fit schema (the whole document's by default)."""
    schema = SCHEMA if schema is None else schema
    if "$ref" in schema:
        return check(value, _resolve(schema["$ref"]), where)
    if "oneOf" in schema:
        fits = 0
        for option in schema["oneOf"]:
            try:
                check(value, option, where)
                fits += 1
            except SchemaError:
                pass
        if fits != 1:
            raise SchemaError(f"{where}: fits {fits} of the alternatives, not one: {json.dumps(value)[:300]}")
    if "type" in schema:
        names = schema["type"] if isinstance(schema["type"], list) else [schema["type"]]
        if not any(_type_ok(value, name) for name in names):
            raise SchemaError(f"{where}: {value!r} is not of type {names}")
    if "const" in schema and (value != schema["const"] or type(value) is not type(schema["const"])):
        raise SchemaError(f"{where}: {value!r} is not {schema['const']!r}")
    if "enum" in schema and value not in schema["enum"]:
        raise SchemaError(f"{where}: {value!r} is not one of {schema['enum']}")
    if "minimum" in schema and isinstance(value, int) and value < schema["minimum"]:
        raise SchemaError(f"{where}: {value} is below {schema['minimum']}")
    if isinstance(value, dict):
        for name in schema.get("required", []):
            if name not in value:
                raise SchemaError(f"{where}: no {name!r}")
        properties = schema.get("properties", {})
        for name, item in value.items():
            if name in properties:
                check(item, properties[name], f"{where}.{name}")
            elif schema.get("additionalProperties") is False:
                raise SchemaError(f"{where}: {name!r} is not in the contract")
    if isinstance(value, list) and "items" in schema:
        for i, item in enumerate(value):
            check(item, schema["items"], f"{where}[{i}]")


def parse_lines(text):
    """Every line of text as a JSON object that fits the schema."""
    objects = []
    for line in text.splitlines():
        value = json.loads(line)
        check(value)
        objects.append(value)
    return objects


class Ctl:
    """The command line as a user of one client's folders runs it."""

    def __init__(self, desktop, home, env=None, wrapper=()):
        """wrapper: a command that runs the command line as the client's user, e.g. setpriv's."""
        self.env = dict(desktop.env, XDG_CONFIG_HOME=str(home.config_home), XDG_RUNTIME_DIR=str(home.runtime_dir))
        self.env.update(env or {})
        self.log_dir = desktop.logs
        self.argv = [*wrapper, str(ctl_binary())]

    def run(self, *args, timeout=60, env=None):
        return subprocess.run([*self.argv, *args], env=dict(self.env, **(env or {})),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)

    def ok(self, *args, timeout=60):
        done = self.run(*args, timeout=timeout)
        if done.returncode != 0:
            raise AssertionError(f"sorvanevpnctl {' '.join(args)} ended with {done.returncode}:\n{done.stderr}")
        return done.stdout

    def json(self, *args):
        """The single JSON object a command prints, checked against the schema."""
        objects = parse_lines(self.ok(*args, "--json"))
        if len(objects) != 1:
            raise AssertionError(f"{len(objects)} objects from sorvanevpnctl {' '.join(args)}")
        return objects[0]

    def status(self):
        return self.json("status")

    def follow(self):
        """status --json --follow, started."""
        return Follower(self)

    def connect(self, location, wait=True, timeout=60):
        args = ["connect", location] + (["--wait"] if wait else [])
        return self.ok(*args, timeout=timeout)

    def disconnect(self, wait=True, timeout=60):
        return self.ok("disconnect", *(["--wait"] if wait else []), timeout=timeout)


class Follower:
    """A running "status --json --follow": its lines, checked, as they come; ended by its own id."""

    count = 0

    def __init__(self, ctl):
        Follower.count += 1
        self.process = harness.Spawned(f"ctl-follow-{Follower.count}",
                                       [*ctl.argv, "status", "--json", "--follow"], ctl.env, ctl.log_dir,
                                       stdout=subprocess.PIPE)
        self.buffer = b""
        self.seen = []

    def next(self, timeout=15):
        """The next status line."""
        deadline = time.monotonic() + timeout
        fd = self.process.proc.stdout.fileno()
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no status line within {timeout} s; seen: {self.seen[-5:]}")
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    raise AssertionError(f"the stream ended ({self.process.proc.poll()}); seen: {self.seen[-5:]}")
                self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        value = json.loads(line)
        check(value)
        self.seen.append(value)
        return value

    def until(self, predicate, timeout=30, what="a status line"):
        """Reads lines until one fits predicate; returns it."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"timed out waiting for {what}; seen: {self.seen[-5:]}")
            value = self.next(left)
            if predicate(value):
                return value

    def stop(self):
        self.process.stop()
