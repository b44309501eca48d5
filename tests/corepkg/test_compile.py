"""corepkg.py compiles a core's Python files for the -OO level the plug-in starts the core with,
and the interpreter started as the plug-in starts it (-E -OO -B) loads them instead of
compiling the sources again."""
import os
import resource
import signal
import stat
import subprocess
import sys
import time
import zipfile

import pytest

TOOL = os.path.join(os.environ["TARSEL_SOURCE_DIR"], "tools", "corepkg", "corepkg.py")
SAMPLE_CORE = os.environ["TARSEL_SAMPLE_CORE"]
TAG = sys.implementation.cache_tag


def tool(*args, check=True, preexec_fn=None):
    proc = subprocess.run([sys.executable, TOOL] + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, preexec_fn=preexec_fn)
    if check:
        assert proc.returncode == 0, proc.stdout
    return proc


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


@pytest.fixture
def core(tmp_path):
    """A core whose startup script imports a module of its own, run by this interpreter."""
    root = tmp_path / "core"
    write(str(root / "version.txt"), "2.0.1\n")
    write(str(root / "Python/bin/plumocore"), '#!/bin/sh\nexec %s "$@"\n' % sys.executable,
          0o755)
    write(str(root / "Code/tarsel/startup.py"), "import engine\nengine.run()\n")
    write(str(root / "Code/tarsel/engine.py"), '"""doc"""\ndef run():\n    print("ran")\n')
    write(str(root / "Code/tarsel/lib/__init__.py"), "")
    return root


@pytest.fixture
def keys(tmp_path):
    tool("keygen", str(tmp_path / "keys"))
    return tmp_path / "keys"


def build(core, site, keys, *extra, check=True, preexec_fn=None):
    return tool("build", str(core), str(site), "--secret-key", str(keys / "corepkg.key"),
                "--public-key", str(keys / "corepkg.pub"), *extra, check=check,
                preexec_fn=preexec_fn)


def disk_full_after(limit):
    """For a child: files it writes stop growing past `limit` bytes (EFBIG, as a full disk)."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
    return apply


def loaded_from_cache(core_dir, module):
    """The file the core's interpreter, started as the plug-in starts it, took the module's code
    from: a compiled file, or the source when it compiled it."""
    proc = subprocess.run([os.path.join(core_dir, "Python", "bin", "plumocore"), "-E", "-OO",
                           "-B", "-v", "-c", "import %s" % module],
                          cwd=os.path.join(core_dir, "Code", "tarsel"), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    assert proc.returncode == 0, proc.stderr
    for line in proc.stderr.splitlines():
        if line.startswith("# code object from ") and ("/%s." % module) in line:
            return line[len("# code object from "):].strip("'")
    return ""


def test_package_holds_the_opt2_files_and_an_unpacked_core_uses_them(core, keys, tmp_path):
    build(core, tmp_path / "site", keys)
    with zipfile.ZipFile(str(tmp_path / "site" / "corepkg-osx.zip")) as zf:
        names = zf.namelist()
        zf.extractall(str(tmp_path / "unpacked"))
    for module in ("engine", "startup", "lib/__init__"):
        directory, _, stem = ("Code/tarsel/" + module).rpartition("/")
        assert "%s/__pycache__/%s.%s.opt-2.pyc" % (directory, stem, TAG) in names, names
    assert "Code/tarsel/__pycache__/" in names
    unpacked = tmp_path / "unpacked"
    os.chmod(str(unpacked / "Python/bin/plumocore"), 0o755)
    # The archive's times differ from the sources' (two-second steps, extraction time): the
    # files are checked against the sources' contents, not their times.
    os.utime(str(unpacked / "Code/tarsel/engine.py"), (1, 1))
    assert loaded_from_cache(str(unpacked), "engine").endswith(
        "__pycache__/engine.%s.opt-2.pyc" % TAG)
    # An edited source is compiled again rather than served stale.
    with open(str(unpacked / "Code/tarsel/engine.py"), "a") as f:
        f.write("X = 1\n")
    assert loaded_from_cache(str(unpacked), "engine").endswith("Code/tarsel/engine.py")


def test_stale_compiled_files_are_replaced_and_sourceless_ones_kept(core, keys, tmp_path):
    write(str(core / ("Code/tarsel/__pycache__/engine.%s.opt-2.pyc" % TAG)), "stale")
    write(str(core / "Code/tarsel/engine.pyc"), "stale")
    write(str(core / "Code/tarsel/only.pyc"), "shipped without its source")
    build(core, tmp_path / "site", keys)
    with zipfile.ZipFile(str(tmp_path / "site" / "corepkg-osx.zip")) as zf:
        names = zf.namelist()
        assert names.count("Code/tarsel/__pycache__/engine.%s.opt-2.pyc" % TAG) == 1
        assert zf.read("Code/tarsel/__pycache__/engine.%s.opt-2.pyc" % TAG) != b"stale"
        assert zf.read("Code/tarsel/only.pyc") == b"shipped without its source"
    assert "Code/tarsel/engine.pyc" not in names


def test_no_compile_packs_the_directory_as_it_is(core, keys, tmp_path):
    build(core, tmp_path / "site", keys, "--no-compile")
    with zipfile.ZipFile(str(tmp_path / "site" / "corepkg-osx.zip")) as zf:
        assert not [n for n in zf.namelist() if "__pycache__" in n]


@pytest.mark.parametrize("plumocore", [None, "#!/bin/sh\n", "#!/bin/sh\nexit 3\n"])
def test_a_core_interpreter_that_does_not_run_here_packs_the_files_as_they_are(
        core, keys, tmp_path, plumocore):
    """A core made for another system: its own interpreter can't compile here."""
    if plumocore is None:
        os.remove(str(core / "Python/bin/plumocore"))
    else:
        write(str(core / "Python/bin/plumocore"), plumocore, 0o755)
    proc = build(core, tmp_path / "site", keys)
    assert "packed uncompiled" in proc.stdout
    with zipfile.ZipFile(str(tmp_path / "site" / "corepkg-osx.zip")) as zf:
        assert "Code/tarsel/engine.py" in zf.namelist()
        assert not [n for n in zf.namelist() if "__pycache__" in n]


