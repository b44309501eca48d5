#!/usr/bin/env python3
"""Makes the Debian packages of a build: plumo-plugin, plumo-host, webext-plumo, and a -dbgsym
package of debug symbols for each package with programs or libraries.

  make_debs.py --build BUILD --source SOURCE --out DIR --version 1.0.177 --kind product|development
               [--origins "a;b"] [--key-line RW...] [--key-file FILE]
               [--development-key 0|1] [--development-origins 0|1]

Each package's files come from the build's own install rules (`cmake --install --prefix /usr
--component C` into a staging tree). Programs and libraries are split as dh_strip does: the
debugging data to /usr/lib/debug/.build-id/ in the -dbgsym package, the shipped copy stripped.
Dependencies come from dpkg-shlibdeps. A development build's packages say so in their version
(<version>~dev) and description, with the key and the origins they trust.
"""
import argparse
import gzip
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

MAINTAINER = "Tarsel developers <tarsel-dev@tarsel.invalid>"
FIREFOX_APP_ID = "{ec8030f7-c20a-464f-9b0e-13a3a9e97384}"
DESKTOP_RECOMMENDS = "zenity | kdialog, xdg-utils"

PACKAGES = [
    {
        "name": "plumo-plugin",
        "component": "plugin",
        "section": "web",
        "recommends": DESKTOP_RECOMMENDS,
        "summary": "NPAPI plug-in for the Plumo web page's local mail core",
        "text": [
            "plumo-plugin is a browser plug-in for the MIME type application/x-tarsel.",
            "It gives the Plumo e-mail web page a scriptable Plugin object that starts",
            "the local mail core and relays its messages, installs signed core packages",
            "from the page's own site, and shows the desktop's file dialogs. It is loaded",
            "by browser engines that still support NPAPI plug-ins, such as QtWebKit.",
        ],
    },
    {
        "name": "plumo-host",
        "component": "host",
        "section": "web",
        "recommends": DESKTOP_RECOMMENDS,
        "summary": "native-messaging host of the Plumo browser extension",
        "text": [
            "plumo-host is started by Chromium, Google Chrome and Firefox for the Plumo",
            "extension (package webext-plumo). It gives the Plumo e-mail web page the",
            "same objects as the plug-in: it starts the local mail core and relays its",
            "messages, installs signed core packages and shows the desktop's file",
            "dialogs. The package registers the host with the three browsers.",
        ],
        "lintian": "lintian-overrides.plumo-host",
    },
    {
        "name": "webext-plumo",
        "component": "extension",
        "section": "web",
        "arch": "all",
        "depends": "plumo-host (= {version})",
        "enhances": "chromium, firefox-esr",
        "summary": "Plumo extension for Chromium and Firefox",
        "text": [
            "The Plumo extension gives the Plumo e-mail web page the objects of the",
            "Plumo plug-in in today's browsers, through plumo-host. Chromium loads it",
            "from /usr/share/chromium/extensions and Firefox from",
            "/usr/share/mozilla/extensions for every profile.",
        ],
    },
]


def run(argv, **kwargs):
    result = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        sys.exit("make_debs.py: %s failed (%d):\n%s%s" % (
            argv[0], result.returncode, result.stdout, result.stderr))
    return result.stdout


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def build_id(path):
    out = run(["readelf", "--notes", str(path)])
    m = re.search(r"Build ID: ([0-9a-f]+)", out)
    if not m:
        sys.exit("make_debs.py: %s has no build ID (link with --build-id)" % path)
    return m.group(1)


def normalise_modes(root):
    """Directories 0755, programs 0755, other files (shared objects too) 0644."""
    for dirpath, dirnames, filenames in os.walk(root):
        os.chmod(dirpath, 0o755)
        for name in filenames:
            path = Path(dirpath) / name
            if path.is_symlink():
                continue
            program = os.access(path, os.X_OK) and not name.endswith(".so")
            os.chmod(path, 0o755 if program else 0o644)


def split_debug(stage, debug_stage):
    """Moves the debugging data of each ELF file to debug_stage; returns the build IDs."""
    ids = []
    for path in sorted(p for p in stage.rglob("*") if p.is_file() and not p.is_symlink()):
        if not is_elf(path):
            continue
        bid = build_id(path)
        target = debug_stage / "usr/lib/debug/.build-id" / bid[:2] / (bid[2:] + ".debug")
        target.parent.mkdir(parents=True, exist_ok=True)
        run(["objcopy", "--only-keep-debug", "--compress-debug-sections", str(path), str(target)])
        os.chmod(target, 0o644)
        run(["strip", "--remove-section=.comment", "--remove-section=.note", "--strip-unneeded",
             str(path)])
        ids.append(bid)
    return ids


