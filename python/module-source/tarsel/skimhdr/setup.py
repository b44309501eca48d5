"""The parts of skimhdr's packaging that pyproject.toml can't state: the version read from
VERSION (a build without it fails instead of making 0.0.0), the C extension inside the
package, and the stable ABI it is built for.

The extension uses only the limited API of Python 3.7, so the wheel is cp37-abi3: one wheel for
every Python 3 from 3.7 on. SKIMHDR_FULL_API=1 builds it against the full API of the building
interpreter instead (a wheel for that version only)."""
import os
import re

from setuptools import Extension, setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
LIMITED_API = os.environ.get("SKIMHDR_FULL_API", "") != "1"
# Dotted numbers only: the project's versions, and what a wheel's file name can carry.
VERSION_RE = re.compile(r"[0-9]+(\.[0-9]+)*\Z")


def read_version():
    path = os.path.join(HERE, "VERSION")
    try:
        with open(path) as f:
            version = f.readline().strip()
    except OSError as e:
        raise SystemExit("skimhdr: cannot read the version from %s: %s" % (path, e.strerror))
    if not VERSION_RE.match(version):
        raise SystemExit("skimhdr: %s must start with a version such as 1.0.177, found %r"
                         % (path, version))
    return version


VERSION = read_version()


# The version is written into the package as it is built, so skimhdr.__version__ needs no
# metadata lookup (and works from a build tree on PYTHONPATH too).
class build_py_with_version(build_py):
    def run(self):
        super().run()
        if not self.dry_run:
            target = os.path.join(self.build_lib, "skimhdr", "_version.py")
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "w") as f:
                f.write('__version__ = "%s"\n' % VERSION)


setup(
    version=VERSION,
    cmdclass={"build_py": build_py_with_version},
    ext_modules=[
        Extension(
            "skimhdr._skimhdr",
            sources=[
                "skimhdr.c",
                "scan_header.c",
                "scan_addresses.c",
                "scan_words.c",
                "skimscan_buf.c",
            ],
            depends=["skimhdr_compat.h", "skimscan.h", "skimscan_util.h"],
            define_macros=[("Py_LIMITED_API", "0x03070000")] if LIMITED_API else [],
            py_limited_api=LIMITED_API,
        )
    ],
    options={"bdist_wheel": {"py_limited_api": "cp37"}} if LIMITED_API else {},
)
