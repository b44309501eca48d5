"""The Debian packages: made by the build's one command (`cmake --build <build> --target
packages`), checked with dpkg-deb, readelf and lintian, the plug-in installed with dpkg --root
into a scratch root and seen by QtWebKit there, and all of them installed with apt on a
throwaway copy of this machine (throwaway_root.py), used by the browsers and purged again.
"""
import gzip
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

BUILD = os.environ.get("TARSEL_BUILD_DIR")
SOURCE = os.environ.get("TARSEL_SOURCE_DIR")
VERSION = os.environ.get("TARSEL_VERSION")
KIND = os.environ.get("TARSEL_BUILD_KIND")
PLUGIN_DIR = "usr/lib/mozilla/plugins"
FIREFOX_APP = "{ec8030f7-c20a-464f-9b0e-13a3a9e97384}"
DEVELOPMENT_ORIGINS = ["http://127.0.0.1:*", "http://localhost:*", "file://"]

pytestmark = pytest.mark.skipif(not (BUILD and SOURCE and VERSION and KIND),
                                reason="TARSEL_BUILD_DIR, TARSEL_SOURCE_DIR, TARSEL_VERSION, "
                                       "TARSEL_BUILD_KIND unset")

PACKAGE_VERSION = (VERSION or "") + ("~dev" if KIND == "development" else "")

