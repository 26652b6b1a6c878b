#!/usr/bin/env bash
# Uploads the same 50 MiB gzip object to a local s3rver with our managed backend and with
# `aws s3 cp`, alternating, and reports wall times, the ratio ours/awscli and our peak memory.
# Usage: bench/cloud/s3_upload_vs_awscli.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$here/build/default}"
rounds="${2:-3}"
bench="$build/bench/cloud/bench_cloud_s3_upload"
s3rver="$here/tests/peers/node_modules/.bin/s3rver"
aws=/usr/bin/aws
for tool in "$bench" "$s3rver" "$aws" /usr/bin/time; do
  [ -x "$tool" ] || { echo "missing: $tool" >&2; exit 1; }
done

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/data"
"$s3rver" -d "$work/data" -a 127.0.0.1 -p 0 -s --configure-bucket bench >"$work/s3rver.log" 2>&1 &
server_pid=$!
for _ in $(seq 200); do grep -q "listening on" "$work/s3rver.log" && break; sleep 0.05; done
port="$(grep -o 'listening on 127.0.0.1:[0-9]*' "$work/s3rver.log" | grep -o '[0-9]*$')"
[ -n "$port" ] || { echo "s3rver did not start" >&2; exit 1; }
endpoint="http://127.0.0.1:$port"

# About 50 MiB of gzip: random bytes do not shrink when compressed.
head -c $((50 * 1024 * 1024)) /dev/urandom | gzip -1 >"$work/object.json.gz"
size=$(stat -c %s "$work/object.json.gz")
echo "object: $size bytes"

export KELVOSYNC_S3_ENDPOINT="$endpoint" AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER \
  AWS_DEFAULT_REGION=us-west-2 AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
ours_total=0; aws_total=0; peak=0
for round in $(seq "$rounds"); do
  t0=$(now)
  /usr/bin/time -f "%M" -o "$work/rss" "$bench" stored "$work/object.json.gz" bench "ours-$round.json" S3RVER S3RVER >/dev/null
  t1=$(now)
  "$aws" --endpoint-url "$endpoint" s3 cp --only-show-errors --content-encoding gzip \
    --content-type application/json "$work/object.json.gz" "s3://bench/aws-$round.json"
  t2=$(now)
  ours=$(calc "$t1 - $t0"); theirs=$(calc "$t2 - $t1"); rss=$(cat "$work/rss")
  printf "round %d: ours %.2f s (peak RSS %d KiB), awscli %.2f s\n" "$round" "$ours" "$rss" "$theirs"
  ours_total=$(calc "$ours_total + $ours"); aws_total=$(calc "$aws_total + $theirs")
  [ "$rss" -gt "$peak" ] && peak=$rss
done
t0=$(now); "$aws" --version >/dev/null; t1=$(now)
printf "awscli start-up alone (aws --version): %.2f s\n" "$(calc "$t1 - $t0")"
printf "ratio ours/awscli (wall, %d rounds): %.3f\n" "$rounds" "$(calc "$ours_total / $aws_total")"
printf "our peak memory: %d KiB = %.2f x object size\n" "$peak" "$(calc "$peak * 1024 / $size")"
