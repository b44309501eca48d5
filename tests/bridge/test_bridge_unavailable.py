"""What a page learns when the extension cannot reach plumo-host (no manifest, a host that
cannot start or ends at once, a manifest for another extension), and the product's page as the
browser's start page: it must get the objects as a page opened later does."""

import stat

import pytest

from bridgedriver import open_browser

from conftest import BROWSERS, PLUGIN_PAGE, ROOT

CORE = ROOT / "examples" / "core"

# The page records the event as it comes, before any test script runs.
LISTENING_PAGE = PLUGIN_PAGE.replace(
    "<body>",
    "<body><script>window.errors = []; window.addEventListener('plumo-plugin-error',"
    " function (e) { window.errors.push(e.detail); });</script>")


@pytest.fixture(scope="module", params=BROWSERS)
def bare_browser(request, build_dir):
    """A browser of its own: these tests rewrite its host manifest."""
    b = open_browser(request.param, build_dir)
    yield b
    b.close()


def load_and_wait_for_error(b, http_server, path="/app/unavailable.html"):
    http_server.add(path, LISTENING_PAGE)
    b.load(http_server.url(path))
    return b.wait_for("window._plumo_plugin_error")


def page_state(b):
    return b.run("return {ready: window._plumo_plugin_ready === undefined ? null :"
                 " window._plumo_plugin_ready, errors: window.errors,"
                 " methods: typeof plugin.createModule};")


def executable(path, text):
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return path


def test_no_host_manifest_tells_the_page_the_host_is_not_found(bare_browser, http_server):
    bare_browser.remove_manifest()
    try:
        error = load_and_wait_for_error(bare_browser, http_server)
        assert error["reason"] == "host-not-found", error
        assert error["message"] != ""
        state = page_state(bare_browser)
        assert state["ready"] is None and state["methods"] == "undefined"
        assert state["errors"] == [error]
    finally:
        bare_browser.write_manifest()


def test_a_host_program_that_is_missing_is_a_failed_host(bare_browser, http_server, tmp_path):
    bare_browser.write_manifest(host_path=tmp_path / "no-such-host")
    try:
        error = load_and_wait_for_error(bare_browser, http_server)
        # Chromium checks that the program exists before it starts it; Firefox tries.
        expected = "host-not-found" if bare_browser.name == "chromium" else "host-failed"
        assert error["reason"] == expected, error
        assert page_state(bare_browser)["ready"] is None
    finally:
        bare_browser.write_manifest()


def test_a_host_that_ends_at_once_is_a_failed_host(bare_browser, http_server, tmp_path):
    bare_browser.write_manifest(host_path=executable(tmp_path / "ends", "#!/bin/sh\nexit 3\n"))
    try:
        error = load_and_wait_for_error(bare_browser, http_server)
        assert error["reason"] == "host-failed", error
        state = page_state(bare_browser)
        assert state["ready"] is None and len(state["errors"]) == 1
    finally:
        bare_browser.write_manifest()


def test_a_manifest_for_another_extension_is_forbidden(bare_browser, http_server):
    other = ("abcdefghijklmnopabcdefghijklmnop" if bare_browser.name == "chromium"
             else "someone-else@example.org")
    bare_browser.write_manifest(extension_id=other)
    try:
        error = load_and_wait_for_error(bare_browser, http_server)
        # Firefox does not tell a manifest that excludes the extension from a missing one.
        expected = "host-forbidden" if bare_browser.name == "chromium" else "host-not-found"
        assert error["reason"] == expected, error
    finally:
        bare_browser.write_manifest()


def test_a_working_host_gives_no_error(bare_browser, http_server):
    http_server.add("/app/working.html", LISTENING_PAGE)
    bare_browser.load(http_server.url("/app/working.html"))
    bare_browser.wait_ready()
    # A round trip through the host: by then any error would have come.
    assert bare_browser.run("return plugin.getVersion(1);") != ""
    state = page_state(bare_browser)
    assert state["errors"] == [] and state["ready"] == 1
    assert bare_browser.eval("window._plumo_plugin_error === undefined") is True


ECHO_ONCE = """
var core = plugin.createModule("Core");
var replies = [];
core.startup(function (json, cls, version) {
  replies.push(json);
  if (json === '{"n":2}') done(replies);
}, function () { done("dropped"); }, "a", "b", false, false);
core.sendMessage('{"n":1}', "echo", 1);
core.sendMessage('{"n":2}', "echo", 1);
"""


@pytest.mark.parametrize("name", BROWSERS)
def test_the_product_page_as_start_page_gets_the_objects(name, build_dir, http_server, tmp_path):
    # The page is loaded while the extension is still being loaded (Chromium) or before it is
    # installed (Firefox): the declared content scripts come too late for it, and the
    # background must give them to it.
    http_server.add("/app/start.html", PLUGIN_PAGE)
    url = http_server.url("/app/start.html")
    for attempt in range(4 if name == "chromium" else 1):  # Chromium: every second start
        # The host reads core.ini when the page connects, which is at once.
        data_home = tmp_path / ("data%d" % attempt)
        (data_home / "Tarsel" / "Plugin").mkdir(parents=True)
        (data_home / "Tarsel" / "Plugin" / "core.ini").write_text(
            "[install]\nlocation=%s\n" % CORE)
        b = open_browser(name, build_dir, start_url=url, data_home=data_home)
        try:
            b.wait_ready(timeout=20)
            # One reply per message: the scripts the browser injected and those the background
            # injected must not both be at work.
            replies = b.run_async(ECHO_ONCE)
            assert replies == ['{"n":1}', '{"n":2}'], (attempt, replies)
        finally:
            b.close()
