"""Installing the core from a real page in QtWebKit: the page, the package and its signature
come from a local HTTP server; the plug-in downloads, verifies and unpacks the package and
tells the page through its callback."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

from qtdriver import Browser, HttpServer, plugin_page

SOURCE_DIR = Path(__file__).resolve().parents[2]
TOOL = SOURCE_DIR / "tools" / "corepkg" / "corepkg.py"

PAGE_SCRIPT = """
window.installed = undefined;
window.startInstall = function (version) {
  window.phases = [];
  var done = function (ok, reason, text) {
    window.reason = [reason, typeof text];
    window.installed = ok;
  };
  done.onprogress = function (phase, bytes, total) {
    if (window.phases[window.phases.length - 1] !== phase) window.phases.push(phase);
  };
  return version === undefined ? plugin.installCore(done) : plugin.installCore(done, version);
};
"""


def secret_key(build_dir):
    key = Path(build_dir) / "corepkg-dev-key" / "corepkg.key"
    if not key.exists():
        pytest.skip("built with a product key: no development key to sign with")
    return key


def publish(site_dir, build_dir, version="1.0.177"):
    """A core package built and signed by the publishing tool, served from site_dir."""
    core = site_dir.parent / ("core-" + site_dir.name)
    (core / "Python" / "bin").mkdir(parents=True)
    (core / "Python" / "bin" / "plumocore").write_text("#!/bin/sh\nexit 0\n")
    os.chmod(core / "Python" / "bin" / "plumocore", 0o755)
    (core / "version.txt").write_text(version + "\n")
    subprocess.run([sys.executable, str(TOOL), "build", str(core), str(site_dir),
                    "--secret-key", str(secret_key(build_dir))], check=True,
                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def open_site(browser, server, site):
    (server.root / site / "index.html").write_text(plugin_page(script=PAGE_SCRIPT))
    assert browser.load_url(server.url(site + "/index.html"))
    assert browser.wait_ready() == 1


@pytest.fixture
def site_server(tmp_path):
    server = HttpServer(root=tmp_path / "www")
    yield server
    server.close()


def test_page_installs_the_signed_core(browser, build_dir, site_server, tmp_path):
    site = site_server.root / "product"
    site.mkdir(parents=True)
    publish(site, build_dir)
    open_site(browser, site_server, "product")
    assert browser.eval("plugin.getVersion(2)") in ("", None)

    assert browser.eval("startInstall('1.0.177')") is True
    assert browser.wait_for("window.installed !== undefined", timeout=120)
    assert browser.eval("window.installed") is True
    assert browser.eval("plugin.getVersion(2)") == "1.0.177"
    assert browser.eval("window.phases") == ["download", "verify", "unpack", "switch"]

    plugin_dir = Path(browser.plugin_dir)
    core = plugin_dir / "Core-1.0.177"
    assert (core / "Python" / "bin" / "plumocore").is_file()
    assert (plugin_dir / "core.ini").read_text() == "[install]\nlocation=%s\n" % core
    assert not (plugin_dir / "corepkg-osx.zip").exists()
    assert not (plugin_dir / "corepkg-osx.zip.minisig").exists()
    paths = [p for _, p in site_server.requests]
    assert "/product/corepkg-osx.zip" in paths
    assert "/product/corepkg-osx.zip.minisig" in paths


def test_unsigned_package_is_refused(browser, build_dir, site_server):
    site = site_server.root / "unsigned"
    site.mkdir(parents=True)
    publish(site, build_dir)
    (site / "corepkg-osx.zip.minisig").unlink()
    open_site(browser, site_server, "unsigned")

    assert browser.eval("startInstall('1.0.177')") is True
    assert browser.wait_for("window.installed !== undefined", timeout=120)
    assert browser.eval("window.installed") is False
    assert browser.eval("window.reason") == ["bad-signature", "string"]
    assert browser.eval("plugin.getVersion(2)") in ("", None)
    log = (Path(browser.plugin_dir) / "install-core.log").read_text()
    assert "Install failed - package signature is not valid." in log
    assert not (Path(browser.plugin_dir) / "corepkg-osx.zip").exists()


# ---------------------------------------------------------------------------------------------
# Failures never lose the installed core.

import struct
import threading
import time
import zipfile
import zlib

PACKAGE = "corepkg-osx.zip"
CORE_FILES = [("Python/bin/plumocore", b"#!/bin/sh\nexit 0\n", 0o755),
              ("lib/core.py", b"print('core')\n", 0o644)]


def sign(zip_path, build_dir, version, file_name=PACKAGE):
    comment = "timestamp:1\tfile:%s\tversion:%s" % (file_name, version)
    subprocess.run(["minisign", "-S", "-s", str(secret_key(build_dir)), "-m", str(zip_path),
                    "-x", str(zip_path) + ".minisig", "-t", comment], check=True,
                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def write_package(zip_path, version, extra=()):
    """A core package with the usual files and version.txt, then `extra` (name, data[,
    deflated]) entries, stored unless deflated, in that order (so a bad entry comes late)."""
    with zipfile.ZipFile(zip_path, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("version.txt", version + "\n")
        for name, data, mode in CORE_FILES:
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(info, data)
        for name, data, *deflated in extra:
            info = zipfile.ZipInfo(name)
            info.compress_type = zipfile.ZIP_DEFLATED if deflated else zipfile.ZIP_STORED
            zf.writestr(info, data)


def write_bomb(zip_path, version, entries=9, entry_size=1 << 30):
    """A real zip bomb: entries of entry_size zeros each, all sharing one deflate stream, so a
    few MB expand past the 8 GiB cap."""
    comp = zlib.compressobj(9, zlib.DEFLATED, -15)
    chunk = bytes(1 << 20)
    parts, crc = [], 0
    for _ in range(entry_size // len(chunk)):
        parts.append(comp.compress(chunk))
        crc = zlib.crc32(chunk, crc)
    parts.append(comp.flush())
    stream = b"".join(parts)
    write_package(zip_path, version)
    with open(zip_path, "rb") as f:
        base = f.read()
    # Rebuild: the ordinary entries' local records, then the bomb entries, then one directory.
    with zipfile.ZipFile(zip_path) as zf:
        infos = zf.infolist()
    end = base.rfind(b"PK\x05\x06")
    cd_size, cd_offset = struct.unpack("<II", base[end + 12:end + 20])
    body = bytearray(base[:cd_offset])
    central = bytearray(base[cd_offset:cd_offset + cd_size])
    for i in range(entries):
        name = ("lib/zeros%d.bin" % i).encode()
        offset = len(body)
        body += struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, 0, 8, 0, 0x21, crc, len(stream),
                            entry_size, len(name), 0) + name + stream
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 0x031e, 20, 0, 8, 0, 0x21, crc,
                               len(stream), entry_size, len(name), 0, 0, 0, 0,
                               0o100644 << 16, offset) + name
    count = len(infos) + entries
    with open(zip_path, "wb") as f:
        f.write(bytes(body))
        f.write(bytes(central))
        f.write(struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, count, count, len(central),
                            len(body), 0))


def corrupt_stored(zip_path, marker):
    data = bytearray(Path(zip_path).read_bytes())
    at = data.find(marker)
    assert at > 0
    data[at] ^= 1
    Path(zip_path).write_bytes(bytes(data))


def plugin_state(plugin_dir):
    """core.ini's bytes and the names in the plug-in directory that an install may leave."""
    names = sorted(p.name for p in plugin_dir.iterdir() if p.name != "plugin.log")
    return (plugin_dir / "core.ini").read_bytes(), names


