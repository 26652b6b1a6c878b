#!/usr/bin/env bash
# On demand: cross-builds the core libraries, kelvo-decode and their unit tests for 64-bit
# Windows with mingw-w64 and runs the tests under wine, headless, in a wine prefix of their
# own inside the build folder. Installs what is missing (as root, like install-deps.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

source scripts/lib.sh

# The cross compiler (POSIX thread model, which std::thread needs), zlib built for it, wine
# to run the programs, and the tools and header-only libraries the Linux build uses too.
APT_PACKAGES=(
  cmake ninja-build ccache
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev
  wine wine64
  googletest nlohmann-json3-dev libasio-dev
)
install_packages test-windows "${APT_PACKAGES[@]}"
phase_done packages

jobs="${KELVO_JOBS:-$(nproc)}"
cmake --preset windows-cross >/dev/null
cmake --build --preset windows-cross -j "$jobs"
programs=$(find build/windows-cross/tests -name '*_tests.exe' | wc -l)
echo "== built $programs test programs"
phase_done "build windows-cross"

# Headless: no display, no wine debug chatter, and a prefix that is made once and then kept.
export WINEDEBUG=-all DISPLAY= WINEPREFIX="$PWD/build/windows-cross/wineprefix"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init >/dev/null 2>&1 || true
  wineserver --wait || true
fi
phase_done "wine prefix"

ctest --preset windows-cross
phase_done "test windows-cross"
echo "== windows core tests passed in $((SECONDS - run_start)) s"
