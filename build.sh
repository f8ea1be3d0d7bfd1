#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds quen into build/ (build/quen, and the Python package in build/python), first installing
# the compiler, CMake, GoogleTest, pkg-config and Python's headers, setuptools, venv and pip from
# Debian's packages when they are missing and we are root.
set -euo pipefail
cd "$(dirname "$0")"
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
command -v pkg-config >/dev/null || need+=(pkg-config)  # the install test builds C programs with it
# The Python package: Debian's interpreter with its headers, setuptools, venv and pip.
ls /usr/include/python3*/Python.h >/dev/null 2>&1 || need+=(python3-dev)
/usr/bin/python3 -c 'import setuptools' 2>/dev/null || need+=(python3-setuptools)
/usr/bin/python3 -c 'import ensurepip' 2>/dev/null || need+=(python3-venv)
/usr/bin/python3 -m pip --version >/dev/null 2>&1 || need+=(python3-pip)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
  else
    echo "missing: ${need[*]} (install them, or run this as root)" >&2
    exit 1
  fi
fi
cmake -S . -B build "$@"
cmake --build build -j"$(nproc)"
