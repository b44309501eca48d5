"""No development build by accident: the `product` preset refuses to configure without the
product's allowed origins and public key, and configures a product build with both; packages
of a product build carry the plain version and no development note.
"""
import os
import subprocess
from pathlib import Path

import pytest

BUILD = os.environ.get("TARSEL_BUILD_DIR")
SOURCE = os.environ.get("TARSEL_SOURCE_DIR")
VERSION = os.environ.get("TARSEL_VERSION")
PYTHON = "/usr/bin/python3"

pytestmark = pytest.mark.skipif(not (BUILD and SOURCE and VERSION),
                                reason="TARSEL_BUILD_DIR, TARSEL_SOURCE_DIR, TARSEL_VERSION unset")


def configure(out, *settings):
    return subprocess.run(["cmake", "--preset", "product", "-S", SOURCE, "-B", str(out)] +
                          ["-D" + s for s in settings],
                          capture_output=True, text=True, timeout=300, cwd=SOURCE)


@pytest.fixture(scope="module")
def product_key(tmp_path_factory):
    keys = tmp_path_factory.mktemp("keys")
    subprocess.run(["minisign", "-G", "-W", "-p", str(keys / "product.pub"),
                    "-s", str(keys / "product.key")], check=True, capture_output=True)
    return keys / "product.pub"


ORIGINS = "TARSEL_ALLOWED_ORIGINS"
KEY = "TARSEL_CORE_PUBLIC_KEY or TARSEL_CORE_PUBLIC_KEY_FILE"


@pytest.mark.parametrize("settings,missing,named", [
    ([], [ORIGINS, KEY], []),
    (["TARSEL_ALLOWED_ORIGINS=https://mail.plumo.example"], [KEY], []),
    # The build tree's own development key is no product key.
    (["TARSEL_ALLOWED_ORIGINS=https://mail.plumo.example",
      "TARSEL_CORE_PUBLIC_KEY_FILE={build}/corepkg-dev-key/corepkg.pub"], [KEY], []),
    (["TARSEL_CORE_PUBLIC_KEY_FILE={key}"], [ORIGINS], [KEY]),
])
def test_the_product_preset_refuses_a_build_without_origins_or_key(tmp_path, product_key,
                                                                   settings, missing, named):
    out = tmp_path / "product"
    settings = [s.format(key=product_key, build=out) for s in settings]
    result = configure(out, *settings)
    assert result.returncode != 0, result.stdout
    assert "A product build needs:" in result.stderr
    for text in missing:
        assert text in result.stderr
    for text in named:
        assert text not in result.stderr
    assert not (out / "build.ninja").exists()
    assert not (out / "corepkg-dev-key").exists()


def test_the_product_preset_with_origins_and_key_makes_a_product_build(tmp_path, product_key):
    out = tmp_path / "product"
    result = configure(out, "TARSEL_ALLOWED_ORIGINS=https://mail.plumo.example",
                       "TARSEL_CORE_PUBLIC_KEY_FILE=%s" % product_key)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Build kind: product" in result.stdout
    assert not (out / "corepkg-dev-key").exists()
    ninja = (out / "build.ninja").read_text()
    assert "--kind product" in ninja
    assert "--version %s " % VERSION in ninja


def test_packages_of_a_product_build_have_the_plain_version(tmp_path):
    out = tmp_path / "debs"
    subprocess.run([PYTHON, os.path.join(SOURCE, "cmake/package/make_debs.py"), "--build", BUILD,
                    "--source", SOURCE, "--out", str(out), "--version", VERSION,
                    "--kind", "product"], check=True, capture_output=True, timeout=120)
    for deb in out.glob("*.deb"):
        fields = subprocess.run(["dpkg-deb", "--field", str(deb), "Version", "Description"],
                                check=True, capture_output=True, text=True).stdout
        assert "Version: %s\n" % VERSION in fields
        assert "development" not in fields.lower()
    assert len(list(out.glob("*.deb"))) == 5


def test_packages_of_a_build_with_only_its_origins_name_the_development_key(tmp_path):
    out = tmp_path / "debs"
    pub = Path(BUILD) / "corepkg-dev-key/corepkg.pub"
    subprocess.run([PYTHON, os.path.join(SOURCE, "cmake/package/make_debs.py"), "--build", BUILD,
                    "--source", SOURCE, "--out", str(out), "--version", VERSION,
                    "--kind", "development", "--origins", "https://mail.plumo.example",
                    "--key-file", str(pub), "--development-key", "1",
                    "--development-origins", "0"], check=True, capture_output=True, timeout=120)
    key = [line for line in pub.read_text().splitlines() if line.startswith("RW")][0]
    deb = next(out.glob("plumo-host_*.deb"))
    fields = subprocess.run(["dpkg-deb", "--field", str(deb), "Version", "Description"],
                            check=True, capture_output=True, text=True).stdout
    flat = " ".join(fields.split())
    assert "Version: %s~dev " % VERSION in flat
    assert "the development key made in the build tree %s" % key in flat
    assert "serves pages of the origins https://mail.plumo.example." in flat