PLUGIN_FILES = [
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
MANIFEST = "org.tarsel.plumo.json"
HOST_MANIFESTS = {
    "chromium": "/etc/chromium/native-messaging-hosts/" + MANIFEST,
    "chrome": "/etc/opt/chrome/native-messaging-hosts/" + MANIFEST,
    "firefox": "/usr/lib/mozilla/native-messaging-hosts/" + MANIFEST,
}
HOST = "/usr/lib/plumo-host/plumo-host"
HOST_FILES = [
    "./etc/", "./etc/chromium/", "./etc/chromium/native-messaging-hosts/",
    "." + HOST_MANIFESTS["chromium"],
    "./etc/opt/", "./etc/opt/chrome/", "./etc/opt/chrome/native-messaging-hosts/",
    "." + HOST_MANIFESTS["chrome"],
    "./usr/", "./usr/lib/", "./usr/lib/mozilla/", "./usr/lib/mozilla/native-messaging-hosts/",
    "." + HOST_MANIFESTS["firefox"],
    "./usr/lib/plumo-host/", "." + HOST,
    "./usr/share/", "./usr/share/doc/", "./usr/share/doc/plumo-host/",
    "./usr/share/doc/plumo-host/changelog.gz", "./usr/share/doc/plumo-host/copyright",
    "./usr/share/lintian/", "./usr/share/lintian/overrides/",
    "./usr/share/lintian/overrides/plumo-host",
]
ELF = {"plumo-plugin": PLUGIN_DIR + "/plumo-plugin.so", "plumo-host": HOST.lstrip("/")}


def run(*argv, **kwargs):
    result = subprocess.run(list(argv), capture_output=True, text=True, **kwargs)
    assert result.returncode == 0, "%s failed (%d):\n%s%s" % (
        argv[0], result.returncode, result.stdout, result.stderr)
    return result.stdout


def extension_id():
    return (Path(BUILD) / "extension/extension-id.txt").read_text().strip()


def firefox_id():
    return (Path(BUILD) / "extension/firefox-id.txt").read_text().strip()


@pytest.fixture(scope="module")
def debs():
    out = Path(BUILD) / "packages"
    run("cmake", "--build", BUILD, "--target", "packages")
    made = {p.name for p in out.glob("*.deb")}
    arch = run("dpkg", "--print-architecture").strip()
    expected = {"plumo-plugin_%s_%s.deb" % (PACKAGE_VERSION, arch),
                "plumo-plugin-dbgsym_%s_%s.deb" % (PACKAGE_VERSION, arch),
                "plumo-host_%s_%s.deb" % (PACKAGE_VERSION, arch),
                "plumo-host-dbgsym_%s_%s.deb" % (PACKAGE_VERSION, arch),
                "webext-plumo_%s_all.deb" % PACKAGE_VERSION}
    assert made == expected
    return {name.split("_")[0]: out / name for name in made}


@pytest.fixture(scope="module")
def unpacked(debs, tmp_path_factory):
    root = tmp_path_factory.mktemp("unpacked")
    for name, deb in debs.items():
        run("dpkg-deb", "-x", str(deb), str(root / name))
    return root


def field(deb, name):
    return run("dpkg-deb", "--field", str(deb), name).strip()


def contents(deb):
    listed = (line.split()[5] for line in run("dpkg-deb", "--contents", str(deb)).splitlines())
    return sorted(p for p in listed if p != "./")


def test_file_lists(debs):
    assert contents(debs["plumo-plugin"]) == sorted(PLUGIN_FILES)
    assert contents(debs["plumo-host"]) == sorted(HOST_FILES)
    extension = []
    for browser, where in (("chromium", "./usr/share/chromium/extensions/plumo/"),
                           ("firefox", "./usr/share/mozilla/extensions/%s/%s/" % (FIREFOX_APP,
                                                                                  firefox_id()))):
        built = Path(BUILD) / "extension" / browser
        extension.append(where)
        extension += [where + p.relative_to(built).as_posix() + ("/" if p.is_dir() else "")
                      for p in built.rglob("*")]
    listed = contents(debs["webext-plumo"])
    assert set(extension) <= set(listed)
    ours = [p for p in listed if "/extensions/plumo/" in p or "/%s/" % firefox_id() in p]
    assert sorted(ours) == sorted(extension)


def test_control_fields(debs):
    arch = run("dpkg", "--print-architecture").strip()
    for name in ("plumo-plugin", "plumo-host", "webext-plumo"):
        deb = debs[name]
        assert field(deb, "Package") == name
        assert field(deb, "Version") == PACKAGE_VERSION
        assert field(deb, "Architecture") == ("all" if name == "webext-plumo" else arch)
    for name in ("plumo-plugin", "plumo-host"):
        assert field(debs[name], "Recommends") == "zenity | kdialog, xdg-utils"
    assert field(debs["webext-plumo"], "Depends") == "plumo-host (= %s)" % PACKAGE_VERSION
    description = field(debs["plumo-plugin"], "Description")
    assert description.startswith("NPAPI plug-in")
    assert "application/x-tarsel" in description


def dev_key_line():
    pub = Path(BUILD) / "corepkg-dev-key/corepkg.pub"
    return [line for line in pub.read_text().splitlines() if line.startswith("RW")][0]


@pytest.mark.skipif(KIND != "development", reason="a product build")
def test_a_development_build_says_so_in_version_and_description(debs):
    for name in ("plumo-plugin", "plumo-host", "webext-plumo"):
        assert field(debs[name], "Version").endswith("~dev")
        summary, _, text = field(debs[name], "Description").partition("\n")
        assert summary.endswith("(development build)"), summary
        flat = " ".join(line.strip() for line in text.splitlines())
        assert "DEVELOPMENT BUILD" in flat
        assert dev_key_line() in flat
        for origin in DEVELOPMENT_ORIGINS:
            assert origin in flat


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


def packages_of_needed_libraries(binary):
    """The Debian package of every library the packaged binary links (its NEEDED entries)."""
    needed = [line.split("[")[1].rstrip("]") for line in run("readelf", "-d", binary).splitlines()
              if "(NEEDED)" in line]
    assert "libc.so.6" in needed
    resolved = {}
    for line in run("ldd", binary).splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[1] == "=>":
            resolved[parts[0]] = parts[2]
    return {lib: owner(resolved[lib]) for lib in needed}


def names_of(package):
    """The package's own name and the names it provides (a library's shlibs may name those)."""
    provides = run("dpkg-query", "-W", "-f=${Provides}", package)
    return {package} | {p.split()[0] for p in provides.split(",") if p.strip()}


@pytest.mark.parametrize("name", sorted(ELF))
def test_dependencies_come_from_the_linked_libraries(debs, unpacked, name):
    depends = [d.split()[0] for d in field(debs[name], "Depends").split(", ")]
    binary = str(unpacked / name / ELF[name])
    for lib, package in packages_of_needed_libraries(binary).items():
        assert names_of(package) & set(depends), (lib, package, depends)


@pytest.mark.parametrize("name", sorted(ELF))
def test_built_with_the_hardening_flags(unpacked, name):
    binary = str(unpacked / name / ELF[name])
    dynamic = run("readelf", "-d", binary)
    assert re.search(r"\(FLAGS\)\s+BIND_NOW", dynamic), dynamic
    assert "GNU_RELRO" in run("readelf", "-lW", binary)
    symbols = run("readelf", "--dyn-syms", "-W", binary)
    assert "__stack_chk_fail" in symbols
    assert re.search(r"__[a-z]+printf_chk", symbols), "no fortified call"


def build_id(binary):
    return re.search(r"Build ID: ([0-9a-f]+)", run("readelf", "--notes", binary)).group(1)


def sections(binary):
    return set(re.findall(r"\]\s+(\.\S+)", run("readelf", "-SW", binary)))


@pytest.mark.parametrize("name", sorted(ELF))
def test_debug_symbols_are_in_the_dbgsym_package(debs, unpacked, name):
    binary = str(unpacked / name / ELF[name])
    assert ".debug_info" not in sections(binary)
    assert ".symtab" not in sections(binary)
    bid = build_id(binary)
    debug = unpacked / (name + "-dbgsym") / "usr/lib/debug/.build-id" / bid[:2] / (bid[2:] + ".debug")
    assert debug.is_file()
    assert build_id(str(debug)) == bid
    assert ".debug_info" in sections(str(debug))
    dbgsym = debs[name + "-dbgsym"]
    assert field(dbgsym, "Depends") == "%s (= %s)" % (name, PACKAGE_VERSION)
    assert field(dbgsym, "Build-Ids") == bid


def test_host_manifests_name_the_host_and_only_the_extension(debs, unpacked):
    for browser, path in HOST_MANIFESTS.items():
        manifest = json.loads((unpacked / "plumo-host" / path.lstrip("/")).read_text())
        assert manifest["name"] == "org.tarsel.plumo"
        assert manifest["path"] == HOST
        assert manifest["type"] == "stdio"
        if browser == "firefox":
            assert manifest["allowed_extensions"] == [firefox_id()]
        else:
            assert manifest["allowed_origins"] == ["chrome-extension://%s/" % extension_id()]
    listed = subprocess.run(["dpkg-deb", "-I", str(debs["plumo-host"]), "conffiles"],
                            capture_output=True, text=True).stdout.split()
    assert sorted(listed) == sorted([HOST_MANIFESTS["chromium"], HOST_MANIFESTS["chrome"]])


def test_copyright_and_changelog(debs, unpacked):
    for name in debs:
        doc = unpacked / name / "usr/share/doc" / name
        if name.endswith("-dbgsym"):
            assert os.readlink(str(doc)) == name[:-len("-dbgsym")]
            continue
        assert (doc / "copyright").read_text() == open(
            os.path.join(SOURCE, "cmake/package/copyright")).read()
        with gzip.open(str(doc / "changelog.gz"), "rt") as f:
            text = f.read()
        assert text.startswith("tarsel (%s) " % PACKAGE_VERSION)
    # The source's changelog has an entry of its own for this version, with its date.
    source_log = os.path.join(SOURCE, "cmake/package/changelog")
    assert run("dpkg-parsechangelog", "-l", source_log, "-S", "Version").strip() == VERSION


def test_lintian_reports_no_error_or_warning(debs):
    result = subprocess.run(["lintian", "--fail-on", "error,warning"] +
                            [str(d) for d in sorted(debs.values())],
                            capture_output=True, text=True)
    reported = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
    assert result.returncode == 0 and not reported, result.stdout + result.stderr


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
    # xvfb-run's own temporary directory in ours, out of the way of other runs in /tmp.
    env = dict(os.environ, HOME=str(home), TMPDIR=str(home))
    env.pop("QTWEBKIT_PLUGIN_PATH", None)
    env.pop("MOZ_PLUGIN_PATH", None)
    if plugin_path is not None:
        env["MOZ_PLUGIN_PATH"] = str(plugin_path)
    return subprocess.run(
        ["xvfb-run", "-a", "/usr/bin/python3", os.path.join(SOURCE, "tools/check_browser_plugin.py")],
        capture_output=True, text=True, env=env, timeout=120)


def test_plugin_installs_on_a_scratch_root_where_qtwebkit_finds_it_and_removes(debs, scratch_root,
                                                                              tmp_path):
    dpkg(scratch_root, "--install", str(debs["plumo-plugin"]))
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


@pytest.mark.skipif(os.geteuid() != 0, reason="overlay mounts need root")
def test_apt_install_on_a_throwaway_root_then_the_browsers_run_the_demo_then_purge(debs, tmp_path):
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "throwaway_root.py")
    result = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", sys.executable, script,
         str(tmp_path), BUILD] + [str(debs[n]) for n in ("plumo-plugin", "plumo-host", "webext-plumo")],
        capture_output=True, text=True, timeout=400, stdin=subprocess.DEVNULL)
    print(result.stdout)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "host: plumo-host %s, %s build" % (VERSION, KIND) in result.stdout
    assert "chromium: demo page done" in result.stdout
    assert "firefox: demo page done" in result.stdout
    assert "purged: nothing of ours is left" in result.stdout
