#!/usr/bin/env bash
# Whole-program figures of kelvosync, run offscreen after a build of the default preset:
#   - time from start to the first frame (5 starts: median and slowest),
#   - CPU use when idle with 20 rows (20 virtual third-generation sensors of kelvo-sim,
#     spinners stopped), over 10 seconds.
# The UI-thread time of one drain is bench_app_row_drain_bench (Google Benchmark).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
bin="$(pwd)/build/default"
app="$bin/src/app/kelvosync"
sim="$bin/tools/kelvo-sim/kelvo-sim"
work="$(mktemp -d)"
pids=()
finish() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT
export QT_QPA_PLATFORM=offscreen
export KELVOSYNC_SCREENSHOT="$work/shot.png"
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
wait_for() {  # file pattern timeout_s
  local deadline=$(( $(now_ms) + $3 * 1000 ))
  until grep -q "$2" "$1" 2>/dev/null; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.002
  done
}

echo "== time to first frame"
hz=$(getconf CLK_TCK)
times=()
cputimes=()
for run in 1 2 3 4 5; do
  mkdir -p "$work/ff$run"
  start=$(now_ms)
  (cd "$work/ff$run" && exec "$app" >"$work/ff$run/out" 2>&1) &
  pid=$!
  wait_for "$work/ff$run/out" "MainApp:first frame" 30 || { cat "$work/ff$run/out"; exit 1; }
  times+=($(( $(now_ms) - start )))
  # The process's own CPU time up to then: what a busy machine does not inflate.
  cputimes+=($(awk -v hz="$hz" '{printf "%d", ($14 + $15) * 1000 / hz}' "/proc/$pid/stat"))
  kill -TERM "$pid"; wait "$pid" || true
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "first frame: ${times[*]} ms (median ${sorted[2]} ms, slowest ${sorted[4]} ms)"
echo "CPU time of the process until then: ${cputimes[*]} ms"

echo "== idle CPU with 20 rows"
{
  printf '{"sensors": ['
  for i in $(seq 0 19); do
    [ "$i" -gt 0 ] && printf ','
    printf '{"id":"s%02d","generation":3,"mac":"24:6f:28:00:01:%02x","pid":32768,"fwid":300,"serial":"30%05d"}' "$i" "$i" "$i"
  done
  printf ']}\n'
} >"$work/world.json"
"$sim" --world "$work/world.json" --dir "$work/sim" >"$work/sim.out" 2>&1 &
pids+=($!)
wait_for "$work/sim.out" '"registry"' 30 || { cat "$work/sim.out"; exit 1; }
ready="$(grep -m1 '"registry"' "$work/sim.out")"
field() { printf '%s\n' "$ready" | sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p"; }
mkdir -p "$work/idle"
(cd "$work/idle" && KELVOSYNC_VIRTUAL_PORTS="$(field registry)" KELVOSYNC_SERVER_URL="$(field server)" \
  KELVOSYNC_S3_ENDPOINT="$(field s3)" exec "$app" >"$work/idle/out" 2>&1) &
app_pid=$!
pids+=($app_pid)
deadline=$(( $(now_ms) + 60000 ))
rows() { grep -c '^ROW+ ' "$work/idle/out" 2>/dev/null || true; }
until [ "$(rows)" -ge 20 ] 2>/dev/null; do
  [ "$(now_ms)" -lt "$deadline" ] || { tail -20 "$work/idle/out"; echo "rows did not come"; exit 1; }
  sleep 0.1
done
sleep 3
ticks() { awk '{print $14 + $15}' "/proc/$app_pid/stat"; }
before=$(ticks); t0=$(now_ms)
sleep 10
after=$(ticks); t1=$(now_ms)
awk -v d=$((after - before)) -v hz="$hz" -v ms=$((t1 - t0)) \
  'BEGIN { printf "idle CPU with 20 rows: %.2f%% of one core (%d ticks in %.1f s)\n", 100 * d / hz / (ms / 1000), d, ms / 1000 }'
