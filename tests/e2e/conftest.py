"""Fixtures for the browser tests (see qtdriver.py for the driver's API).

The CMake build runs these with TARSEL_BUILD_DIR set to the build directory and
TARSEL_E2E_ARTIFACTS to the directory beside the test results where screenshots go.
"""

import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from qtdriver import Browser, HttpServer  # noqa: E402


def _build_dir():
    value = os.environ.get("TARSEL_BUILD_DIR")
    if not value:
        pytest.exit("TARSEL_BUILD_DIR is not set: run these tests through ctest", returncode=2)
    return Path(value)


@pytest.fixture(scope="session")
def build_dir():
    return _build_dir()


@pytest.fixture(scope="session")
def artifacts_dir(build_dir):
    path = Path(os.environ.get("TARSEL_E2E_ARTIFACTS") or build_dir / "tests" / "e2e" / "artifacts")
    path.mkdir(parents=True, exist_ok=True)
    return path


@pytest.fixture
def browser(build_dir):
    """A fresh browser host per test, with its own XDG_DATA_HOME."""
    b = Browser(build_dir)
    yield b
    b.close()


@pytest.fixture
def http_server():
    """An HTTP server on 127.0.0.1; add routes with .add(path, body) or pass a root."""
    server = HttpServer()
    yield server
    server.close()
