"""The module as a Python user gets it: pip install --no-build-isolation of the source."""
import os
import shutil
import subprocess
import sys

import pytest

SOURCE = os.environ.get("SKIMHDR_SOURCE_DIR")


@pytest.mark.skipif(not SOURCE, reason="SKIMHDR_SOURCE_DIR not set")
def test_pip_install_builds_an_importable_module(tmp_path):
    # pip builds in the tree it is given, so it gets a copy and the checkout stays clean.
    source = tmp_path / "src"
    shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns("CMakeLists.txt"))
    target = tmp_path / "site"
    env = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1")
    env.pop("PYTHONPATH", None)
    subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                    "--no-deps", "--quiet", "--target", str(target), str(source)],
                   check=True, env=env, cwd=tmp_path)
    env["PYTHONPATH"] = str(target)
    out = subprocess.run(
        [sys.executable, "-c",
         "import skimhdr; print(skimhdr.__file__); print(skimhdr.decode_header(b'=?A?q?x?='))"],
        check=True, env=env, cwd=tmp_path, capture_output=True, text=True).stdout.splitlines()
    assert out[0].startswith(str(target))
    assert out[1] == "[(b'x', b'a')]"
