#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds quen, its tests, its benchmarks and the Python package into build/ (build/quen,
# build/python). What is missing of the compiler, CMake, GoogleTest, pkg-config and Python's
# headers, setuptools, venv and pip is named first, then installed from Debian's packages when we
# are root; with QUEN_NO_INSTALL=1 nothing is installed: the script only names what is missing
# (status 1) or goes on to build. Extra arguments go to CMake's configure step.
set -euo pipefail
cd "$(dirname "$0")"
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
command -v pkg-config >/dev/null || need+=(pkg-config)  # the install test builds C programs with it
command -v objdump >/dev/null || need+=(binutils)       # the exports test reads the symbol versions
# The Python package: Debian's interpreter with its headers, setuptools, venv and pip.
ls /usr/include/python3*/Python.h >/dev/null 2>&1 || need+=(python3-dev)
/usr/bin/python3 -c 'import setuptools' 2>/dev/null || need+=(python3-setuptools)
/usr/bin/python3 -c 'import ensurepip' 2>/dev/null || need+=(python3-venv)
/usr/bin/python3 -m pip --version >/dev/null 2>&1 || need+=(python3-pip)
if [ ${#need[@]} -gt 0 ]; then
  if [ "${QUEN_NO_INSTALL:-0}" = 1 ]; then
    echo "missing: ${need[*]} (QUEN_NO_INSTALL=1: nothing installed)" >&2
    exit 1
  elif [ "$(id -u)" = 0 ]; then
    echo "installing from Debian's packages: ${need[*]}" >&2
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
  else
    echo "missing: ${need[*]} (install them, or run this as root)" >&2
    exit 1
  fi
fi
cmake -S . -B build -DQUEN_BENCH=ON "$@"
cmake --build build -j"$(nproc)"
