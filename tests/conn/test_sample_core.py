"""The sample core (examples/core) started as the plug-in starts it, on a real socket pair."""
import json
import os
import socket
import struct
import subprocess
import sys

import pytest

CORE_DIR = os.environ["TARSEL_SAMPLE_CORE"]  # the build's copy
PLUMOCORE = os.path.join(CORE_DIR, "Python", "bin", "plumocore")
STARTUP = os.path.join(CORE_DIR, "Code", "tarsel", "startup.py")


def frame(json_bytes, class_bytes, version):
    body = json_bytes + b"\0" + class_bytes + b"\0" + struct.pack(">I", version)
    return struct.pack(">I", len(body)) + body


def read_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(sock):
    header = read_exactly(sock, 4)
    if header is None:
        return None
    body = read_exactly(sock, struct.unpack(">I", header)[0])
    json_end = body.index(b"\0")
    class_end = body.index(b"\0", json_end + 1)
    return (body[:json_end], body[json_end + 1:class_end],
            struct.unpack(">I", body[class_end + 1:class_end + 5])[0])


class Core:
    def __init__(self, plugin_dir, env):
        self.sock, theirs = socket.socketpair()
        with open(os.path.join(plugin_dir, "core-instance.json"), "w") as f:
            # As the plug-in writes it: key order, no commas, backslashes doubled.
            f.write('{\n    "included_components": "C:\\\\odd\\\\dir"\n'
                    '    "ui_connection": "%d"\n}\n' % theirs.fileno())
        self.log = open(os.path.join(plugin_dir, "python-debug.log"), "w")
        self.process = subprocess.Popen(
            [PLUMOCORE, "-E", "-OO", "-B", STARTUP, plugin_dir, "one", "two words",
             "http://127.0.0.1:8080", "d", "n"],
            pass_fds=[theirs.fileno()], stdout=self.log, stderr=self.log, env=env)
        theirs.close()

    def ask(self, json_bytes, class_bytes, version=1):
        self.sock.sendall(frame(json_bytes, class_bytes, version))
        return read_frame(self.sock)

    def end(self):
        self.sock.close()
        status = self.process.wait(timeout=30)
        self.log.close()
        return status


@pytest.fixture
def start(tmp_path):
    cores = []

    def starter(skimhdr_dir=os.environ.get("TARSEL_SKIMHDR_DIR", "")):
        env = {"PATH": "/usr/bin:/bin", "TARSEL_SKIMHDR_DIR": skimhdr_dir}
        core = Core(str(tmp_path), env)
        cores.append(core)
        return core

    yield starter
    for core in cores:
        if core.process.poll() is None:
            core.sock.close()
            core.process.wait(timeout=30)


def test_echo_returns_the_same_frame_and_the_core_ends_at_end_of_file(start):
    core = start()
    for version in (0, 1, 0xFFFFFFFF):
        assert core.ask(b'{"a": "\xc3\xa9"}', b"echo", version) == (b'{"a": "\xc3\xa9"}', b"echo", version)
    assert core.end() == 0


def test_stat_reports_the_argument_vector_and_the_instance_file(start, tmp_path):
    core = start()
    reply = json.loads(core.ask(b"{}", b"stat", 2)[0])
    assert reply["argv"] == [STARTUP, str(tmp_path), "one", "two words",
                             "http://127.0.0.1:8080", "d", "n"]
    assert reply["orig_argv"][1:4] == ["-E", "-OO", "-B"]
    assert reply["flags"] == {"ignore_environment": 1, "optimize": 2, "dont_write_bytecode": 1}
    assert reply["included_components"] == "C:\\odd\\dir"
    assert core.end() == 0


@pytest.mark.skipif(not os.environ.get("TARSEL_SKIMHDR_DIR"), reason="skimhdr not built")
def test_headers_are_parsed_by_skimhdr(start):
    core = start()
    block = "From: a@example.org\r\nTo: b@example.org\r\nSubject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\n\r\n"
    json_bytes, class_bytes, version = core.ask(json.dumps({"headers": block}).encode(), b"headers", 3)
    assert (class_bytes, version) == (b"headers", 3)
    reply = json.loads(json_bytes)
    assert reply["headers"] == {"From": ["a@example.org"], "To": ["b@example.org"],
                                "Subject": ["=?utf-8?q?Gr=C3=BC=C3=9Fe?="]}
    assert reply["decoded"]["Subject"] == ["Gr\u00fc\u00dfe"]
    assert core.end() == 0


def test_headers_without_skimhdr_get_an_error_reply_and_the_core_goes_on(start, tmp_path):
    core = start(skimhdr_dir=str(tmp_path / "nothing-here"))
    reply = json.loads(core.ask(json.dumps({"headers": "A: b\r\n\r\n"}).encode(), b"headers")[0])
    assert "skimhdr is not available" in reply["error"]
    assert core.ask(b"[]", b"echo") == (b"[]", b"echo", 1)
    assert core.end() == 0


def test_bad_requests_get_error_replies(start):
    core = start()
    assert json.loads(core.ask(b"{}", b"nonsense")[0])["error"] == "unknown class"
    assert "error" in json.loads(core.ask(b"not json", b"headers")[0])
    assert core.end() == 0


def test_a_malformed_frame_ends_the_core(start):
    core = start()
    core.sock.sendall(struct.pack(">I", 3) + b"abc")
    assert core.process.wait(timeout=30) == 2
    core.end()
