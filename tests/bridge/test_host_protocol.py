"""plumo-host driven directly, as a browser drives it: a real host process on pipes, the sample
core behind it. Covers the framing and chunking, the link requests, bytes that are not UTF-8,
and the end of input."""

import base64
import fcntl
import json
import os
import select
import signal
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from portal import Portal

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("TARSEL_BUILD_DIR", ROOT / "build" / "release"))
HOST = BUILD / "host" / "plumo-host"
CORE = ROOT / "examples" / "core"
MIB = 1024 * 1024
WAIT = 30  # a guard against a hang, not a measurement
PAGE_URL = "http://127.0.0.1:8000/app/page.html"


def frame(message_bytes):
    """One core frame: L | json | 0 | class | 0 | version, big-endian."""
    json_bytes, class_bytes, version = message_bytes
    body = json_bytes + b"\0" + class_bytes + b"\0" + struct.pack(">I", version)
    return struct.pack(">I", len(body)) + body


class Host:
    def __init__(self, core=True, env=None, unset=(), home=None):
        """home: a data home shared with other hosts (as two browsers share one); else one of
        its own."""
        self.dir = None if home else tempfile.TemporaryDirectory(prefix="tarsel-host-")
        home = str(home) if home else self.dir.name
        self.plugin_dir = Path(home) / "Tarsel" / "Plugin"
        self.plugin_dir.mkdir(parents=True, exist_ok=True)
        if core:
            (self.plugin_dir / "core.ini").write_text("[install]\nlocation=%s\n" % CORE)
        full_env = dict(os.environ, XDG_DATA_HOME=home, HOME=home)
        full_env.update(env or {})
        for name in unset:
            full_env.pop(name, None)
        self.proc = subprocess.Popen([str(HOST), "chrome-extension://test/"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=full_env)
        self.sizes = []
        # As the extension's background does when it connects.
        self.send({"op": "snapshot"})

    def send_raw(self, body):
        self.proc.stdin.write(struct.pack("=I", len(body)) + body)
        self.proc.stdin.flush()

    def send(self, message, url=PAGE_URL):
        """A request as the background sends it: with the page's address."""
        if url is not None and "chunk" not in message and "url" not in message:
            message = dict(message, url=url)
        self.send_raw(json.dumps(message).encode())

    def _read(self, n, wait=WAIT):
        data = b""
        while len(data) < n:
            ready, _, _ = select.select([self.proc.stdout], [], [], wait)
            assert ready, "host sent nothing for %d s" % wait
            chunk = os.read(self.proc.stdout.fileno(), n - len(data))
            assert chunk, "host closed its output"
            data += chunk
        return data

    def recv_native(self, wait=WAIT):
        (length,) = struct.unpack("=I", self._read(4, wait))
        self.sizes.append(length)
        return json.loads(self._read(length))

    def recv(self, wait=WAIT):
        """The next message, chunks joined."""
        message = self.recv_native(wait)
        if "chunk" not in message:
            return message
        text = ""
        while True:
            text += message["chunk"]
            if message["last"]:
                return json.loads(text)
            message = self.recv_native()

    def recv_op(self, op):
        while True:
            message = self.recv()
            if message.get("op") == op:
                return message

    def startup(self, link=1, url="http://127.0.0.1:8000/app/page.html"):
        self.send({"op": "startup", "link": link, "text1": "t1", "text2": "t2", "flag1": True,
                   "flag2": False, "url": url})

    def close_input_only(self):
        """Ends the host as the browser does and keeps its directory."""
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=WAIT)
        self.proc.stdout.close()

    def close(self):
        self.close_input_only()
        if self.dir:
            self.dir.cleanup()


@pytest.fixture
def host():
    h = Host()
    yield h
    h.close()


def stat(host, link=1):
    host.send({"op": "send", "link": link, "json": "{}", "className": "stat", "version": 2})
    return json.loads(host.recv_op("message")["json"])


