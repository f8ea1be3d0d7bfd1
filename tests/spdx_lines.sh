#!/bin/sh
# SPDX-License-Identifier: MIT
# Every source file of the tree opens with the MIT licence's SPDX line (on its first line, or its
# second after a shebang or a C comment opener): code, headers, scripts, CMake files, man pages,
# templates and version scripts. Data (archives, seeds, images) and prose are not sources.
# Argument: the source directory; its tracked files when it is a git work tree, else every file.
set -eu
cd "$1"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  list() { git ls-files; }
else
  list() { find . -path './build*' -prune -o -type f -print | sed 's|^\./||'; }
fi
missing=$(list | while IFS= read -r f; do
  case $f in
    *.c|*.cc|*.cpp|*.h|*.hpp|*.sh|*.py|*.cmake|*.in|*.map|*.gp|*.toml|*.1|*.3|*.5|*.7|\
    CMakeLists.txt|*/CMakeLists.txt|.ci/*|build.sh) ;;
    *) continue ;;
  esac
  head -n 2 "$f" | grep -q 'SPDX-License-Identifier: MIT' || echo "$f"
done)
if [ -n "$missing" ]; then
  echo "source files without the SPDX-License-Identifier: MIT line:"; echo "$missing"; exit 1
fi
echo "every source file opens with its SPDX line"
