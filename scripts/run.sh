#!/usr/bin/env bash
# Installs what is missing, builds, starts the simulated world (kelvo-sim) and kelvosync
# against it. Ctrl-C stops both. Arguments go to kelvo-sim (for example --world FILE).
#
# With a display kelvosync opens its window. Without one it runs offscreen: each row's status
# line is printed as it changes, `kill -USR1 <pid>` writes a screenshot, and one is written
# at exit (build/default/run/kelvosync-screenshot.png unless KELVOSYNC_SCREENSHOT says else).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root="$(pwd)"

./scripts/install-deps.sh

jobs="${KELVO_JOBS:-$(nproc)}"
echo "== build"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target kelvosync kelvo-sim

bin="$root/build/default"
rundir="$bin/run"
mkdir -p "$rundir"
sim_log="$rundir/kelvo-sim.log"
: >"$sim_log"

sim_pid=""
app_pid=""
stop_all() {
  trap - INT TERM EXIT
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then
    kill -TERM "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
  fi
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "== kelvo-sim $*"
"$bin/tools/kelvo-sim/kelvo-sim" "$@" >"$sim_log" 2>&1 &
sim_pid=$!

# The simulator's ready line: {"registry": ..., "server": ..., "s3": ..., "control": ...}.
ready=""
for _ in $(seq 1 300); do
  ready="$(grep -m1 '"registry"' "$sim_log" || true)"
  [ -n "$ready" ] && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    cat "$sim_log" >&2
    echo "run: kelvo-sim ended before it was ready" >&2
    exit 1
  fi
  sleep 0.1
done
if [ -z "$ready" ]; then
  echo "run: kelvo-sim did not get ready" >&2
  exit 1
fi
field() { printf '%s\n' "$ready" | sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p"; }
export KELVOSYNC_VIRTUAL_PORTS="$(field registry)"
export KELVOSYNC_SERVER_URL="$(field server)"
export KELVOSYNC_S3_ENDPOINT="$(field s3)"
echo "== kelvo-sim ready: control API $(field control), log $sim_log"

cd "$rundir"
"$bin/src/app/kelvosync" &
app_pid=$!
echo "== kelvosync running (pid $app_pid); Ctrl-C stops both"
set +e
wait "$app_pid"
status=$?
set -e
app_pid=""
exit "$status"
