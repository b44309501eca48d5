"""The stand-in file chooser portal (tests/desktop/stand_in_portal.py) on a private session bus
of its own, for plumo-host and the browsers: point DBUS_SESSION_BUS_ADDRESS at `address`."""

import json
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
STAND_IN_PORTAL = ROOT / "tests" / "desktop" / "stand_in_portal.py"
PRIVATE_SESSION = ROOT / "tests" / "desktop" / "private-session.conf"


class Portal:
    def __init__(self, directory):
        self.dir = Path(directory)
        self.proc = subprocess.Popen(
            ["dbus-run-session", "--config-file=%s" % PRIVATE_SESSION, "--",
             sys.executable, str(STAND_IN_PORTAL), str(self.dir)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("ready "):
            self.close()
            raise RuntimeError("the stand-in portal did not start: %r" % line)
        self.address = line.split(" ", 1)[1].strip()

    def answer(self, **answer):
        """What the user does with the next dialog (see stand_in_portal.py)."""
        (self.dir / "answer.json").write_text(json.dumps(answer))

    def requests(self):
        return sorted(self.dir.glob("request-*.json"), key=lambda p: int(p.stem.split("-")[1]))

    def request(self, n):
        return json.loads((self.dir / ("request-%d.json" % n)).read_text())

    def last_request(self):
        return json.loads(self.requests()[-1].read_text())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()
