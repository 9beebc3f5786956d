"""STATE/requests.log: one JSON line per request, written as it arrives."""

import json
import os
import threading
import time


class RequestLog:
    def __init__(self, state_dir):
        self.path = os.path.join(state_dir, "requests.log")
        self._lock = threading.Lock()

    def write(self, **fields):
        now = time.time()
        entry = {"time": time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(now)) + ".%03dZ" % (int(now * 1000) % 1000),
                 "ts": round(now, 3)}
        entry.update(fields)
        line = json.dumps(entry, ensure_ascii=False) + "\n"
        with self._lock:
            # Owner-only: the lines hold the passwords of the requests.
            fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
            with os.fdopen(fd, "a", encoding="utf-8") as f:
                f.write(line)
