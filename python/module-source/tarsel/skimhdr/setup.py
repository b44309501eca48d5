"""The parts of skimhdr's packaging that pyproject.toml can't state: the C extension, and the
type stub beside it (a lone module has no package to carry a stub as package data)."""
import os
import shutil

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))


# Put in by build_ext, the one build step a package without pure modules runs.
class build_ext_with_stub(build_ext):
    def run(self):
        super().run()
        if not self.dry_run and not self.inplace:
            os.makedirs(self.build_lib, exist_ok=True)
            shutil.copyfile(os.path.join(HERE, "skimhdr.pyi"),
                            os.path.join(self.build_lib, "skimhdr.pyi"))


setup(
    cmdclass={"build_ext": build_ext_with_stub},
    ext_modules=[
        Extension(
            "skimhdr",
            sources=[
                "skimhdr.c",
                "scan_header.c",
                "scan_addresses.c",
                "scan_words.c",
                "skimscan_buf.c",
            ],
            depends=["skimhdr_compat.h", "skimscan.h", "skimscan_util.h"],
        )
    ],
)
