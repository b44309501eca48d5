"""skimhdr as a Python package, made as a Python developer makes one: python3 -m build (Debian's
python3-build, no isolation) makes the sdist from a clean copy of the source, then the cp37-abi3
wheel from the unpacked sdist; the wheel is installed into a fresh virtual environment of
/usr/bin/python3, imported there, and type-checked there by mypy --strict and pyright."""
import os
import shutil
import subprocess
import tarfile
import zipfile

import pytest

SOURCE = os.environ.get("SKIMHDR_SOURCE_DIR")
VERSION = os.environ.get("TARSEL_VERSION")
PYTHON = "/usr/bin/python3"
WHEEL_TAGS = "cp37-abi3-linux_x86_64"

pytestmark = pytest.mark.skipif(not (SOURCE and VERSION),
                                reason="SKIMHDR_SOURCE_DIR, TARSEL_VERSION unset")


def clean_env():
    env = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INDEX="1")
    env.pop("PYTHONPATH", None)
    env.pop("MYPYPATH", None)
    return env


def run(argv, check=True, **kwargs):
    result = subprocess.run(argv, capture_output=True, text=True, env=clean_env(), **kwargs)
    if check:
        assert result.returncode == 0, "%s failed (%d):\n%s%s" % (
            " ".join(argv), result.returncode, result.stdout, result.stderr)
    return result


def clean_copy(base):
    # The frontend writes its egg-info beside the sources, so it gets a copy: the checkout stays
    # clean, and nothing a build left there before reaches this one.
    source = base / "src"
    shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns(
        "CMakeLists.txt", "*.egg-info", "build", "dist", "_version.py", "*.so"))
    return source


@pytest.fixture(scope="module")
def sdist(tmp_path_factory):
    base = tmp_path_factory.mktemp("sdist")
    run([PYTHON, "-m", "build", "--no-isolation", "--sdist", "--outdir", str(base / "dist"),
         str(clean_copy(base))], cwd=str(base))
    [made] = list((base / "dist").iterdir())
    return made


@pytest.fixture(scope="module")
def wheel(sdist, tmp_path_factory):
    base = tmp_path_factory.mktemp("wheel")
    with tarfile.open(str(sdist)) as tar:
        tar.extractall(str(base))
    [unpacked] = list(base.iterdir())
    run([PYTHON, "-m", "build", "--no-isolation", "--wheel", "--outdir", str(base / "dist"),
         str(unpacked)], cwd=str(base))
    [made] = list((base / "dist").iterdir())
    return made


@pytest.fixture(scope="module")
def venv_python(wheel, tmp_path_factory):
    venv = tmp_path_factory.mktemp("venv")
    run([PYTHON, "-m", "venv", str(venv)])
    python = str(venv / "bin" / "python")
    run([python, "-m", "pip", "install", "--no-index", "--no-deps", "--quiet", str(wheel)])
    return python


def test_sdist_holds_every_source_and_header(sdist):
    with tarfile.open(str(sdist)) as tar:
        names = {n.split("/", 1)[1] for n in tar.getnames() if "/" in n}
    tracked = {n for n in os.listdir(SOURCE) if n.endswith((".c", ".h"))}
    assert tracked and tracked <= names, sorted(tracked - names)
    for needed in ["VERSION", "LICENSE", "README.md", "pyproject.toml", "setup.py",
                   "skimhdr/__init__.py", "skimhdr/_skimhdr.pyi", "skimhdr/py.typed"]:
        assert needed in names, needed
    assert sdist.name == "skimhdr-%s.tar.gz" % VERSION


def test_wheel_is_abi3_and_named_with_the_project_version(wheel):
    assert wheel.name == "skimhdr-%s-%s.whl" % (VERSION, WHEEL_TAGS)


def test_wheel_carries_the_package_the_stub_and_the_metadata(wheel):
    with zipfile.ZipFile(str(wheel)) as z:
        names = z.namelist()
        metadata = z.read("skimhdr-%s.dist-info/METADATA" % VERSION).decode()
        stub = z.read("skimhdr/_skimhdr.pyi").decode()
        version_module = z.read("skimhdr/_version.py").decode()
    assert "skimhdr/_skimhdr.abi3.so" in names
    assert "skimhdr/py.typed" in names and "skimhdr/__init__.py" in names
    # Nothing at the top level but the package: no lone module, no stray stub.
    assert {n.split("/")[0] for n in names} == {"skimhdr", "skimhdr-%s.dist-info" % VERSION}
    assert stub == open(os.path.join(SOURCE, "skimhdr", "_skimhdr.pyi")).read()
    assert version_module == '__version__ = "%s"\n' % VERSION
    for line in ["Version: %s" % VERSION, "Summary: C accelerators for rfc822 parsing.",
                 "Classifier: Private :: Do Not Upload",
                 "Classifier: License :: Other/Proprietary License",
                 "Requires-Python: >=3.7", "Description-Content-Type: text/markdown"]:
        assert line + "\n" in metadata, line
    assert "\nProject-URL: Homepage, " in metadata
    assert "\nLicense: Copyright " in metadata
    # The readme is the documentation page.
    assert metadata.split("\n\n", 1)[1].startswith("# skimhdr")


