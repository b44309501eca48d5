"""The Debian package of the plug-in: made by cpack from this build, checked with dpkg-deb and
lintian, installed with dpkg --root into a scratch root (dpkg's own database in that root,
nothing on the system touched) and removed again, and seen by QtWebKit where it was installed.
"""
import gzip
import os
import subprocess

import pytest

BUILD = os.environ.get("TARSEL_BUILD_DIR")
SOURCE = os.environ.get("TARSEL_SOURCE_DIR")
VERSION = os.environ.get("TARSEL_VERSION")
PLUGIN_DIR = "usr/lib/mozilla/plugins"

pytestmark = pytest.mark.skipif(not (BUILD and SOURCE and VERSION),
                                reason="TARSEL_BUILD_DIR, TARSEL_SOURCE_DIR, TARSEL_VERSION unset")

FILES = [
    "./usr/",
    "./usr/lib/",
    "./usr/lib/mozilla/",
    "./usr/lib/mozilla/plugins/",
    "./usr/lib/mozilla/plugins/plumo-plugin.so",
    "./usr/share/",
    "./usr/share/doc/",
    "./usr/share/doc/plumo-plugin/",
    "./usr/share/doc/plumo-plugin/changelog.gz",
    "./usr/share/doc/plumo-plugin/copyright",
]


def run(*argv, **kwargs):
    result = subprocess.run(list(argv), capture_output=True, text=True, **kwargs)
    assert result.returncode == 0, "%s failed (%d):\n%s%s" % (
        argv[0], result.returncode, result.stdout, result.stderr)
    return result.stdout


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    out = tmp_path_factory.mktemp("cpack")
    run("cpack", "-G", "DEB", "-B", str(out), cwd=BUILD)
    path = out / ("plumo-plugin_%s_amd64.deb" % VERSION)
    assert path.is_file(), sorted(p.name for p in out.iterdir())
    return path


def field(deb, name):
    return run("dpkg-deb", "--field", str(deb), name).strip()


def test_file_list(deb):
    listed = [line.split()[-1] for line in run("dpkg-deb", "--contents", str(deb)).splitlines()]
    assert sorted(listed) == sorted(FILES)


def test_control_fields(deb):
    assert field(deb, "Package") == "plumo-plugin"
    assert field(deb, "Version") == VERSION
    assert field(deb, "Architecture") == "amd64"
    description = field(deb, "Description")
    assert description.startswith("NPAPI plug-in")
    assert "application/x-tarsel" in description


def owner(path):
    """The package that has path, tried as given, resolved, and across the /usr merge."""
    real = os.path.realpath(path)
    tries = [path, real]
    for p in (path, real):
        tries.append(p[len("/usr"):] if p.startswith("/usr/") else "/usr" + p)
    for candidate in tries:
        found = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        if found.returncode == 0:
            return found.stdout.split(":")[0]
    raise AssertionError("no package has " + path)


def packages_of_needed_libraries(deb, tmp_path):
    """The Debian package of every library the packaged plug-in links (its NEEDED entries)."""
    run("dpkg-deb", "-x", str(deb), str(tmp_path / "x"))
    plugin = str(tmp_path / "x" / PLUGIN_DIR / "plumo-plugin.so")
    needed = [line.split("[")[1].rstrip("]") for line in run("readelf", "-d", plugin).splitlines()
              if "(NEEDED)" in line]
    assert "libc.so.6" in needed
    resolved = {}
    for line in run("ldd", plugin).splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[1] == "=>":
            resolved[parts[0]] = parts[2]
    return {lib: owner(resolved[lib]) for lib in needed}


def names_of(package):
    """The package's own name and the names it provides (a library's shlibs may name those)."""
    provides = run("dpkg-query", "-W", "-f=${Provides}", package)
    return {package} | {p.split()[0] for p in provides.split(",") if p.strip()}


def test_dependencies_come_from_the_linked_libraries(deb, tmp_path):
    depends = [d.split()[0] for d in field(deb, "Depends").split(", ")]
    for lib, package in packages_of_needed_libraries(deb, tmp_path).items():
        assert names_of(package) & set(depends), (lib, package, depends)


def test_copyright_and_changelog(deb, tmp_path):
    run("dpkg-deb", "-x", str(deb), str(tmp_path))
    doc = tmp_path / "usr/share/doc/plumo-plugin"
    assert (doc / "copyright").read_text() == open(
        os.path.join(SOURCE, "cmake/package/copyright")).read()
    with gzip.open(str(doc / "changelog.gz"), "rt") as f:
        assert f.readline().startswith("plumo-plugin (%s) " % VERSION)


def test_lintian_reports_no_error(deb):
    result = subprocess.run(["lintian", "--fail-on", "error", str(deb)],
                            capture_output=True, text=True)
    errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
    assert result.returncode == 0 and not errors, result.stdout + result.stderr


@pytest.fixture
def scratch_root(tmp_path):
    """An empty root with a dpkg database of its own."""
    root = tmp_path / "root"
    admin = root / "var/lib/dpkg"
    for sub in ("info", "updates", "triggers"):
        (admin / sub).mkdir(parents=True)
    (admin / "status").touch()
    (admin / "available").touch()
    return root


def dpkg(root, *args):
    # The plug-in's dependencies are on the system, not in the scratch root.
    return run("dpkg", "--root=%s" % root, "--log=%s" % (root.parent / "dpkg.log"),
               "--force-not-root", "--force-depends", "--force-script-chrootless", *args)


def find_plugin(plugin_path, home):
    env = dict(os.environ, HOME=str(home))
    env.pop("QTWEBKIT_PLUGIN_PATH", None)
    env.pop("MOZ_PLUGIN_PATH", None)
    if plugin_path is not None:
        env["MOZ_PLUGIN_PATH"] = str(plugin_path)
    return subprocess.run(
        ["xvfb-run", "-a", "/usr/bin/python3", os.path.join(SOURCE, "tools/check_browser_plugin.py")],
        capture_output=True, text=True, env=env, timeout=120)


def test_installs_on_a_scratch_root_where_qtwebkit_finds_it_and_removes(deb, scratch_root,
                                                                       tmp_path):
    dpkg(scratch_root, "--install", str(deb))
    installed = scratch_root / PLUGIN_DIR / "plumo-plugin.so"
    assert installed.is_file()
    listed = dpkg(scratch_root, "--listfiles", "plumo-plugin").split()
    assert "/" + PLUGIN_DIR + "/plumo-plugin.so" in listed
    assert "/usr/share/doc/plumo-plugin/copyright" in listed

    home = tmp_path / "home"
    home.mkdir()
    found = find_plugin(installed.parent, home)
    assert found.returncode == 0, found.stdout + found.stderr
    assert "application/x-tarsel is handled by Plumo" in found.stdout
    # The installed copy is the one found: without the path, there is none.
    assert find_plugin(None, home).returncode == 1

    dpkg(scratch_root, "--remove", "plumo-plugin")
    assert not installed.exists()
    assert not (scratch_root / "usr/share/doc/plumo-plugin").exists()

