"""Fixtures for the extension tests: one browser per test module and browser (starting one is
the slow part), a local HTTP server, and the build directory. ctest sets TARSEL_BUILD_DIR."""

import os
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "e2e"))

from bridgedriver import open_browser  # noqa: E402
from qtdriver import HttpServer  # noqa: E402

ROOT = HERE.parents[1]
BROWSERS = ["chromium", "firefox"]


@pytest.fixture(scope="session")
def build_dir():
    value = os.environ.get("TARSEL_BUILD_DIR")
    return Path(value) if value else ROOT / "build" / "release"


@pytest.fixture(scope="session")
def artifacts_dir(build_dir):
    path = Path(os.environ.get("TARSEL_E2E_ARTIFACTS") or build_dir / "tests" / "bridge" / "artifacts")
    path.mkdir(parents=True, exist_ok=True)
    return path


@pytest.fixture(scope="module", params=BROWSERS)
def browser(request, build_dir):
    env = {"TARSEL_SKIMHDR_DIR": str(build_dir / "python")}
    b = open_browser(request.param, build_dir, env=env)
    yield b
    b.close()


@pytest.fixture(scope="module")
def http_server():
    server = HttpServer()
    yield server
    server.close()


PLUGIN_PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>t</title></head><body>
<embed id="plugin" type="application/x-tarsel" width="1" height="1">
</body></html>"""


@pytest.fixture
def page(browser, http_server):
    """A page with the plug-in element, loaded from 127.0.0.1 (an allowed origin), ready."""
    http_server.add("/app/page.html", PLUGIN_PAGE)
    browser.load(http_server.url("/app/page.html"))
    browser.wait_ready()
    return browser
