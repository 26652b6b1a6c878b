#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the normal build, then the
# sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer) of the tests.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

source scripts/lib.sh

./scripts/install-deps.sh
phase_done packages

# A full disk shows only as a failed link deep in the build: say up front how much room there is.
free_space() { df -Ph . | awk 'NR == 2 { print $4 }'; }
echo "== disk: $(free_space) free"

jobs="${KELVO_JOBS:-$(nproc)}"
for preset in default asan; do
  echo "== build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  phase_done "build $preset"
  echo "== test: $preset ($(du -sh "build/$preset" | cut -f1) built, $(free_space) free)"
  ctest --preset "$preset"
  phase_done "test $preset"
  # A CI clone is thrown away: its passed build goes before the next one takes the room.
  if [ -n "${CI:-}" ]; then rm -rf "build/$preset"; fi
done
echo "== all tests passed in $((SECONDS - run_start)) s"