def test_snapshot_comes_first_and_names_the_versions(host):
    snapshot = host.recv()
    assert snapshot["op"] == "snapshot"
    assert snapshot["pluginVersion"] == (BUILD / "generated" / "tarsel_version.h").read_text().split('"')[1]
    assert snapshot["coreVersion"] == (CORE / "version.txt").read_text().split()[0]
    assert snapshot["coreInstalled"] is True and snapshot["coreStartable"] is True
    assert snapshot["writableDirectory"] == str(host.plugin_dir)
    assert snapshot["memory"] > 0


def test_snapshot_without_a_core():
    h = Host(core=False)
    try:
        snapshot = h.recv()
        assert snapshot["coreStartable"] is False and snapshot["coreInstalled"] is False
        assert snapshot["coreVersion"] == ""
    finally:
        h.close()


def test_core_gets_the_plugin_argument_vector_and_dev_null_input(host):
    host.recv()
    host.startup()
    info = stat(host)
    script = str(CORE / "Code" / "tarsel" / "startup.py")
    assert info["orig_argv"][1:] == ["-E", "-OO", "-B", script, str(host.plugin_dir), "t1", "t2",
                                     "http://127.0.0.1:8000/app", "d", "n"]
    assert os.readlink("/proc/%d/fd/0" % info["pid"]) == "/dev/null"
    config = (host.plugin_dir / "core-instance.json").read_text()
    assert '"ui_connection": "%s"' % info["ui_connection"] in config


@pytest.mark.parametrize("url", ["http://127.0.0.1:8000/app/page.html#/inbox",
                                 "http://127.0.0.1:8000/app/page.html?next=/inbox",
                                 "http://127.0.0.1:8000/app/?u=//evil.example"])
def test_hash_and_query_pages_give_the_core_the_page_directory(host, url):
    host.recv()
    host.startup(url=url)
    assert stat(host)["orig_argv"][8] == "http://127.0.0.1:8000/app"


def test_the_core_holds_its_directory_locked_on_descriptor_4(host):
    host.recv()
    host.startup()
    info = stat(host)
    assert os.readlink("/proc/%d/fd/4" % info["pid"]) == str(CORE)
    fd = os.open(str(CORE), os.O_RDONLY | os.O_DIRECTORY)
    try:
        with pytest.raises(BlockingIOError):
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)  # other starts share it
    finally:
        os.close(fd)


def test_messages_keep_order_class_and_version(host):
    host.recv()
    host.startup()
    for i in range(20):
        host.send({"op": "send", "link": 1, "json": json.dumps({"i": i}), "className": "echo",
                   "version": i})
    for i in range(20):
        m = host.recv_op("message")
        assert (json.loads(m["json"]), m["className"], m["version"], m["link"]) == ({"i": i}, "echo", i, 1)


