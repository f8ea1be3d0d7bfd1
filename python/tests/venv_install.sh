#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the package as a user would, with no network: a copy of the tree's python/, include/
# and src/ (so that the tree stays clean), `pip install --no-build-isolation` into a new virtual
# environment of the given interpreter, then a round trip through tarfile with the installed
# module, run from outside the tree.
# Usage: venv_install.sh PYTHON SOURCE_DIR
set -eu
python=$1
source=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/tree"
cp -R "$source/python" "$source/include" "$source/src" "$scratch/tree/"
rm -rf "$scratch/tree/python/build" "$scratch/tree/python/"*.egg-info
"$python" -m venv "$scratch/venv"
"$scratch/venv/bin/python" -m pip install --no-index --no-build-isolation -q "$scratch/tree/python"
cd "$scratch"
"$scratch/venv/bin/python" - <<'PY'
import io, os, tarfile, quen
os.makedirs("d/sub")
for name, data in (("d/a.txt", b"alpha " * 5000), ("d/sub/b.bin", bytes(range(256)) * 40)):
    with open(name, "wb") as f:
        f.write(data)
with quen.open("d.tar.q", "wb") as f, tarfile.open(fileobj=f, mode="w|") as tar:
    tar.add("d")
with quen.open("d.tar.q") as f, tarfile.open(fileobj=f, mode="r|") as tar:
    tar.extractall("out")
for name in ("d/a.txt", "d/sub/b.bin"):
    assert open(name, "rb").read() == open(os.path.join("out", name), "rb").read(), name
assert "/venv/" in quen.__file__, quen.__file__  # the installed copy, not the tree's
print("installed quen", quen.__version__, "round-tripped a tree through tarfile")
PY
