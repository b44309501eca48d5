"""plumo-host under a process limit, as an ordinary user: a page that starts links one after
another runs the user out of tasks (each link takes two threads and a core process). The host
must not abort: a link whose threads or core cannot be made is answered with "dropped", and the
host goes on serving the page.

Root is exempt from process limits, so the host runs through setpriv as a user id of its own
(nothing else counts against its limit) and prlimit."""

import json
import os
import select
import shutil
import struct
import subprocess
import tempfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("TARSEL_BUILD_DIR", ROOT / "build" / "release"))
HOST = BUILD / "host" / "plumo-host"
ECHO_CORE = BUILD / "examples" / "echocore" / "core"
PAGE_URL = "http://127.0.0.1:8000/app/page.html"
WAIT = 30  # a guard against a hang, not a measurement

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None,
                                reason="needs root to run the host as a user of its own")


class LimitedHost:
    def __init__(self, tasks, uid):
        self.dir = tempfile.TemporaryDirectory(prefix="tarsel-host-limit-")
        plugin_dir = Path(self.dir.name) / "Tarsel" / "Plugin"
        plugin_dir.mkdir(parents=True)
        (plugin_dir / "core.ini").write_text("[install]\nlocation=%s\n" % ECHO_CORE)
        self.log = plugin_dir / "plugin.log"
        for path in [Path(self.dir.name)] + list(Path(self.dir.name).rglob("*")):
            os.chown(path, uid, uid)
        os.chmod(self.dir.name, 0o755)
        env = dict(os.environ, XDG_DATA_HOME=self.dir.name, HOME=self.dir.name)
        self.proc = subprocess.Popen(
            ["prlimit", "--nproc=%d:" % tasks, "setpriv", "--reuid=%d" % uid, "--regid=%d" % uid,
             "--clear-groups", "--", str(HOST), "chrome-extension://test/"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.send({"op": "snapshot"})
        assert self.recv()["op"] == "snapshot"

    def send(self, message):
        body = json.dumps(dict(message, url=PAGE_URL)).encode()
        self.proc.stdin.write(struct.pack("=I", len(body)) + body)
        self.proc.stdin.flush()

    def _read(self, n):
        data = b""
        while len(data) < n:
            ready, _, _ = select.select([self.proc.stdout], [], [], WAIT)
            assert ready, "host sent nothing for %d s" % WAIT
            chunk = os.read(self.proc.stdout.fileno(), n - len(data))
            assert chunk, "host closed its output (status %s)" % self.proc.poll()
            data += chunk
        return data

    def recv(self):
        (length,) = struct.unpack("=I", self._read(4))
        return json.loads(self._read(length))

    def close(self):
        self.proc.stdin.close()
        status = self.proc.wait(WAIT)
        self.proc.stdout.close()
        self.dir.cleanup()
        return status


def test_links_that_cannot_get_threads_or_cores_are_dropped_and_the_host_goes_on():
    links = 40
    outcomes = {}
    log = ""
    # A user id no process has, one per run.
    host = LimitedHost(tasks=60, uid=3100000 + os.getpid() % 100000)
    try:
        for link in range(1, links + 1):
            host.send({"op": "startup", "link": link, "text1": "", "text2": "", "flag1": False,
                       "flag2": False})
            host.send({"op": "send", "link": link, "json": "{}", "className": "echo",
                       "version": link})
        while len(outcomes) < links:
            message = host.recv()
            if message["op"] in ("message", "dropped"):
                assert message["link"] not in outcomes, "two outcomes for one link: %s" % message
                outcomes[message["link"]] = message["op"]
        # Still serving the page.
        host.send({"op": "snapshot"})
        assert host.recv()["op"] == "snapshot"
        log = host.log.read_text(errors="replace")
        for link in range(1, links + 1):
            host.send({"op": "disconnect", "link": link})
    finally:
        status = host.close()
    assert status == 0, "the host ended with %s" % status
    dropped = sorted(link for link, op in outcomes.items() if op == "dropped")
    assert dropped, "the limit was never reached"
    assert len(dropped) < links, "no link got a core"
    assert ("Unable to create thread, error 11." in log
            or "Unable to fork child process, errno 11." in log), log[-2000:]
