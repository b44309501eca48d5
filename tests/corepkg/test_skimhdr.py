"""corepkg.py build --skimhdr bundles the skimhdr build that fits the core's interpreter, where the
page guide puts it (beside the startup script), and a core written from scratch as the guide
describes one, unpacked as the plug-in unpacks it and started as the plug-in starts it, parses
headers with it: on Python 3, on Python 2.7 and on 2.7's debug interpreter."""
import json
import os
import socket
import struct
import subprocess
import sys
import time
import zipfile

import pytest

TOOL = os.path.join(os.environ["TARSEL_SOURCE_DIR"], "tools", "corepkg", "corepkg.py")
BUILD = os.environ["TARSEL_BUILD_DIR"]
PYTHON27 = os.environ.get("TARSEL_PYTHON27", "")
PYTHON27_DBG = PYTHON27 + "-dbg" if PYTHON27 else ""

# The guide's core: core-instance.json names the socket, frames both ways, the end at
# end-of-file. Runs on Python 2.7 and 3 alike.
STARTUP = r'''
import json, os, socket, struct, sys

import skimhdr


def read_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def socket_number(plugin_dir):
    with open(os.path.join(plugin_dir, "core-instance.json")) as f:
        for line in f:
            line = line.strip()
            if line.startswith('"ui_connection": "'):
                return int(line.split('"')[3])


def answer(sock, text, name, version):
    request = json.loads(text.decode("utf-8"))
    fields = skimhdr.parse_header(request["headers"].encode("utf-8"))
    reply = json.dumps({
        "fields": dict((k.decode("ascii"), [v.decode("utf-8") for v in vs])
                       for k, vs in fields.items()),
        "module": skimhdr.__file__,
        "python": list(sys.version_info[:2]),
    }).encode("utf-8")
    body = reply + b"\0" + name + b"\0" + struct.pack(">I", version)
    sock.sendall(struct.pack(">I", len(body)) + body)


def main():
    sock = socket.fromfd(socket_number(sys.argv[1]), socket.AF_UNIX, socket.SOCK_STREAM)
    while True:
        header = read_exactly(sock, 4)
        if header is None:
            return
        body = read_exactly(sock, struct.unpack(">I", header)[0])
        text_end = body.index(b"\0")
        name_end = body.index(b"\0", text_end + 1)
        (version,) = struct.unpack(">I", body[name_end + 1:name_end + 5])
        answer(sock, body[:text_end], body[text_end + 1:name_end], version)


main()
'''


