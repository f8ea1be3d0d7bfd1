# SPDX-License-Identifier: MIT
# Shell functions that the benchmark scripts (run.sh, cores.sh) share: installing what they need,
# finding or building the quen program, and naming the machine and the programs' versions in a
# report. Sourced, not run; relies on bash, apt-get (as root) and the coreutils.

# install_missing TAG PACKAGE:FILE ...: installs (as root, unless INSTALL=0) every Debian package
# whose file is missing, or names them and exits 1.
install_missing() {
  local tag=$1 need=() pair
  shift
  for pair in "$@"; do
    [ -e "${pair#*:}" ] || need+=("${pair%%:*}")
  done
  [ ${#need[@]} -eq 0 ] && return 0
  if [ "$INSTALL" = 1 ] && [ "$(id -u)" = 0 ]; then
    echo "$tag: installing ${need[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  else
    echo "$tag: missing packages: ${need[*]} (install them, or run this as root)" >&2
    exit 1
  fi
}

# find_quen TAG: builds $ROOT/build/quen when QUEN names it and it is missing, checks that QUEN is
# an executable and makes its path absolute.
find_quen() {
  if [ ! -x "$QUEN" ]; then
    if [ "$QUEN" = "$ROOT/build/quen" ]; then
      (cd "$ROOT" && ./build.sh)
    else
      echo "$1: $QUEN is not an executable" >&2; exit 1
    fi
  fi
  QUEN=$(cd "$(dirname "$QUEN")" && pwd)/$(basename "$QUEN")
}

# machine_lines: the date and the machine, one line each, for a report's header.
machine_lines() {
  local cpu
  echo "date: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')
  echo "machine: $(uname -srm), $(nproc) cores, $cpu"
}

# version_line PROGRAM: "PROGRAM: its version", quen with its path and commit.
version_line() {
  case $1 in
    quen) echo "quen: $QUEN (commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null))" ;;
    *) echo "$1: $($1 --version 2>&1 </dev/null | head -1)" ;;
  esac
}
