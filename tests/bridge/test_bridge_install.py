"""Installing the core through the extension: the page and the signed package come from a
local HTTP server; plumo-host runs the plug-in's installer and refreshes the page's snapshot
before the callback, so the page sees the new core from inside it."""

import sys
from pathlib import Path

import pytest

from conftest import PLUGIN_PAGE, ROOT

sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from qtdriver import HttpServer  # noqa: E402
from test_install_core import publish  # noqa: E402


@pytest.fixture(scope="module")
def site_server(tmp_path_factory):
    server = HttpServer(root=tmp_path_factory.mktemp("www"))
    yield server
    server.close()


def open_site(browser, server, site, page="index.html"):
    (server.root / site).mkdir(parents=True, exist_ok=True)
    (server.root / site / "index.html").write_text(PLUGIN_PAGE)
    browser.load(server.url(site + "/" + page))
    browser.wait_ready()


def test_page_installs_the_signed_core_and_sees_it_in_its_callback(browser, build_dir, site_server):
    (browser.plugin_dir / "core.ini").unlink(missing_ok=True)
    site = "product-%s" % browser.name
    (site_server.root / site).mkdir()
    publish(site_server.root / site, build_dir, version="1.0.177")
    open_site(browser, site_server, site)
    assert browser.eval("plugin.getVersion(2)") == ""
    got = browser.run_async(
        "var started = plugin.installCore(function (ok, reason) {"
        "  done([started, ok, plugin.getVersion(2), plugin.checkVersion(2, '1.0'), typeof reason]); },"
        " '1.0.177');"
        " if (!started) done([started]);")
    assert got == [True, True, "1.0.177", True, "undefined"]
    assert (browser.plugin_dir / "core.ini").exists()
    assert "Install completed successfully." in (browser.plugin_dir / "install-core.log").read_text()


def test_second_install_while_one_runs_is_refused(browser, build_dir, site_server):
    site = "again-%s" % browser.name
    (site_server.root / site).mkdir()
    publish(site_server.root / site, build_dir, version="1.0.178")
    open_site(browser, site_server, site)
    got = browser.run_async(
        "var r = [];"
        " r.push(plugin.installCore(function (ok) { r.push(ok); done(r); }));"
        " r.push(plugin.installCore(function () {}));")
    assert got == [True, False, True]


def test_a_package_without_a_valid_signature_is_not_installed(browser, build_dir, site_server):
    site = "forged-%s" % browser.name
    (site_server.root / site).mkdir()
    publish(site_server.root / site, build_dir, version="2.0")
    package = site_server.root / site / "corepkg-osx.zip"
    package.write_bytes(package.read_bytes() + b"changed after signing")
    open_site(browser, site_server, site)
    got = browser.run_async("plugin.installCore(function (ok, reason, text) {"
                            " done([ok, plugin.getVersion(2), reason, text]); }, '2.0');")
    assert got[0] is False and got[1] != "2.0"
    assert got[2] == "bad-signature"
    assert got[3].startswith("Package signature check failed: ")


@pytest.mark.parametrize("page", ["index.html#/inbox", "index.html?next=/inbox"])
def test_hash_and_query_pages_install_from_their_directory(browser, build_dir, site_server, page):
    site = "routed-%s-%d" % (browser.name, len(page))
    (site_server.root / site).mkdir()
    publish(site_server.root / site, build_dir, version="3.0.%d" % len(page))
    open_site(browser, site_server, site, page)
    got = browser.run_async("plugin.installCore(function (ok) { done([ok, plugin.getVersion(2)]); });")
    assert got == [True, "3.0.%d" % len(page)]


def test_progress_reaches_the_callbacks_onprogress_before_the_outcome(browser, build_dir, site_server):
    site = "progress-%s" % browser.name
    (site_server.root / site).mkdir()
    publish(site_server.root / site, build_dir, version="4.0")
    open_site(browser, site_server, site)
    got = browser.run_async(
        "var phases = [];"
        " var cb = function (ok) { done([ok, phases]); };"
        " cb.onprogress = function (phase, bytes, total) {"
        "   if (typeof bytes !== 'number' || typeof total !== 'number') phases.push('bad');"
        "   if (phases[phases.length - 1] !== phase) phases.push(phase); };"
        " plugin.installCore(cb);")
    assert got == [True, ["download", "verify", "unpack", "switch"]]