@pytest.mark.parametrize("interpreter,expected", [
    ("missing", "cannot run the core's interpreter"),
    ("fails", "compiling the core's Python files with"),
])
def test_an_interpreter_asked_for_that_cannot_compile_fails_the_build(core, keys, tmp_path,
                                                                      interpreter, expected):
    python = str(tmp_path / "python")
    if interpreter == "fails":
        write(python, "#!/bin/sh\necho broken >&2\nexit 3\n", 0o755)
    proc = build(core, tmp_path / "site", keys, "--python", python, check=False)
    assert proc.returncode == 1
    assert expected in proc.stdout
    assert not (tmp_path / "site" / "corepkg-osx.zip").exists()
    assert not (tmp_path / "site" / "corepkg-osx.zip.part").exists()


@pytest.mark.parametrize("fault", ["dangling link", "full disk"])
def test_a_file_fault_while_compiling_ends_the_build_with_one_line_and_no_package(
        core, keys, tmp_path, fault):
    package = str(tmp_path / "site" / "corepkg-osx.zip")
    if fault == "dangling link":
        os.symlink("nowhere.py", str(core / "Code/tarsel/gone.py"))
        expected, limit = "corepkg: %s: " % (core / "Code/tarsel/gone.py"), None
    else:
        with open(str(core / "Code/data.bin"), "wb") as f:
            f.write(os.urandom(400000))  # does not compress below the limit
        expected, limit = "corepkg: " + package, disk_full_after(100000)
    proc = build(core, tmp_path / "site", keys, check=False, preexec_fn=limit)
    assert proc.returncode == 1, proc.stdout
    assert proc.stdout.startswith(expected) and "Traceback" not in proc.stdout, proc.stdout
    assert not os.path.exists(package) and not os.path.exists(package + ".part")


def test_a_syntax_error_fails_the_build(core, keys, tmp_path):
    write(str(core / "Code/tarsel/engine.py"), "def (:\n")
    proc = build(core, tmp_path / "site", keys, check=False)
    assert proc.returncode == 1 and "engine.py" in proc.stdout


def test_compile_writes_into_the_core_directory(core):
    tool("compile", str(core))
    assert (core / ("Code/tarsel/__pycache__/engine.%s.opt-2.pyc" % TAG)).is_file()
    assert loaded_from_cache(str(core), "engine").endswith("engine.%s.opt-2.pyc" % TAG)


def test_built_sample_core_reads_its_standard_library_compiled(tmp_path):
    """The build's sample core: the modules its startup imports come from its Python/pycache."""
    script = os.path.join(SAMPLE_CORE, "Code", "tarsel", "startup.py")
    proc = subprocess.run([os.path.join(SAMPLE_CORE, "Python", "bin", "plumocore"), "-E", "-OO",
                           "-B", "-v", script, "--precompile"], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    assert proc.returncode == 0, proc.stderr
    sources = [line for line in proc.stderr.splitlines() if line.startswith("# code object from")]
    cache = os.path.join(SAMPLE_CORE, "Python", "pycache")
    json_lines = [line for line in sources if "/json/__init__" in line]
    assert json_lines and cache in json_lines[0], sources
    assert all(cache in line for line in sources if "socket" in line), sources


PYTHON27 = os.environ.get("TARSEL_PYTHON27", "")


def extract_as_the_plugin_does(package, destination):
    """Files with their archive times read as local time, as the plug-in's unzip sets them."""
    with zipfile.ZipFile(package) as zf:
        for info in zf.infolist():
            path = zf.extract(info, destination)
            stamp = time.mktime(info.date_time + (0, 0, -1))
            os.utime(path, (stamp, stamp))


@pytest.mark.skipif(not os.path.exists(PYTHON27), reason="Python 2.7 is not unpacked in build/")
def test_python2_core_gets_pyo_files_it_accepts_after_unpacking(core, keys, tmp_path):
    libs = os.path.join(os.path.dirname(os.path.dirname(PYTHON27)), "lib", "x86_64-linux-gnu")
    write(str(core / "Python/bin/plumocore"),
          '#!/bin/sh\nLD_LIBRARY_PATH=%s exec %s "$@"\n' % (libs, PYTHON27), 0o755)
    # An odd second: the archive keeps times in steps of two.
    os.utime(str(core / "Code/tarsel/engine.py"), (1700000001, 1700000001))
    build(core, tmp_path / "site", keys)
    package = str(tmp_path / "site" / "corepkg-osx.zip")
    with zipfile.ZipFile(package) as zf:
        names = zf.namelist()
    assert "Code/tarsel/engine.pyo" in names and "Code/tarsel/lib/__init__.pyo" in names, names
    assert not [n for n in names if "__pycache__" in n]
    unpacked = str(tmp_path / "unpacked")
    extract_as_the_plugin_does(package, unpacked)
    os.chmod(os.path.join(unpacked, "Python/bin/plumocore"), 0o755)
    proc = subprocess.run([os.path.join(unpacked, "Python", "bin", "plumocore"), "-E", "-OO", "-B",
                           "-v", "-c", "import engine"], cwd=os.path.join(unpacked, "Code", "tarsel"),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert proc.returncode == 0, proc.stderr
    assert "import engine # precompiled from" in proc.stderr, proc.stderr[-3000:]
