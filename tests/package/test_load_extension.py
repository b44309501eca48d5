"""tools/load_extension.py: the host manifest it writes names this build's plumo-host; one that
was there (an installed one) is kept, the user is told, and the printed undo brings it back.
"""
import json
import os
import subprocess
from pathlib import Path

import pytest

BUILD = os.environ.get("TARSEL_BUILD_DIR")
SOURCE = os.environ.get("TARSEL_SOURCE_DIR")
pytestmark = pytest.mark.skipif(not (BUILD and SOURCE), reason="TARSEL_BUILD_DIR, TARSEL_SOURCE_DIR unset")
INSTALLED = '{"name": "org.tarsel.plumo", "path": "/usr/lib/plumo-host/plumo-host"}\n'


def load(browser, home, profile):
    env = dict(os.environ, HOME=str(home))
    result = subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tools/load_extension.py"),
                             browser, "--profile", str(profile), "--build", BUILD],
                            capture_output=True, text=True, env=env, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def undo_line(out):
    lines = [l for l in out.splitlines() if "To undo: " in l]
    assert len(lines) == 1, out
    return lines[0].split("To undo: ", 1)[1]


def manifest_of(browser, home, profile):
    if browser == "firefox":
        return home / ".mozilla/native-messaging-hosts/org.tarsel.plumo.json"
    return profile / "NativeMessagingHosts/org.tarsel.plumo.json"


@pytest.mark.parametrize("browser", ["chromium", "firefox"])
def test_an_installed_manifest_is_kept_and_the_undo_puts_it_back(tmp_path, browser):
    home, profile = tmp_path / "home", tmp_path / "profile"
    manifest = manifest_of(browser, home, profile)
    manifest.parent.mkdir(parents=True)
    manifest.write_text(INSTALLED)

    out = load(browser, home, profile)
    assert json.loads(manifest.read_text())["path"] == str(Path(BUILD).resolve() / "host/plumo-host")
    assert "%s is replaced; the previous one is kept in" % manifest in out
    # A second run keeps the copy of the installed one.
    out = load(browser, home, profile)
    assert "%s now names this build's plumo-host" % manifest in out

    subprocess.run(undo_line(out), shell=True, check=True)
    assert manifest.read_text() == INSTALLED
    assert [p.name for p in manifest.parent.iterdir()] == [manifest.name]


def test_without_a_manifest_before_the_undo_removes_it(tmp_path):
    home, profile = tmp_path / "home", tmp_path / "profile"
    out = load("firefox", home, profile)
    manifest = manifest_of("firefox", home, profile)
    assert "%s is new (for every Firefox profile of yours" % manifest in out
    subprocess.run(undo_line(out), shell=True, check=True)
    assert not manifest.exists()
