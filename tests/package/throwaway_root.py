#!/usr/bin/python3
"""Installs the packages the way a user does, on a throwaway copy of this machine, uses them and
removes them again. Run as root inside a private mount namespace:

  unshare --mount --propagation private /usr/bin/python3 throwaway_root.py SCRATCH BUILD DEB...

/usr, /etc and /var are overlaid with empty upper directories under SCRATCH, so apt and dpkg
work on their real paths and the real system is never written. Then: `apt-get install` of the
packages, the browsers find the plug-in, the host and the extension where the packages put
them and the demo page gets its replies in Chromium, Firefox and QtWebKit; `apt-get purge`,
after which no file of ours is left in the upper directories. Each step prints one line; the
first failure ends the run with exit status 1 and says what failed.
"""
import os
import subprocess
import sys
from pathlib import Path

OVERLAID = ["usr", "etc", "var"]
PACKAGES = ["plumo-plugin", "plumo-host", "webext-plumo"]
INSTALLED_PLUGINS = "/usr/lib/mozilla/plugins"
HERE = Path(__file__).resolve().parent
SOURCE = HERE.parents[1]
DEMO = SOURCE / "examples" / "demo"


def fail(text):
    print("FAILED: " + text, flush=True)
    sys.exit(1)


def run(argv, what, env=None, timeout=300):
    result = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=timeout,
                            stdin=subprocess.DEVNULL)
    if result.returncode != 0:
        fail("%s (exit %d):\n%s%s" % (what, result.returncode, result.stdout, result.stderr))
    return result.stdout


def overlay(scratch):
    for top in OVERLAID:
        upper, work = scratch / "upper" / top, scratch / "work" / top
        upper.mkdir(parents=True)
        work.mkdir(parents=True)
        run(["mount", "-t", "overlay", "overlay", "-o",
             "lowerdir=/%s,upperdir=%s,workdir=%s" % (top, upper, work), "/" + top],
            "overlay on /" + top)


def is_whiteout(path):
    """overlayfs marks a file of the lower tree that was removed with a 0/0 character device."""
    return path.is_char_device() and os.stat(path, follow_symlinks=False).st_rdev == 0


def upper_entries(scratch):
    """(path on the system, path in the upper tree) of every file, link and whiteout written."""
    for top in OVERLAID:
        upper = scratch / "upper" / top
        for path in upper.rglob("*"):
            if not path.is_dir() or path.is_symlink():
                yield "/" + top + "/" + path.relative_to(upper).as_posix(), path


def files_left(scratch):
    """Files and links that are ours in the upper trees: every one under /usr and /etc (the
    install put them there), and under /var those naming a package of ours."""
    return sorted(rel for rel, path in upper_entries(scratch)
                  if not is_whiteout(path)
                  and (not rel.startswith("/var/") or any(p in rel for p in PACKAGES + ["tarsel"])))


def removed_from_the_system(scratch, empty_unowned):
    """Files of the system that the run removed, but for the empty directories no package owns
    (dpkg removes /etc/opt, left empty by debootstrap, with the last package that had files in
    it, as it does for any such directory)."""
    return sorted(rel for rel, path in upper_entries(scratch)
                  if is_whiteout(path) and rel not in empty_unowned)


def empty_unowned_directories():
    """The system's empty directories that no package owns where a package of ours puts files,
    seen before the overlay."""
    found = set()
    for d in ("/etc/opt", "/etc/chromium", "/usr/lib/mozilla", "/usr/share/mozilla"):
        if os.path.isdir(d) and not os.listdir(d):
            if subprocess.run(["dpkg-query", "-S", d], capture_output=True).returncode != 0:
                found.add(d)
    return found


def apt(*args):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    return run(["apt-get", "-y", "-q", "-o", "Dpkg::Use-Pty=0"] + list(args),
               "apt-get " + args[0], env=env)


def demo_in(browser, build, core, home):
    sys.path.insert(0, str(DEMO))
    sys.path.insert(0, str(HERE))
    from demo_bridge import serve
    from installed_browsers import open_installed

    server = serve(DEMO)
    url = "http://127.0.0.1:%d/demo.html" % server.server_address[1]
    env = {"TARSEL_SKIMHDR_DIR": str(build / "python")}
    try:
        with open_installed(browser, build, env=env, timeout=40) as b:
            b.use_core(core)
            b.load(url)
            b.wait_for("window.demo && window.demo.done")
            demo = b.eval("window.demo") or {}
    finally:
        server.shutdown()
    if not demo.get("ok"):
        fail("the demo page in %s reported: %s" % (browser, demo.get("lines")))
    return demo["lines"]


def qtwebkit_demo(build, core, home):
    """QtWebKit finds the installed plug-in without being told where, and the demo page runs
    with it."""
    data = home / "data"
    plugin_dir = data / "Tarsel" / "Plugin"
    plugin_dir.mkdir(parents=True)
    (plugin_dir / "core.ini").write_text("[install]\nlocation=%s\n" % core)
    # xvfb-run's temporary directory in the scratch home, out of the way of other runs in /tmp.
    env = dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(data), TMPDIR=str(home),
               TARSEL_SKIMHDR_DIR=str(build / "python"))
    for name in ("MOZ_PLUGIN_PATH", "QTWEBKIT_PLUGIN_PATH"):
        env.pop(name, None)
    found = run(["xvfb-run", "-a", "/usr/bin/python3", str(SOURCE / "tools/check_browser_plugin.py")],
                "QtWebKit finding the installed plug-in where it looks by itself", env=env, timeout=120)
    if "Plumo (plumo-plugin.so)" not in found:
        fail("QtWebKit found another plug-in: " + found)
    run(["xvfb-run", "-a", "/usr/bin/python3", str(DEMO / "demo.py"), "--plugin-path",
         INSTALLED_PLUGINS, "--screenshot", str(home / "demo.png"), "--timeout", "40"],
        "the demo page in QtWebKit", env=env, timeout=120)
    return found.strip()


def main():
    scratch, build = Path(sys.argv[1]), Path(sys.argv[2]).resolve()
    debs = [str(Path(d).resolve()) for d in sys.argv[3:]]
    core = build / "examples" / "sample-core"
    if os.geteuid() != 0:
        fail("needs root in a private mount namespace")
    empty_unowned = empty_unowned_directories()
    overlay(scratch)
    print("overlay on /usr, /etc, /var", flush=True)

    apt("install", "--no-install-recommends", *debs)
    status = run(["dpkg-query", "-W", "-f=${Package} ${Status}\\n"] + PACKAGES, "dpkg-query")
    print("installed: " + status.replace("\n", "; "), flush=True)

    version = run(["/usr/lib/plumo-host/plumo-host", "--version"], "plumo-host --version").strip()
    print("host: " + version, flush=True)

    home = scratch / "home"
    home.mkdir()
    print("QtWebKit: " + qtwebkit_demo(build, core, home), flush=True)
    for browser in ("chromium", "firefox"):
        lines = demo_in(browser, build, core, home)
        print("%s: demo page done, %d lines, last: %s" % (browser, len(lines), lines[-1][:80]),
              flush=True)

    apt("purge", *PACKAGES)
    left = files_left(scratch)
    if left:
        fail("left after purge: " + ", ".join(left))
    removed = removed_from_the_system(scratch, empty_unowned)
    if removed:
        fail("the install and purge removed files of the system: " + ", ".join(removed))
    print("purged: nothing of ours is left", flush=True)


if __name__ == "__main__":
    main()