def shlib_depends(stage, work):
    """The Depends of the ELF files in stage, as dpkg-shlibdeps works them out."""
    elves = [str(p) for p in stage.rglob("*") if p.is_file() and not p.is_symlink() and is_elf(p)]
    if not elves:
        return ""
    (work / "debian").mkdir(exist_ok=True)
    (work / "debian/control").write_text("Source: tarsel\n\nPackage: tarsel\nArchitecture: any\n")
    out = run(["dpkg-shlibdeps", "-O", "--ignore-missing-info"] + ["-e" + e for e in elves],
              cwd=str(work))
    m = re.search(r"^shlibs:Depends=(.*)$", out, re.M)
    return m.group(1).strip() if m else ""


def installed_size(root):
    total = 0
    for dirpath, dirnames, filenames in os.walk(root):
        if Path(dirpath).name == "DEBIAN":
            continue
        total += 1  # a directory counts one kilobyte, as dpkg-gencontrol counts it
        for name in filenames:
            path = Path(dirpath) / name
            total += (path.lstat().st_size + 1023) // 1024
    return total


def write_md5sums(stage):
    lines = []
    for path in sorted(p for p in stage.rglob("*") if p.is_file() and not p.is_symlink()):
        rel = path.relative_to(stage).as_posix()
        if rel.startswith(("DEBIAN/", "etc/")):
            continue
        lines.append("%s  %s\n" % (hashlib.md5(path.read_bytes()).hexdigest(), rel))
    (stage / "DEBIAN/md5sums").write_text("".join(lines))


def write_conffiles(stage):
    etc = stage / "etc"
    files = sorted("/" + p.relative_to(stage).as_posix() for p in etc.rglob("*")
                   if p.is_file()) if etc.is_dir() else []
    if files:
        (stage / "DEBIAN/conffiles").write_text("".join(f + "\n" for f in files))


def description(summary, text, dev_note):
    lines = list(text)
    if dev_note:
        summary += " (development build)"
        lines += ["."] + dev_note
    return summary + "\n" + "".join(" %s\n" % line for line in lines)


def control(fields):
    out = []
    for key, value in fields:
        if value:
            out.append("%s: %s" % (key, value.rstrip("\n")))
    return "\n".join(out) + "\n"


def wrap(words, width=74):
    lines, line = [], ""
    for word in words:
        if line and len(line) + 1 + len(word) > width:
            lines.append(line)
            line = word
        else:
            line = (line + " " + word) if line else word
    if line:
        lines.append(line)
    return lines


def dev_note(origins, key_line, key_source, development_key, development_origins):
    """The description's paragraph on what a development build trusts."""
    key = "the development key made in the build tree" if development_key else "the key"
    pages = "the development origins" if development_origins else "the origins"
    words = ("DEVELOPMENT BUILD, not for users: it trusts core packages signed with %s %s (%s)"
             " and serves pages of %s %s." % (key, key_line, key_source, pages,
                                              ", ".join(origins))).split()
    return wrap(words)


def key_file_line(path):
    """The base64 line of a minisign .pub file."""
    for line in Path(path).read_text().splitlines():
        if line.startswith("RW"):
            return line.strip()
    sys.exit("make_debs.py: %s holds no minisign public key" % path)


def changelog(source_dir, version, kind, note):
    text = (source_dir / "cmake/package/changelog").read_text()
    if kind == "development":
        # Reproducible builds set the time of the sources; otherwise now.
        when = int(os.environ.get("SOURCE_DATE_EPOCH", time.time()))
        date = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(when))
        entry = "tarsel (%s) UNRELEASED; urgency=low\n\n" % version
        entry += "".join("  %s %s\n" % ("*" if i == 0 else " ", line) for i, line in enumerate(note))
        entry += "\n -- %s  %s\n\n" % (MAINTAINER, date)
        text = entry + text
    return text


def stage_component(build, component, stage):
    env = dict(os.environ, DESTDIR=str(stage))
    run(["cmake", "--install", str(build), "--prefix", "/usr", "--component", component], env=env)


def add_docs(stage, name, source, changelog_text):
    doc = stage / "usr/share/doc" / name
    doc.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(source / "cmake/package/copyright", doc / "copyright")
    with open(doc / "changelog.gz", "wb") as raw:
        # No name or time in the gzip header, so the same input gives the same file.
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9, mtime=0) as f:
            f.write(changelog_text.encode("utf-8"))