def tool(*args):
    return subprocess.run([sys.executable, TOOL] + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def interpreter_script(python):
    libs = os.path.join(os.path.dirname(os.path.dirname(python)), "lib", "x86_64-linux-gnu")
    if python.startswith("/usr/bin/"):
        return '#!/bin/sh\nexec %s "$@"\n' % python
    return '#!/bin/sh\nLD_LIBRARY_PATH=%s exec %s "$@"\n' % (libs, python)


def make_core(root, python):
    """A core directory made from scratch, as the guide's "Writing a core" lays one out."""
    write(str(root / "version.txt"), "3.1.4\n")
    write(str(root / "Python/bin/plumocore"), interpreter_script(python), 0o755)
    write(str(root / "Code/tarsel/startup.py"), STARTUP)
    return root


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    directory = tmp_path_factory.mktemp("keys")
    proc = tool("keygen", str(directory))
    assert proc.returncode == 0, proc.stdout
    return directory


def build(core, site, keys, *extra):
    return tool("build", str(core), str(site), "--secret-key", str(keys / "corepkg.key"),
                "--public-key", str(keys / "corepkg.pub"), *extra)


def unpack_as_the_plugin_does(package, destination):
    """Modes ANDed with 0700, times from the archive read as local time."""
    with zipfile.ZipFile(package) as zf:
        for info in zf.infolist():
            path = zf.extract(info, destination)
            if not info.is_dir():
                os.chmod(path, (info.external_attr >> 16) & 0o700)
            stamp = time.mktime(info.date_time + (0, 0, -1))
            os.utime(path, (stamp, stamp))


def start_as_the_plugin_does(core, plugin_dir):
    """The core's program with the plug-in's arguments and one end of a socket pair."""
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    write(str(plugin_dir / "core-instance.json"),
          '{\n    "included_components": "%s"\n    "ui_connection": "%d"\n}\n'
          % (plugin_dir, theirs.fileno()))
    argv = [str(core / "Python/bin/plumocore"), "-E", "-OO", "-B",
            str(core / "Code/tarsel/startup.py"), str(plugin_dir), "t1", "t2",
            "http://127.0.0.1:8000/", "d", "c"]
    proc = subprocess.Popen(argv, pass_fds=[theirs.fileno()], env={"PATH": "/usr/bin:/bin"},
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    theirs.close()
    return proc, ours


def exchange(sock, request):
    text = json.dumps(request).encode()
    body = text + b"\0headers\0" + struct.pack(">I", 7)
    sock.sendall(struct.pack(">I", len(body)) + body)
    sock.settimeout(60)
    data = b""
    while len(data) < 4 or len(data) < 4 + struct.unpack(">I", data[:4])[0]:
        chunk = sock.recv(65536)
        assert chunk, "the core closed its socket without a reply"
        data += chunk
    reply = data[4:]
    end = reply.index(b"\0")
    assert reply[end:] == b"\0headers\0" + struct.pack(">I", 7)
    return json.loads(reply[:end].decode())


CORES = [
    pytest.param("/usr/bin/python3", ["skimhdr/", "skimhdr/__init__.py",
                                      "skimhdr/_skimhdr.abi3.so", "skimhdr/_version.py"], [3, 11],
                 "skimhdr/__init__.py", id="python3"),
    pytest.param(PYTHON27, ["skimhdr.so"], [2, 7], "skimhdr.so", id="python2.7",
                 marks=pytest.mark.skipif(not os.path.exists(PYTHON27), reason="no Python 2.7")),
    pytest.param(PYTHON27_DBG, ["skimhdr_d.so"], [2, 7], "skimhdr_d.so", id="python2.7-dbg",
                 marks=pytest.mark.skipif(not os.path.exists(PYTHON27_DBG),
                                          reason="no Python 2.7 debug build")),
]


@pytest.mark.parametrize("python, bundled, version, loaded", CORES)
def test_core_from_scratch_parses_headers_with_the_bundled_build(
        python, bundled, version, loaded, keys, tmp_path):
    core = make_core(tmp_path / "core", python)
    proc = build(core, tmp_path / "site", keys, "--skimhdr", BUILD)
    assert proc.returncode == 0, proc.stdout
    package = str(tmp_path / "site" / "corepkg-osx.zip")
    with zipfile.ZipFile(package) as zf:
        names = zf.namelist()
    place = "Code/tarsel/"
    assert sorted(n[len(place):] for n in names
                  if n.startswith(place + "skimhdr") and "__pycache__" not in n) == bundled

    installed = tmp_path / "Core-3.1.4"
    unpack_as_the_plugin_does(package, str(installed))
    plugin_dir = tmp_path / "plugin"
    core_proc, sock = start_as_the_plugin_does(installed, plugin_dir)
    try:
        reply = exchange(sock, {"headers": "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\n"
                                           "To: Anna <anna@example.org>\r\n\r\n"})
    finally:
        sock.close()
        out = core_proc.communicate(timeout=60)[0]
    assert core_proc.returncode == 0, out
    assert reply["fields"] == {"Subject": ["=?utf-8?q?Gr=C3=BC=C3=9Fe?="],
                               "To": ["Anna <anna@example.org>"]}
    assert reply["python"] == version
    # The bundled build, not one found elsewhere on the machine.
    assert os.path.realpath(reply["module"]).startswith(
        os.path.realpath(str(installed / "Code/tarsel" / loaded))), reply["module"]


def test_python3_package_files_are_compiled_for_the_core(keys, tmp_path):
    core = make_core(tmp_path / "core", "/usr/bin/python3")
    assert build(core, tmp_path / "site", keys, "--skimhdr", BUILD).returncode == 0
    installed = tmp_path / "installed"
    unpack_as_the_plugin_does(str(tmp_path / "site" / "corepkg-osx.zip"), str(installed))
    proc = subprocess.run([str(installed / "Python/bin/plumocore"), "-E", "-OO", "-B", "-v", "-c",
                           "import skimhdr"], cwd=str(installed / "Code/tarsel"),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert proc.returncode == 0, proc.stderr
    lines = [line for line in proc.stderr.splitlines() if "skimhdr/__pycache__/__init__" in line]
    assert lines and "opt-2.pyc" in lines[0], proc.stderr[-3000:]


def test_bundled_build_replaces_the_one_the_core_directory_held(keys, tmp_path):
    core = make_core(tmp_path / "core", "/usr/bin/python3")
    write(str(core / "Code/tarsel/skimhdr.so"), "an old build")
    write(str(core / "Code/tarsel/skimhdr/__init__.py"), "raise ImportError('old')\n")
    write(str(core / "Code/tarsel/skimhdr_notes.txt"), "kept")
    assert build(core, tmp_path / "site", keys, "--skimhdr", BUILD).returncode == 0
    with zipfile.ZipFile(str(tmp_path / "site" / "corepkg-osx.zip")) as zf:
        names = zf.namelist()
        init = zf.read("Code/tarsel/skimhdr/__init__.py")
    assert "Code/tarsel/skimhdr.so" not in names
    assert "Code/tarsel/skimhdr_notes.txt" in names
    with open(os.path.join(BUILD, "python", "skimhdr", "__init__.py"), "rb") as f:
        assert init == f.read()


def test_core_interpreter_that_does_not_run_here_is_refused(keys, tmp_path):
    core = make_core(tmp_path / "core", "/usr/bin/python3")
    write(str(core / "Python/bin/plumocore"), "#!/nonexistent/python\n", 0o755)
    proc = build(core, tmp_path / "site", keys, "--skimhdr", BUILD, "--no-compile")
    assert proc.returncode == 1
    assert proc.stdout.startswith("corepkg: cannot tell which skimhdr the core needs"), proc.stdout
    assert len(proc.stdout.strip().splitlines()) == 1, proc.stdout
    assert not (tmp_path / "site" / "corepkg-osx.zip").exists()


@pytest.mark.parametrize("python, expected", [
    pytest.param("/usr/bin/python3", "lacks __init__.py, _version.py, _skimhdr.abi3.so",
                 id="python3"),
    pytest.param(PYTHON27, "is missing: the core's interpreter is Python 2.7", id="python2.7",
                 marks=pytest.mark.skipif(not os.path.exists(PYTHON27), reason="no Python 2.7")),
])
def test_build_directory_without_the_needed_build_is_refused(python, expected, keys, tmp_path):
    core = make_core(tmp_path / "core", python)
    empty_build = tmp_path / "build"
    empty_build.mkdir()
    proc = build(core, tmp_path / "site", keys, "--skimhdr", str(empty_build))
    assert proc.returncode == 1
    assert expected in proc.stdout, proc.stdout
    assert not (tmp_path / "site" / "corepkg-osx.zip").exists()
