#!/usr/bin/python3
"""Builds and signs Tarsel core packages.

A core package is "corepkg-osx.zip": the contents of a core directory, with version.txt at the
top of the archive, and beside it "corepkg-osx.zip.minisig", its minisign signature. The plug-in
downloads both from the page's site and installs the package only when the signature verifies
against the public key it was built with.

  corepkg.py keygen DIR                     key pair without password (development and tests)
  corepkg.py build CORE_DIR OUT_DIR --secret-key KEY [--public-key PUB]
                   [--python INTERPRETER | --no-compile] [--skimhdr BUILD_DIR]
  corepkg.py compile CORE_DIR [--python INTERPRETER]
  corepkg.py sign PACKAGE --secret-key KEY [--public-key PUB]
  corepkg.py verify PACKAGE --public-key PUB

The plug-in starts the core's interpreter with -OO -B: it reads compiled files for that level but
never writes them, so a package without them compiles every module of the core at every start.
"build" therefore adds the core's Python files compiled for -OO by the core's own interpreter
(Python/bin/plumocore, or --python; when the core's own does not run here, a core made for
another system, the files are packed as they are, with a warning): for Python 3, __pycache__/<name>.<tag>.opt-2.pyc checked
against the source's hash (so the times the archive keeps don't matter); for Python 2,
<name>.pyo beside the source. "compile" writes the same files into a core directory in place.

"build --skimhdr BUILD_DIR" bundles the skimhdr module of a plain build of this project
(build/release) that fits the core's interpreter, asked for its version and the extension
suffixes it loads: for Python 2.7 python27/skimhdr.so (skimhdr_d.so for a debug interpreter),
for Python 3.7 and later the package python/skimhdr/ with its stable-ABI extension. It goes
beside the startup script, in Code/tarsel/, whose directory the interpreter puts first on
sys.path, so the core's "import skimhdr" finds it; a skimhdr the core directory holds there is
replaced.

A production key should have a password: create it with "minisign -G" yourself; minisign then
asks for the password when signing.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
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


def unreadable(error, name=None):
    """A failed file operation as one line: the file (`name` when the error names none)."""
    raise ToolError("%s: %s" % (error.filename or name, error.strerror or error))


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


# Run by the core's interpreter (Python 2 or 3) under -OO: compiles each (source, output) pair
# (with the name tracebacks show) of the JSON list on stdin and prints, for each, the name the interpreter looks for relative to
# the source's directory.
COMPILE_DRIVER = r"""
import json, os, py_compile, sys
pairs = json.loads(sys.stdin.read())
names = []
for source, output, name in pairs:
    if sys.version_info[0] >= 3:
        import importlib.util
        py_compile.compile(source, cfile=output, dfile=name, doraise=True,
                           invalidation_mode=py_compile.PycInvalidationMode.CHECKED_HASH)
        cached = importlib.util.cache_from_source(os.path.basename(name), optimization=2)
    else:
        py_compile.compile(source, cfile=output, dfile=name, doraise=True)
        cached = os.path.basename(name) + ("o" if not __debug__ else "c")
    names.append(cached.replace(os.sep, "/"))
sys.stdout.write(json.dumps(names))
"""


def default_interpreter(core_dir):
    return os.path.join(core_dir, "Python", "bin", "plumocore")


# Where the core's startup script lives, and so where "import skimhdr" looks first.
SKIMHDR_PLACE = "Code/tarsel/"
# Run by the core's interpreter (Python 2 or 3): what it is and which extension files it loads.
PROBE_DRIVER = r"""
import json, platform, sys
if sys.version_info[0] >= 3:
    import importlib.machinery
    suffixes = list(importlib.machinery.EXTENSION_SUFFIXES)
else:
    import imp
    suffixes = [s for s, _, kind in imp.get_suffixes() if kind == imp.C_EXTENSION]
sys.stdout.write(json.dumps({"version": list(sys.version_info[:2]), "suffixes": suffixes,
                             "platform": sys.platform, "machine": platform.machine()}))