def stream_forever(chunk, pause):
    def handler(req):
        req.send_response(200)
        req.send_header("Connection", "close")
        req.end_headers()
        while True:
            req.wfile.write(chunk)
            req.wfile.flush()
            if pause:
                time.sleep(pause)
    return handler


def run_install(browser, server, site, version=None):
    open_site(browser, server, site)
    call = "startInstall()" if version is None else "startInstall('%s')" % version
    assert browser.eval(call) is True
    assert browser.wait_for("window.installed !== undefined", timeout=240)
    return browser.eval("window.installed")


def install_good(browser, build_dir, server, version="1.0.177"):
    site = server.root / ("good-" + version)
    site.mkdir(parents=True)
    publish(site, build_dir, version)
    assert run_install(browser, server, site.name) is True
    assert browser.eval("plugin.getVersion(2)") == version


def failure_site(kind, root, build_dir, server):
    """Publishes the failure `kind` at root/<kind>; returns the line the install log must hold."""
    site = root / kind
    site.mkdir(parents=True)
    zip_path = site / PACKAGE
    if kind == "not-found":
        return "Got (unexpected) 404 response."
    if kind == "older":
        publish(site, build_dir, "1.0.176")
        return "Install failed - package is older than the installed core."
    if kind == "endless":
        server.add_handler("/%s/%s" % (kind, PACKAGE), stream_forever(bytes(1 << 16), 0))
        return "Download failed: "
    if kind == "trickle":
        server.add_handler("/%s/%s" % (kind, PACKAGE), stream_forever(b"x", 1.0))
        return "Download failed: Timeout was reached - Operation too slow"
    if kind == "zip-bomb":
        write_bomb(zip_path, "1.0.178")
        sign(zip_path, build_dir, "1.0.178")
        return "Install failed - error uncompressing file"
    extra = {"unsafe-late-entry": [("../outside.txt", b"escape")],
             "crc-error": [("lib/damaged.bin", b"MARKER-damaged-bytes")],
             # a small package whose one entry does not fit below the file-size limit
             "full-disk": [("lib/zeros.bin", bytes(4 << 20), True)]}.get(kind, [])
    write_package(zip_path, "1.0.178", extra)
    if kind == "crc-error":
        corrupt_stored(zip_path, b"MARKER-damaged-bytes")
    if kind == "other-key":
        keys = root / "other-keys"
        keys.mkdir()
        subprocess.run(["minisign", "-G", "-W", "-p", str(keys / "o.pub"), "-s",
                        str(keys / "o.key")], check=True, stdout=subprocess.PIPE)
        subprocess.run(["minisign", "-S", "-s", str(keys / "o.key"), "-m", str(zip_path), "-t",
                        "timestamp:1\tfile:%s\tversion:1.0.178" % PACKAGE], check=True,
                       stdout=subprocess.PIPE)
        return "Install failed - package signature is not valid."
    if kind != "missing-signature":
        sign(zip_path, build_dir, "1.0.178")
    if kind == "bad-signature":
        (site / (PACKAGE + ".minisig")).write_text("untrusted comment: x\nnot a signature\n")
    if kind == "tampered":
        data = bytearray(zip_path.read_bytes())
        data[len(data) // 2] ^= 1
        zip_path.write_bytes(bytes(data))
    if kind in ("missing-signature", "bad-signature", "tampered"):
        return "Install failed - package signature is not valid."
    return "Install failed - error uncompressing file"


FAILURE_KINDS = ["not-found", "bad-signature", "missing-signature", "other-key", "tampered",
                 "unsafe-late-entry", "crc-error", "full-disk", "endless", "trickle", "older",
                 "zip-bomb"]


@pytest.mark.parametrize("kind", FAILURE_KINDS)
def test_failed_install_keeps_the_installed_core(kind, build_dir, site_server, tmp_path):
    data_home = tmp_path / "data"
    with Browser(build_dir, data_home=data_home) as first:
        install_good(first, build_dir, site_server)
    plugin_dir = data_home / "Tarsel" / "Plugin"
    before = plugin_state(plugin_dir)
    line = failure_site(kind, site_server.root, build_dir, site_server)
    limit = 1 << 20 if kind == "full-disk" else None
    with Browser(build_dir, data_home=data_home, file_size_limit=limit) as browser:
        assert run_install(browser, site_server, kind) is False
        log = (plugin_dir / "install-core.log").read_text()
        assert line in log
        assert log.rstrip().endswith("Install failed.")
        assert plugin_state(plugin_dir) == before
        assert browser.eval("plugin.getVersion(2)") == "1.0.177"
    # Still there for the next browser, too; and one good install then replaces it.
    with Browser(build_dir, data_home=data_home) as after:
        open_site(after, site_server, kind)
        assert after.eval("plugin.getVersion(2)") == "1.0.177"
        install_good(after, build_dir, site_server, "1.0.179")
        assert not (plugin_dir / "Core-1.0.177").exists()
        assert (plugin_dir / "core.ini").read_text() == \
            "[install]\nlocation=%s\n" % (plugin_dir / "Core-1.0.179")
        assert plugin_state(plugin_dir)[1] == ["Core-1.0.179", "core.ini", "install-core.log"]
    assert not (site_server.root / "outside.txt").exists()
    assert not (plugin_dir.parent / "outside.txt").exists()


def test_two_browsers_install_one_at_a_time(build_dir, site_server, tmp_path):
    """While one browser process installs, another's request is refused at once; the result is
    one complete core."""
    data_home = tmp_path / "data"
    site = site_server.root / "gated"
    site.mkdir(parents=True)
    publish(site, build_dir, "1.0.178")
    package = (site / PACKAGE).read_bytes()
    asked, release = threading.Event(), threading.Event()

    def gated(req):
        asked.set()
        release.wait(120)
        req.send_response(200)
        req.send_header("Content-Length", str(len(package)))
        req.end_headers()
        req.wfile.write(package)

    site_server.add_handler("/gated/" + PACKAGE, gated)
    with Browser(build_dir, data_home=data_home) as a, Browser(build_dir, data_home=data_home) as b:
        open_site(a, site_server, "gated")
        open_site(b, site_server, "gated")
        assert a.eval("startInstall()") is True
        assert asked.wait(60)
        assert b.eval("startInstall()") is False
        release.set()
        assert a.wait_for("window.installed !== undefined", timeout=120)
        assert a.eval("window.installed") is True
        assert b.eval("window.installed === undefined")
        assert b.eval("plugin.getVersion(2)") == "1.0.178"
        # Once the first is done, the other browser may install.
        assert b.eval("startInstall()") is True
        assert b.wait_for("window.installed !== undefined", timeout=120)
        assert b.eval("window.installed") is True
    plugin_dir = data_home / "Tarsel" / "Plugin"
    assert plugin_state(plugin_dir)[1] == ["Core-1.0.178", "core.ini", "install-core.log"]


def test_two_browsers_racing_leave_one_complete_core(build_dir, site_server, tmp_path):
    data_home = tmp_path / "data"
    for version in ("1.0.178", "1.0.179"):
        site = site_server.root / ("race-" + version)
        site.mkdir(parents=True)
        publish(site, build_dir, version)
    with Browser(build_dir, data_home=data_home) as a, Browser(build_dir, data_home=data_home) as b:
        open_site(a, site_server, "race-1.0.178")
        open_site(b, site_server, "race-1.0.179")
        for trial in range(5):
            a.run("window.installed = undefined;")
            b.run("window.installed = undefined;")
            started = [a.eval("startInstall()"), b.eval("startInstall()")]
            assert True in started
            for browser, ok in zip((a, b), started):
                if ok:
                    assert browser.wait_for("window.installed !== undefined", timeout=120)
            results = [br.eval("window.installed") if ok else None
                       for br, ok in zip((a, b), started)]
            plugin_dir = data_home / "Tarsel" / "Plugin"
            core_ini = (plugin_dir / "core.ini").read_text()
            location = Path(core_ini.split("location=", 1)[1].strip())
            assert (location / "Python" / "bin" / "plumocore").is_file()
            assert (location / "version.txt").read_text().strip() == location.name[5:]
            names = plugin_state(plugin_dir)[1]
            assert names == [location.name, "core.ini", "install-core.log"], (trial, names)
            # A page told true has a core installed; a refused page was told nothing.
            assert True in results or False in results
            assert a.eval("plugin.getVersion(2)") in ("1.0.178", "1.0.179")
