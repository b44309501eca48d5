"""Installing the core from a real page in QtWebKit: the page, the package and its signature
come from a local HTTP server; the plug-in downloads, verifies and unpacks the package and
tells the page through its callback."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

from qtdriver import HttpServer, plugin_page

SOURCE_DIR = Path(__file__).resolve().parents[2]
TOOL = SOURCE_DIR / "tools" / "corepkg" / "corepkg.py"

PAGE_SCRIPT = """
window.installed = undefined;
window.startInstall = function (version) {
  return plugin.installCore(function (ok) { window.installed = ok; }, version);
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
    assert browser.eval("plugin.getVersion(2)") in ("", None)
    log = (Path(browser.plugin_dir) / "install-core.log").read_text()
    assert "Install failed - package signature is not valid." in log
    assert not (Path(browser.plugin_dir) / "corepkg-osx.zip").exists()
