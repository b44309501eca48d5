"""The archives for the stores (`store` target): the Chrome Web Store zip, without `key`, and
the Firefox add-on with its data-collection statement and icons, both holding the unpacked
extension's files; `web-ext lint` (addons.mozilla.org's checks) finds no error or warning in
the add-on nor in the unpacked Firefox extension the package installs.
"""
import json
import os
import shutil
import struct
import subprocess
import zipfile
from pathlib import Path

import pytest

BUILD = os.environ.get("TARSEL_BUILD_DIR")
VERSION = os.environ.get("TARSEL_VERSION")
pytestmark = pytest.mark.skipif(not (BUILD and VERSION), reason="TARSEL_BUILD_DIR, TARSEL_VERSION unset")


@pytest.fixture(scope="module")
def store():
    subprocess.run(["cmake", "--build", BUILD, "--target", "store"], check=True,
                   capture_output=True)
    return Path(BUILD) / "extension" / "store"


def unpacked(browser):
    return Path(BUILD) / "extension" / browser


def archive_files(path):
    with zipfile.ZipFile(path) as z:
        return {name: z.read(name) for name in z.namelist()}


def directory_files(directory):
    return {p.relative_to(directory).as_posix(): p.read_bytes()
            for p in directory.rglob("*") if p.is_file()}


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


def check_icons(manifest, files):
    assert manifest["icons"], "no icons"
    for size, name in manifest["icons"].items():
        assert png_size(files[name]) == (int(size), int(size)), name


def test_chrome_web_store_zip_has_no_key_and_the_unpacked_files(store):
    files = archive_files(store / ("plumo-chrome-%s.zip" % VERSION))
    manifest = json.loads(files.pop("manifest.json"))
    local = directory_files(unpacked("chromium"))
    local_manifest = json.loads(local.pop("manifest.json"))
    assert "key" not in manifest
    assert "key" in local_manifest  # the unpacked and packaged copy keeps its fixed ID
    del local_manifest["key"]
    assert manifest == local_manifest
    assert files == local
    check_icons(manifest, files)


def test_firefox_add_on_states_its_data_collection_and_has_icons(store):
    files = archive_files(store / ("plumo-firefox-%s.xpi" % VERSION))
    manifest = json.loads(files["manifest.json"])
    gecko = manifest["browser_specific_settings"]["gecko"]
    assert gecko["id"] == "plumo@tarsel.org"
    assert gecko["data_collection_permissions"] == {"required": ["none"]}
    check_icons(manifest, files)
    assert files == directory_files(unpacked("firefox"))


def lint(directory):
    web_ext = shutil.which("web-ext")
    assert web_ext, "web-ext is not installed: scripts/setup.sh installs it (npm)"
    result = subprocess.run([web_ext, "lint", "--source-dir", str(directory), "--output", "json",
                             "--no-config-discovery"], capture_output=True, text=True, timeout=120,
                            # No look-up of newer web-ext releases: the lint stays offline.
                            env=dict(os.environ, NO_UPDATE_NOTIFIER="1"))
    report = json.loads(result.stdout)
    problems = report["errors"] + report["warnings"]
    assert not problems, json.dumps(problems, indent=1)
    assert report["summary"]["errors"] == 0 and report["summary"]["warnings"] == 0
    return report


def test_web_ext_lint_finds_no_error_or_warning(store, tmp_path):
    with zipfile.ZipFile(store / ("plumo-firefox-%s.xpi" % VERSION)) as z:
        z.extractall(tmp_path / "xpi")
    lint(tmp_path / "xpi")
    lint(unpacked("firefox"))