@pytest.mark.parametrize("size", [MIB - 100, MIB + 1, 3 * MIB + 7])
def test_long_messages_are_chunked_under_one_mib_both_ways(host, size):
    host.recv()
    host.startup()
    # Quotes and backslashes double when a piece is escaped again; non-ASCII stays raw.
    unit = 'a"\\\u00e9\u20ac\U0001F600'
    text = json.dumps({"s": (unit * (size // len(unit.encode()) + 1))})
    payload = json.dumps({"op": "send", "link": 1, "json": text, "className": "echo", "version": 1,
                          "url": PAGE_URL})
    pieces = [payload[i:i + 100000] for i in range(0, len(payload), 100000)]
    for n, piece in enumerate(pieces):
        host.send({"chunk": piece, "last": n == len(pieces) - 1})
    host.sizes.clear()
    m = host.recv_op("message")
    assert m["json"] == text
    assert max(host.sizes) <= MIB
    if len(text.encode()) > MIB:
        assert len(host.sizes) > 1


def test_bytes_that_are_not_utf8_arrive_unchanged(host):
    host.recv()
    host.startup()
    raw = b'{"x": "\xff\xc3("}'
    cls = b"cl\x80ss"
    hex_frame = frame((raw, cls, 7)).hex()
    host.send({"op": "send", "link": 1, "json": json.dumps({"hex": hex_frame}),
               "className": "raw", "version": 1})
    m = host.recv_op("message")
    assert "json" not in m and base64.b64decode(m["jsonBytes"]) == raw
    assert base64.b64decode(m["classNameBytes"]) == cls
    # And the other way: bytes sent as base64 reach the core as they are (the echo returns them).
    host.send({"op": "send", "link": 1, "jsonBytes": base64.b64encode(raw).decode(),
               "className": "echo", "version": 3})
    back = host.recv_op("message")
    assert base64.b64decode(back["jsonBytes"]) == raw


def test_a_core_that_exits_drops_the_link_after_its_messages(host):
    host.recv()
    host.startup()
    host.send({"op": "send", "link": 1, "json": json.dumps({"count": 3}), "className": "burst", "version": 1})
    host.send({"op": "send", "link": 1, "json": json.dumps({"status": 0}), "className": "exit", "version": 1})
    seen = [host.recv() for _ in range(4)]
    assert [m["op"] for m in seen] == ["message", "message", "message", "dropped"]
    assert seen[-1]["link"] == 1


def test_disconnect_ends_the_core_without_a_drop(host):
    host.recv()
    host.startup()
    pid = stat(host)["pid"]
    host.send({"op": "disconnect", "link": 1})
    _wait_gone(pid)
    host.send({"op": "snapshot"})
    assert host.recv()["op"] == "snapshot"  # no "dropped" came before it


@pytest.mark.parametrize("url", ["http://other.example/app/page.html", "https://127.0.0.1/x",
                                 "http://127.0.0.1.other.example/", "data:text/html,x"])
def test_requests_of_pages_outside_the_allowed_origins_are_refused(host, url):
    host.recv()
    host.startup(url=url)
    host.send({"op": "send", "link": 1, "json": "{}", "className": "stat", "version": 2})
    host.send({"op": "install", "id": 1, "url": url})
    host.send({"op": "snapshot"})
    assert host.recv()["op"] == "snapshot"  # nothing started, nothing answered before it
    assert not (host.plugin_dir / "core-instance.json").exists()
    assert "Refused a request of a page not allowed" in (host.plugin_dir / "plugin.log").read_text()


def test_a_page_not_allowed_gets_no_snapshot_and_a_request_without_address_is_refused():
    h = Host()
    try:
        h.recv()  # the allowed snapshot of the constructor
        h.send({"op": "snapshot"}, url="http://other.example/")
        h.send({"op": "startup", "link": 1, "text1": "", "text2": "", "flag1": False,
                "flag2": False}, url=None)
        h.send({"op": "snapshot"})
        assert h.recv()["op"] == "snapshot"
        h.proc.stdin.close()
        assert h.proc.wait(timeout=WAIT) == 0
        rest = h.proc.stdout.read()
        assert rest == b"", "nothing else was answered"
        log = (h.plugin_dir / "plugin.log").read_text()
        assert "Refused a request without the page's address." in log
        assert not (h.plugin_dir / "core-instance.json").exists()
    finally:
        h.close()


def test_two_links_are_two_cores(host):
    host.recv()
    # One after the other: every core start rewrites the one core-instance.json.
    host.startup(link=1)
    first = stat(host, 1)["pid"]
    host.startup(link=2)
    assert stat(host, 2)["pid"] != first


def _wait_gone(pid):
    # pidfd poll: wakes when the process ends, no sleeping loop.
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    try:
        ready, _, _ = select.select([fd], [], [], WAIT)
        assert ready, "process %d still runs" % pid
    finally:
        os.close(fd)
    return True


def test_end_of_input_ends_every_core_and_the_host(host):
    host.recv()
    host.startup(link=1)
    pids = [stat(host, 1)["pid"]]
    host.startup(link=2)
    pids.append(stat(host, 2)["pid"])
    host.proc.stdin.close()
    assert host.proc.wait(timeout=WAIT) == 0
    for pid in pids:
        _wait_gone(pid)


@pytest.mark.parametrize("body", [
    struct.pack("=I", 64 * MIB),          # a length above the limit
])
def test_a_stream_that_cannot_be_trusted_ends_the_host(host, body):
    host.recv()
    host.proc.stdin.write(body)
    host.proc.stdin.flush()
    assert host.proc.wait(timeout=WAIT) == 0


@pytest.mark.parametrize("message", [
    b"not json",
    b'{"chunk": 5, "last": true}',
    b'{"chunk": "{\\"op\\":", "last": true}',
])
def test_malformed_messages_end_the_host(host, message):
    host.recv()
    host.send_raw(message)
    assert host.proc.wait(timeout=WAIT) == 0


@pytest.mark.parametrize("body", [
    b"[1, 2]",
    b'"a string"',
    b"7",
    b"null",
    b'{"op": "snapshot", "deep": [[[[1]]]]}',
    b'{"chunk": "[1, {\\"op\\": \\"snapshot\\"}]", "last": true}',
])
def test_values_that_are_not_flat_objects_are_refused_and_the_host_goes_on(host, body):
    """What a page posts reaches the host as it is: an array or a string is a bad request, not
    a reason to end the page's other links."""
    host.recv()
    host.startup()
    pid = stat(host)["pid"]
    host.send_raw(body)
    assert stat(host)["pid"] == pid
    assert host.proc.poll() is None
    assert "Malformed request from the browser; ignored." in (host.plugin_dir / "plugin.log").read_text()


def test_end_of_input_ends_the_host_and_its_cores_while_its_output_is_not_read(host):
    """A browser that stops reading: the host's answers fill the pipe. Its input ending must
    still end it, and its cores with it."""
    host.recv()
    host.startup()
    pid = stat(host)["pid"]
    # Far more than a pipe holds, and nothing of it is read.
    host.send({"op": "send", "link": 1, "json": json.dumps({"count": 200000}), "className": "burst",
               "version": 1})
    # The flood has begun; from here on nothing is read.
    assert host.recv_op("message")["className"] == "burst"
    host.proc.stdin.close()
    try:
        assert host.proc.wait(timeout=WAIT) == 0
    finally:
        if host.proc.poll() is None:
            host.proc.kill()
            host.proc.wait()
    assert _wait_gone(pid)


def test_a_link_is_read_no_further_while_the_page_is_a_window_behind(host):
    """The plug-in's delivery window across the browser: the host hands a link's messages on
    until 1024 of them are not taken by the page, and reads the core again once the page
    says it has taken them."""
    host.recv()
    host.startup()
    stat(host)
    host.send({"op": "taken", "link": 1, "count": 1})
    host.send({"op": "send", "link": 1, "json": json.dumps({"count": 3000}), "className": "burst",
               "version": 1})
    for window in range(2):
        got = [host.recv_op("message")["version"] for _ in range(1024)]
        assert got == list(range(1 + 1024 * window, 1025 + 1024 * window))
        # Nothing more comes before an answer asked for now: the core is not being read.
        host.send({"op": "snapshot"})
        assert host.recv()["op"] == "snapshot"
        host.send({"op": "taken", "link": 1, "count": 1024})
    rest = [host.recv_op("message")["version"] for _ in range(3000 - 2048)]
    assert rest == list(range(2049, 3001))


def peak_kib(pid):
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


def send_in_chunks(host, text, piece=128 * 1024):
    """As the background sends a long request: its JSON text in chunk messages."""
    for start in range(0, len(text), piece):
        host.send({"chunk": text[start:start + piece], "last": start + piece >= len(text)})


REQUEST_MIB = 24


@pytest.mark.parametrize("shape", ["message", "deep junk", "long class name", "many fields"])
def test_the_host_holds_at_most_three_times_a_request(host, shape):
    """One request may make the host hold about its own size, not a tree many times larger:
    the message text is the only long field, anything nested is refused as it is read."""
    host.recv()
    host.startup()
    pid = stat(host)["pid"]
    # The core stops reading: a message it is sent stays with the host.
    host.send({"op": "send", "link": 1, "json": "{}", "className": "stall", "version": 1})
    before = peak_kib(host.proc.pid)
    size = REQUEST_MIB * MIB
    request = {"op": "send", "link": 1, "json": "{}", "className": "echo", "version": 1,
               "url": PAGE_URL}
    if shape == "message":
        request["json"] = "x" * size
    elif shape == "deep junk":
        request["junk"] = [[0]] * (size // 6)
    elif shape == "long class name":
        request["className"] = "c" * size
    else:
        request.update({"f%d" % i: 0 for i in range(size // 16)})
    text = json.dumps(request, separators=(",", ":"))
    send_in_chunks(host, text)
    host.send({"op": "snapshot"})
    assert host.recv_op("snapshot")
    grown = peak_kib(host.proc.pid) - before
    print("\n%s: %d MiB request, host peak grew %.2f times its size" %
          (shape, REQUEST_MIB, grown * 1024.0 / len(text)))
    # The parser holds a long string twice while it reads it, beside the text itself: about
    # three times, never the tree of many times that a nested value would make.
    assert grown * 1024 <= 3.5 * len(text)
    if shape != "message":
        assert "Malformed request from the browser; ignored." in \
            (host.plugin_dir / "plugin.log").read_text()
    host.proc.stdin.close()
    assert host.proc.wait(timeout=WAIT) == 0
    assert _wait_gone(pid)


@pytest.mark.parametrize("message", [
    {"op": "send", "link": 1, "json": 5, "className": "echo", "version": 1},
    {"op": "send", "link": -1, "json": "{}", "className": "echo", "version": 1},
    {"op": "send", "link": 1, "json": "{}", "className": "echo", "version": -1},
    {"op": "send", "link": 1, "jsonBytes": "***", "className": "echo", "version": 1},
    {"op": "startup", "link": 1},
    {"op": "nonsense"},
    {"no": "op"},
])
def test_wrong_requests_are_ignored(host, message):
    host.recv()
    host.send(message)
    host.send({"op": "snapshot"})
    assert host.recv()["op"] == "snapshot"


FAKE_DIALOG = BUILD / "tests" / "desktop" / "fake_dialog"


def dialog_host(tmp_path, reply="", status=0):
    answers = tmp_path / "dialog"
    answers.mkdir(exist_ok=True)
    (answers / "reply").write_bytes(reply if isinstance(reply, bytes) else reply.encode())
    (answers / "status").write_text(str(status))
    return Host(env={"TARSEL_DIALOG_PROGRAM": str(FAKE_DIALOG), "TARSEL_OPEN_PROGRAM": str(FAKE_DIALOG),
                     "FAKE_DIALOG_DIR": str(answers)}), answers


def test_dialogs_answer_through_results(tmp_path):
    h, answers = dialog_host(tmp_path, b"/a/one//\xff/two\n")
    try:
        h.recv()
        h.send({"op": "openDialog", "id": 4, "title": "Pick"})
        m = h.recv_op("result")
        assert m["id"] == 4
        assert m["value"][0] == "/a/one"
        assert base64.b64decode(m["value"][1]["pathBytes"]) == b"\xff/two"
        args = (answers / "call-1").read_bytes().split(b"\0")[1:-1]
        assert args == [b"--file-selection", b"--multiple", b"--separator=//", b"--title=Pick"]
        (answers / "status").write_text("1")
        h.send({"op": "saveDialog", "id": 5, "saveAll": True, "title": "", "fileName": "x"})
        assert h.recv_op("result") == {"op": "result", "id": 5, "value": None}
        args = (answers / "call-2").read_bytes().split(b"\0")[1:-1]
        assert args == [b"--file-selection", b"--directory", b"--title=Save All"]
    finally:
        h.close()


def test_open_is_checked_against_the_plugin_directory(tmp_path):
    h, answers = dialog_host(tmp_path)
    try:
        h.recv()
        (h.plugin_dir / "doc.txt").write_text("x")
        h.send({"op": "open", "id": 1, "path": str(h.plugin_dir / "doc.txt")})
        assert h.recv_op("result") == {"op": "result", "id": 1, "value": True}
        h.send({"op": "open", "id": 2, "path": str(h.plugin_dir / ".." / ".." / "x")})
        assert h.recv_op("result")["error"] == \
            "File path given to Desktop.open is not under the plugin directory."
        assert not (answers / "call-2").exists()
    finally:
        h.close()


def test_snapshot_and_open_without_the_page_address_get_no_answer_and_open_nothing(tmp_path):
    h, answers = dialog_host(tmp_path)
    try:
        h.recv()
        (h.plugin_dir / "refused.txt").write_text("x")
        (h.plugin_dir / "allowed.txt").write_text("x")
        h.send({"op": "open", "id": 1, "path": str(h.plugin_dir / "refused.txt")}, url=None)
        h.send({"op": "snapshot"}, url=None)
        h.send({"op": "open", "id": 2, "path": str(h.plugin_dir / "allowed.txt")})
        assert h.recv() == {"op": "result", "id": 2, "value": True}, "nothing answered before it"
        h.proc.stdin.close()
        assert h.proc.wait(timeout=WAIT) == 0
        assert h.proc.stdout.read() == b"", "nothing else was answered"
        args = (answers / "call-1").read_bytes().split(b"\0")[1:-1]
        assert args == [str(h.plugin_dir / "allowed.txt").encode()]
        assert not (answers / "call-2").exists(), "the refused open opened nothing"
        assert (h.plugin_dir / "plugin.log").read_text().count(
            "Refused a request without the page's address.") == 2
    finally:
        h.close()


def test_end_of_input_ends_a_dialog_left_open(tmp_path):
    fifo = tmp_path / "pid"
    os.mkfifo(fifo)
    script = tmp_path / "stuck-dialog"
    script.write_text("#!/bin/sh\necho $$ > '%s'\nexec sleep 1000\n" % fifo)
    script.chmod(0o755)
    h = Host(env={"TARSEL_DIALOG_PROGRAM": str(script)})
    try:
        h.recv()
        h.send({"op": "openDialog", "id": 1, "title": ""})
        with open(fifo) as f:
            pid = int(f.read())
        h.proc.stdin.close()
        assert h.proc.wait(timeout=WAIT) == 0
        _wait_gone(pid)
    finally:
        h.close()


def test_an_install_in_another_process_refuses_this_one(host):
    import fcntl
    host.recv()
    # Another browser's install holds the plug-in directory's install lock.
    with open(host.plugin_dir / "install-core.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        host.send({"op": "install", "id": 7, "url": "http://127.0.0.1:1/site/index.html"})
        assert host.recv_op("installed") == {"op": "installed", "id": 7, "ok": False, "refused": True}


class StuckPrograms:
    """A dialog or opener program that stays until it is signalled. Each one announces its pid
    on a fifo and notes how many of them were running when it started (each leaves a mark
    that stop() takes away)."""

    def __init__(self, tmp_path):
        self.dir = tmp_path / "stuck"
        self.dir.mkdir()
        fifo = self.dir / "pids"
        os.mkfifo(fifo)
        self.program = self.dir / "program"
        self.program.write_text(
            "#!/bin/sh\n"
            "d='%s'\n"
            "touch \"$d/running.$$\"\n"
            "ls \"$d\" | grep -c '^running\\.' >> \"$d/seen\"\n"
            "echo $$ > \"$d/pids\"\n"
            "exec sleep 1000\n" % self.dir)
        self.program.chmod(0o755)
        self.reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.keep = os.open(fifo, os.O_WRONLY)  # no end-of-file between two programs
        self.buffer = b""

    def next_pid(self):
        while b"\n" not in self.buffer:
            ready, _, _ = select.select([self.reader], [], [], WAIT)
            assert ready, "no program started within %d s" % WAIT
            self.buffer += os.read(self.reader, 4096)
        line, self.buffer = self.buffer.split(b"\n", 1)
        return int(line)

    def stop(self, pid):
        """Ends one program (as a user closing it) and waits until it has gone."""
        os.kill(pid, signal.SIGTERM)
        assert _wait_gone(pid)
        (self.dir / ("running.%d" % pid)).unlink()

    def most_at_once(self):
        return max(int(n) for n in (self.dir / "seen").read_text().split())

    def close(self):
        os.close(self.reader)
        os.close(self.keep)


@pytest.fixture
def stuck(tmp_path):
    programs = StuckPrograms(tmp_path)
    yield programs
    programs.close()


def test_one_dialog_at_a_time_in_the_order_asked(stuck):
    """As the plug-in's panels are modal: a page asking for many dialogs gets them one after
    another, each answered before the next is shown."""
    h = Host(env={"TARSEL_DIALOG_PROGRAM": str(stuck.program)})
    try:
        h.recv()
        for i in range(1, 6):
            h.send({"op": "openDialog" if i % 2 else "saveDialog", "id": i, "title": "t%d" % i,
                    "saveAll": False, "fileName": ""})
        for i in range(1, 6):
            stuck.stop(stuck.next_pid())
            assert h.recv_op("result") == {"op": "result", "id": i, "value": None}
        assert stuck.most_at_once() == 1
    finally:
        h.close()


def test_waiting_dialogs_and_openers_are_bounded_and_end_with_the_host(stuck):
    h = Host(env={"TARSEL_DIALOG_PROGRAM": str(stuck.program),
                  "TARSEL_OPEN_PROGRAM": str(stuck.program)})
    try:
        h.recv()
        (h.plugin_dir / "doc.txt").write_text("x")
        doc = str(h.plugin_dir / "doc.txt")
        for i in range(1, 41):
            h.send({"op": "openDialog", "id": i, "title": ""})
            h.send({"op": "open", "id": 100 + i, "path": doc})
        # One dialog shows and 32 wait; four documents open and 32 wait: the rest are
        # answered at once.
        refused = [h.recv_op("result") for _ in range(7 + 4)]
        assert sorted(m["id"] for m in refused) == list(range(34, 41)) + list(range(137, 141))
        for m in refused:
            if m["id"] < 100:
                assert m["value"] is None
            else:
                assert m["error"] == "Failed to launch document: " + doc
        pids = [stuck.next_pid() for _ in range(1 + 4)]
        h.proc.stdin.close()
        assert h.proc.wait(timeout=WAIT) == 0
        for pid in pids:
            assert _wait_gone(pid)
        assert stuck.most_at_once() <= 1 + 4
    finally:
        h.close()


def test_a_killed_host_takes_its_dialog_with_it(stuck):
    """The browser kills a host that does not end in time; its dialog must not stay."""
    h = Host(env={"TARSEL_DIALOG_PROGRAM": str(stuck.program)})
    try:
        h.recv()
        h.send({"op": "openDialog", "id": 1, "title": ""})
        pid = stuck.next_pid()
        h.proc.kill()
        h.proc.wait()
        assert _wait_gone(pid)
    finally:
        h.close()


# ---- what a user or packager asks the host ------------------------------------------------

def built_version():
    return (BUILD / "generated" / "tarsel_version.h").read_text().split('"')[1]


def cache_value(name):
    for line in (BUILD / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    return ""


def test_version_names_the_version_the_build_kind_and_the_origins(tmp_path):
    out = subprocess.run([str(HOST), "--version"], capture_output=True, text=True, timeout=WAIT,
                         env=dict(os.environ, XDG_DATA_HOME=str(tmp_path)))
    assert out.returncode == 0, out.stderr
    line = out.stdout
    assert line.startswith("plumo-host %s, " % built_version()), line
    assert line.endswith("\n") and line.count("\n") == 1
    if cache_value("TARSEL_ALLOWED_ORIGINS") == "":
        assert "development build (development origins" in line
        assert line.endswith("allowed origins: http://127.0.0.1:*, http://localhost:*, file://\n")
    # Asking for the version is not a run: it writes no log.
    assert not (tmp_path / "Tarsel" / "Plugin" / "plugin.log").exists()


def test_help_says_what_the_host_is_and_where_it_logs():
    out = subprocess.run([str(HOST), "--help"], capture_output=True, text=True, timeout=WAIT)
    assert out.returncode == 0
    assert out.stdout.startswith("Usage: plumo-host [--version | --help]\n")
    for text in ["org.tarsel.plumo", "native-messaging-hosts", "plugin.log", "--version"]:
        assert text in out.stdout


def test_a_run_logs_what_version_says_first():
    version = subprocess.run([str(HOST), "--version"], capture_output=True, text=True,
                             timeout=WAIT).stdout.strip()
    h = Host()
    try:
        assert h.recv()["op"] == "snapshot"
    finally:
        h.close_input_only()
    lines = (h.plugin_dir / "plugin.log").read_text().splitlines()
    h.dir.cleanup()
    assert lines[0].endswith("): " + version), lines
    assert lines[1].endswith("): plumo-host starting."), lines


@pytest.mark.parametrize("args", [["chrome-extension://abcdefghijklmnopabcdefghijklmnop/"],
                                  ["/usr/lib/mozilla/native-messaging-hosts/org.tarsel.plumo.json",
                                   "plumo@tarsel.org"],
                                  ["--version", "plumo@tarsel.org"]])
def test_the_browsers_arguments_start_a_host_not_an_answer(args, tmp_path):
    # What each browser passes must never be read as one of the host's own options.
    proc = subprocess.run([str(HOST)] + args, input=b"", capture_output=True, timeout=WAIT,
                          env=dict(os.environ, XDG_DATA_HOME=str(tmp_path)))
    assert proc.returncode == 0
    assert proc.stdout == b""
    assert "plumo-host starting." in (tmp_path / "Tarsel" / "Plugin" / "plugin.log").read_text()


# ---- the file dialogs through the desktop portal ------------------------------------------

@pytest.fixture
def portal(tmp_path):
    p = Portal(tmp_path)
    yield p
    p.close()


def portal_host(portal, tmp_path):
    # No dialog program anywhere: an answer can only have come from the portal.
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    return Host(env={"DBUS_SESSION_BUS_ADDRESS": portal.address, "PATH": str(empty)},
                unset=["TARSEL_DIALOG_PROGRAM"])


def test_dialogs_go_through_the_portal_with_the_same_results(portal, tmp_path):
    h = portal_host(portal, tmp_path)
    try:
        h.recv()
        portal.answer(response=0, uris=["file:///a/one", "file:///a/t%C3%A9"])
        h.send({"op": "openDialog", "id": 4, "title": "Pick"})
        assert h.recv_op("result") == {"op": "result", "id": 4, "value": ["/a/one", "/a/té"]}
        assert portal.request(1)["title"] == "Pick"
        portal.answer(response=1)
        h.send({"op": "saveDialog", "id": 5, "saveAll": True, "title": "", "fileName": "x"})
        assert h.recv_op("result") == {"op": "result", "id": 5, "value": None}
        assert portal.request(2)["title"] == "Save All"
        assert portal.request(2)["options"]["directory"] is True
        portal.answer(response=0, uris=["file:///out/m.eml"])
        h.send({"op": "saveDialog", "id": 6, "saveAll": False, "title": "Save", "fileName": "m.eml"})
        assert h.recv_op("result") == {"op": "result", "id": 6, "value": "/out/m.eml"}
        assert portal.request(3)["method"] == "SaveFile"
        assert portal.request(3)["options"]["current_name"] == "m.eml"
    finally:
        h.close()


def test_end_of_input_leaves_the_portal_dialog(portal, tmp_path):
    h = portal_host(portal, tmp_path)
    try:
        h.recv()
        portal.answer(hold=True)
        h.send({"op": "openDialog", "id": 1, "title": ""})
        deadline = time.monotonic() + WAIT
        while not (portal.dir / "request-1.json").exists():
            assert time.monotonic() < deadline, "the portal was never asked"
            select.select([], [], [], 0.01)
        h.proc.stdin.close()
        assert h.proc.wait(timeout=WAIT) == 0
        # The host's connection is gone with it, which is what makes the portal close its dialog.
        while not (portal.dir / "left-1").exists():
            assert time.monotonic() < deadline, "the portal still sees the host"
            select.select([], [], [], 0.01)
    finally:
        h.close()