"""


def probe_interpreter(python):
    """{"version", "suffixes", "platform", "machine"} of the interpreter, or ToolError."""
    try:
        proc = subprocess.run([python, "-E", "-c", PROBE_DRIVER], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    except OSError as e:
        proc = None
        reason = e.strerror or str(e)
    if proc is not None and proc.returncode == 0:
        try:
            return json.loads(proc.stdout)
        except ValueError:
            reason = "it answered %r" % proc.stdout[:80]
    elif proc is not None:
        reason = (proc.stderr or proc.stdout).strip()[-500:] or "exit %d" % proc.returncode
    raise ToolError("cannot tell which skimhdr the core needs: its interpreter %s does not run "
                    "here (%s); give --python with one that does" % (python, reason))


def skimhdr_files(build_dir, info):
    """[(path, name in the archive)] of the skimhdr build in build_dir that the interpreter
    described by info loads."""
    version = "%d.%d" % tuple(info["version"])
    if not info["platform"].startswith("linux") or info["machine"] != "x86_64":
        raise ToolError("the core's interpreter runs on %s %s; the skimhdr of %s is built for "
                        "linux x86_64" % (info["platform"], info["machine"], build_dir))
    if version == "2.7":
        debug = any(s.startswith("_d.") for s in info["suffixes"])
        name = "skimhdr_d.so" if debug else "skimhdr.so"
        path = os.path.join(build_dir, "python27", name)
        if not os.path.isfile(path):
            raise ToolError("%s is missing: the core's interpreter is Python 2.7%s, and the build "
                            "has no skimhdr for it (run scripts/fetch_python27.sh, then build "
                            "again)" % (path, " (debug)" if debug else ""))
        return [(path, SKIMHDR_PLACE + name)]
    if tuple(info["version"]) < (3, 7) or ".abi3.so" not in info["suffixes"]:
        raise ToolError("the core's interpreter is Python %s; the build's skimhdr needs Python "
                        "2.7, or 3.7 or later" % version)
    package = os.path.join(build_dir, "python", "skimhdr")
    needed = ["__init__.py", "_version.py", "_skimhdr.abi3.so"]
    missing = [n for n in needed if not os.path.isfile(os.path.join(package, n))]
    if missing:
        raise ToolError("%s lacks %s: build skimhdr first (cmake --build %s --target skimhdr)"
                        % (package, ", ".join(missing), build_dir))
    return ([(package, SKIMHDR_PLACE + "skimhdr/")] +
            [(os.path.join(package, n), SKIMHDR_PLACE + "skimhdr/" + n) for n in needed])


def is_skimhdr_name(name):
    """An entry of a skimhdr build in the core directory's module place, which a bundled one
    replaces: the 2.7 module, a Python 3 module file, or the package and what it holds."""
    if not name.startswith(SKIMHDR_PLACE + "skimhdr"):
        return False
    rest = name[len(SKIMHDR_PLACE + "skimhdr"):]
    if rest.startswith("/"):
        return True
    return "/" not in rest and rest.endswith(".so") and (rest.startswith(".") or rest == "_d.so")


def with_bundle(entries, bundle):
    """The core's entries with the bundled ones in place of any skimhdr it had."""
    if not bundle:
        return entries
    names = {n for _, n in entries}
    kept = [(p, n) for p, n in entries if not is_skimhdr_name(n)]
    for parent in ("Code/", SKIMHDR_PLACE):
        if parent not in names:
            kept.append((None, parent))
    return kept + bundle


def is_stale_compiled(name, sources):
    """A compiled file the tool makes anew: anything in __pycache__, or X.pyc/X.pyo beside X.py.
    A compiled file without its source (a startup.pyc the core ships alone) is kept."""
    if "/__pycache__/" in "/" + name:
        return True
    return name.endswith((".pyc", ".pyo")) and name[:-1] in sources


