"""Two plumo-host processes on one plug-in directory, as two browsers of one user: one starts
cores while the other installs newer ones. No start is lost to an install, and a core keeps the
directory it was started from (the files it imports lazily) for as long as it runs; the
directory goes with a later install once no core uses it."""

import fcntl
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

from qtdriver import HttpServer
from test_host_protocol import BUILD, Host

ROOT = Path(__file__).resolve().parents[2]
TOOL = ROOT / "tools" / "corepkg" / "corepkg.py"
ANSWER_WAIT = 15  # a guard against a hang, not a measurement

# A small core: answers "echo" with the same text, "lazy" with the version of a module of its
# own directory that it imports only then (as the sample core imports skimhdr), "pid" with its
# process id.
TEST_CORE = r'''
import os, socket, struct, sys
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
config = {}
with open(os.path.join(sys.argv[1], "core-instance.json")) as f:
    for line in f:
        line = line.strip()
        if line.startswith('"') and '": "' in line:
            key, value = line[1:-1].split('": "', 1)
            config[key] = value
sock = socket.socket(fileno=int(config["ui_connection"]))

def read_exactly(n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data

while True:
    header = read_exactly(4)
    if header is None:
        break
    body = read_exactly(struct.unpack(">I", header)[0])
    text, name, rest = body.split(b"\0", 2)
    if name == b"lazy":
        try:
            import lazy
            text = lazy.VERSION.encode()
        except Exception as e:
            text = ("error: %r" % e).encode()
    elif name == b"pid":
        text = str(os.getpid()).encode()
    out = text + b"\0" + name + b"\0" + rest
    sock.sendall(struct.pack(">I", len(out)) + out)
'''


def secret_key():
    key = BUILD / "corepkg-dev-key" / "corepkg.key"
    if not key.exists():
        pytest.skip("built with a product key: no development key to sign with")
    return key


