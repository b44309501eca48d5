"""Builds and installs skimhdr: pip install --no-build-isolation <this directory>."""
from setuptools import Extension, setup

setup(
    name="skimhdr",
    version="1.0.177",
    description="C accelerators for rfc822 parsing.",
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
