#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Builds the quen package: the extension module quen._quen from python/src and the library's
# sources listed in library_sources.txt (the list python/CMakeLists.txt reads too), compiled
# into the module, so that it needs no installed libquen. Needs setuptools and Python's headers
# only: pip install --no-build-isolation ./python
import os
import re

from setuptools import Extension, setup

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def library_sources():
    with open(os.path.join(HERE, "library_sources.txt"), encoding="utf-8") as f:
        lines = [line.strip() for line in f]
    return [os.path.join(ROOT, line) for line in lines if line and not line.startswith("#")]


def version():
    with open(os.path.join(ROOT, "include", "quen.h"), encoding="utf-8") as f:
        return re.search(r'#define QUEN_VERSION_STRING "([^"]+)"', f.read()).group(1)


module = Extension(
    "quen._quen",
    sources=[os.path.join("src", name) for name in ("module.cpp", "pack_pipe.cpp",
                                                    "unpack_pipe.cpp")]
    + library_sources(),
    include_dirs=[os.path.join(ROOT, "include"), os.path.join(ROOT, "src")],
    define_macros=[("NDEBUG", "1")],
    extra_compile_args=["-std=c++17", "-O3", "-fvisibility=hidden", "-fvisibility-inlines-hidden"],
    extra_link_args=["-pthread"],
    language="c++",
)

setup(
    name="quen",
    version=version(),
    description="Block-sorting compression: quen archives in the manner of bz2 and lzma",
    license="MIT",
    packages=["quen"],
    package_data={"quen": ["__init__.pyi", "py.typed"]},
    ext_modules=[module],
    python_requires=">=3.9",
)