def publish(site_dir, version):
    """A signed package of the test core at version, served from site_dir."""
    with tempfile.TemporaryDirectory(prefix="tarsel-core-") as core:
        core = Path(core)
        (core / "Python" / "bin").mkdir(parents=True)
        (core / "Code" / "tarsel").mkdir(parents=True)
        (core / "Python" / "bin" / "plumocore").write_text('#!/bin/sh\nexec /usr/bin/python3 "$@"\n')
        os.chmod(core / "Python" / "bin" / "plumocore", 0o755)
        (core / "Code" / "tarsel" / "startup.py").write_text(TEST_CORE)
        (core / "Code" / "tarsel" / "lazy.py").write_text("VERSION = %r\n" % version)
        (core / "version.txt").write_text(version + "\n")
        site_dir.mkdir(parents=True)
        subprocess.run([sys.executable, str(TOOL), "build", str(core), str(site_dir), "--no-compile",
                        "--secret-key", str(secret_key())], check=True,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


@pytest.fixture
def site(tmp_path):
    server = HttpServer(root=tmp_path / "www")
    (tmp_path / "www").mkdir()
    yield server
    server.close()


@pytest.fixture
def hosts(tmp_path):
    """Two hosts, a starter and an installer, on one data home, with no core installed yet."""
    home = tmp_path / "home"
    starter = Host(core=False, home=home)
    installer = Host(core=False, home=home)
    starter.recv()  # the snapshots
    installer.recv()
    yield starter, installer
    starter.close()
    installer.close()


def install(host, site, name, request_id):
    """Installs the package of site/<name>; True when it installed."""
    host.send({"op": "install", "id": request_id, "url": site.url("/%s/index.html#/inbox" % name)})
    while True:
        message = host.recv()
        if message.get("op") == "installed" and message.get("id") == request_id:
            return message["ok"]


def answer(host, link, class_name, text="{}"):
    """The core's reply on link, or None when the link dropped or nothing came."""
    host.send({"op": "send", "link": link, "json": text, "className": class_name, "version": 1})
    deadline = time.monotonic() + ANSWER_WAIT
    while time.monotonic() < deadline:
        try:
            message = host.recv(wait=max(0.1, deadline - time.monotonic()))
        except AssertionError:  # nothing within the wait
            return None
        if message.get("link") != link:
            continue
        if message["op"] == "dropped":
            return None
        if message["op"] == "message":
            return message["json"]
    return None


def start(host, link):
    host.send({"op": "startup", "link": link, "text1": "", "text2": "", "flag1": False,
               "flag2": False, "url": "http://127.0.0.1:1/app/index.html"})


def disconnect(host, link):
    host.send({"op": "disconnect", "link": link})


def wait_unlocked(directory):
    """Until no core holds directory's lock (its core has ended)."""
    fd = os.open(str(directory), os.O_RDONLY | os.O_DIRECTORY)
    try:
        deadline = time.monotonic() + ANSWER_WAIT
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                fcntl.flock(fd, fcntl.LOCK_UN)
                return
            except BlockingIOError:
                assert time.monotonic() < deadline, "a core still holds %s" % directory
                time.sleep(0.01)
    finally:
        os.close(fd)


def test_every_start_answers_while_another_process_installs_back_to_back(hosts, site):
    starter, installer = hosts
    versions = ["1.0.%d" % i for i in range(1, 41)]
    for version in versions:
        publish(site.root / version, version)
    assert install(installer, site, versions[0], 0)

    stop = threading.Event()
    installed = []

    def install_loop():
        for i, version in enumerate(versions[1:], 1):
            if stop.is_set():
                return
            installed.append(install(installer, site, version, i))

    thread = threading.Thread(target=install_loop)
    thread.start()
    answered = 0
    try:
        for link in range(100):
            start(starter, link)
            if answer(starter, link, "echo", '{"n": %d}' % link) == '{"n": %d}' % link:
                answered += 1
            disconnect(starter, link)
    finally:
        stop.set()
        thread.join()
    assert answered == 100
    assert len(installed) > 1 and all(installed)


def test_a_running_core_keeps_importing_from_its_directory_after_an_update(hosts, site):
    starter, installer = hosts
    for version in ("2.0.1", "2.0.2"):
        publish(site.root / version, version)
    plugin_dir = starter.plugin_dir
    old = plugin_dir / "Core-2.0.1"
    assert install(installer, site, "2.0.1", 1)
    start(starter, 1)
    assert answer(starter, 1, "echo") == "{}"

    assert install(installer, site, "2.0.2", 2)
    assert (plugin_dir / "core.ini").read_text() == "[install]\nlocation=%s\n" % (plugin_dir / "Core-2.0.2")
    assert old.is_dir()
    assert "Old core directory is in use, left for a later install: %s" % old in \
        (plugin_dir / "install-core.log").read_text()
    assert answer(starter, 1, "lazy") == "2.0.1"

    # Once its core has ended, the next install removes the old directory.
    disconnect(starter, 1)
    wait_unlocked(old)
    assert install(installer, site, "2.0.2", 3)
    assert not old.exists()
    assert (plugin_dir / "Core-2.0.2").is_dir()


def test_an_install_tells_its_progress_before_its_outcome(hosts, site):
    _, installer = hosts
    publish(site.root / "3.0", "3.0")
    installer.send({"op": "install", "id": 9, "url": site.url("/3.0/index.html")})
    package_size = (site.root / "3.0" / "corepkg-osx.zip").stat().st_size
    phases = []
    last = {}  # phase: its last (done, total)
    while True:
        message = installer.recv()
        if message.get("op") == "progress":
            assert message["id"] == 9
            assert isinstance(message["done"], int) and isinstance(message["total"], int)
            if not phases or phases[-1] != message["phase"]:
                phases.append(message["phase"])
                # A phase starts with nothing done of a total not known yet.
                assert (message["done"], message["total"]) == (0, -1)
            last[message["phase"]] = (message["done"], message["total"])
        elif message.get("op") == "installed":
            assert message["ok"] is True
            break
    assert phases == ["download", "verify", "unpack", "switch"]
    # The download ends at the length the server announced, the unpack at its entries' sizes.
    assert last["download"] == (package_size, package_size)
    assert last["unpack"][0] == last["unpack"][1] > 0
    assert last["verify"] == last["switch"] == (0, -1)