def build_deb(stage, out, name, version, arch):
    path = out / ("%s_%s_%s.deb" % (name, version, arch))
    run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", str(stage), str(path)])
    return path


def make_package(package, args, arch, work, changelog_text, note):
    name = package["name"]
    version = args.package_version
    stage = work / name
    stage_component(args.build, package["component"], stage)
    add_docs(stage, name, args.source, changelog_text)
    if package.get("lintian"):
        overrides = stage / "usr/share/lintian/overrides"
        overrides.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(args.source / "cmake/package" / package["lintian"], overrides / name)
    normalise_modes(stage)
    debug_stage = work / (name + "-dbgsym")
    ids = split_debug(stage, debug_stage)
    pkg_arch = package.get("arch", arch)
    depends = ", ".join(d for d in [shlib_depends(stage, work),
                                    package.get("depends", "").format(version=version)] if d)
    (stage / "DEBIAN").mkdir()
    write_md5sums(stage)
    write_conffiles(stage)
    (stage / "DEBIAN/control").write_text(control([
        ("Package", name), ("Version", version), ("Architecture", pkg_arch),
        ("Maintainer", MAINTAINER), ("Installed-Size", str(installed_size(stage))),
        ("Depends", depends), ("Recommends", package.get("recommends")),
        ("Enhances", package.get("enhances")), ("Section", package["section"]),
        ("Priority", "optional"),
        ("Description", description(package["summary"], package["text"], note)),
    ]))
    made = [build_deb(stage, args.out, name, version, pkg_arch)]
    if ids:
        normalise_modes(debug_stage)
        doc = debug_stage / "usr/share/doc"
        doc.mkdir(parents=True, exist_ok=True)
        os.symlink(name, doc / (name + "-dbgsym"))
        (debug_stage / "DEBIAN").mkdir()
        write_md5sums(debug_stage)
        (debug_stage / "DEBIAN/control").write_text(control([
            ("Package", name + "-dbgsym"), ("Source", "tarsel"), ("Version", version),
            ("Auto-Built-Package", "debug-symbols"), ("Architecture", pkg_arch),
            ("Maintainer", MAINTAINER),
            ("Installed-Size", str(installed_size(debug_stage))),
            ("Depends", "%s (= %s)" % (name, version)), ("Section", "debug"),
            ("Priority", "optional"), ("Build-Ids", " ".join(ids)),
            ("Description", "debug symbols for %s\n" % name),
        ]))
        made.append(build_deb(debug_stage, args.out, name + "-dbgsym", version, pkg_arch))
    return made


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, type=Path)
    parser.add_argument("--source", required=True, type=Path)
    parser.add_argument("--out", required=True, type=Path)
    parser.add_argument("--version", required=True)
    parser.add_argument("--kind", required=True, choices=["product", "development"])
    parser.add_argument("--origins", default="")
    parser.add_argument("--key-line", default="")
    parser.add_argument("--key-file", default="")
    parser.add_argument("--development-key", choices=["0", "1"], default="1",
                        help="1: the key is the build tree's own")
    parser.add_argument("--development-origins", choices=["0", "1"], default="1",
                        help="1: the origins are the development list")
    args = parser.parse_args()
    args.build = args.build.resolve()
    args.source = args.source.resolve()
    note = None
    args.package_version = args.version
    if args.kind == "development":
        args.package_version = args.version + "~dev"
        key_line = args.key_line or key_file_line(args.key_file)
        key_source = "given to the build" if args.key_line else args.key_file
        note = dev_note([o for o in args.origins.split(";") if o], key_line, key_source,
                        args.development_key == "1", args.development_origins == "1")
    arch = run(["dpkg", "--print-architecture"]).strip()
    changelog_text = changelog(args.source, args.package_version, args.kind, note)
    if not changelog_text.startswith("tarsel (%s) " % args.package_version):
        sys.exit("make_debs.py: cmake/package/changelog has no entry for %s: add one"
                 % args.package_version)
    args.out.mkdir(parents=True, exist_ok=True)
    for old in args.out.glob("*.deb"):
        old.unlink()
    with tempfile.TemporaryDirectory(prefix="tarsel-debs-") as tmp:
        made = []
        for package in PACKAGES:
            made += make_package(package, args, arch, Path(tmp), changelog_text, note)
    for path in made:
        print(path)


if __name__ == "__main__":
    main()