def is_python(python):
    """Whether the program runs here and answers as a Python interpreter."""
    try:
        proc = subprocess.run([python, "-E", "-c", "import sys; sys.stdout.write('python')"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    except OSError:
        return False
    return proc.returncode == 0 and proc.stdout == "python"


def compile_sources(python, sources, workdir):
    """Compiles [(path, archive name)] of .py files with the interpreter at -OO into workdir.

    Returns [(compiled file, archive name)]. Python 2 checks a compiled file against its
    source's time in whole seconds, and zip keeps times in steps of two: each source is
    compiled from a copy whose time is rounded down to that step, as the archive will give it.
    """
    pairs = []
    for index, (path, name) in enumerate(sources):
        staged = os.path.join(workdir, "%d.py" % index)
        try:
            shutil.copyfile(path, staged)
            mtime = int(os.stat(path).st_mtime) // 2 * 2
        except OSError as e:  # a dangling link, an unreadable file: the line packing it gives
            unreadable(e)
        os.utime(staged, (mtime, mtime))
        pairs.append((staged, os.path.join(workdir, "%d.out" % index), name))
    try:
        proc = subprocess.run([python, "-E", "-OO", "-c", COMPILE_DRIVER],
                              input=json.dumps(pairs), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    except OSError as e:
        raise ToolError("cannot run the core's interpreter %s to compile its Python files (%s); "
                        "give --python or --no-compile" % (python, e.strerror or e))
    if proc.returncode != 0:
        raise ToolError("compiling the core's Python files with %s failed: %s"
                        % (python, (proc.stderr or proc.stdout).strip()[-2000:]))
    names = json.loads(proc.stdout)
    compiled = []
    for (path, name), (_, output, _), cached in zip(sources, pairs, names):
        directory = name.rsplit("/", 1)[0] + "/" if "/" in name else ""
        compiled.append((output, directory + cached))
    return compiled


def package_entries(core_dir, python, workdir, explicit=True, bundle=()):
    """The archive's entries: the core directory with the bundled files, and with an
    interpreter its Python files compiled for -OO (fresh ones replace any the directory held).

    An interpreter that was not asked for explicitly (the core's own) may be one that cannot
    run here, a core made for another system: the files are then packed as they are, with a
    warning."""
    entries = with_bundle(core_entries(core_dir), list(bundle))
    if python is None:
        return entries
    if not any(name.endswith(".py") for _, name in entries):
        return entries
    if not explicit and not is_python(python):
        print("corepkg: warning: %s does not run here as a Python interpreter; the Python files "
              "are packed uncompiled (give --python to compile them)" % python, file=sys.stderr)
        return entries
    sources = {name for _, name in entries if name.endswith(".py")}
    entries = [(p, n) for p, n in entries if not is_stale_compiled(n, sources)]
    to_compile = [(p, n) for p, n in entries if n.endswith(".py")]
    if not to_compile:
        return entries
    compiled = compile_sources(python, to_compile, workdir)
    names = {n for _, n in entries}
    for _, name in compiled:
        parent = name.rsplit("/", 1)[0] + "/"
        if "/" in name and parent not in names:
            entries.append((None, parent))
            names.add(parent)
    return entries + compiled


def compile_in_place(core_dir, python):
    """Writes the compiled files of package_entries into the core directory itself."""
    with tempfile.TemporaryDirectory() as workdir:
        for path, name in package_entries(core_dir, python, workdir, explicit=True):
            if path is None or not path.startswith(workdir + os.sep):
                continue
            target = os.path.join(core_dir, *name.split("/"))
            try:
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copyfile(path, target + ".part")
                os.replace(target + ".part", target)
            except OSError as e:
                raise ToolError("%s: %s" % (target, e.strerror or e))


def build_zip(core_dir, package, python=None, explicit=True, bundle=()):
    tmp = package + ".part"
    try:
        try:
            with tempfile.TemporaryDirectory() as workdir:
                write_zip(package_entries(core_dir, python, workdir, explicit, bundle), tmp)
        except OSError as e:  # a full disk while writing the package or the compiled files
            unreadable(e, package)
    except BaseException:
        if os.path.exists(tmp):
            os.remove(tmp)
        raise
    os.replace(tmp, package)


def write_zip(entries, zip_path):
    with zipfile.ZipFile(zip_path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as zf:
        for path, name in entries:
            try:
                add_entry(zf, path, name)
            except OSError as e:
                unreadable(e, zip_path)


def add_entry(zf, path, name):
    if path is None:  # a directory only the compiled files need
        info = zipfile.ZipInfo(name, time.localtime()[:6])
        info.external_attr = (0o40755 << 16) | 0x10
        zf.writestr(info, b"")
        return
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


def add_compile_options(parser):
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--python", help="compile the Python files with this interpreter "
                       "(default: the core's own Python/bin/plumocore)")
    group.add_argument("--no-compile", action="store_true",
                       help="package the Python files as they are")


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
    add_compile_options(p)
    p.add_argument("--skimhdr", metavar="BUILD_DIR",
                   help="bundle the skimhdr build of this plain build directory that fits the "
                   "core's interpreter (--python, or its Python/bin/plumocore) into Code/tarsel/")
    p = sub.add_parser("compile", help="compile a core directory's Python files for -OO in place")
    p.add_argument("core_dir")
    p.add_argument("--python", help="the core's interpreter (default: its Python/bin/plumocore)")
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
            python = None if args.no_compile else (args.python
                                                    or default_interpreter(args.core_dir))
            bundle = []
            if args.skimhdr:
                interpreter = args.python or default_interpreter(args.core_dir)
                bundle = skimhdr_files(args.skimhdr, probe_interpreter(interpreter))
            build_zip(args.core_dir, package, python, explicit=args.python is not None,
                      bundle=bundle)
            signature = sign(package, args.secret_key, args.public_key, version)
            print("version %s\npackage: %s\nsignature: %s" % (version, package, signature))
        elif args.command == "compile":
            if not os.path.isdir(args.core_dir):
                raise ToolError("%s is not a directory" % args.core_dir)
            compile_in_place(args.core_dir, args.python or default_interpreter(args.core_dir))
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
