#!/usr/bin/python3
"""Builds and signs Tarsel core packages.

A core package is "corepkg-osx.zip": the contents of a core directory, with version.txt at the
top of the archive, and beside it "corepkg-osx.zip.minisig", its minisign signature. The plug-in
downloads both from the page's site and installs the package only when the signature verifies
against the public key it was built with.

  corepkg.py keygen DIR                     key pair without password (development and tests)
  corepkg.py build CORE_DIR OUT_DIR --secret-key KEY [--public-key PUB] [--python PY]
                                                                      [--no-compile]
  corepkg.py sign PACKAGE --secret-key KEY [--public-key PUB]
  corepkg.py verify PACKAGE --public-key PUB

The build also puts compiled files for the core's optimisation level (the plug-in starts the
core with -OO) beside every .py file, as __pycache__/<name>.<tag>.opt-2.pyc made by the core's
interpreter (--python, default this one). They are unchecked-hash files: the unpacked times
(zip keeps two-second steps) never make them look stale, so a started core imports them
instead of compiling every module again.

A production key should have a password: create it with "minisign -G" yourself; minisign then
asks for the password when signing.
"""

import argparse
import os
import tempfile
import re
import shutil
import subprocess
import sys
import time
import zipfile

PACKAGE_NAME = "corepkg-osx.zip"
SIGNATURE_SUFFIX = ".minisig"
# The plug-in parses the whole of version.txt: dotted or comma-separated digits, blanks only
# at either end.
VERSION_RE = re.compile(r"[ \t\r\n]*([0-9]*(?:[.,][0-9]*)*)[ \t\r\n]*\Z")


class ToolError(Exception):
    pass


