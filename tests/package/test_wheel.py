"""skimhdr as a Python package: a wheel made with pip wheel --no-build-isolation from a copy of
the source, with the project's version and the type stub, installed into a fresh virtual
environment of /usr/bin/python3 and imported there."""
import os
import shutil
import subprocess
import zipfile

import pytest

SOURCE = os.environ.get("SKIMHDR_SOURCE_DIR")
VERSION = os.environ.get("TARSEL_VERSION")
PYTHON = "/usr/bin/python3"

pytestmark = pytest.mark.skipif(not (SOURCE and VERSION),
                                reason="SKIMHDR_SOURCE_DIR, TARSEL_VERSION unset")


def clean_env():
    env = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INDEX="1")
    env.pop("PYTHONPATH", None)
    return env


def run(argv, **kwargs):
    result = subprocess.run(argv, capture_output=True, text=True, env=clean_env(), **kwargs)
    assert result.returncode == 0, "%s failed (%d):\n%s%s" % (
        " ".join(argv), result.returncode, result.stdout, result.stderr)
    return result.stdout


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    # pip builds in the tree it is given, so it gets a copy and the checkout stays clean.
    base = tmp_path_factory.mktemp("wheel")
    source = base / "src"
    shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns("CMakeLists.txt"))
    dist = base / "dist"
    run([PYTHON, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "--no-index",
         "--quiet", "--wheel-dir", str(dist), str(source)], cwd=str(base))
    [made] = list(dist.iterdir())
    return made


def test_wheel_is_named_with_the_project_version(wheel):
    name, version, python, abi, platform = wheel.name[:-len(".whl")].split("-")
    assert (name, version) == ("skimhdr", VERSION)
    assert python.startswith("cp3") and platform.startswith("linux_")


def test_wheel_carries_the_module_the_stub_and_the_metadata(wheel):
    with zipfile.ZipFile(str(wheel)) as z:
        names = z.namelist()
        metadata = z.read("skimhdr-%s.dist-info/METADATA" % VERSION).decode()
        stub = z.read("skimhdr.pyi").decode()
    assert [n for n in names if n.startswith("skimhdr.cpython-") and n.endswith(".so")]
    assert "Version: %s\n" % VERSION in metadata
    assert "Summary: C accelerators for rfc822 parsing.\n" in metadata
    assert stub == open(os.path.join(SOURCE, "skimhdr.pyi")).read()


def test_wheel_installs_into_a_fresh_venv_and_imports(wheel, tmp_path):
    venv = tmp_path / "venv"
    run([PYTHON, "-m", "venv", str(venv)])
    python = str(venv / "bin" / "python")
    run([python, "-m", "pip", "install", "--no-index", "--no-deps", "--quiet", str(wheel)])
    out = run([python, "-c",
               "import os, skimhdr; print(skimhdr.__file__);"
               "print(os.path.isfile(os.path.join(os.path.dirname(skimhdr.__file__),"
               " 'skimhdr.pyi')));"
               "print(skimhdr.parse_addresses(b'To: J\\xc3\\xbcrgen <j@x.org>'))"],
              cwd=str(tmp_path)).splitlines()
    assert out[0].startswith(str(venv) + "/")
    assert out[1] == "True"
    assert out[2] == "[(b'J\\xc3\\xbcrgen', b'j@x.org')]"
    show = run([python, "-m", "pip", "show", "skimhdr"])
    assert "Version: %s\n" % VERSION in show