def test_wheel_installs_into_a_fresh_venv_and_imports(venv_python, tmp_path):
    venv = os.path.dirname(os.path.dirname(venv_python))
    out = run([venv_python, "-c",
               "import os, skimhdr, skimhdr._skimhdr as ext; print(skimhdr.__file__);"
               "print(ext.__file__);"
               "print(os.path.isfile(os.path.join(os.path.dirname(skimhdr.__file__),"
               " 'py.typed')));"
               "print(skimhdr.__version__);"
               "print(skimhdr.parse_addresses(b'To: J\\xc3\\xbcrgen <j@x.org>'))"],
              cwd=str(tmp_path)).stdout.splitlines()
    assert out[0] == os.path.join(venv, "lib", "python3.11", "site-packages", "skimhdr",
                                  "__init__.py")
    assert out[1].endswith("/skimhdr/_skimhdr.abi3.so")
    assert out[2] == "True"
    assert out[3] == VERSION
    assert out[4] == "[(b'J\\xc3\\xbcrgen', b'j@x.org')]"
    show = run([venv_python, "-m", "pip", "show", "skimhdr"]).stdout
    assert "Version: %s\n" % VERSION in show


def test_a_build_without_version_fails(tmp_path):
    source = clean_copy(tmp_path)
    os.remove(str(source / "VERSION"))
    result = run([PYTHON, "-m", "build", "--no-isolation", "--sdist", "--outdir",
                  str(tmp_path / "dist")], check=False, cwd=str(source))
    assert result.returncode != 0
    assert "VERSION" in result.stdout + result.stderr
    assert not (tmp_path / "dist").exists() or not list((tmp_path / "dist").iterdir())


# A program as a user of the package writes it: every function, with the result types spelled
# out, so a stub that is not found or says something else fails the check.
GOOD_PROGRAM = '''\
# pyright: strict
from typing import Dict, List, Optional, Tuple, Type

import skimhdr

fields: Dict[bytes, List[bytes]] = skimhdr.parse_header(b"To: a@b\\r\\n\\r\\n", lowercase_keys=True)
pairs: List[Tuple[bytes, bytes]] = skimhdr.parse_addresses(b"To: A <a@b>")
pieces: List[Tuple[bytes, Optional[bytes]]] = skimhdr.decode_header(b"=?utf-8?q?x?=")
version: str = skimhdr.__version__
error: Type[Exception] = skimhdr.Error
print(fields, pairs, pieces, version, error)
'''
# Wrong on three counts: str for bytes, a keyword that is positional only, a wrong result type.
BAD_PROGRAM = '''\
# pyright: strict
import skimhdr

skimhdr.parse_header("To: a@b")
skimhdr.decode_header(header_string=b"x")
names: str = skimhdr.parse_addresses(b"To: a@b")
'''


@pytest.fixture
def programs(tmp_path):
    (tmp_path / "good.py").write_text(GOOD_PROGRAM)
    (tmp_path / "bad.py").write_text(BAD_PROGRAM)
    return tmp_path


def test_mypy_strict_finds_the_types_of_the_installed_package(venv_python, programs):
    argv = ["/usr/bin/mypy", "--strict", "--no-incremental", "--python-executable", venv_python]
    good = run(argv + ["good.py"], check=False, cwd=str(programs))
    assert good.returncode == 0, good.stdout + good.stderr
    bad = run(argv + ["bad.py"], check=False, cwd=str(programs))
    assert bad.returncode == 1, bad.stdout + bad.stderr
    assert bad.stdout.count("error:") == 3, bad.stdout
    assert "import-untyped" not in bad.stdout and "Cannot find" not in bad.stdout


def test_pyright_finds_the_types_of_the_installed_package(venv_python, programs):
    pyright = shutil.which("pyright")
    assert pyright, "pyright is not installed (scripts/setup.sh installs it from npm)"
    argv = [pyright, "--pythonpath", venv_python]
    good = run(argv + ["good.py"], check=False, cwd=str(programs))
    assert good.returncode == 0, good.stdout + good.stderr
    bad = run(argv + ["bad.py"], check=False, cwd=str(programs))
    assert bad.returncode == 1, bad.stdout + bad.stderr
    assert "3 errors" in bad.stdout, bad.stdout
    assert "reportMissingModuleSource" not in bad.stdout, bad.stdout