def run_minisign(args):
    try:
        proc = subprocess.run(["minisign"] + args, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
    except FileNotFoundError:
        raise ToolError("minisign is not installed (Debian package minisign)")
    if proc.returncode != 0:
        raise ToolError("minisign %s failed: %s" % (args[0], proc.stdout.strip()))
    return proc.stdout


def read_version(core_dir):
    path = os.path.join(core_dir, "version.txt")
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise ToolError("%s: %s (the core directory needs version.txt at its top)" % (path, e))
    return parse_version(raw, path)


def parse_version(raw, path):
    text = raw.decode("ascii", errors="replace")
    match = VERSION_RE.match(text)
    if not match or "\0" in text:
        raise ToolError("%s must hold only a version number such as 1.0.177, found %r"
                        % (path, text[:80]))
    if not match.group(1):
        raise ToolError("%s is empty; the package would install into a directory named 'Core-'"
                        % path)
    return ".".join(str(int(c or "0")) for c in re.split(r"[.,]", match.group(1)))


def unreadable(error):
    raise ToolError("%s: %s" % (error.filename, error.strerror or error))


def core_entries(core_dir):
    """(path, name in the archive) for every directory and file, parents first, sorted.

    Symbolic links are followed, to directories as to files: the package holds what they point
    to, since the plug-in never creates links.
    """
    entries = []
    # Real paths of the directories from core_dir down to each walked one: a link back into
    # that chain would make the walk endless.
    chains = {core_dir: {os.path.realpath(core_dir)}}
    for root, dirs, files in os.walk(core_dir, onerror=unreadable, followlinks=True):
        dirs.sort()
        chain = chains.pop(root)
        for name in dirs:
            path = os.path.join(root, name)
            real = os.path.realpath(path)
            if real in chain:
                raise ToolError("%s: symbolic link loop" % path)
            chains[path] = chain | {real}
        rel = os.path.relpath(root, core_dir)
        prefix = "" if rel == "." else rel.replace(os.sep, "/") + "/"
        if prefix:
            entries.append((root, prefix))
        for name in sorted(files):
            entries.append((os.path.join(root, name), prefix + name))
    return entries


# Run by the core's interpreter: compiles each "path<TAB>name" of standard input for -OO and
# prints the archive name of each compiled file (a file that does not compile is left out).
COMPILE_SCRIPT = r'''
import importlib.util, os, py_compile, sys
out_root = sys.argv[1]
for line in sys.stdin.read().splitlines():
    path, name = line.split("\t", 1)
    cached = importlib.util.cache_from_source(name, optimization=2)
    try:
        py_compile.compile(path, cfile=os.path.join(out_root, cached), dfile=name,
                           doraise=True, optimize=2,
                           invalidation_mode=py_compile.PycInvalidationMode.UNCHECKED_HASH)
    except py_compile.PyCompileError as e:
        sys.stderr.write("corepkg: not compiled: %s\n" % e.msg.strip().splitlines()[-1])
        continue
    print(cached)
'''


def compile_sources(entries, python, out_root):
    """(path, name) of the compiled files for the .py entries, made by `python`."""
    names = {name for _, name in entries}
    sources = [(path, name) for path, name in entries
               if name.endswith(".py") and "/__pycache__/" not in "/" + name]
    if not sources:
        return []
    try:
        proc = subprocess.run([python, "-c", COMPILE_SCRIPT, out_root],
                              input="".join("%s\t%s\n" % s for s in sources),
                              stdout=subprocess.PIPE, text=True)
    except OSError as e:
        raise ToolError("cannot run %s to compile the Python files: %s" % (python, e))
    if proc.returncode != 0:
        raise ToolError("%s could not compile the Python files" % python)
    compiled = []
    for cached in proc.stdout.split():
        if cached not in names:
            compiled.append((os.path.join(out_root, cached), cached))
    return compiled


def build_zip(core_dir, package, python=None):
    tmp = package + ".part"
    try:
        write_zip(core_dir, tmp, python)
    except BaseException:
        if os.path.exists(tmp):
            os.remove(tmp)
        raise
    os.replace(tmp, package)


def write_zip(core_dir, zip_path, python=None):
    entries = core_entries(core_dir)
    with tempfile.TemporaryDirectory(prefix="corepkg-") as out_root:
        if python:
            entries += compile_sources(entries, python, out_root)
        with zipfile.ZipFile(zip_path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as zf:
            for path, name in entries:
                try:
                    add_entry(zf, path, name)
                except OSError as e:
                    unreadable(e)


def add_entry(zf, path, name):
    # from_file follows symbolic links. Times before 1980, which zip cannot hold, become
    # 1980-01-01.
    info = zipfile.ZipInfo.from_file(path, name, strict_timestamps=False)
    if name.endswith("/"):
        zf.writestr(info, b"")
        return
    info.compress_type = zipfile.ZIP_DEFLATED
    with open(path, "rb") as src, zf.open(info, "w") as dst:
        shutil.copyfileobj(src, dst, 1 << 20)


def package_version(package):
    """The version in a package's top-level version.txt, as the plug-in reads it."""
    try:
        with zipfile.ZipFile(package) as zf:
            raw = zf.read("version.txt")
    except (OSError, KeyError, zipfile.BadZipFile) as e:
        raise ToolError("%s: no readable version.txt at the top of the package (%s)"
                        % (package, e))
    return parse_version(raw, package + ":version.txt")


def sign(package, secret_key, public_key=None, version=None):
    """The trusted comment names the file and the version; the plug-in checks both against
    the package and refuses one older than the installed core."""
    signature = package + SIGNATURE_SUFFIX
    if version is None:
        version = package_version(package)
    comment = "timestamp:%d\tfile:%s\tversion:%s" % (int(time.time()),
                                                     os.path.basename(package), version)
    run_minisign(["-S", "-s", secret_key, "-m", package, "-x", signature, "-t", comment])
    if public_key:
        verify(package, public_key)
    return signature


def verify(package, public_key):
    run_minisign(["-V", "-q", "-p", public_key, "-m", package, "-x", package + SIGNATURE_SUFFIX])


def keygen(directory):
    os.makedirs(directory, exist_ok=True)
    pub = os.path.join(directory, "corepkg.pub")
    key = os.path.join(directory, "corepkg.key")
    run_minisign(["-G", "-W", "-p", pub, "-s", key])
    return pub, key


def main(argv):
    parser = argparse.ArgumentParser(description="Build and sign Tarsel core packages.")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("keygen", help="make a key pair without password")
    p.add_argument("directory")
    p = sub.add_parser("build", help="zip a core directory and sign the package")
    p.add_argument("core_dir")
    p.add_argument("out_dir")
    p.add_argument("--secret-key", required=True)
    p.add_argument("--public-key", help="verify the new signature with this key")
    p.add_argument("--python", default=sys.executable,
                   help="the core's interpreter, which compiles the .py files for -OO")
    p.add_argument("--no-compile", action="store_true", help="package the .py files only")
    p = sub.add_parser("sign", help="sign an existing package")
    p.add_argument("package")
    p.add_argument("--secret-key", required=True)
    p.add_argument("--public-key", help="verify the new signature with this key")
    p = sub.add_parser("verify", help="check a package's signature")
    p.add_argument("package")
    p.add_argument("--public-key", required=True)
    args = parser.parse_args(argv)

    try:
        if args.command == "keygen":
            pub, key = keygen(args.directory)
            print("public key: %s\nsecret key: %s" % (pub, key))
        elif args.command == "build":
            if not os.path.isdir(args.core_dir):
                raise ToolError("%s is not a directory" % args.core_dir)
            version = read_version(args.core_dir)
            os.makedirs(args.out_dir, exist_ok=True)
            package = os.path.join(args.out_dir, PACKAGE_NAME)
            build_zip(args.core_dir, package, None if args.no_compile else args.python)
            signature = sign(package, args.secret_key, args.public_key, version)
            print("version %s\npackage: %s\nsignature: %s" % (version, package, signature))
        elif args.command == "sign":
            print("signature: %s" % sign(args.package, args.secret_key, args.public_key))
        elif args.command == "verify":
            verify(args.package, args.public_key)
            print("signature is valid")
    except ToolError as e:
        print("corepkg: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
