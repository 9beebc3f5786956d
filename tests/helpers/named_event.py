"""The client's named exit event as seen from Python test code.

Mirrors platform/posix/NamedEvent.cpp: a flag file NAME.event in the
owner-only runtime folder ($XDG_RUNTIME_DIR/sorvanevpn, else
/tmp/sorvanevpn-UID); the file's presence means signalled.
"""

import os


def runtime_folder(env=None):
    env = os.environ if env is None else env
    base = env.get("XDG_RUNTIME_DIR", "")
    if base.startswith("/"):
        return os.path.join(base, "sorvanevpn")
    return "/tmp/sorvanevpn-%d" % os.geteuid()


def event_path(name, env=None):
    return os.path.join(runtime_folder(env), name + ".event")


def signal(name, env=None):
    folder = runtime_folder(env)
    os.makedirs(folder, mode=0o700, exist_ok=True)
    fd = os.open(event_path(name, env), os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW, 0o600)
    os.close(fd)


def reset(name, env=None):
    try:
        os.unlink(event_path(name, env))
    except FileNotFoundError:
        pass


def is_signalled(name, env=None):
    return os.path.isfile(event_path(name, env)) and not os.path.islink(event_path(name, env))
